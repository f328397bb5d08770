"""The matrix run as a user runs it, on bad input and on platforms that
fail: every other row is still asked and reported, bad input is one line
and exit 2 before anything runs, the outputs are written whole or not at
all, and a signal or a timeout leaves nothing running."""

import json
import os
import pwd
import signal
import subprocess
import tempfile
import time
import unittest

from peekuser_matrix import interface

from . import fixtures

REFUSAL = "Ptrace error in thread for PTRACE_PEEKUSER: No such process"
USER = interface.host_user()


def matrix():
    """The built command, with its guests beside it."""
    command = os.environ.get("PEEKUSER_MATRIX")
    if not command:
        raise unittest.SkipTest("PEEKUSER_MATRIX names no built peekuser-matrix "
                                "(run through ctest)")
    return command


def ended(matrix, timeout=60):
    """What MATRIX, a Popen of the matrix, wrote before it ended; a matrix
    that did not end within TIMEOUT seconds is killed, and that is a
    failure, not a hang of the tests."""
    try:
        return matrix.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        matrix.kill()
        out, err = matrix.communicate()
        raise AssertionError(f"the matrix did not end within {timeout} s:\n{out}{err}") from None


class MatrixRun(unittest.TestCase):
    """The built matrix run in a scratch folder of the test's own, its
    cache and TMPDIR, on this host alone unless told more."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.env = dict(os.environ, XDG_CACHE_HOME=self.folder.name,
                        TMPDIR=self.folder.name)

    def command(self, *args):
        return [matrix(), "--no-debian", "--no-layers", "--no-tracers", "--no-sandboxes", *args]

    def matrix(self, *args):
        return subprocess.run(self.command(*args), env=self.env,
                              capture_output=True, text=True, timeout=300, check=False)

    def rows(self, stdout, platform):
        return [line.split() for line in stdout.splitlines() if line.startswith(platform)]


class Faults(MatrixRun):
    def hanging_kernel(self):
        fixtures.need("qemu-system-i386", "qemu-system-x86")
        path = os.path.join(self.folder.name, "hangs.bzImage")
        with open(path, "wb") as f:
            f.write(fixtures.bzimage(xloadflags=0, payload=fixtures.xz(
                fixtures.elf_with_notes([], is64=False))))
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
        self.assertEqual([(c["platform"], c["kind"], c["flavour"], c["asker"], c["verdict"],
                           c["note"]) for c in cells if c["kind"] == "layer"],
                         [("/nonexistent/layer --flag", "layer", flavour, asker, "no answer",
                           reason) for flavour in ("i386", "native")
                          for asker in ("sibling", "control")])
        self.assertEqual([(c["kind"], c["asker"], c["user"], c["verdict"], c["stderr"])
                          for c in cells if c["kind"] == "host"],
                         [("host", "sibling", USER, "same", REFUSAL + "\n"),
                          ("host", "control", USER, "same", "")] * 2)
        self.assertIn(f"matrix: /nonexistent/layer --flag, i386 sibling as {USER}: no answer: "
                      f"{reason}\n",
                      done.stderr)

    def test_a_run_short_of_processes_says_so_and_records_no_answer(self):
        # The probe runs alone in a user namespace of its own whose process
        # limit is one: its fork fails, as under a low ulimit -u.  Root's
        # processes are never limited, so root runs it as nobody.
        fixtures.need_user_namespace()
        out = os.path.join(self.folder.name, "cells.json")
        layer = "unshare -r prlimit --nproc=1"
        if os.geteuid() == 0:
            layer = f"setpriv --reuid=nobody --regid=nogroup --clear-groups {layer}"
        done = self.matrix("--under", layer, "--json", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        with open(out, encoding="utf-8") as f:
            cells = [json.loads(line) for line in f]
        self.assertEqual([(c["kind"], c["verdict"], c["note"]) for c in cells],
                         [("host", "same", "")] * 4 + [
                             ("layer", "no answer", "the matrix's run was short of processes")] * 4)

    def test_check_fails_for_a_layer_whose_answer_is_not_linux_s(self):
        fixtures.need("qemu-x86_64", "qemu-user")
        plain = self.matrix("--under", "qemu-x86_64")
        self.assertEqual(plain.returncode, 0, plain.stderr)
        # Neither the probe nor its control gets Linux's answer.
        self.assertEqual([row[-1] for row in self.rows(plain.stdout, "qemu-x86_64")],
                         ["differs"] * 4)
        checked = self.matrix("--under", "qemu-x86_64", "--check")
        self.assertEqual(checked.returncode, 1)
        self.assertIn(f"matrix: qemu-x86_64, native control as {USER}: differs: exit:1 - "
                      "Error: could not start trace: Function not implemented", checked.stderr)
        self.assertIn(f"matrix: qemu-x86_64, native sibling as {USER}: differs: exit:1 - "
                      "Error: could not "
                      "start trace: Function not implemented", checked.stderr)
        self.assertNotIn("matrix: linux", checked.stderr)

    def test_a_guest_that_gives_no_answer_in_time(self):
        kernel = self.hanging_kernel()
        done = self.matrix("--kernel", kernel, "--timeout", "2")
        self.assertEqual(done.returncode, 1, done.stderr)
        rows = self.rows(done.stdout, "linux 6.1.0-test")
        self.assertEqual([" ".join(row[-7:]) for row in rows],
                         ["no answer no answer within 2 s"] * 8)
        self.assertEqual(len(self.rows(done.stdout, "linux ")), 12)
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
            out, err = ended(matrix)
        self.assertEqual(matrix.returncode, 128 + signal.SIGTERM, err)
        self.assertEqual([" ".join(row[-6:]) for row in self.rows(out, "linux 6.1.0-test")],
                         ["no answer stopped before it answered"] * 8)
        self.assertEqual([row[-1] for row in self.rows(out, f"linux {os.uname().release} ")],
                         ["same"] * 4)
        self.assertEqual(self.still_running(kernel), "")

    def still_running(self, path):
        return subprocess.run(["pgrep", "-af", path], capture_output=True,
                              text=True, check=False).stdout

    def test_a_layer_s_own_sessions_end_with_its_timeout(self):
        marker = f"{os.getpid()}.{time.monotonic_ns() % 100000}"
        layer = f"sh -c 'setsid sleep 7{marker} & sleep 8{marker}'"
        done = self.matrix("--under", layer, "--timeout", "2")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(f"matrix: {layer}, native control as {USER}: no answer: "
                      "no answer within 2 s\n",
                      done.stderr)
        self.assertEqual(self.still_running(marker), "")

    def test_each_bad_input_is_one_line_and_exit_2(self):
        folder = self.folder.name
        record = self.records()[0]
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        cases = [  # what the file holds (or None), the arguments, the line
            *[(None, ["--timeout", given], "--timeout must be a number of seconds more than 0 "
               "and at most 2147483") for given in ("nan", "inf", "0", "-1", "3e6")],
            (b"[" * 100000 + b"]" * 100000 + b"\n", ["--report", "F"],
             "F:1: not a cell of the matrix (nested too deep)"),
            (None, ["--json", ""], "--json needs a file name"),
            (None, ["--kernel", fifo], f"--kernel {fifo}: not a regular file"),
            (None, ["--kernel", "arm64=/bin/ls"],
             "--kernel arm64=/bin/ls: not a kernel image of arm64 (an ELF image of x86_64)"),
            (b"\x7fELF\xff\xfe\x00garbage\n", ["--report", "F"],
             "F:1: not JSON: 'utf-8' codec can't decode byte 0xff in position 4: "
             "invalid start byte"),
        ]
        for field, value in (("seconds", "fast"), ("platform", None), ("stdout", 5),
                             ("expected", {"status": 1}), ("started", "yesterday")):
            cases.append(((json.dumps(record) + "\n" + json.dumps(dict(record, **{field: value}))
                           + "\n").encode(), ["--report", "F"],
                          f"F:2: not a cell of the matrix ({field})"))
        expected = {"answers": {"a": {"status": "exit:1", "stdout": "", "stderr": ""}},
                    "default": "a", "platforms": [{"platform": "*", "answer": "a"}]}
        for what, wrong, line in (
                ("no platform", dict(expected, platforms=[{"answer": "a"}]),
                 "platform entry 1 needs a platform and an answer, and may have a flavour, "
                 "an asker, a user, a kind, an arch, a suite, a tool, a setting and a why, "
                 "each a string"),
                ("a number", dict(expected, answers={"a": {"status": 1, "stdout": "",
                                                           "stderr": ""}}),
                 "answer a needs exactly status, stdout, stderr, each a string, and may have "
                 "a match (exact or pattern) with patterns that compile"),
                ("a list", [], "needs answers, default and platforms")):
            cases.append((json.dumps(wrong).encode(), ["--expected", "F"], f"F: {line}"))
        for number, (data, args, line) in enumerate(cases):
            path = os.path.join(folder, f"input-{number}")
            if data is not None:
                with open(path, "wb") as f:
                    f.write(data)
            # F, in the arguments and in what is said, is the input file.
            if "F" in args:
                args, line = [path if a == "F" else a for a in args], line.replace("F", path, 1)
            with self.subTest(args=args):
                done = self.matrix(*args, "--kernel", self.hanging_kernel())
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (2, "", f"matrix: {line}\n"))

    def records(self):
        out = os.path.join(self.folder.name, "host.jsonl")
        done = self.matrix("--json", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_outputs_are_written_whole_or_not_at_all(self):
        folder = self.folder.name
        keep = os.path.join(folder, "keep.jsonl")
        old = b"the old file\n"

        def fresh():
            with open(keep, "wb") as f:
                f.write(old)

        cases = [  # arguments, status, stderr, what keep.jsonl holds after
            (["--report", keep, "--json", keep], 2,
             f"matrix: --json {keep}: the file of --report too\n", old),
            (["--json", keep, "--html", "/nonexistent/x.html"], 2,
             "matrix: --html /nonexistent/x.html: No such file or directory\n", old),
            (["--json", keep, "--junit", keep], 2,
             f"matrix: --junit {keep}: the file of --json too\n", old),
            (["--json", keep, "--html", "/dev/full"], 1,
             "matrix: --html /dev/full: No space left on device\n", None),
        ]
        for args, status, stderr, after in cases:
            with self.subTest(args=args):
                fresh()
                done = self.matrix(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stderr.splitlines()[-1:], stderr.splitlines())
                with open(keep, "rb") as f:
                    held = f.read()
                if after is None:
                    self.assertEqual([json.loads(line)["verdict"] for line in held.splitlines()],
                                     ["same"] * 4)
                else:
                    self.assertEqual(held, after)
        # Nothing half-written is left beside the outputs.
        self.assertEqual([name for name in os.listdir(folder) if name.startswith(".")], [])

    def test_a_killed_run_leaves_the_old_outputs_and_its_folder_goes_next_time(self):
        folder = self.folder.name
        keep = os.path.join(folder, "keep.jsonl")
        with open(keep, "w", encoding="utf-8") as f:
            f.write("the old file\n")
        kernel = self.hanging_kernel()
        with subprocess.Popen(self.command("--kernel", kernel, "--json", keep, "--timeout", "200"),
                              env=self.env, text=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as matrix:
            for line in matrix.stderr:
                if line.startswith("answered: linux"):
                    break
            matrix.kill()
            ended(matrix)
        self.assertEqual(self.still_running(kernel), "")
        with open(keep, encoding="utf-8") as f:
            self.assertEqual(f.read(), "the old file\n")
        left = [name for name in os.listdir(folder) if name.startswith("peekuser-matrix-")]
        self.assertEqual(len(left), 1)
        self.assertEqual(self.matrix().returncode, 0)
        self.assertEqual([n for n in os.listdir(folder) if n.startswith("peekuser-matrix-")], [])

    def test_a_cache_that_another_user_can_change_is_refused_before_anything_runs(self):
        # Another user's cache, with a program of theirs where a suite's root
        # has its init: as root, a folder that nobody owns; as any user, a
        # folder that others can write.
        cache = os.path.join(self.folder.name, "peekuser-probe")
        ran = os.path.join(self.folder.name, "ran")
        program = os.path.join(cache, "roots", "bookworm", "usr", "bin", "catatonit")
        os.makedirs(os.path.dirname(program))
        with open(program, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\ntouch {ran}\n")
        os.chmod(program, 0o755)
        cases = {"can be written by others: chmod go-w "
                 f"{cache}, or use a cache of your own through XDG_CACHE_HOME": 0o777}
        if os.geteuid() == 0:
            cases["belongs to nobody, not to root: use a cache of your own through "
                  "XDG_CACHE_HOME"] = 0o755
        for why, mode in cases.items():
            with self.subTest(mode=oct(mode)):
                os.chmod(cache, mode)
                if mode == 0o755:
                    os.chown(cache, pwd.getpwnam("nobody").pw_uid, -1)
                done = subprocess.run([matrix(), "--json", "cells.jsonl"], env=self.env,
                                      cwd=self.folder.name, capture_output=True, text=True,
                                      timeout=300, check=False)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (2, "", f"matrix: the cache {cache} {why}\n"))
                # Nothing ran: no program of the cache's, no output, no run's folder.
                self.assertEqual(os.listdir(self.folder.name), ["peekuser-probe"])
        os.chown(cache, os.geteuid(), -1)

    def test_a_signal_at_any_moment_ends_the_run_quietly(self):
        kernel = self.hanging_kernel()
        out = os.path.join(self.folder.name, "cells.jsonl")
        # From the moment Python starts to the platforms' being asked.
        for delay, signum in ((0, signal.SIGINT), (0.02, signal.SIGINT), (0.05, signal.SIGTERM),
                              (0.1, signal.SIGINT), (0.2, signal.SIGTERM), (0.4, signal.SIGINT),
                              (0.8, signal.SIGTERM), (0, signal.SIGHUP), (0.05, signal.SIGQUIT),
                              (0.1, signal.SIGUSR1), (0.2, signal.SIGPIPE), (0.4, signal.SIGHUP),
                              (0.8, signal.SIGPIPE)):
            with self.subTest(delay=delay, signal=signum):
                with subprocess.Popen(self.command("--kernel", kernel, "--json", out,
                                                   "--timeout", "200"),
                                      env=self.env, text=True, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) as matrix:
                    time.sleep(delay)
                    matrix.send_signal(signum)
                    _, err = ended(matrix)
                if matrix.returncode == -signum:
                    # Killed as it started, before Python: nothing to say.
                    self.assertEqual(err, "")
                else:
                    self.assertEqual(matrix.returncode, 128 + signum, err)
                    self.assertEqual(err.splitlines()[-1], f"matrix: stopped by signal {signum}")
                    self.assertNotIn("Traceback", err)
                self.assertEqual(self.still_running(kernel), "")


if __name__ == "__main__":
    unittest.main()
