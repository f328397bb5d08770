"""How answers are reported: each cell's record and verdict, the table,
and the JSON Lines."""

import dataclasses
import datetime
import json
import re

from . import answers, expect, interface, streams

SAME, DIFFERS, NO_ANSWER, NOT_APPLICABLE = "same", "differs", "no answer", "n/a"
# A platform that the run did not ask: one record of its own, its reason
# in the note.
NOT_ASKED = "not asked"
VERDICTS = (SAME, DIFFERS, NO_ANSWER, NOT_APPLICABLE, NOT_ASKED)
# The cells that a test report shows as skipped: those that cannot run
# on their platform, and the platforms not asked.
SKIPPED = (NOT_APPLICABLE, NOT_ASKED)
# The cell of a platform not asked.
NO_CELL = interface.Cell("-", "-", "-")
FIELDS = ("platform", "kind", "kernel", "arch", "suite", "tool", "version", "options",
          "settings", "channel", "flavour", "asker", "user", "status", "stdout", "stderr",
          "child", "seconds", "expected", "verdict", "answer", "linux", "note", "host",
          "started", "shard", "first_try")
# What records of older runs lack, and are read with.
OPTIONAL = {"shard": "", "answer": "", "linux": "", "version": "", "options": [],
            "channel": "", "first_try": ""}
# The fields that are lists of words.
LISTS = ("settings", "options")
SHARD = re.compile(r"([1-9][0-9]*)/([1-9][0-9]*)")
# What a Run's seconds are: a run's own, from its start to its end; or,
# for runs joined from their records, which do not hold their wall time,
# the times their platforms took, added up.
WALL_TIME, PLATFORM_TIME = "wall time", "platform time"


@dataclasses.dataclass
class Run:
    """What a run of the matrix was: where, when it began, how long (its
    seconds, which TIMING says are WALL_TIME or PLATFORM_TIME), and which
    shard of the platforms it asked ("K/N"; "" for all)."""
    hosts: list
    started: float
    seconds: float
    shard: str = ""
    timing: str = WALL_TIME

    def date(self):
        return datetime.datetime.fromtimestamp(
            self.started, datetime.timezone.utc).isoformat(timespec="seconds")


class BadRecords(Exception):
    pass


def cells(platforms, expectations, run):
    """One record per platform and cell, with its expected answer and its
    verdict, and where and when it was asked."""
    records = []
    for platform in platforms:
        for cell in platform.cells() if not platform.left_out else [NO_CELL]:
            found = record(platform, cell, platform.answer(cell), expectations)
            found.update(host=run.hosts[0], started=run.date(), shard=run.shard)
            records.append(found)
    return records


def as_expected(record):
    """Whether a cell's RECORD gave the expected answer, or could not run:
    whether a run is done with it."""
    return record["verdict"] not in (DIFFERS, NO_ANSWER)


def asked(records):
    """The records of the cells that were asked: all but those of the
    platforms not asked."""
    return [r for r in records if r["verdict"] != NOT_ASKED]


def record(platform, cell, answer, expectations):
    found = {"platform": platform.name, "kind": platform.kind,
             "kernel": platform.kernel, "arch": platform.arch, "suite": platform.suite,
             "tool": platform.tool, "version": platform.version,
             "options": list(platform.options), "settings": list(platform.settings),
             "channel": platform.channel,
             "flavour": cell.flavour, "asker": cell.asker, "user": cell.user,
             "status": answer.status,
             "stdout": answer.stdout.decode(errors="replace"),
             "stderr": answer.stderr.decode(errors="replace"),
             "child": answer.child, "seconds": round(platform.seconds, 2),
             "first_try": answer.first_try}
    retried = f"a first try gave no answer: {answer.retried}" if answer.retried else ""
    if answer.first_try:
        retried = "; ".join(filter(None, (f"asked again: a first try gave {answer.first_try}",
                                          retried)))
    if platform.left_out:
        found.update(verdict=NOT_ASKED, note=platform.left_out)
    elif answer.problem:
        found.update(verdict=NO_ANSWER, note="; ".join(filter(None, (answer.problem, retried))))
    elif answer.noexec:
        found.update(verdict=NOT_APPLICABLE, note=f"cannot execute: {answer.noexec}")
    else:
        found.update(verdict=SAME, note="; ".join(filter(None, (
            ", ".join(filter(None, (platform.note, answer.via))), retried))))
    return judged(found, expectations)


