import json
import os
import tempfile
import unittest

from peekuser_matrix import expect, interface

REFUSAL = "Ptrace error in thread for PTRACE_PEEKUSER: No such process\n"


class Expectations(unittest.TestCase):
    def setUp(self):
        self.table = expect.load()

    def test_the_recorded_answers(self):
        no_ptrace = ("Error: could not start trace: Function not implemented\n"
                     "Ptrace error in thread for PTRACE_PEEKUSER: Function not implemented\n")
        traceme = ("Error: could not start trace: Operation not permitted\n" + REFUSAL)
        no_peekuser = "Ptrace error in thread for PTRACE_PEEKUSER: Input/output error\n"
        Facts = expect.Facts

        def yama(n, kind="vm"):
            setting = f"sysctl.kernel.yama.ptrace_scope={n}"
            name = "linux 7.2.13+deb14-amd64" if kind == "vm" else "uml 7.2.7"
            return Facts(f"{name} (Debian unstable) {setting}", kind, "sid", settings=(setting,))

        # A kernel whose path, or whose other arguments, spell a setting.
        path = Facts("linux 6.1.0 (/k/yama.ptrace_scope=3/bzImage)", "vm", arch="x86_64")
        spelt = Facts("linux 7.2.13+deb14-amd64 (Debian unstable) foo.yama.ptrace_scope=3", "vm",
                      "sid", settings=("foo.yama.ptrace_scope=3",), arch="x86_64")
        arm64 = Facts("linux 6.1.0-50-arm64 (Debian 12)", "vm", "bookworm", arch="arm64")
        x86_at_arm64 = Facts("linux 6.1.0 (/k/build-arm64 1/bzImage)", "vm", arch="x86_64")
        cases = [  # platform, cell, stderr expected (None: the tracer's word)
            (Facts("linux 6.1.0-50-686 (Debian 12)", "vm", "bookworm"),
             ("i386", "sibling", "root"), REFUSAL),
            (Facts("linux 6.1.0-50-686 (Debian 12)", "vm", "bookworm"),
             ("i386", "control", "nobody"), None),
            (Facts("linux 6.18.44 (this host)", "host"), ("native", "sibling", "tester"),
             REFUSAL),
            (Facts("uml 6.1.176 (Debian 12)", "uml", "bookworm"), ("native", "sibling", "nobody"),
             REFUSAL),
            (Facts("qemu-user 7.2.22", "layer"), ("i386", "sibling", "root"), no_ptrace),
            (Facts("qemu-user 9.0", "layer"), ("native", "control", "root"), no_ptrace),
            (Facts("proot 5.1.0", "layer"), ("native", "sibling", "root"), REFUSAL),
            (Facts("a layer nobody recorded", "layer"), ("i386", "sibling", "root"), REFUSAL),
            (Facts("a layer nobody recorded", "layer"), ("i386", "control", "root"), None),
            (yama(1), ("native", "sibling", "nobody"), REFUSAL),
            (yama(2), ("native", "sibling", "root"), REFUSAL),
            (yama(2), ("native", "control", "root"), None),
            (yama(2), ("native", "sibling", "nobody"), traceme),
            (yama(2), ("i386", "control", "nobody"), traceme),
            (yama(3), ("native", "control", "root"), traceme),
            (yama(3, "uml"), ("native", "sibling", "root"), traceme),
            (yama(2, "uml"), ("native", "sibling", "nobody"), traceme),
            (path, ("native", "sibling", "root"), REFUSAL),
            (path, ("native", "control", "root"), None),
            (spelt, ("native", "sibling", "nobody"), REFUSAL),
            (spelt, ("native", "control", "root"), None),
            (arm64, ("native", "control", "root"), no_peekuser),
            (arm64, ("native", "sibling", "root"), REFUSAL),
            (x86_at_arm64, ("native", "control", "root"), None),
            (Facts("firejail 0.9.72 --seccomp.drop=ptrace", "sandbox", tool="firejail"),
             ("i386", "sibling", "root"), REFUSAL),
            (Facts("firejail 0.9.72 --seccomp.drop=ptrace", "sandbox", tool="firejail"),
             ("i386", "control", "root"), None),
            (Facts("firejail 0.9.72 --noprofile", "sandbox", tool="firejail"),
             ("native", "control", "root"), None),
        ]
        for facts, cell, stderr in cases:
            with self.subTest(platform=facts.platform, cell=cell):
                want = expect.expected(self.table, facts, interface.Cell(*cell))
                if stderr is None:
                    self.assertTrue(expect.matches({"status": "exit:0", "stdout": "Got word: 0\n",
                                                    "stderr": ""}, want), want)
                else:
                    self.assertEqual(want, {"status": "exit:1", "stdout": "", "stderr": stderr})

    def test_first_match_and_what_narrows_an_entry(self):
        table = {"answers": {"a": {"status": "exit:0"}, "b": {"status": "exit:1"},
                             "c": {"status": "exit:2"}, "d": {"status": "exit:3"},
                             "e": {"status": "exit:4"}},
                 "default": "c",
                 "platforms": [{"platform": "x *", "flavour": "i386", "answer": "a"},
                               {"platform": "x *", "user": "nobody", "answer": "d"},
                               {"platform": "x *", "asker": "control", "user": "root",
                                "answer": "e"},
                               {"platform": "x *", "answer": "b"}]}
        cases = {("x 1", "i386", "control", "nobody"): "exit:0",
                 ("x 1", "native", "sibling", "nobody"): "exit:3",
                 ("x 1", "native", "control", "root"): "exit:4",
                 ("x 1", "native", "sibling", "root"): "exit:1",
                 ("x 1", "native", "control", "tester"): "exit:1",
                 ("X 1", "native", "sibling", "root"): "exit:2"}
        for (platform, *cell), status in cases.items():
            with self.subTest(platform=platform, cell=cell):
                self.assertEqual(expect.expected(table, expect.Facts(platform),
                                                 interface.Cell(*cell))["status"], status)

    def test_what_a_platform_carries_beside_its_name_narrows_an_entry(self):
        # A name that reads like a setting or a suite is only a name.
        scope = "sysctl.kernel.yama.ptrace_scope=3"
        table = {"answers": {"a": {"status": "exit:0"}, "b": {"status": "exit:1"},
                             "c": {"status": "exit:2"}, "d": {"status": "exit:3"}},
                 "default": "c",
                 "platforms": [{"platform": "*", "kind": "vm", "setting": scope, "answer": "a"},
                               {"platform": "*", "suite": "bullseye", "tool": "strace",
                                "answer": "b"},
                               {"platform": "x *", "tool": "gdb", "answer": "d"}]}
        cases = [(expect.Facts("linux 1", "vm", settings=("quiet", scope)), "exit:0"),
                 (expect.Facts(f"linux 1 {scope}", "vm", settings=("quiet",)), "exit:2"),
                 (expect.Facts("linux 1", "uml", settings=(scope,)), "exit:2"),
                 (expect.Facts("strace 5", "tracer", "bullseye", "strace"), "exit:1"),
                 (expect.Facts("strace 5 (bullseye)", "tracer", "bookworm", "strace"), "exit:2"),
                 (expect.Facts("x gdb", "tracer", tool="gdb"), "exit:3"),
                 (expect.Facts("y gdb", "tracer", tool="gdb"), "exit:2")]
        for facts, status in cases:
            with self.subTest(facts):
                self.assertEqual(expect.expected(table, facts, interface.Cell(
                    "i386", "sibling", "root"))["status"], status)

    def test_matches_status_and_output_only(self):
        want = expect.expected(self.table, expect.Facts("linux 1"),
                               interface.Cell("i386", "sibling", "root"))
        answer = dict(want, child="exit:0", seconds=1.0)
        self.assertTrue(expect.matches(answer, want))
        for field, value in (("status", "exit:0"), ("stdout", "Got word: 0\n"),
                             ("stderr", REFUSAL.rstrip())):
            with self.subTest(field):
                self.assertFalse(expect.matches(dict(answer, **{field: value}), want))

    def test_a_pattern_matches_the_whole_text_of_each_field(self):
        want = {"status": "exit:0", "stdout": "Got word: [0-9a-f]+\n", "stderr": "",
                "match": "pattern"}
        good = {"status": "exit:0", "stdout": "Got word: 7fa0\n", "stderr": ""}
        self.assertTrue(expect.matches(good, want))
        for field, value in (("stdout", "Got word: 7fa0\nmore\n"), ("stdout", "Got word: \n"),
                             ("stdout", "Got word: -1\n"), ("stderr", "oops\n"),
                             ("status", "exit:0 "), ("status", "exit:1")):
            with self.subTest(field=field, value=value):
                self.assertFalse(expect.matches(dict(good, **{field: value}), want))
        # Exact answers are not patterns.
        self.assertFalse(expect.matches(dict(good, stdout="Got word: 0\n"),
                                        dict(want, match="exact")))

    def test_bad_files_are_refused(self):
        good = {"answers": {"r": {"status": "exit:1", "stdout": "", "stderr": ""}},
                "default": "r", "platforms": [{"platform": "*", "answer": "r"}]}
        entry = ("platform entry 1 needs a platform and an answer, and may have a flavour, an "
                 "asker, a user, a kind, an arch, a suite, a tool, a setting and a why, each a "
                 "string")
        answer = ("answer r needs exactly status, stdout, stderr, each a string, and may have a "
                  "match (exact or pattern) with patterns that compile")
        cases = {  # what is wrong: the file, what is said after its path
            "not JSON": ("{", "Expecting property name enclosed in double quotes: line 1 "
                              "column 2 (char 1)"),
            "not an object": ("[]", "needs answers, default and platforms"),
            "no default": (json.dumps({"answers": {}, "platforms": []}),
                           "needs answers, default and platforms"),
            "answers not an object": (json.dumps(dict(good, answers=[])),
                                      "answers must be an object"),
            "platforms not a list": (json.dumps(dict(good, platforms={})),
                                     "platforms must be a list"),
            "an entry not an object": (json.dumps(dict(good, platforms=["x"])), entry),
            "an unknown answer": (json.dumps(
                dict(good, platforms=[{"platform": "*", "answer": "x"}])), "no answer named x"),
            "an unknown default": (json.dumps(dict(good, default="x")), "no answer named x"),
            "a field missing": (json.dumps(dict(good, answers={"r": {"status": "exit:1"}})),
                                answer),
            "an unknown way to match": (json.dumps(dict(good, answers={"r": dict(
                good["answers"]["r"], match="glob")})), answer),
            "a pattern that does not compile": (json.dumps(dict(good, answers={"r": dict(
                good["answers"]["r"], stdout="Got word: [0-9", match="pattern")})), answer),
            "a user that is not a string": (json.dumps(dict(good, platforms=[
                {"platform": "*", "user": 0, "answer": "r"}])), entry),
            "a setting that is not a string": (json.dumps(dict(good, platforms=[
                {"platform": "*", "setting": ["a"], "answer": "r"}])), entry),
            "an arch that is not a string": (json.dumps(dict(good, platforms=[
                {"platform": "*", "arch": 64, "answer": "r"}])), entry),
            "nested 100,000 deep": ("[" * 100000 + "]" * 100000,
                                    "nested deeper than Python's JSON reader goes"),
        }
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "expected.json")
            for case, (text, said) in cases.items():
                with self.subTest(case):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                    with self.assertRaises(expect.BadExpectations) as refused:
                        expect.load(path)
                    self.assertEqual(str(refused.exception), f"{path}: {said}")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(good, f)
            self.assertEqual(expect.load(path), good)


if __name__ == "__main__":
    unittest.main()
