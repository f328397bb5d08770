"""JUnit XML for CI engines: one test case per cell, named by its platform
and cell.  A cell whose verdict is neither same nor n/a is a failure
whose message gives the answer and the one expected; an n/a cell is
skipped, with the reason."""

import re
import xml.etree.ElementTree as ElementTree

from . import report

# What XML 1.0 cannot hold, even escaped.
NOT_XML = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def text(value):
    return NOT_XML.sub(lambda m: f"\\x{ord(m.group(0)):02x}", str(value))


def xml(records):
    failures = len(report.not_as_expected(records))
    skipped = sum(r["verdict"] in report.SKIPPED for r in records)
    suites = ElementTree.Element("testsuites")
    suite = ElementTree.SubElement(suites, "testsuite", {
        "name": "peekuser-matrix", "tests": str(len(records)),
        "failures": str(failures), "errors": "0", "skipped": str(skipped),
        "time": f"{sum(r['seconds'] for r in records):.2f}"})
    for r in records:
        case = ElementTree.SubElement(suite, "testcase", {
            "classname": text(r["platform"]),
            "name": text(report.case_name(r)),
            "time": f"{r['seconds']:.2f}"})
        properties = ElementTree.SubElement(case, "properties")
        for name in ("answer", "linux"):
            ElementTree.SubElement(properties, "property", {"name": name, "value": text(r[name])})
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
    ElementTree.indent(suites)
    return ElementTree.tostring(suites, encoding="unicode", xml_declaration=True) + "\n"
