"""How answers are reported: each cell's record and verdict, the table,
and the JSON Lines."""

import json

from . import cell, expect

SAME, DIFFERS, NO_ANSWER, NOT_APPLICABLE = "same", "differs", "no answer", "n/a"


def cells(platforms, table):
    """One record per platform and flavour, with its expected answer and
    its verdict."""
    records = []
    for platform in platforms:
        if platform.left_out:
            continue
        for flavour in cell.FLAVOURS:
            answer = platform.answers.get(flavour)
            if answer is None:
                answer = cell.Answer(problem=platform.problem or "no record of this flavour")
            records.append(record(platform, flavour, answer,
                                  expect.expected(table, platform.name, flavour)))
    return records


def record(platform, flavour, answer, expected):
    found = {"platform": platform.name, "kind": platform.kind,
             "kernel": platform.kernel, "arch": platform.arch,
             "flavour": flavour, "status": answer.status,
             "stdout": answer.stdout.decode(errors="replace"),
             "stderr": answer.stderr.decode(errors="replace"),
             "child": answer.child, "seconds": round(platform.seconds, 2),
             "expected": expected}
    if answer.problem:
        found.update(verdict=NO_ANSWER, note=answer.problem)
    elif answer.noexec:
        found.update(verdict=NOT_APPLICABLE, note=f"cannot execute: {answer.noexec}")
    else:
        found.update(verdict=SAME if expect.matches(found, expected) else DIFFERS,
                     note=platform.note)
    return found


def json_lines(records):
    return "".join(json.dumps(r, sort_keys=True) + "\n" for r in records)


def shown(text):
    if text.endswith("\n"):
        text = text[:-1]
    return text.replace("\n", "\\n") or "-"


def table(records):
    """The records as a text table, one line each."""
    rows = [("platform", "arch", "probe", "status", "stdout", "stderr", "child",
             "time", "verdict", "note")]
    for r in records:
        rows.append((r["platform"], r["arch"], r["flavour"], r["status"],
                     shown(r["stdout"]), shown(r["stderr"]), r["child"],
                     f"{r['seconds']:.1f} s", r["verdict"], r["note"] or ""))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return "".join("  ".join(text.ljust(w) for text, w in zip(row, widths)).rstrip()
                   + "\n" for row in rows)


def not_as_expected(records):
    """The records that --check fails on: every one that could run and did
    not give the expected answer."""
    return [r for r in records if r["verdict"] not in (SAME, NOT_APPLICABLE)]


def describe(r):
    what = r["note"] if r["verdict"] == NO_ANSWER else (
        f"{r['status']} {shown(r['stdout'])} {shown(r['stderr'])}, expected "
        f"{r['expected']['status']} {shown(r['expected']['stdout'])} "
        f"{shown(r['expected']['stderr'])}")
    return f"{r['platform']}, {r['flavour']}: {r['verdict']}: {what}"
