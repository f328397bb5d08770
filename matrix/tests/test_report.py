import json
import unittest

from peekuser_matrix import cell, expect, report

REFUSAL = b"Ptrace error in thread for PTRACE_PEEKUSER: No such process\n"
FIELDS = {"platform", "kind", "kernel", "arch", "flavour", "status", "stdout",
          "stderr", "child", "seconds", "expected", "verdict", "note"}


def platform(answers, **fields):
    found = cell.Platform(name="linux 6.1.0-50-686 (Debian 12)", kind="vm",
                          kernel="6.1.0-50-686", arch="i386", seconds=5.04,
                          note="cached, bzImage", **fields)
    found.answers = answers
    return found


class Records(unittest.TestCase):
    def setUp(self):
        self.table = expect.load()

    def records(self, *platforms):
        lines = report.json_lines(report.cells(platforms, self.table)).splitlines()
        return [json.loads(line) for line in lines]

    def test_each_verdict(self):
        answers = {
            "i386": cell.Answer(status="exit:1", child="exit:0", stderr=REFUSAL),
            "native": cell.Answer(noexec="Exec format error"),
        }
        got = self.records(platform(answers),
                           platform({"i386": cell.Answer(status="exit:0", child="signal:9",
                                                         stdout=b"Got word: ffffffff\n")}))
        self.assertEqual([(r["flavour"], r["verdict"], r["note"]) for r in got], [
            ("i386", "same", "cached, bzImage"),
            ("native", "n/a", "cannot execute: Exec format error"),
            ("i386", "differs", "cached, bzImage"),
            ("native", "no answer", "no record of this flavour")])
        first = got[0]
        self.assertEqual(set(first), FIELDS)
        self.assertEqual(first, dict(
            platform="linux 6.1.0-50-686 (Debian 12)", kind="vm", kernel="6.1.0-50-686",
            arch="i386", flavour="i386", status="exit:1", stdout="", stderr=REFUSAL.decode(),
            child="exit:0", seconds=5.04, verdict="same", note="cached, bzImage",
            expected={"status": "exit:1", "stdout": "", "stderr": REFUSAL.decode()}))
        self.assertEqual(got[2]["stdout"], "Got word: ffffffff\n")

    def test_a_platform_in_trouble_gives_no_answer_in_every_cell(self):
        got = self.records(platform({}, problem="no answer within 3 s"))
        self.assertEqual([(r["verdict"], r["note"]) for r in got],
                         [("no answer", "no answer within 3 s")] * 2)
        self.assertEqual(report.not_as_expected(got), got)

    def test_left_out_platforms_have_no_cells(self):
        self.assertEqual(self.records(platform({}, left_out="needs glibc 2.38")), [])

    def test_check_passes_over_what_cannot_run(self):
        answers = {"i386": cell.Answer(status="exit:1", child="exit:0", stderr=REFUSAL),
                   "native": cell.Answer(noexec="Exec format error")}
        self.assertEqual(report.not_as_expected(self.records(platform(answers))), [])


class Records_from_the_init(unittest.TestCase):
    def test_parse(self):
        console = ("noise\nPEEKUSER-RESULT i386 exit:1 exit:0,signal:9 - "
                   + REFUSAL.hex() + " END\r\nPEEKUSER-NOEXEC native "
                   + b"Exec format error".hex() + " END\nPEEKUSER-DONE\n")
        self.assertEqual(cell.parse_records(console), {
            "i386": cell.Answer(status="exit:1", child="exit:0,signal:9", stderr=REFUSAL),
            "native": cell.Answer(noexec="Exec format error")})


if __name__ == "__main__":
    unittest.main()
