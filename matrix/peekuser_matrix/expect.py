"""The answers the matrix expects: a table from a platform pattern (and,
where it matters, a flavour) to an answer, kept in expected.json beside
the package.  The first entry that matches a cell holds; a cell that no
entry matches expects the default answer, Linux's refusal."""

import fnmatch
import json
import os

FILE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "expected.json")
FIELDS = ("status", "stdout", "stderr")


class BadExpectations(Exception):
    pass


def load(path=FILE):
    try:
        with open(path, encoding="utf-8") as f:
            table = json.load(f)
        answers = table["answers"]
        for name, answer in answers.items():
            if sorted(answer) != sorted(FIELDS):
                raise BadExpectations(f"answer {name} needs exactly {', '.join(FIELDS)}")
        for entry in table["platforms"]:
            if entry["answer"] not in answers:
                raise BadExpectations(f"no answer named {entry['answer']}")
        if table["default"] not in answers:
            raise BadExpectations(f"no answer named {table['default']}")
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise BadExpectations(f"{path}: {e}") from None
    except BadExpectations as e:
        raise BadExpectations(f"{path}: {e}") from None
    return table


def expected(table, platform, flavour):
    """The answer that TABLE expects of PLATFORM's FLAVOUR cell."""
    for entry in table["platforms"]:
        if (fnmatch.fnmatchcase(platform, entry["platform"])
                and entry.get("flavour", flavour) == flavour):
            return table["answers"][entry["answer"]]
    return table["answers"][table["default"]]


def matches(answer, want):
    """Whether an answer (status and output as text) is the one wanted."""
    return all(answer[field] == want[field] for field in FIELDS)
