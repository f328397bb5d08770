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
    """The expectations in PATH, checked throughout, or BadExpectations."""
    try:
        with open(path, encoding="utf-8") as f:
            expectations = json.load(f)
        problem = wrong(expectations)
    except (OSError, ValueError) as e:
        raise BadExpectations(f"{path}: {e}") from None
    if problem:
        raise BadExpectations(f"{path}: {problem}")
    return expectations


def wrong(expectations):
    """What is wrong with EXPECTATIONS, or None."""
    if not isinstance(expectations, dict) or not all(
            k in expectations for k in ("answers", "default", "platforms")):
        return "needs answers, default and platforms"
    answers, entries = expectations["answers"], expectations["platforms"]
    if not isinstance(answers, dict):
        return "answers must be an object"
    for name, answer in answers.items():
        if wrong_answer(answer):
            return f"answer {name} needs exactly {', '.join(FIELDS)}, each a string"
    if not isinstance(entries, list):
        return "platforms must be a list"
    for number, entry in enumerate(entries, start=1):
        if not (isinstance(entry, dict) and isinstance(entry.get("platform"), str)
                and isinstance(entry.get("answer"), str)
                and isinstance(entry.get("flavour", ""), str)
                and isinstance(entry.get("why", ""), str)):
            return (f"platform entry {number} needs a platform and an answer, "
                    "and may have a flavour and a why, each a string")
        if entry["answer"] not in answers:
            return f"no answer named {entry['answer']}"
    if not isinstance(expectations["default"], str) or expectations["default"] not in answers:
        return f"no answer named {expectations['default']}"
    return None


def wrong_answer(answer):
    """Whether ANSWER is not an answer: exactly FIELDS, each a string."""
    return not (isinstance(answer, dict) and sorted(answer) == sorted(FIELDS)
                and all(isinstance(v, str) for v in answer.values()))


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
