import json
import os
import tempfile
import unittest

from peekuser_matrix import expect

REFUSAL = "Ptrace error in thread for PTRACE_PEEKUSER: No such process\n"


class Expectations(unittest.TestCase):
    def setUp(self):
        self.table = expect.load()

    def test_the_recorded_answers(self):
        no_ptrace = ("Error: could not start trace: Function not implemented\n"
                     "Ptrace error in thread for PTRACE_PEEKUSER: Function not implemented\n")
        cases = [  # platform, flavour, stderr expected
            ("linux 6.1.0-50-686 (Debian 12)", "i386", REFUSAL),
            ("linux 6.18.44 (this host)", "native", REFUSAL),
            ("uml 6.1.176 (Debian 12)", "native", REFUSAL),
            ("qemu-user 7.2.22", "i386", no_ptrace),
            ("qemu-user 9.0", "native", no_ptrace),
            ("proot 5.1.0", "native", REFUSAL),
            ("a layer nobody recorded", "i386", REFUSAL),
        ]
        for platform, flavour, stderr in cases:
            with self.subTest(platform=platform, flavour=flavour):
                self.assertEqual(expect.expected(self.table, platform, flavour),
                                 {"status": "exit:1", "stdout": "", "stderr": stderr})

    def test_first_match_and_flavour(self):
        table = {"answers": {"a": {"status": "exit:0"}, "b": {"status": "exit:1"},
                             "c": {"status": "exit:2"}},
                 "default": "c",
                 "platforms": [{"platform": "x *", "flavour": "i386", "answer": "a"},
                               {"platform": "x *", "answer": "b"}]}
        self.assertEqual(expect.expected(table, "x 1", "i386")["status"], "exit:0")
        self.assertEqual(expect.expected(table, "x 1", "native")["status"], "exit:1")
        self.assertEqual(expect.expected(table, "X 1", "native")["status"], "exit:2")

    def test_matches_status_and_output_only(self):
        want = expect.expected(self.table, "linux 1", "i386")
        answer = dict(want, child="exit:0", seconds=1.0)
        self.assertTrue(expect.matches(answer, want))
        for field, value in (("status", "exit:0"), ("stdout", "Got word: 0\n"),
                             ("stderr", REFUSAL.rstrip())):
            with self.subTest(field):
                self.assertFalse(expect.matches(dict(answer, **{field: value}), want))

    def test_bad_files_are_refused(self):
        good = {"answers": {"r": {"status": "exit:1", "stdout": "", "stderr": ""}},
                "default": "r", "platforms": [{"platform": "*", "answer": "r"}]}
        cases = {
            "not JSON": "{",
            "an unknown answer": json.dumps(
                dict(good, platforms=[{"platform": "*", "answer": "x"}])),
            "an unknown default": json.dumps(dict(good, default="x")),
            "a field missing": json.dumps(dict(good, answers={"r": {"status": "exit:1"}})),
        }
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "expected.json")
            for case, text in cases.items():
                with self.subTest(case):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                    with self.assertRaisesRegex(expect.BadExpectations, path):
                        expect.load(path)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(good, f)
            self.assertEqual(expect.load(path), good)


if __name__ == "__main__":
    unittest.main()
