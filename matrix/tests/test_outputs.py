import unittest
import xml.etree.ElementTree as ElementTree

from peekuser_matrix import junit, page, report, shared

from .fakes import EXPECTATIONS, NO_PTRACE, REFUSAL
RUN = report.Run(hosts=["ci-7"], started=1766448000, seconds=9.5)


def records():
    """One cell of each verdict, and one of each short answer."""
    answers = [  # platform, kind, i386, native
        ("linux 6.1.0-50-686 (Debian 12)", "vm",
         shared.Answer(status="exit:1", child="exit:0", stderr=REFUSAL),
         shared.Answer(noexec="Exec format error")),
        ("qemu-user 7.2.22", "layer", shared.Answer(status="exit:1", stderr=NO_PTRACE),
         shared.Answer(status="exit:1", stderr=b"Ptrace error in thread for "
                       b"PTRACE_PEEKUSER: Operation not permitted\n")),
        ("a <layer> & co", "layer",
         shared.Answer(status="exit:0", child="signal:9", stdout=b"Got word: deadbeef\n"),
         shared.Answer(problem="no answer within 2 s")),
    ]
    platforms = []
    for name, kind, i386, native in answers:
        platforms.append(shared.Platform(name=name, kind=kind, seconds=1.5))
        platforms[-1].answers = {"i386": i386, "native": native}
    return report.cells(platforms, EXPECTATIONS, RUN)


class JUnit(unittest.TestCase):
    def test_one_case_per_cell_failing_unless_same_or_not_applicable(self):
        suite = ElementTree.fromstring(junit.xml(records())).find("testsuite")
        self.assertEqual({k: suite.get(k) for k in ("tests", "failures", "skipped")},
                         {"tests": "6", "failures": "3", "skipped": "1"})
        cases = suite.findall("testcase")
        self.assertEqual([c.get("name") for c in cases], [
            "linux 6.1.0-50-686 (Debian 12): i386", "linux 6.1.0-50-686 (Debian 12): native",
            "qemu-user 7.2.22: i386", "qemu-user 7.2.22: native",
            "a <layer> & co: i386", "a <layer> & co: native"])
        outcome = [(c.find("failure").get("type") if c.find("failure") is not None else
                    "skipped" if c.find("skipped") is not None else "passed") for c in cases]
        self.assertEqual(outcome, ["passed", "skipped", "passed", "differs", "differs",
                                   "no answer"])
        message = cases[4].find("failure").get("message")
        self.assertEqual(message, "a <layer> & co, i386: differs: exit:0 Got word: deadbeef -, "
                         "expected exit:1 - " + REFUSAL.decode().strip())
        self.assertEqual(cases[5].find("failure").get("message"),
                         "a <layer> & co, native: no answer: no answer within 2 s")

    def test_what_xml_cannot_hold_is_spelt_out(self):
        self.assertEqual(junit.text("a\x1b[1mb\x00"), "a\\x1b[1mb\\x00")


class Page(unittest.TestCase):
    def test_short_answers(self):
        self.assertEqual([page.short(r) for r in records()],
                         ["ESRCH", "n/a", "TRACEME ENOSYS · ENOSYS", "EPERM", "word 0xdeadbeef",
                          "no answer"])

    def test_nothing_from_elsewhere_and_everything_escaped(self):
        text = page.html_page(records(), RUN)
        for outside in ("<script", "<link", "src=", "http:", "https:", "@import", "url("):
            self.assertNotIn(outside, text)
        self.assertIn("a &lt;layer&gt; &amp; co", text)
        self.assertNotIn("a <layer>", text)


if __name__ == "__main__":
    unittest.main()
