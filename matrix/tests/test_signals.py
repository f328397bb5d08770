"""How a signal stops the matrix, sent to this process itself: the first
stopping signal stops the run and later ones are only remembered; one
that whoever started the matrix ignored stays ignored; one that came
while the command started the matrix is handled once the handlers are in
place; Ctrl-Z pauses what the matrix runs; the command is told, by the
pipe it names, once the matrix handles its signals; and until then
(python3 -m peekuser_matrix) a stop ends the matrix quietly."""

import os
import signal
import subprocess
import tempfile
import unittest
from unittest import mock

from peekuser_matrix import cli, processes, signals

from . import fixtures

STOPPING = tuple(signals.SIGNALS)
# The variable by which the command names its pipe.
READY = "PEEKUSER_MATRIX_READY"


class Pausing:
    """Stands in for the process runner: counts the times it pauses."""

    def __init__(self):
        self.paused = 0

    def pause(self):
        self.paused += 1


class Handlers(unittest.TestCase):
    """The signals' handlers, their mask, what was deferred and the
    environment put back as they were after each test; meanwhile a signal
    that the matrix does not handle is only recorded, so that none can end
    or stop the tests."""

    def setUp(self):
        self.stray = []
        for signum in (*STOPPING, signal.SIGTSTP):
            self.addCleanup(signal.signal, signum, signal.getsignal(signum))
            if signum != signal.SIGPIPE:  # which Python ignores
                signal.signal(signum, lambda n, _frame: self.stray.append(n))
        self.addCleanup(signal.pthread_sigmask, signal.SIG_SETMASK,
                        signal.pthread_sigmask(signal.SIG_BLOCK, []))
        self.runner = Pausing()
        for patcher in (mock.patch.object(signals, "deferred", []),
                        mock.patch.object(processes, "current", self.runner),
                        mock.patch.dict(os.environ)):
            patcher.start()
            self.addCleanup(patcher.stop)
        os.environ.pop(READY, None)

    @staticmethod
    def send(signum):
        os.kill(os.getpid(), signum)

    @staticmethod
    def blocked():
        return signal.pthread_sigmask(signal.SIG_BLOCK, [])

    def stops(self, signum):
        """Whether SIGNUM, sent now, stops the run, by its own number."""
        try:
            self.send(signum)
        except signals.Interrupted as e:
            self.assertEqual(e.signal, signum)
            return True
        return False


