"""The answers the matrix expects: a list from a platform pattern (and,
where it matters, a flavour) to an answer, kept in expected.json beside
the package.  The first entry that matches a cell holds; a cell that no
entry matches expects the default answer, Linux's refusal."""

import fnmatch
import json
import os

from . import HOME

FILE = os.path.join(HOME, "expected.json")
FIELDS = ("status", "stdout", "stderr")


class BadExpectations(Exception):
    pass


def load(path=FILE):
    try:
        with open(path, encoding="utf-8") as f:
            expectations = json.load(f)
        answers = expectations["answers"]
        for name, answer in answers.items():
            if sorted(answer) != sorted(FIELDS):
                raise BadExpectations(f"answer {name} needs exactly {', '.join(FIELDS)}")
        for entry in expectations["platforms"]:
            if entry["answer"] not in answers:
                raise BadExpectations(f"no answer named {entry['answer']}")
        if expectations["default"] not in answers:
            raise BadExpectations(f"no answer named {expectations['default']}")
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise BadExpectations(f"{path}: {e}") from None
    except BadExpectations as e:
        raise BadExpectations(f"{path}: {e}") from None
    return expectations


def expected(expectations, platform, flavour):
    """The answer that EXPECTATIONS expect of PLATFORM's FLAVOUR cell."""
    for entry in expectations["platforms"]:
        if (fnmatch.fnmatchcase(platform, entry["platform"])
                and entry.get("flavour", flavour) == flavour):
            return expectations["answers"][entry["answer"]]
    return expectations["answers"][expectations["default"]]


def matches(answer, want):
    """Whether an answer (status and output as text) is the one wanted."""
    return all(answer[field] == want[field] for field in FIELDS)
