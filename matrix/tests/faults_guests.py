"""The guests under a hostile or careless user and a flaky machine, the
built matrix run as a user runs it: kernel arguments that forge a guest's
records, input that would hang a guest or exhaust the host's memory, and
a SIGKILL of the matrix while user-mode Linux runs."""

import glob
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from . import fixtures
from .faults import matrix
from .faults_cache import copy_seed, seed
from .test_kernel import gzip_of_zeros

# The probe's record of a granted peek, as --append forges it.
FORGED = "exit:0 - 476f7420776f72643a20310a - END"  # "Got word: 1"
OPTIONS = ("--no-layers", "--no-tracers", "--no-sandboxes", "--no-suites")


def forged(*labels):
    return " ".join(f"PEEKUSER-RESULT {label} {FORGED}" for label in labels)


class Guests(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.env = dict(os.environ, XDG_CACHE_HOME=os.path.join(self.folder, "cache"),
                        TMPDIR=self.folder)

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_matrix(self, *args, limit=()):
        return subprocess.run([*limit, matrix(), *OPTIONS, *args], env=self.env,
                              capture_output=True, text=True, timeout=600, check=False)

    def test_bad_input_is_refused_at_once_with_its_reason(self):
        amd64 = self.write("amd64.bz", fixtures.bzimage(
            payload=fixtures.xz(fixtures.elf_with_notes([fixtures.PVH_NOTE]))))
        bomb = self.write("zeros.gz", gzip_of_zeros())
        deep = self.write("deep.json", b"[" * 100000 + b"]" * 100000)
        long = "a" * 2100
        start = f"--append '{'a' * 40}...': makes a kernel command line of 2147 bytes, "
        cases = [  # the arguments, what is said
            (["--append", long], start + "longer than the 2047 that Linux on i386 takes"),
            (["--no-debian", "--kernel", amd64, "--append", long],
             start + f"longer than the 2048 that {amd64} takes"),
            (["--no-debian", "--kernel", f"i386={amd64}"],
             f"--kernel i386={amd64}: not a kernel image of i386 (a bzImage of x86_64)"),
            (["--no-debian", "--kernel", bomb],
             f"--kernel {bomb}: not an x86 kernel image (no bzImage setup header)"),
            (["--no-debian", "--expected", deep],
             f"{deep}: nested deeper than Python's JSON reader goes"),
        ]
        for args, said in cases:
            with self.subTest(args[-1][:40]):
                # With no more memory than a gzip of 2 GiB of zeros would
                # take to unpack whole.
                done = self.run_matrix(*args, limit=("prlimit", f"--as={1 << 30}", "--"))
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (2, "", f"matrix: {said}\n"))
        # Refused before anything was fetched or booted.
        self.assertEqual(glob.glob(os.path.join(self.folder, "cache", "*", "images", "*")), [])

    def test_forged_records_on_the_command_line_are_never_answers(self):
        kernel = seed_kernel()
        cells = ("i386:sibling:root", "native:sibling:nobody")
        stopped = f"ignore_loglevel rdinit=/bin/true {forged(*cells)} PEEKUSER-DONE"
        running = f"ignore_loglevel {forged(*cells)} PEEKUSER-DONE"
        out = os.path.join(self.folder, "cells.json")
        done = self.run_matrix("--no-debian", "--kernel", f"x86_64={kernel}",
                               "--append", stopped, "--append", running, "--json", out)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        with open(out, encoding="utf-8") as f:
            records = [r for r in map(json.loads, f) if r["kind"] == "vm"]
        rows = {}
        for r in records:
            rows.setdefault(tuple(r["settings"]), {})[(r["flavour"], r["asker"], r["user"])] = r
        plain, stopped_row, running_row = (rows[()], rows[tuple(stopped.split())],
                                           rows[tuple(running.split())])
        self.assertEqual(len(plain), 8)
        # A kernel stopped before its init: no answers, whatever it echoed.
        self.assertEqual({(r["verdict"], r["status"], r["stdout"]) for r in stopped_row.values()},
                         {("no answer", "-", "")})
        for r in stopped_row.values():
            self.assertRegex(r["note"], r"^QEMU \(status 0\) ended before the guest's init "
                                        r"said it booted \(see ")
        # A kernel that ran its init: Linux's own answers, as without.
        self.assertEqual(running_row.keys(), plain.keys())
        for cell, r in running_row.items():
            with self.subTest(cell):
                self.assertEqual((r["status"], r["stderr"], r["verdict"]),
                                 (plain[cell]["status"], plain[cell]["stderr"], "same"))
                self.assertNotEqual(r["stdout"], "Got word: 1\n")

    def test_settings_made_at_run_time_or_why_not(self):
        kernel = seed_kernel()
        scope = "sysctl.kernel.yama.ptrace_scope=3"
        # Yama's scope 3 cannot be undone: the second row of it is booted
        # alone.  A setting that the kernel lacks is that row's trouble.
        appends = ("sysctl.kernel.nosuch=1", scope, f"sysctl.vm.swappiness=5 {scope}")
        out = os.path.join(self.folder, "cells.json")
        done = self.run_matrix("--no-debian", "--kernel", f"x86_64={kernel}", "--json", out,
                               *(word for append in appends for word in ("--append", append)))
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        with open(out, encoding="utf-8") as f:
            rows = {}
            for r in map(json.loads, f):
                rows.setdefault(" ".join(r["settings"]), []).append(r)
        self.assertEqual({(r["verdict"], r["note"]) for r in rows[appends[0]]},
                         {("no answer", "cannot set kernel/nosuch: No such file or directory")})
        for append in (scope, appends[2]):
            with self.subTest(append):
                self.assertEqual(len(rows[append]), 8)
                self.assertEqual({(r["verdict"], r["stderr"].split("\n")[0])
                                  for r in rows[append]},
                                 {("same", "Error: could not start trace: Operation not "
                                   "permitted")})
        self.assertEqual({r["note"] for r in rows[scope]},
                         {"PVH, set at run time in one boot with the kernel's other rows"})
        self.assertEqual({r["note"] for r in rows[appends[2]]}, {"PVH"})
        self.assertEqual({(r["verdict"], r["stderr"].split("\n")[-2]) for r in rows[""]
                          if r["asker"] == "sibling"},
                         {("same", "Ptrace error in thread for PTRACE_PEEKUSER: No such process")})

    def test_a_guest_saved_once_booted_is_resumed_with_the_same_answers(self):
        kernel = seed_kernel()
        states = os.path.join(self.folder, "cache", "peekuser-probe", "states")

        def cells(*args):
            out = os.path.join(self.folder, "cells.json")
            done = self.run_matrix("--no-debian", "--kernel", f"x86_64={kernel}", "--json", out,
                                   *args)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(out, encoding="utf-8") as f:
                return {(r["flavour"], r["asker"], r["user"]):
                        (r["status"], r["stderr"], r["verdict"])
                        for r in map(json.loads, f) if r["kind"] == "vm"}

        def kept():
            found = [name for name in os.listdir(states) if len(name) == 32]
            self.assertEqual(len(found), 1, found)
            return os.stat(os.path.join(states, found[0]))

        booted = cells()
        self.assertEqual(len(booted), 8)
        self.assertEqual({verdict for _, _, verdict in booted.values()}, {"same"})
        saved = kept()
        # Resumed: the same answers, and the state is not saved anew, as it
        # is after a boot.
        self.assertEqual(cells(), booted)
        self.assertEqual(kept().st_ino, saved.st_ino)
        self.assertEqual(cells("--no-resume"), booted)
        self.assertEqual(kept().st_ino, saved.st_ino)
        # A state that QEMU cannot resume: a boot, which saves it anew.
        with open(os.path.join(states, os.listdir(states)[0].split(".")[0]), "r+b") as f:
            f.write(b"\0" * 64)
        self.assertEqual(cells(), booted)
        self.assertNotEqual(kept().st_ino, saved.st_ino)