def judged(found, expectations):
    """The record FOUND with the answer that EXPECTATIONS expect of it,
    where it has an answer, its verdict against that one, and its answer's
    class and relation to Linux's (see answers)."""
    want = expect.expected(expectations, expect.Facts.of(found), interface.Cell(
        found["flavour"], found["asker"], found["user"]))
    found["expected"] = want
    if found["verdict"] in (SAME, DIFFERS):
        found["verdict"] = SAME if expect.matches(found, want) else DIFFERS
    found["answer"] = answer_of(found)
    found["linux"] = linux_of(expectations, found)
    return found


def answer_of(r):
    """The class of the answer of a cell's record R (see
    answers.answer_class): its verdict where it gave none ("no answer",
    "not asked"), and "cannot execute" for a flavour its platform cannot
    run."""
    if r["verdict"] in (NO_ANSWER, NOT_ASKED):
        return r["verdict"]
    if r["verdict"] == NOT_APPLICABLE:
        return answers.CANNOT_EXECUTE
    return answers.answer_class(r["status"], r["stdout"], r["stderr"])


def linux_of(expectations, r):
    """Whether the class of R's answer is Linux's (see answers.linux_class):
    LINUX_SAME or LINUX_DIFFERS, or LINUX_UNKNOWN for a cell that gave no
    answer, or was not asked."""
    if r["verdict"] in (NO_ANSWER, NOT_ASKED):
        return answers.LINUX_UNKNOWN
    same = r["answer"] == answers.linux_class(expectations, r)
    return answers.LINUX_SAME if same else answers.LINUX_DIFFERS


def ordered(records, kinds):
    """The records in the table's order: by kind in the order KINDS names
    them (a kind it does not name last), by platform within each, root
    before any other user, i386 first, and the probe before its
    control."""
    def place(value, known):
        return known.index(value) if value in known else len(known)

    return sorted(records, key=lambda r: (
        place(r["kind"], kinds), r["platform"], r["user"] != "root", r["user"],
        place(r["flavour"], interface.FLAVOURS), place(r["asker"], interface.ASKERS)))


def json_lines(records):
    return "".join(json.dumps(r, sort_keys=True) + "\n" for r in records)


def read_json_lines(path):
    """The records a run wrote with --json, checked field by field."""
    records = []
    try:
        with open(path, "rb") as f:
            for number, line in enumerate(f, start=1):
                if not line.strip():
                    continue
                try:
                    found = json.loads(line.decode("utf-8"))
                except ValueError as e:  # UnicodeDecodeError too
                    raise BadRecords(f"{path}:{number}: not JSON: {e}") from None
                except RecursionError:
                    raise BadRecords(f"{path}:{number}: not a cell of the matrix "
                                     "(nested too deep)") from None
                if isinstance(found, dict):
                    found = {**OPTIONAL, **found}
                wrong = wrong_fields(found)
                if wrong:
                    raise BadRecords(f"{path}:{number}: not a cell of the matrix "
                                     f"({', '.join(wrong)})")
                records.append(found)
    except OSError as e:
        raise BadRecords(f"{path}: {e.strerror}") from None
    return records


def wrong_fields(found):
    """The fields of FOUND that a record lacks or has of the wrong type."""
    if not isinstance(found, dict):
        return list(FIELDS)
    wrong = [k for k in FIELDS if k not in found or not _of_its_type(k, found[k])]
    if "verdict" not in wrong and found["verdict"] not in VERDICTS:
        wrong.append("verdict")
    if "expected" not in wrong and expect.wrong_answer(found["expected"]):
        wrong.append("expected")
    return wrong