class Handle(Handlers):
    def test_the_first_signal_stops_the_run_and_later_ones_are_only_remembered(self):
        for signum in STOPPING:
            with self.subTest(signal=signum):
                # The command starts the matrix with them blocked, SIGPIPE
                # too where it was not ignored.
                signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
                signals.handle()
                self.assertEqual(set(STOPPING) & self.blocked(), set())
                self.assertTrue(self.stops(signum))
                later = [s for s in STOPPING if s != signum]
                self.assertEqual([self.stops(s) for s in later], [False] * len(later))
                self.assertEqual(signals.deferred, later)
                signals.deferred.clear()
        self.assertEqual(self.stray, [])

    def test_a_signal_that_came_as_the_matrix_started_is_handled_once_it_handles_them(self):
        for signum in (signal.SIGTERM, signal.SIGPIPE, signal.SIGINT):
            with self.subTest(signal=signum):
                signal.pthread_sigmask(signal.SIG_BLOCK, [*STOPPING, signal.SIGUSR2])
                self.send(signum)
                self.assertEqual(self.stray, [])
                with self.assertRaises(signals.Interrupted) as stopped:
                    signals.handle()
                self.assertEqual(stopped.exception.signal, signum)
                # Only the stopping signals are unblocked.
                self.assertEqual(self.blocked() & {*STOPPING, signal.SIGUSR2}, {signal.SIGUSR2})

    def test_a_signal_that_whoever_started_the_matrix_ignored_stays_ignored(self):
        # SIGPIPE, which Python ignores itself, the command leaves unblocked
        # where it found it ignored.
        for signum in (signal.SIGHUP, signal.SIGQUIT, signal.SIGTSTP):
            signal.signal(signum, signal.SIG_IGN)
        signals.handle()
        for signum in (signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE, signal.SIGTSTP):
            with self.subTest(signal=signum):
                self.assertEqual(signal.getsignal(signum), signal.SIG_IGN)
                self.assertFalse(self.stops(signum))
        self.assertEqual(self.runner.paused, 0)
        # The others stop the run, and then the ignored ones stay ignored too.
        self.assertTrue(self.stops(signal.SIGTERM))
        for signum in (signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE):
            self.assertEqual(signal.getsignal(signum), signal.SIG_IGN)
            self.send(signum)
        self.send(signal.SIGINT)
        self.assertEqual((signals.deferred, self.stray), ([signal.SIGINT], []))

    def test_ctrl_z_pauses_what_the_matrix_runs_and_stops_nothing(self):
        signals.handle()
        self.assertFalse(self.stops(signal.SIGTSTP))
        self.assertFalse(self.stops(signal.SIGTSTP))
        self.assertEqual((self.runner.paused, self.stray, signals.deferred), (2, [], []))

    def test_later_signals_are_only_remembered_once_the_run_ends(self):
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        signals.defer()
        for signum in (signal.SIGUSR1, signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
            self.assertFalse(self.stops(signum))
        self.assertEqual(signal.getsignal(signal.SIGHUP), signal.SIG_IGN)
        self.assertEqual((signals.deferred, self.stray),
                         ([signal.SIGUSR1, signal.SIGTERM, signal.SIGINT], []))


class Launcher(Handlers):
    def test_the_command_s_pipe_is_closed_once_the_matrix_handles_its_signals(self):
        read, write = os.pipe()
        self.addCleanup(os.close, read)
        os.set_blocking(read, False)
        os.environ[READY] = str(write)
        signals.handle()
        # The command reads the end of the pipe: no writer is left.
        try:
            self.assertEqual(os.read(read, 1), b"")
        except BlockingIOError:
            os.close(write)
            self.fail("the pipe is still open")
        with self.assertRaises(OSError):
            os.fstat(write)
        self.assertNotIn(READY, os.environ)

    def at(self, number, fd):
        """Puts the descriptor FD at NUMBER too until the test ends, and
        what was there back afterwards."""
        try:
            saved = os.dup(number)
        except OSError:
            self.addCleanup(lambda: os.close(number) if self.open(number) else None)
        else:
            self.addCleanup(os.close, saved)
            self.addCleanup(os.dup2, saved, number)
        os.dup2(fd, number)

    @staticmethod
    def open(fd):
        try:
            os.fstat(fd)
        except OSError:
            return False
        return True

    def test_a_number_that_names_no_pipe_of_the_command_s_is_left_alone(self):
        read, write = os.pipe()
        self.addCleanup(os.close, read)
        self.addCleanup(os.close, write)
        # The standard descriptors, whatever they are, are never the command's.
        for number in (0, 1, 2):
            self.at(number, write)
        regular = tempfile.TemporaryFile()  # pylint: disable=consider-using-with
        self.addCleanup(regular.close)
        unused = os.dup(write)
        os.close(unused)
        cases = [  # what the variable says -> the descriptor that stays open, or None
            ("", None), ("pipe", None), ("-5", None), (f" {write}", write), (f"{write}x", write),
            ("0", 0), ("1", 1), ("2", 2), (str(regular.fileno()), regular.fileno()),
            (str(unused), None),
        ]
        for said, stays in cases:
            with self.subTest(said=said):
                os.environ[READY] = said
                signals.tell_launcher()
                self.assertNotIn(READY, os.environ)
                if stays is not None:
                    self.assertTrue(self.open(stays))
        self.assertEqual(os.fstat(1).st_ino, os.fstat(write).st_ino)

    def test_the_first_number_past_the_standard_ones_can_be_the_command_s(self):
        read, write = os.pipe()
        self.addCleanup(os.close, read)
        self.addCleanup(os.close, write)
        self.at(3, write)
        os.environ[READY] = "3"
        signals.tell_launcher()
        self.assertFalse(self.open(3))


# The matrix as python3 -m runs it, sent a signal SEND (if any) as it
# imports the command line, once its first handlers are in place.
START = """
import os, runpy, sys
def hook(event, args):
    if event == "import" and args[0] == "peekuser_matrix.cli" and os.environ["SEND"]:
        os.kill(os.getpid(), int(os.environ["SEND"]))
sys.addaudithook(hook)
sys.argv[0] = "peekuser-matrix"
runpy.run_module("peekuser_matrix", run_name="__main__", alter_sys=True)
"""


class Start(unittest.TestCase):
    def test_a_signal_before_the_matrix_handles_them_ends_it_quietly(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        empty = os.path.join(folder.name, "empty.jsonl")
        with open(empty, "w", encoding="utf-8"):
            pass
        missing = os.path.join(folder.name, "missing.jsonl")
        table = ("platform  arch  probe  asker  user  answer  linux  status  stdout  stderr  "
                 "child  time  verdict  note\nmatrix: 0 cells from 1 file, asked on no host\n")
        cases = [  # the signal sent, whether the starter ignored it, the file reported
            # -> the status, standard output and standard error
            *[(s, False, empty, 128 + s, "", "") for s in (
                signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1)],
            (signal.SIGHUP, True, empty, 0, table, ""),
            (None, False, empty, 0, table, ""),
            (None, False, missing, 2, "", f"matrix: {missing}: No such file or directory\n"),
        ]
        started = []
        for signum, ignored, path, *_ in cases:
            env = dict(os.environ, SEND=str(signum or ""), PYTHONPATH=cli.HOME,
                       XDG_CACHE_HOME=folder.name, TMPDIR=folder.name)
            env.pop(READY, None)
            ignoring = ((lambda s=signum: signal.signal(s, signal.SIG_IGN)) if ignored
                        else None)
            started.append(subprocess.Popen(  # pylint: disable=consider-using-with
                [*fixtures.PYTHON, "-c", START, "--report", path], env=env, text=True,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=ignoring))
        for matrix, (signum, ignored, _, status, out, err) in zip(started, cases):
            with self.subTest(signal=signum, ignored=ignored):
                try:
                    found = matrix.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    matrix.kill()
                    matrix.communicate()
                    raise
                self.assertEqual((matrix.returncode, *found), (status, out, err))


if __name__ == "__main__":
    unittest.main()
