"""The process runner against real processes: a stop that comes while a
process starts, timeouts, and a stopped matrix."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
from unittest import mock

from peekuser_matrix import errors, processes

from . import fixtures


def in_group(pid, group):
    """Whether the process PID is of the process group GROUP."""
    try:
        return os.getpgid(pid) == group
    except ProcessLookupError:
        return False


def state(pid):
    """The state letter of the process PID ("T" when stopped), or None."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rpartition(")")[2].split()[0]
    except FileNotFoundError:
        return None


class ProcessesTest(unittest.TestCase):
    def setUp(self):
        self.processes = processes.Processes()
        self.started = []
        real = subprocess.Popen
        test = self

        class Popen(real):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                test.started.append(self)
                test.on_start()

        self.on_start = lambda: None
        patcher = mock.patch.object(processes.subprocess, "Popen", Popen)
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_a_process_whose_matrix_died_as_it_started_ends_unrun(self):
        # As setpriv runs it, its parent death signal set: the parent is the
        # matrix it was started for, or, orphaned, another.
        for parent, ran in ((os.getpid(), (0, b"ran\n")), (1, (137, b""))):
            with self.subTest(parent=parent):
                done = subprocess.run(["sh", "-c", processes.ORPHANED, str(parent),
                                       "sh", "-c", "echo ran"], capture_output=True, check=False)
                self.assertEqual((done.returncode, done.stdout), ran)

    def test_a_stop_while_a_process_starts_kills_it(self):
        # stop_all comes after Popen has started the process but before the
        # runner has it: the runner must still kill it and start nothing.
        self.on_start = self.processes.stop_all
        with self.assertRaises(errors.Stopped):
            self.processes.run(["sleep", "600"], timeout=20)
        self.assertEqual(len(self.started), 1)
        self.assertIsNotNone(self.started[0].returncode)
        with self.assertRaises(errors.Stopped):
            self.processes.run(["true"])
        self.assertEqual(len(self.started), 1)

    def test_a_process_that_cannot_be_started_for_the_process_limit_says_so(self):
        # The runner alone in a user namespace whose process limit is one:
        # its fork fails, as under a low ulimit -u.  Root's processes are
        # never limited, so root runs it as nobody, with the system's
        # Python and a copy of the package that nobody can read.
        fixtures.need_user_namespace()
        limited, python = ["unshare", "-r", "prlimit", "--nproc=1"], sys.executable
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        if os.geteuid() == 0:
            limited = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                       *limited]
            python = shutil.which("python3", path="/usr/bin:/bin")
            os.chmod(folder.name, 0o755)
        shutil.copytree(os.path.dirname(processes.__file__),
                        os.path.join(folder.name, "peekuser_matrix"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        script = ("from peekuser_matrix import errors, processes\n"
                  "for command in (['true'], ['/nonexistent/program']):\n"
                  "    try:\n"
                  "        processes.Processes().run(command)\n"
                  "    except errors.Trouble as e:\n"
                  "        print(e)\n")
        done = subprocess.run([*limited, python, "-S", "-B", "-c", script], capture_output=True,
                              check=False, cwd=folder.name)
        self.assertEqual((done.stdout.decode(), done.returncode), (
            f"{errors.SHORT_OF_PROCESSES}: cannot start true\n"
            "cannot start /nonexistent/program: No such file or directory\n", 0),
            done.stderr)

    def test_what_runs_while_a_process_does_is_run_until_it_ends(self):
        # As the roots' progress shows how far mmdebstrap has come.
        seen = []
        self.assertEqual(self.processes.run(["sh", "-c", "sleep 0.3; echo done"],
                                            while_running=lambda: seen.append(1)),
                         (0, b"done\n", b""))
        self.assertTrue(seen)

    def test_a_tree_s_kill_reaches_what_left_it_in_its_group(self):
        # A sleep whose parent ended is no descendant any more, but is
        # still of the tree's process group.
        with subprocess.Popen(["sh", "-c", "(sleep 1000 &); echo ready; wait"],
                              stdout=subprocess.PIPE, start_new_session=True) as tree:
            self.addCleanup(tree.kill)
            self.assertEqual(tree.stdout.readline(), b"ready\n")
            group = [int(pid) for pid in os.listdir("/proc") if pid.isdigit()
                     and in_group(int(pid), tree.pid) and int(pid) != tree.pid]
            self.addCleanup(fixtures.kill_living, group)
            self.assertEqual(len(group), 1)
            processes.kill_tree(tree.pid)
            tree.wait()
        fixtures.until(lambda: fixtures.parent_of(group[0]) is None, "the sleep ended")

    def test_past_its_timeout_a_process_tree_is_killed(self):
        with self.assertRaises(errors.TimedOut) as raised:
            self.processes.run(["sh", "-c", "echo begun; echo said >&2; sleep 600 & sleep 600"],
                               timeout=0.3)
        self.assertIsNotNone(self.started[0].returncode)
        # What it wrote before is kept, for a guest's console.
        self.assertEqual((raised.exception.out, raised.exception.err), (b"begun\n", b"said\n"))

    def test_a_conversation_answers_once_when_asked_and_keeps_all_said(self):
        # As a guest says it is ready, and then reads its orders: the answer
        # is written once, whatever it writes after.
        seen = []

        def reply(out):
            seen.append(out)
            return b"orders\n" if b"ready\n" in out else None

        code, out, err = self.processes.converse(
            ["sh", "-c", "echo booting; echo ready; read line; echo got $line; "
             "timeout 0.3 cat; echo said >&2; exit 3"], 60, reply)
        self.assertEqual((code, out, err), (3, b"booting\nready\ngot orders\n", b"said\n"))
        self.assertTrue(all(seen))
        self.assertIn(b"ready\n", seen[-1])

    def test_a_conversation_past_its_timeout_is_killed_keeping_what_was_said(self):
        with self.assertRaises(errors.TimedOut) as raised:
            self.processes.converse(["sh", "-c", "echo ready; echo said >&2; read line; "
                                     "echo got $line; sleep 600"], 0.3, lambda out: b"x\n")
        self.assertIsNotNone(self.started[0].returncode)
        self.assertEqual((raised.exception.out, raised.exception.err),
                         (b"ready\ngot x\n", b"said\n"))

    def test_an_answer_to_a_program_that_has_ended_stops_nothing_else(self):
        caught = []
        previous = signal.signal(signal.SIGPIPE, lambda signum, _frame: caught.append(signum))
        self.addCleanup(signal.signal, signal.SIGPIPE, previous)
        code, out, _ = self.processes.converse(
            ["sh", "-c", "exec 0<&-; echo ready; sleep 0.1"], 60, lambda out: b"x" * (1 << 20))
        os.kill(os.getpid(), signal.SIGPIPE)
        self.assertEqual((code, out, caught), (0, b"ready\n", [signal.SIGPIPE]))

    def test_a_program_that_stops_reading_its_input_stops_nothing_else(self):
        # The write into the closed pipe raises SIGPIPE in the writing
        # thread; the matrix stops on a SIGPIPE sent to it, not on that.
        caught = []
        previous = signal.signal(signal.SIGPIPE, lambda signum, _frame: caught.append(signum))
        self.addCleanup(signal.signal, signal.SIGPIPE, previous)
        code, out, _ = self.processes.run(["head", "-c", "1"], timeout=60,
                                          data=b"x" * (1 << 24))
        os.kill(os.getpid(), signal.SIGPIPE)
        self.assertEqual((code, out, caught), (0, b"x", [signal.SIGPIPE]))

    def test_time_stopped_counts_against_no_timeout(self):
        # Only the matrix's stopping itself is played: every second it
        # would spend stopped passes at once, a thousand of them.
        offset = [0.0]
        fake_time = types.SimpleNamespace(monotonic=lambda: time.monotonic() + offset[0])
        seen = {}
        real_kill = os.kill

        def kill(pid, signum):
            if pid == os.getpid():
                fixtures.until(lambda: all(state(p.pid) == "T" for p in self.started),
                               "stopped what runs")
                seen["stopped"] = [p.pid for p in self.started]
                offset[0] += 1000
            else:
                real_kill(pid, signum)

        answer = {}
        with mock.patch.object(processes, "time", fake_time), \
                mock.patch.object(processes.os, "kill", kill):
            worker = threading.Thread(target=lambda: answer.update(result=self.processes.run(
                ["sh", "-c", "read line; echo $line"], timeout=60, data=b"ok\n")))
            self.on_start = lambda: None
            with self.processes.stream(["sleep", "600"]) as sleeper:
                try:
                    before = self.processes.clock()
                    self.processes.pause()
                    self.assertLess(self.processes.clock() - before, 500)
                    self.assertEqual(seen["stopped"], [sleeper.pid])
                    fixtures.until(lambda: state(sleeper.pid) not in ("T", None), "continued")
                    worker.start()
                    worker.join()
                finally:
                    sleeper.kill()
        self.assertEqual(answer["result"][:2], (0, b"ok\n"))


if __name__ == "__main__":
    unittest.main()