def _of_its_type(field, value):
    if field == "seconds":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if field == "expected":
        return isinstance(value, dict)
    if field in LISTS:
        return isinstance(value, list) and all(isinstance(each, str) for each in value)
    if field == "shard" and value:
        found = isinstance(value, str) and SHARD.fullmatch(value)
        return bool(found) and int(found.group(1)) <= int(found.group(2))
    if field == "started" and value:
        try:
            datetime.datetime.fromisoformat(value)
        except (TypeError, ValueError):
            return False
    return isinstance(value, str)


def missing_shards(sources):
    """The shards ("K/N") that none of SOURCES, each a file's path and its
    records, holds, where they hold shards.  BadRecords refuses a run given
    twice (a file named twice, or a copy), a shard that two runs asked
    (which answers would stand is not the matrix's to choose), and shards
    of different numbers of parts."""
    runs, shards = {}, {}
    for number, (path, records) in enumerate(sources):
        for run in dict.fromkeys((r["host"], r["started"], r["shard"]) for r in records):
            first, where = runs.setdefault(run, (number, path))
            if first != number:
                raise BadRecords(f"{path}: the run on {run[0]} at {run[1]} again, as in {where}")
            if run[2]:
                first = shards.setdefault(run[2], (run, path))
                if first[0] != run:
                    raise BadRecords(f"{path}: shard {run[2]} again, asked by another run "
                                     f"than in {first[1]}")
    parts = sorted({int(shard.split("/")[1]) for shard in shards})
    if len(parts) > 1:
        raise BadRecords(f"shards of {' and of '.join(map(str, parts))} parts: the shards of "
                         "one matrix are all of one --shard K/N")
    return [f"{k}/{n}" for n in parts for k in range(1, n + 1) if f"{k}/{n}" not in shards]


def platform_of(r):
    """Which platform of which run the record R is of."""
    return r["host"], r["started"], r["platform"]


def joined_run(records):
    """What the runs behind RECORDS were together: their hosts, the first
    start, and the time their platforms took, each counted once (their
    PLATFORM_TIME: the records do not hold a run's wall time)."""
    hosts = sorted({r["host"] for r in records})
    starts = sorted(r["started"] for r in records)
    asked = {platform_of(r): r["seconds"] for r in records}
    started = (datetime.datetime.fromisoformat(starts[0]).timestamp()
               if starts and starts[0] else 0)
    return Run(hosts=hosts, started=started, seconds=sum(asked.values()),
               timing=PLATFORM_TIME)


# What a terminal would take for a control: shown as an escape.
CONTROLS = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")


def shown(text):
    """TEXT on one line: newlines as \\n, controls escaped, "-" if empty."""
    if text.endswith("\n"):
        text = text[:-1]
    text = CONTROLS.sub(lambda m: f"\\x{ord(m.group(0)):02x}", text)
    return text.replace("\n", "\\n") or "-"


def table(records):
    """The records as a text table, one line each."""
    rows = [("platform", "arch", "probe", "asker", "user", "answer", "linux", "status", "stdout",
             "stderr", "child", "time", "verdict", "note")]
    for r in records:
        rows.append((shown(r["platform"]), shown(r["arch"]), shown(r["flavour"]),
                     shown(r["asker"]), shown(r["user"]), shown(r["answer"]),
                     shown(r["linux"]), shown(r["status"]),
                     shown(r["stdout"]), shown(r["stderr"]), shown(r["child"]),
                     f"{r['seconds']:.1f} s", r["verdict"], shown(r["note"]) if r["note"] else ""))
    return columns(rows)


