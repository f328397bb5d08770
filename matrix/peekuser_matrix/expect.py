"""The answers the matrix expects: a list from a platform pattern (and,
where it matters, a flavour, an asker or a user) to an answer, kept in
expected.json beside the package.  The first entry that matches a cell
holds; a cell that no entry matches expects the default answer, Linux's
refusal.  An answer's fields are the exact texts, or, where it says
"match": "pattern", regular expressions that the whole text must match:
the word that a granted peek reads differs from run to run."""

import fnmatch
import json
import os
import re
from typing import NamedTuple

from . import HOME

FILE = os.path.join(HOME, "expected.json")
FIELDS = ("status", "stdout", "stderr")
# What an entry may narrow its platform pattern by, as the cells name them,
# and as the platforms do: their kind, architecture, suite and tool
# exactly, and one of their settings (a setting it names must be among the
# platform's).
NARROWING = ("flavour", "asker", "user")
FACTS = ("kind", "arch", "suite", "tool")
SETTING = "setting"


class Facts(NamedTuple):
    """What an entry may match of a platform: its name (by pattern), and
    the fields it carries beside the name, never read from the name."""
    platform: str
    kind: str = ""
    suite: str = ""
    tool: str = ""
    settings: tuple = ()
    arch: str = ""

    @classmethod
    def of(cls, record):
        """The facts of a cell's RECORD (a report record)."""
        return cls(record["platform"], record["kind"], record["suite"], record["tool"],
                   tuple(record["settings"]), record["arch"])


MATCHES = ("exact", "pattern")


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
    except RecursionError:
        raise BadExpectations(f"{path}: nested deeper than Python's JSON reader goes") from None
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
            return (f"answer {name} needs exactly {', '.join(FIELDS)}, each a string, "
                    f"and may have a match ({' or '.join(MATCHES)}) with patterns that compile")
    if not isinstance(entries, list):
        return "platforms must be a list"
    for number, entry in enumerate(entries, start=1):
        if not (isinstance(entry, dict) and isinstance(entry.get("platform"), str)
                and isinstance(entry.get("answer"), str)
                and all(isinstance(entry.get(k, ""), str)
                        for k in (*NARROWING, *FACTS, SETTING, "why"))):
            return (f"platform entry {number} needs a platform and an answer, "
                    "and may have a flavour, an asker, a user, a kind, an arch, a suite, "
                    "a tool, a setting and a why, each a string")
        if entry["answer"] not in answers:
            return f"no answer named {entry['answer']}"
    if not isinstance(expectations["default"], str) or expectations["default"] not in answers:
        return f"no answer named {expectations['default']}"
    return None


def wrong_answer(answer):
    """Whether ANSWER is not an answer: exactly FIELDS, each a string, and
    perhaps how they match, each pattern one that compiles."""
    if not (isinstance(answer, dict) and sorted(set(answer) - {"match"}) == sorted(FIELDS)
            and all(isinstance(answer[k], str) for k in FIELDS)
            and answer.get("match", "exact") in MATCHES):
        return True
    if answer.get("match") == "pattern":
        try:
            for field in FIELDS:
                re.compile(answer[field])
        except re.error:
            return True
    return False


def expected(expectations, facts, cell):
    """The answer that EXPECTATIONS expect of CELL (an interface.Cell) of the
    platform whose Facts are FACTS."""
    for entry in expectations["platforms"]:
        if (fnmatch.fnmatchcase(facts.platform, entry["platform"])
                and all(entry.get(k, getattr(cell, k)) == getattr(cell, k) for k in NARROWING)
                and all(entry.get(k, getattr(facts, k)) == getattr(facts, k) for k in FACTS)
                and entry.get(SETTING, None) in (None, *facts.settings)):
            return expectations["answers"][entry["answer"]]
    return expectations["answers"][expectations["default"]]


def matches(answer, want):
    """Whether an answer (status and output as text) is the one wanted."""
    if want.get("match") == "pattern":
        return all(re.fullmatch(want[field], answer[field]) for field in FIELDS)
    return all(answer[field] == want[field] for field in FIELDS)