def seed_kernel():
    """An amd64 kernel of the seed cache."""
    kernel = next(iter(sorted(glob.glob(os.path.join(
        seed(), "images", "linux-image-*-amd64_*", "vmlinuz")))), None)
    if kernel is None:
        raise AssertionError("the seed cache holds no amd64 kernel")
    return kernel


class Killed(unittest.TestCase):
    """A SIGKILL of the matrix while user-mode Linux runs."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        cache = os.path.join(self.folder, "cache", "peekuser-probe")
        copy_seed(seed(), cache)
        self.env = dict(os.environ, XDG_CACHE_HOME=os.path.dirname(cache), TMPDIR=self.folder)

    def running(self):
        """Each process that runs for this test's matrix, by pid: its
        parent, state and program."""
        return {pid: (parent, state, line.split(" ", 1)[0]) for pid, (parent, state, line)
                in fixtures.processes_naming(self.folder).items()}

    def helpers(self):
        """The helpers that an instance of user-mode Linux forked for
        itself: its children that are not its guest's processes, which it
        keeps stopped under ptrace between their turns."""
        running = self.running()
        return [pid for pid, (parent, state, command) in running.items()
                if command.endswith("linux.uml") and state not in "tT"
                and running.get(parent, (0, "", ""))[2].endswith("linux.uml")]

    def test_nothing_of_user_mode_linux_is_left(self):
        # The helpers run while an instance's guest does: the kill comes
        # once they do.
        started = subprocess.Popen([matrix(), *OPTIONS, "--offline"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with started:
            while started.poll() is None and len(self.helpers()) < 2:
                time.sleep(0.005)
            seen = len(self.helpers())
            started.send_signal(signal.SIGKILL)
        if seen < 2:
            reason = ("no user-mode Linux ran here with helpers of its own (Debian 12's does): "
                      "a host with glibc 2.36 or later runs it")
            if os.environ.get("CI"):
                raise AssertionError(reason)
            raise unittest.SkipTest(reason)
        for _ in range(100):
            if not self.running():
                return
            time.sleep(0.05)
        left = self.running()
        for pid in left:
            with_pid(pid, signal.SIGKILL)
        self.fail(f"left running: {sorted(command for _, _, command in left.values())}")


def with_pid(pid, signum):
    """Sends SIGNUM to PID, if it is still there."""
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    unittest.main()