def terminal_table(records, width):
    """The records as a terminal WIDTH columns wide shows them, one line
    each: a cell's platform, which cell it is, its answer, whether that is
    Linux's, its verdict and its note, the note cut first (see columns);
    the rest of a cell's record is in the table, and the JSON."""
    rows = [("platform", "probe", "asker", "user", "answer", "linux", "verdict", "note")]
    rows += [(shown(r["platform"]), shown(r["flavour"]), shown(r["asker"]), shown(r["user"]),
              shown(r["answer"]), shown(r["linux"]), r["verdict"],
              shown(r["note"]) if r["note"] else "") for r in records]
    return columns(rows, width, kept=range(len(rows[0]) - 1))


# What the widest columns are cut to before those kept are cut.
FLOOR = 8


def columns(rows, width=None, kept=()):
    """ROWS, tuples of texts, as lines of columns, each as wide as its
    widest text; within WIDTH, if given, by cutting the widest columns'
    texts, each cut ending in streams.CUT: those but KEPT (their indexes)
    to as little as FLOOR, then all of them alike."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    if width is not None:
        widths = fitted(widths, width - 2 * (len(widths) - 1), kept)
        rows = [tuple(streams.cut(t, w) for t, w in zip(row, widths)) for row in rows]
    return "".join("  ".join(text.ljust(w) for text, w in zip(row, widths)).rstrip()
                   + "\n" for row in rows)


def fitted(widths, room, kept=()):
    """The widths of columns WIDTHS wide cut to fit in ROOM: the widest
    first, those but KEPT to as little as FLOOR, then all alike to as
    little as two (a letter and the cut)."""
    cut = [i for i in range(len(widths)) if i not in kept]
    for group, floor in ((cut, FLOOR), (range(len(widths)), 2)):
        while sum(widths) > room:
            most = max(widths[i] for i in group)
            if most <= floor:
                break
            widths = [w - 1 if i in group and w == most else w for i, w in enumerate(widths)]
    return widths


def other_answers(records):
    """The answers that the asked cells of RECORDS give other than Linux's,
    by class in the order first given: for each, the platforms that give
    it, each as its name, its records that give it, and the records of
    all its cells."""
    cells_of, others = {}, {}
    for r in asked(records):
        cells_of.setdefault(r["platform"], []).append(r)
        if r["linux"] == answers.LINUX_DIFFERS:
            others.setdefault(r["answer"], {}).setdefault(r["platform"], []).append(r)
    return {answer: [(name, found, cells_of[name]) for name, found in platforms.items()]
            for answer, platforms in others.items()}


def not_as_expected(records):
    """The records that --check fails on: every one that could run and did
    not give the expected answer."""
    return [r for r in records if r["verdict"] != SAME and r["verdict"] not in SKIPPED]


def describe(r):
    """A cell in one line: its verdict, and why, or its answer and the
    one expected."""
    def answer(a):
        return f"{a['status']} {shown(a['stdout'])} {shown(a['stderr'])}"
    what = r["note"] if r["verdict"] == NO_ANSWER else (
        f"{answer(r)}, expected {answer(r['expected'])}")
    return shown(f"{r['platform']}, {cell_name(r)}: {r['verdict']}: {what}")


def case_name(r):
    """A cell among all the matrix's cells, as a test report names it:
    "linux 6.1.0-50-686 (Debian 12): i386 sibling as root"."""
    return f"{r['platform']}: {cell_name(r)}"


def cell_name(r):
    """Which cell of its platform a record is: "i386 sibling as root", or
    "not asked"."""
    if r["verdict"] == NOT_ASKED:
        return NOT_ASKED
    return f"{r['flavour']} {r['asker']} as {r['user']}"


def in_full(r):
    """Everything about a cell, as plain text: its verdict, its answer
    and the one expected."""
    expected = r["expected"]
    return (f"verdict: {r['verdict']}" + (f" ({r['note']})" if r["note"] else "")
            + f"\nstatus: {r['status']}   child: {r['child']}"
            f"   time: {r['seconds']:.1f} s\nstdout:\n{r['stdout']}"
            f"stderr:\n{r['stderr']}\nexpected: {expected['status']}\n"
            f"stdout:\n{expected['stdout']}stderr:\n{expected['stderr']}")
