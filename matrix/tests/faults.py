"""The matrix run as a user runs it, on bad input and on platforms that
fail: every other row is still asked and reported."""

import json
import os
import signal
import subprocess
import tempfile
import unittest

from . import fixtures

REFUSAL = "Ptrace error in thread for PTRACE_PEEKUSER: No such process"


def matrix():
    """The built command, with its guests beside it."""
    command = os.environ.get("PEEKUSER_MATRIX")
    if not command:
        raise unittest.SkipTest("PEEKUSER_MATRIX names no built peekuser-matrix "
                                "(run through ctest)")
    return command


class Faults(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.env = dict(os.environ, XDG_CACHE_HOME=self.folder.name,
                        TMPDIR=self.folder.name)

    def command(self, *args):
        return [matrix(), "--no-debian", "--no-layers", *args]

    def matrix(self, *args):
        return subprocess.run(self.command(*args), env=self.env,
                              capture_output=True, text=True, timeout=300, check=False)

    def rows(self, stdout, platform):
        return [line.split() for line in stdout.splitlines() if line.startswith(platform)]

    def hanging_kernel(self):
        fixtures.need("qemu-system-i386", "qemu-system-x86")
        path = os.path.join(self.folder.name, "hangs.bzImage")
        with open(path, "wb") as f:
            f.write(fixtures.bzimage(protocol=0x206, xloadflags=0))
        return path

    def test_a_kernel_that_is_not_one_is_refused_before_anything_runs(self):
        text = os.path.join(self.folder.name, "notes.txt")
        with open(text, "w", encoding="utf-8") as f:
            f.write("not a kernel\n" * 100)
        missing = os.path.join(self.folder.name, "missing")
        cases = {text: "not an x86 kernel image (no bzImage setup header)",
                 missing: "No such file or directory",
                 f"x86_64={missing}": "No such file or directory"}
        for given, reason in cases.items():
            with self.subTest(given):
                done = self.matrix("--kernel", given)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                path = given.removeprefix("x86_64=")
                self.assertEqual(done.stderr, f"matrix: --kernel {path}: {reason}\n")

    def test_a_layer_that_cannot_start(self):
        out = os.path.join(self.folder.name, "cells.json")
        done = self.matrix("--under", "/nonexistent/layer --flag", "--json", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        reason = "cannot start /nonexistent/layer: No such file or directory"
        with open(out, encoding="utf-8") as f:
            cells = [json.loads(line) for line in f]
        self.assertEqual([(c["platform"], c["kind"], c["flavour"], c["verdict"], c["note"])
                          for c in cells if c["kind"] == "layer"],
                         [("/nonexistent/layer --flag", "layer", flavour, "no answer", reason)
                          for flavour in ("i386", "native")])
        self.assertEqual([(c["kind"], c["verdict"], c["stderr"]) for c in cells
                          if c["kind"] == "host"], [("host", "same", REFUSAL + "\n")] * 2)
        self.assertIn(f"matrix: /nonexistent/layer --flag, i386: no answer: {reason}\n",
                      done.stderr)

    def test_check_fails_for_a_layer_whose_answer_is_not_linux_s(self):
        fixtures.need("qemu-x86_64", "qemu-user")
        plain = self.matrix("--under", "qemu-x86_64")
        self.assertEqual(plain.returncode, 0, plain.stderr)
        self.assertEqual([row[-1] for row in self.rows(plain.stdout, "qemu-x86_64")],
                         ["differs", "differs"])
        checked = self.matrix("--under", "qemu-x86_64", "--check")
        self.assertEqual(checked.returncode, 1)
        self.assertIn("matrix: qemu-x86_64, native: differs: exit:1 - Error: could not "
                      "start trace: Function not implemented", checked.stderr)
        self.assertNotIn("matrix: linux", checked.stderr)

    def test_a_guest_that_gives_no_answer_in_time(self):
        kernel = self.hanging_kernel()
        done = self.matrix("--kernel", kernel, "--timeout", "2")
        self.assertEqual(done.returncode, 1, done.stderr)
        rows = self.rows(done.stdout, "linux 6.1.0-test")
        self.assertEqual([" ".join(row[-7:]) for row in rows],
                         ["no answer no answer within 2 s"] * 2)
        self.assertEqual(len(self.rows(done.stdout, "linux ")), 4)
        self.assertEqual(self.still_running(kernel), "")

    def test_sigterm_stops_every_guest_and_prints_the_table_so_far(self):
        kernel = self.hanging_kernel()
        with subprocess.Popen(self.command("--kernel", kernel, "--timeout", "200"),
                              env=self.env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) as matrix:
            for line in matrix.stderr:
                if line.startswith("answered: linux") and "(this host)" in line:
                    break
            matrix.send_signal(signal.SIGTERM)
            out, err = matrix.communicate(timeout=60)
        self.assertEqual(matrix.returncode, 128 + signal.SIGTERM, err)
        self.assertEqual([" ".join(row[-6:]) for row in self.rows(out, "linux 6.1.0-test")],
                         ["no answer stopped before it answered"] * 2)
        self.assertEqual([row[-1] for row in self.rows(out, f"linux {os.uname().release} ")],
                         ["same", "same"])
        self.assertEqual(self.still_running(kernel), "")

    def still_running(self, path):
        return subprocess.run(["pgrep", "-af", path], capture_output=True,
                              text=True, check=False).stdout


if __name__ == "__main__":
    unittest.main()
