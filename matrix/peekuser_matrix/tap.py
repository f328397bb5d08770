"""TAP version 14 for test harnesses: one test point per cell, in the
records' order, named by its platform and cell.  A cell is "not ok"
where JUnit makes it a failure (report.not_as_expected), with a YAML
block that gives its answer and the one expected; a cell that cannot run
on its platform, and a platform not asked, is skipped with the reason."""

import json
import re

from . import report

# What a line of TAP cannot hold as it stands, beyond what report.shown
# escapes: what some readers take for the end of a line, and what UTF-8
# cannot encode (a lone surrogate, from a record read back).
NOT_ON_A_LINE = re.compile("[\u2028\u2029\ud800-\udfff]")
# What a YAML stream cannot hold as it stands, beyond what JSON escapes:
# YAML's line breaks and the characters that it takes as unprintable.
NOT_YAML = re.compile("[\x7f-\x9f\u2028\u2029\ud800-\udfff\ufeff\ufffe\uffff]")
# A description's characters that TAP 14 reads as its own: the start of
# a directive, and the escape.
SPECIAL = re.compile(r"[\\#]")


def one_line(text):
    """TEXT on one line (see report.shown), safe to write."""
    return NOT_ON_A_LINE.sub(lambda m: f"\\u{ord(m.group(0)):04x}", report.shown(text))


def description(text):
    """TEXT as a test point's description: one line, each # and \\
    escaped, so that no reader takes it for a directive."""
    return SPECIAL.sub(lambda m: "\\" + m.group(0), one_line(text))


def scalar(value):
    """VALUE as a YAML flow scalar: a JSON string, which YAML reads as
    the same string, with what YAML cannot hold as it stands escaped."""
    return NOT_YAML.sub(lambda m: f"\\u{ord(m.group(0)):04x}",
                        json.dumps(str(value), ensure_ascii=False))


def diagnostics(r):
    """The YAML block of a cell that is not ok, indented under its test
    point: why, its answer and the one expected."""
    fields = [("message", report.describe(r)), ("verdict", r["verdict"]),
              ("answer", r["answer"]), ("linux", r["linux"]), ("note", r["note"]),
              ("status", r["status"]), ("child", r["child"]),
              ("stdout", r["stdout"]), ("stderr", r["stderr"])]
    expected = [(name, r["expected"][name]) for name in ("status", "stdout", "stderr")]
    return (["  ---"] + [f"  {name}: {scalar(value)}" for name, value in fields]
            + ["  expected:"] + [f"    {name}: {scalar(value)}" for name, value in expected]
            + ["  ..."])


def test_point(number, r):
    """The lines of the record R, the NUMBER-th test point."""
    named = f"{number} - {description(report.case_name(r))}"
    if r["verdict"] in report.SKIPPED:
        reason = one_line(r["note"]) if r["note"] else ""
        return [f"ok {named} # SKIP" + (f" {reason}" if reason else "")]
    if report.not_as_expected([r]):
        return [f"not ok {named}"] + diagnostics(r)
    return [f"ok {named}"]


def document(records):
    """The TAP of RECORDS: the version, the plan, and a test point each."""
    lines = ["TAP version 14", f"1..{len(records)}" if records else "1..0 # SKIP no cells"]
    for number, r in enumerate(records, start=1):
        lines += test_point(number, r)
    return "".join(f"{line}\n" for line in lines)
