"""JUnit XML for CI engines: a test suite for each kind, in it one test
case per cell, of its platform's class and named by its cell, with its
share of the platform's time.  A cell whose verdict is neither same nor
n/a is a failure whose message gives the answer and the one expected; an
n/a cell, and a platform not asked, is skipped, with the reason."""

import re
import xml.etree.ElementTree as ElementTree

from . import report

# What XML 1.0 cannot hold, even escaped: the control characters but
# tab, newline and return, the surrogates, U+FFFE and U+FFFF.  (Written as
# what it holds, the class takes ten times as long to compile, at each
# start.)
NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


# A case's properties: its answer's class and whether that is Linux's,
# and what its platform is beside its name.
PROPERTIES = ("answer", "linux", "kind", "arch", "suite", "tool", "version", "options",
              "settings", "channel")


def text(value):
    return NOT_XML.sub(lambda m: f"\\x{ord(m.group(0)):02x}", str(value))


def shares(records):
    """Each record's share of its platform's time: the platform's seconds
    over its cells among RECORDS, so that the cases' times add up to the
    time the platforms took."""
    cells = {}
    for r in records:
        key = report.platform_of(r)
        cells[key] = cells.get(key, 0) + 1
    return [r["seconds"] / cells[report.platform_of(r)] for r in records]


def counts(records, seconds):
    """The attributes that count RECORDS' cases, which took SECONDS."""
    return {"tests": str(len(records)), "failures": str(len(report.not_as_expected(records))),
            "errors": "0", "skipped": str(sum(r["verdict"] in report.SKIPPED for r in records)),
            "time": f"{seconds:.2f}"}


def xml(records):
    """The document: a suite for each kind, in the records' order, and in
    it a case for each cell, of the class of its platform."""
    times = shares(records)
    kinds = {}
    for r, seconds in zip(records, times):
        kinds.setdefault(r["kind"], []).append((r, seconds))
    suites = ElementTree.Element("testsuites", {"name": "peekuser-matrix",
                                                **counts(records, sum(times))})
    for kind, cases in kinds.items():
        suite = ElementTree.SubElement(suites, "testsuite", {
            "name": text(kind), **counts([r for r, _ in cases], sum(s for _, s in cases))})
        for r, seconds in cases:
            case_of(suite, r, seconds)
    ElementTree.indent(suites)
    return ElementTree.tostring(suites, encoding="unicode", xml_declaration=True) + "\n"


def case_of(suite, r, seconds):
    """The case of the record R in SUITE, which took SECONDS."""
    case = ElementTree.SubElement(suite, "testcase", {
        "classname": text(r["platform"]), "name": text(report.cell_name(r)),
        "time": f"{seconds:.2f}"})
    properties = ElementTree.SubElement(case, "properties")
    for name in PROPERTIES:
        value = r[name]
        ElementTree.SubElement(properties, "property", {
            "name": name, "value": text(" ".join(value) if isinstance(value, list) else value)})
    if r["verdict"] in report.SKIPPED:
        ElementTree.SubElement(case, "skipped", {"message": text(r["note"])})
    elif r["verdict"] != report.SAME:
        failure = ElementTree.SubElement(case, "failure", {
            "message": text(report.describe(r)), "type": r["verdict"]})
        failure.text = text(report.in_full(r) + "\n")
    out = ElementTree.SubElement(case, "system-out")
    out.text = text(r["stdout"])
    err = ElementTree.SubElement(case, "system-err")
    err.text = text(r["stderr"])
