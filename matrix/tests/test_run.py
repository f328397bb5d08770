"""The matrix's command run in this process as the command runs it, the
fake runner in place of the real one: the table it shows, what it says
on standard error, the outputs it writes and its exit status, on good
and bad input, for a --report of earlier runs, when standard output
fails and when a signal stops it."""

import io
import json
import os
import re
import signal
import stat
import sys
import tempfile
import threading
import unittest
from unittest import mock

from peekuser_matrix import cli, errors, interface, junit, processes, report, signals, tap
from peekuser_matrix.kinds import tracer

from . import fakes

HOST = f"linux {os.uname().release} (this host)"
USER = fakes.USER
# This host alone: every other kind left out.
HOST_ONLY = ("--no-debian", "--no-layers", "--no-tracers", "--no-sandboxes")
REFUSAL = fakes.REFUSAL.decode().strip()
WORD = b"Got word: 1f\n"
# The line after the table of a run that asked its platforms.
FINAL = re.compile(r"matrix: (\d+) cells of (\d+) platforms in \d+\.\d s "
                   r"\(software emulation, (\d+) at once\)")
# Each cell of a platform on this host, in the table's order.
CELLS = [(flavour, asker) for flavour in interface.DEFAULT_FLAVOURS for asker in interface.ASKERS]
TEXT = object()  # standard output as text the test reads


class Runner(fakes.FakeProcesses):
    """The fake runner, with what the matrix asks of it as it stops:
    STOPPED is set once it is told to stop every process."""

    def __init__(self, answer=None, present=None):
        super().__init__(answer, present)
        self.stopped = threading.Event()

    @property
    def stopping(self):
        return self.stopped.is_set()

    def stop_all(self):
        self.stopped.set()

    def pause(self):
        raise AssertionError("paused")


def linux(command):
    """The cell runner's record of the cell that COMMAND runs, as Linux
    answers: its refusal to the probe, a word to its control."""
    cell = fakes.named_cell(command)
    if cell.split(":")[1] == "control":
        return 0, fakes.result(cell, status="exit:0", child="signal:9", stdout=WORD,
                               stderr=b""), b""
    return 0, fakes.result(cell), b""


def refused(command):
    """Linux's refusal to every cell, the control's too."""
    return 0, fakes.result(fakes.named_cell(command)), b""


def answered(name, kind, answers=None):
    """A platform of root's cells that answered as Linux does, or as
    ANSWERS (by asker) says."""
    platform = interface.Platform(name=name, kind=kind, users=("root",), seconds=1.5)
    answers = answers or {
        "sibling": interface.Answer(status="exit:1", child="exit:0", stderr=fakes.REFUSAL),
        "control": interface.Answer(status="exit:0", child="signal:9", stdout=WORD)}
    platform.answers = {cell: answers[cell.asker] for cell in platform.cells()}
    return platform


class Kind(interface.Kind):
    """A kind of the tests' own, in the place of the matrix's: its
    platforms are what MAKE(ctx) gives."""

    def __init__(self, name, make):
        self.name, self.make = name, make

    def platforms(self, ctx):
        return self.make(ctx)


class Matrix(unittest.TestCase):
    """A scratch folder with the guests' programs, the tests' own
    expectations, the cache and the temporary folder; the fake runner in
    place; the signals' handlers and mask put back as they were."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.guests = self.path("guests")
        os.mkdir(self.guests)
        fakes.write_guests(self.guests, ("x86_64", "i386"))
        self.expected = self.path("expected.json")
        with open(self.expected, "w", encoding="utf-8") as f:
            json.dump(fakes.EXPECTATIONS, f)
        self.cache = self.path("cache")
        for patcher in (mock.patch.dict(os.environ, XDG_CACHE_HOME=self.cache),
                        mock.patch.object(tempfile, "tempdir", self.folder),
                        mock.patch.object(signals, "deferred", [])):
            patcher.start()
            self.addCleanup(patcher.stop)
        os.environ.pop("PEEKUSER_MATRIX_READY", None)
        # Until the matrix handles them, a signal is only recorded here, so
        # that none can end the tests; SIGPIPE stays ignored, as Python has it.
        self.stray = []
        for signum in (*signals.SIGNALS, signal.SIGTSTP):
            self.addCleanup(signal.signal, signum, signal.getsignal(signum))
            if signum != signal.SIGPIPE:
                signal.signal(signum, lambda n, _frame: self.stray.append(n))
        self.addCleanup(signal.pthread_sigmask, signal.SIG_SETMASK,
                        signal.pthread_sigmask(signal.SIG_BLOCK, []))
        self.runner = self.fake(linux)

    def path(self, name):
        return os.path.join(self.folder, name)

    def fake(self, answer, present=None):
        runner = Runner(answer, present)
        patcher = mock.patch.object(processes, "current", runner)
        patcher.start()
        self.addCleanup(patcher.stop)
        return runner

    def main(self, *argv, stdout=TEXT):
        """The matrix's status for ARGV, what it wrote on standard output
        (unless STDOUT is given: standard output then) and the lines it
        said on standard error."""
        shown = io.StringIO() if stdout is TEXT else stdout
        said = io.StringIO()
        with mock.patch.object(sys, "stdout", shown), mock.patch.object(sys, "stderr", said):
            status = cli.main(list(argv))
        return status, shown.getvalue() if stdout is TEXT else None, said.getvalue().splitlines()

    def matrix(self, *args, **how):
        """As main, with the test's guests and expectations."""
        return self.main("--guests", self.guests, "--expected", self.expected, *args, **how)

    @staticmethod
    def records(path):
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def left(self):
        """What a run left in the temporary folder: its own folder, files
        half-written beside the outputs."""
        return [name for name in os.listdir(self.folder)
                if name.startswith((".", "peekuser-matrix-"))]

    def kept(self, text="the old file\n"):
        """A file that holds TEXT, as an earlier output."""
        path = self.path("keep.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def reports(self, *runs):
        """Files of JSON Lines, each of a run: its host, its shard and its
        platforms."""
        paths = []
        for number, (host, shard, platforms) in enumerate(runs):
            run = report.Run(hosts=[host], started=1766448000 + number, seconds=3.0, shard=shard)
            paths.append(self.path(f"run-{number}.jsonl"))
            with open(paths[-1], "w", encoding="utf-8") as f:
                f.write(report.json_lines(report.cells(platforms, fakes.EXPECTATIONS, run)))
        return paths


class Asked(Matrix):
    def test_a_run_shows_its_table_and_writes_each_output_whole(self):
        out, xml, page = self.kept(), self.path("cells.xml"), self.path("cells.html")
        points = self.path("cells.tap")
        status, shown, said = self.matrix(*HOST_ONLY, "--json", out, "--junit", xml,
                                          "--tap", points, "--html", page)
        self.assertEqual(status, 0, said)
        g = self.guests
        self.assertEqual(self.runner.commands, [
            [f"{g}/matrix-init-x86_64", f"{flavour}:{asker}:{USER}",
             f"{g}/matrix-{'probe' if asker == 'sibling' else 'control'}-"
             f"{'i386' if flavour == 'i386' else 'x86_64'}"] for flavour, asker in CELLS])
        cells = self.records(out)
        self.assertEqual([(c["platform"], c["kind"], c["flavour"], c["asker"], c["user"],
                           c["stdout"], c["verdict"], c["shard"]) for c in cells],
                         [(HOST, "host", flavour, asker, USER,
                           WORD.decode() if asker == "control" else "", "same", "")
                          for flavour, asker in CELLS])
        # The table shows the records written, and what the run was.
        lines = shown.splitlines()
        self.assertEqual("".join(line + "\n" for line in lines[:-1]), report.table(cells))
        final = FINAL.fullmatch(lines[-1])
        self.assertIsNotNone(final, lines[-1])
        self.assertEqual(final.groups(), ("4", "1", str(2 * len(os.sched_getaffinity(0)))))
        self.assertEqual(len(said), 1, said)
        self.assertRegex(said[0], rf"^answered: {re.escape(HOST)} in \d+\.\d s$")
        with open(xml, encoding="utf-8") as f:
            self.assertEqual(f.read(), junit.xml(cells))
        with open(points, encoding="utf-8") as f:
            self.assertEqual(f.read(), tap.document(cells))
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(HOST, text)
        self.assertTrue(text.rstrip().endswith("</html>"), text[-100:])
        # The page says the run's own time, as the line that ends the table does.
        seconds = re.search(r" in (\d+\.\d) s ", lines[-1]).group(1)
        self.assertIn(f'<span class="seconds">in {seconds} s (wall time)</span>', text)
        self.assertEqual(self.left(), [])

    def test_each_outcome_s_status_and_what_is_said(self):
        def failing(command):
            # The native probe's runner dies before it writes, both times.
            if fakes.named_cell(command) == f"native:sibling:{USER}":
                return 127, b"", b"init: cannot exec\n"
            return linux(command)

        no_answer = [f"matrix: {HOST}, native sibling as {USER}: no answer: the cell runner "
                     "failed (status 127): init: cannot exec"]
        cases = [  # what the runner answers, the arguments -> the status, what is said
            (linux, [], 0, []),
            (linux, ["--check"], 0, []),
            (refused, [], 0, []),
            (refused, ["--check"], 1, [
                f"matrix: {HOST}, {flavour} control as {USER}: differs: exit:1 - {REFUSAL}, "
                "expected exit:0 Got word: [0-9a-f]+ -" for flavour in interface.DEFAULT_FLAVOURS]),
            (failing, [], 1, no_answer),
            (failing, ["--check"], 1, no_answer),
            (linux, ["--shard", "2/2"], 0, []),
            (linux, ["--shard", "2/2", "--check"], 1, ["matrix: no cells to check"]),
        ]
        for answer, args, want, lines in cases:
            with self.subTest(answer=answer.__name__, args=args):
                self.fake(answer)
                status, shown, said = self.matrix(*HOST_ONLY, *args)
                self.assertEqual((status, [line for line in said if line.startswith("matrix:")]),
                                 (want, lines), said)
                self.assertTrue(FINAL.fullmatch(shown.splitlines()[-1]), shown)

    def test_bad_input_is_one_line_and_exit_2_before_anything_runs(self):
        keep = self.path("keep.jsonl")
        source, = self.reports(("ci-1", "", [answered("valgrind 3.19", "layer")]))
        with open(source, encoding="utf-8") as f:
            good = f.readline()
        bad = self.path("bad.jsonl")
        with open(bad, "w", encoding="utf-8") as f:
            f.write(good + json.dumps(dict(json.loads(good), seconds="fast")) + "\n")
        missing = self.path("missing.jsonl")
        nothing = self.path("nothing")
        os.mkdir(nothing)
        cases = [  # the arguments -> what is said
            (["--timeout", "0"], "--timeout must be a number of seconds more than 0 and at "
             "most 2147483"),
            (["--jobs", "0"], "--jobs must be at least 1"),
            (["--only", "lxc"], "--only 'lxc' names no platform of this run"),
            (["--report", bad], f"{bad}:2: not a cell of the matrix (seconds)"),
            (["--report", missing], f"{missing}: No such file or directory"),
            (["--json", keep, "--report", keep], f"--json {keep}: the file of --report too"),
            (["--json", self.expected], f"--json {self.expected}: the file of --expected too"),
            (["--json", keep, "--junit", keep], f"--junit {keep}: the file of --json too"),
            (["--junit", keep, "--tap", keep], f"--tap {keep}: the file of --junit too"),
            (["--tap", self.expected], f"--tap {self.expected}: the file of --expected too"),
            (["--tap", "/nonexistent/x.tap"], "--tap /nonexistent/x.tap: No such file or "
             "directory"),
            (["--json", keep, "--html", "/nonexistent/x.html"],
             "--html /nonexistent/x.html: No such file or directory"),
            (["--json", ""], "--json needs a file name"),
            (["--list", "--json", keep], "--list asks nothing, and so has nothing for --json"),
            (["--list", "--report", keep],
             "--list asks nothing, and so has nothing for --report"),
            (["--guests", nothing], "no matrix-init-i386, matrix-init-x86_64, "
             "matrix-true-i386, matrix-true-x86_64, matrix-probe-i386, matrix-probe-x86_64, "
             "matrix-control-i386, matrix-control-x86_64, matrix-probe-x86_64-dynamic, "
             f"matrix-control-x86_64-dynamic in {nothing} (build the CMake target "
             "matrix-guests)"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.kept()
                self.assertEqual(self.matrix(*HOST_ONLY, *args), (2, "", [f"matrix: {line}"]))
                self.assertEqual(self.runner.commands, [])
                with open(keep, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "the old file\n")
                self.assertEqual(self.left(), [])

    def test_expectations_that_are_wrong_are_refused(self):
        wrong = self.path("wrong.json")
        with open(wrong, "w", encoding="utf-8") as f:
            f.write("[]\n")
        self.assertEqual(self.main("--guests", self.guests, *HOST_ONLY, "--expected", wrong),
                         (2, "", [f"matrix: {wrong}: needs answers, default and platforms"]))
        self.assertEqual(self.runner.commands, [])

    def test_a_cache_that_others_can_write_is_refused(self):
        cache = os.path.join(self.cache, "peekuser-probe")
        os.makedirs(cache)
        os.chmod(cache, 0o777)
        self.assertEqual(self.matrix(*HOST_ONLY), (2, "", [
            f"matrix: the cache {cache} can be written by others: chmod go-w {cache}, or use a "
            "cache of your own through XDG_CACHE_HOME"]))
        self.assertEqual(self.runner.commands, [])

    def test_a_cache_below_a_file_is_said_by_what_needs_it(self):
        # The host's own row needs no cache; the run goes on without one.
        with open(self.cache, "w", encoding="utf-8"):
            pass
        status, table, said = self.matrix(*HOST_ONLY)
        self.assertEqual((status, len(said)), (0, 1))
        self.assertRegex(said[0], r"^answered: linux \S+ \(this host\) in ")
        self.assertRegex(table.splitlines()[-1], r"^matrix: 4 cells of 1 platforms in ")

    def test_an_output_that_cannot_be_written_at_the_end_fails_the_run(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        out = self.kept()
        status, shown, said = self.matrix(*HOST_ONLY, "--json", out, "--html", "/dev/full")
        self.assertEqual((status, said[-1]),
                         (1, "matrix: --html /dev/full: No space left on device"), said)
        # The other output is written whole, and the table shown.
        self.assertEqual([c["verdict"] for c in self.records(out)], ["same"] * 4)
        self.assertTrue(FINAL.fullmatch(shown.splitlines()[-1]), shown)
        self.assertEqual(self.left(), [])


class Output(Matrix):
    """Standard output that fails: the outputs are written, the failure is
    said, and the status is 1."""

    def null_device(self, fd):
        found, null = os.fstat(fd), os.stat(os.devnull)
        return stat.S_ISCHR(found.st_mode) and found.st_rdev == null.st_rdev

    def test_the_outputs_are_written_whatever_becomes_of_standard_output(self):
        source, = self.reports(("ci-1", "", [answered("valgrind 3.19", "layer")]))
        out = self.path("cells.jsonl")

        def broken():
            read, write = os.pipe()
            os.close(read)  # a reader that has gone, as after | head -1
            return open(write, "w", encoding="utf-8")

        def full():
            if not os.path.exists("/dev/full"):
                self.skipTest("no /dev/full")
            return open("/dev/full", "w", encoding="utf-8")

        cases = [  # standard output, whether the command passes SIGPIPE on -> what is said
            (broken, False, "matrix: the table could not be written to standard output: "
                            "Broken pipe"),
            (broken, True, "matrix: the table could not be written to standard output: "
                           "Broken pipe"),
            (full, False, "matrix: the table could not be written to standard output: "
                          "No space left on device"),
            (None, False, "matrix: the table could not be written: standard output is closed"),
        ]
        for opened, passed_on, line in cases:
            with self.subTest(line, passed_on=passed_on):
                stdout = opened and opened()
                if stdout:
                    self.addCleanup(stdout.close)
                if passed_on:
                    # The command starts the matrix with SIGPIPE blocked when it
                    # was not ignored: the matrix then handles it.
                    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGPIPE])
                held = os.listdir("/proc/self/fd")
                status, _, said = self.main("--report", source, "--json", out, stdout=stdout)
                self.assertEqual((status, said[-1:]), (1, [line]), said)
                # Nothing it opened is left open.
                self.assertEqual(sorted(os.listdir("/proc/self/fd")), sorted(held))
                self.assertEqual(signals.deferred, [])
                self.assertEqual([c["verdict"] for c in self.records(out)], ["same"] * 4)
                if stdout:
                    # What is left unwritten goes nowhere: no later flush fails.
                    self.assertTrue(self.null_device(stdout.fileno()))
                    stdout.write("more")
                    stdout.flush()
                os.unlink(out)

    def test_a_closed_standard_descriptor_is_held_by_the_null_device(self):
        # A file the matrix opens must not take a standard descriptor's
        # number; one that is open is left as it is.
        for fd in (0, 1, 2):
            with self.subTest(fd=fd):
                saved = os.dup(fd)
                try:
                    os.close(fd)
                    self.assertEqual(self.matrix("--timeout", "0")[0], 2)
                    self.assertTrue(self.null_device(fd))
                finally:
                    os.dup2(saved, fd)
                    os.close(saved)
        read, write = os.pipe()
        saved = os.dup(0)
        try:
            os.dup2(read, 0)
            self.assertEqual(self.matrix("--timeout", "0")[0], 2)
            self.assertEqual(os.fstat(0).st_ino, os.fstat(read).st_ino)
        finally:
            os.dup2(saved, 0)
            for each in (saved, read, write):
                os.close(each)

    def test_what_cannot_be_said_is_left_unsaid(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        full = open("/dev/full", "w", encoding="utf-8")  # pylint: disable=consider-using-with
        self.addCleanup(full.close)
        # What stays in its buffer goes nowhere once the test is done.
        null = os.open(os.devnull, os.O_WRONLY)
        self.addCleanup(os.close, null)
        self.addCleanup(os.dup2, null, full.fileno())
        for stderr in (None, full):
            with self.subTest(stderr=stderr), mock.patch.object(sys, "stderr", stderr):
                cli.say("matrix: lost")
                with mock.patch.object(sys, "stdout", io.StringIO()):
                    self.assertEqual(cli.main(["--timeout", "0"]), 2)


class Hangup(io.StringIO):
    """A standard output whose terminal hangs up as the table is written."""

    def write(self, text):
        os.kill(os.getpid(), signal.SIGHUP)
        return super().write(text)


class Stopped(Matrix):
    def test_a_signal_that_came_as_the_matrix_started_stops_it_before_anything_runs(self):
        out = self.path("cells.jsonl")
        for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
            with self.subTest(signal=signum):
                # The command starts the matrix with them blocked, and this
                # one came meanwhile.
                signal.pthread_sigmask(signal.SIG_BLOCK, signals.SIGNALS)
                os.kill(os.getpid(), signum)
                self.assertEqual(self.matrix(*HOST_ONLY, "--json", out),
                                 (128 + signum, "", [f"matrix: stopped by signal {signum}"]))
                self.assertEqual(self.runner.commands, [])
                self.assertFalse(os.path.exists(out))
                self.assertEqual(set(signals.SIGNALS)
                                 & signal.pthread_sigmask(signal.SIG_BLOCK, []), set())
                self.assertEqual(self.stray, [])

    def test_a_signal_while_the_platforms_are_asked_ends_them_and_shows_what_there_is(self):
        def answer(command):
            if "first" in command:
                # SIGTERM as the first layer is asked, and SIGINT once every
                # process is being stopped: that one is only remembered.
                os.kill(os.getpid(), signal.SIGTERM)
                self.assertTrue(runner.stopped.wait(10), "never stopped")
                os.kill(os.getpid(), signal.SIGINT)
                raise errors.Stopped()
            if tuple(command) in versions:
                return 1, b"", b"broken"
            return linux(command)

        # The tracers' versions cannot be read: their rows say so before
        # they are asked.
        versions = {tool.version for tool in tracer.KIND.tools}
        runner = self.fake(answer, present={p for t in tracer.KIND.tools for p in t.programs})
        out = self.path("cells.jsonl")
        status, shown, said = self.matrix("--no-debian", "--no-layers", "--no-sandboxes",
                                          "--under", "first layer", "--under", "second layer",
                                          "--jobs", "1", "--json", out)
        self.assertEqual((status, said[-1]), (128 + signal.SIGTERM,
                                              f"matrix: stopped by signal {signal.SIGTERM}"))
        self.assertEqual(signals.deferred, [signal.SIGINT])
        self.assertFalse([c for c in runner.commands if "second" in c])
        stopped = "stopped before it answered"
        cells = [(c["platform"], c["kind"], c["verdict"], c["note"]) for c in self.records(out)]
        tracers = len(tracer.KIND.tools)
        self.assertEqual(cells[:12], [(HOST, "host", "same", "")] * 4
                         + [("first layer", "layer", "no answer", stopped)] * 4
                         + [("second layer", "layer", "no answer", stopped)] * 4)
        # What was said of a row before the signal stays said: fakeroot-ng,
        # never asked, is a record of its own.
        self.assertEqual(len(cells), 12 + 4 * (tracers - 1) + 1)
        for _, kind, verdict, note in cells[12:]:
            if verdict == "not asked":
                self.assertEqual(note, tracer.TRACERS[-1].never)
                continue
            self.assertEqual((kind, verdict), ("tracer", "no answer"))
            self.assertRegex(note, r"^cannot read the version of \S+: .* failed \(status 1: "
                                   r"broken\)$")
        self.assertEqual([c[2] for c in cells].count("not asked"), 1)
        lines = shown.splitlines()
        self.assertEqual(FINAL.fullmatch(lines[-1]).groups(),
                         (str(len(cells) - 1), str(3 + tracers), "1"))
        self.assertEqual(lines[-2], f"left out: fakeroot-ng: {tracer.TRACERS[-1].never}")
        self.assertEqual(len(lines), 3 + len(cells))
        self.assertEqual(self.left(), [])

    def test_a_signal_while_the_kinds_make_their_platforms_ends_the_run(self):
        def which(name):
            os.kill(os.getpid(), signal.SIGTERM)
            return None

        runner = self.fake(linux)
        runner.which = which
        out = self.path("cells.jsonl")
        status, shown, said = self.matrix("--no-debian", "--no-layers", "--no-sandboxes",
                                          "--json", out)
        self.assertEqual((status, said), (128 + signal.SIGTERM,
                                          [f"matrix: stopped by signal {signal.SIGTERM}"]))
        self.assertTrue(runner.stopped.is_set())
        self.assertEqual((runner.commands, self.records(out)), ([], []))
        lines = shown.splitlines()
        self.assertEqual((len(lines), FINAL.fullmatch(lines[-1]).groups()),
                         (2, ("0", "0", str(2 * len(os.sched_getaffinity(0))))))

    def test_a_signal_as_the_run_ends_is_only_remembered(self):
        source, = self.reports(("ci-1", "", [answered("valgrind 3.19", "layer")]))
        out = self.path("cells.jsonl")
        for args in (HOST_ONLY, ("--report", source)):
            with self.subTest(args=args):
                signals.deferred.clear()
                stdout = Hangup()
                status, _, said = self.matrix(*args, "--json", out, stdout=stdout)
                self.assertEqual((status, said[-1]), (128 + signal.SIGHUP,
                                                      f"matrix: stopped by signal "
                                                      f"{signal.SIGHUP}"))
                self.assertEqual(signals.deferred, [signal.SIGHUP])
                # The table and the outputs are whole.
                last = stdout.getvalue().splitlines()[-1]
                self.assertTrue(FINAL.fullmatch(last) if args == HOST_ONLY else
                                last == "matrix: 4 cells from 1 file, asked on ci-1", last)
                self.assertEqual([c["verdict"] for c in self.records(out)], ["same"] * 4)


class Report(Matrix):
    def test_the_shards_records_are_joined_in_the_table_s_order(self):
        first, second = self.reports(
            ("ci-2", "1/2", [answered("valgrind 3.19", "layer")]),
            ("ci-1", "2/2", [answered("linux 6.1 (Debian 12)", "vm")]))
        out = self.path("cells.jsonl")
        status, shown, said = self.matrix("--report", first, second, "--json", out, "--check")
        self.assertEqual((status, said), (0, []))
        cells = self.records(out)
        self.assertEqual([(c["platform"], c["host"], c["shard"]) for c in cells],
                         [("linux 6.1 (Debian 12)", "ci-1", "2/2")] * 4
                         + [("valgrind 3.19", "ci-2", "1/2")] * 4)
        self.assertEqual(shown, report.table(cells)
                         + "matrix: 8 cells from 2 files, asked on ci-1, ci-2\n")

    def test_a_shard_that_no_file_holds_is_said_and_fails(self):
        first, = self.reports(("ci-2", "1/3", [answered("valgrind 3.19", "layer")]))
        status, shown, said = self.matrix("--report", first)
        self.assertEqual((status, said), (1, [
            "matrix: no shard 2/3, 3/3 among the files: the matrix is not whole"]))
        self.assertTrue(shown.endswith("\nmatrix: 4 cells from 1 file, asked on ci-2\n"), shown)

    def test_a_run_given_twice_is_refused(self):
        first, = self.reports(("ci-2", "", [answered("valgrind 3.19", "layer")]))
        self.assertEqual(self.matrix("--report", first, first), (2, "", [
            f"matrix: {first}: the run on ci-2 at 2025-12-23T00:00:00+00:00 again, as in "
            f"{first}"]))

    def test_the_records_are_judged_again_only_by_expectations_named(self):
        # Answered as expected, though recorded otherwise.
        source, = self.reports(("ci-1", "", [answered("valgrind 3.19", "layer")]))
        with open(source, encoding="utf-8") as f:
            records = [dict(json.loads(line), verdict="differs") for line in f]
        with open(source, "w", encoding="utf-8") as f:
            f.write(report.json_lines(records))
        out = self.path("cells.jsonl")
        for args, verdict in ((["--expected", self.expected], "same"), ([], "differs")):
            with self.subTest(args=args):
                status, _, said = self.main("--report", source, "--json", out, "--check", *args)
                self.assertEqual([c["verdict"] for c in self.records(out)], [verdict] * 4)
                self.assertEqual((status, len(said)), (0, 0) if verdict == "same" else (1, 4))

    def test_no_records_at_all(self):
        empty = self.path("empty.jsonl")
        with open(empty, "w", encoding="utf-8"):
            pass
        for args, status, said in (([], 0, []), (["--check"], 1, ["matrix: no cells to check"])):
            with self.subTest(args=args):
                self.assertEqual(self.matrix("--report", empty, *args), (
                    status, report.table([]) + "matrix: 0 cells from 1 file, asked on no host\n",
                    said))

    def test_a_report_needs_no_guests_and_no_cache(self):
        source, = self.reports(("ci-1", "", [answered("valgrind 3.19", "layer")]))
        nothing = self.path("nothing")
        os.mkdir(nothing)
        status, _, said = self.main("--guests", nothing, "--report", source)
        self.assertEqual((status, said), (0, []))
        self.assertFalse(os.path.exists(self.cache))


class Kinds(Matrix):
    """The matrix with kinds of the tests' own."""

    def with_kinds(self, *kinds):
        patcher = mock.patch.object(cli, "KINDS", list(kinds))
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_a_terminal_is_shown_the_summary_a_pipe_the_table(self):
        def two(ctx):
            kept = answered("kept", "host")
            kept.run = lambda: kept.answers
            return [kept, interface.Platform(name="away", kind="host", left_out="needs root")]

        class Terminal(io.StringIO):
            def isatty(self):
                return True

        self.with_kinds(Kind("host", two))
        table = ["platform arch probe asker user answer linux status stdout stderr child time "
                 "verdict note", "away - - - - not asked - - - - - 0.0 s not asked needs root"]
        cases = [  # standard output, the options -> its first lines, and how many
            (Terminal, [], ["Linux's answer: 4 of 4 cells", "not asked: away: needs root"], 3),
            (Terminal, ["--table"], ["platform probe asker user answer linux verdict note",
                                     "away - - - not asked - not asked needs root"], 8),
            (io.StringIO, [], table, 8),
            (io.StringIO, ["--table"], table, 8),
        ]
        for kind, options, first, count in cases:
            with self.subTest(kind.__name__, options=options):
                stdout = kind()
                status, _, said = self.matrix("--jobs", "2", *options, stdout=stdout)
                self.assertEqual(status, 0, said)
                lines = stdout.getvalue().splitlines()
                # The summary, or the table and its five rows, then the
                # lines after them.
                self.assertEqual([" ".join(line.split()) for line in lines[:2]], first)
                self.assertEqual(len(lines), count)
                self.assertEqual(lines[-2], "not asked: away: needs root" if count == 3
                                 else "left out: away: needs root")
                self.assertRegex(lines[-1], FINAL)

    def test_list_shows_what_a_run_would_ask_and_asks_nothing(self):
        def rows(ctx):
            self.assertTrue(ctx.listing)  # what rows need is found at once
            never = interface.Platform(name="strace -f (Debian 12)", kind="tracer",
                                       channel="root", prepare=self.fail, run=self.fail)
            return [never, interface.Platform(name="away\nthere", kind="tracer", channel="host",
                                              left_out="needs root"),
                    interface.Platform(name="strace 6.1", kind="tracer", channel="host",
                                       problem="strace missing: install Debian's strace")]

        self.with_kinds(Kind("host", lambda ctx: [answered("kept", "host")]),
                        Kind("tracer", rows))
        cases = [  # the arguments -> the rows listed
            ([], [("host", "-", "kept", ""), ("tracer", "root", "strace -f (Debian 12)", ""),
                  ("tracer", "host", "away\\nthere", "needs root"),
                  ("tracer", "host", "strace 6.1", "strace missing: install Debian's strace")]),
            (["--only", "strace"], [("tracer", "root", "strace -f (Debian 12)", ""),
                                    ("tracer", "host", "strace 6.1",
                                     "strace missing: install Debian's strace")]),
        ]
        for args, listed in cases:
            with self.subTest(args=args):
                status, shown, said = self.matrix("--list", *args)
                self.assertEqual((status, said), (0, []))
                lines = shown.splitlines()
                self.assertEqual(lines[0].split(), ["kind", "channel", "platform", "note"])
                self.assertEqual([tuple((re.split(r"  +", line.rstrip()) + [""])[:4])
                                  for line in lines[1:-1]], listed)
                self.assertEqual(lines[-1], f"matrix: {len(listed)} platforms, none asked")
                self.assertEqual(self.runner.commands, [])
                self.assertEqual(self.left(), [])

    def test_what_follows_the_table(self):
        def kept(ctx):
            self.assertFalse(ctx.listing)

            def run():
                ctx.keep_log("the console\n")
                return answered("kept", "host").answers
            away = interface.Platform(name="away", kind="host")
            away.prepare = lambda platform: setattr(platform, "left_out", "needs root")
            return [interface.Platform(name="kept", kind="host", users=("root",), run=run),
                    away]

        self.with_kinds(Kind("host", kept))
        out = self.path("cells.jsonl")
        status, shown, said = self.matrix("--json", out, "--jobs", "2")
        self.assertEqual(status, 0, said)
        self.assertEqual([(c["platform"], c["verdict"], c["note"]) for c in self.records(out)],
                         [("away", "not asked", "needs root")]
                         + [("kept", "same", "")] * 4)
        self.assertIn("left out: away: needs root", said)
        work, = [name for name in os.listdir(self.folder) if name.startswith("peekuser-matrix-")]
        work = self.path(work)
        lines = shown.splitlines()
        self.assertEqual((lines[-3], FINAL.fullmatch(lines[-2]).groups(), lines[-1]),
                         ("left out: away: needs root", ("4", "2", "2"),
                          f"consoles of the guests that did not finish: {work}"))
        # The header, the row not asked and the four cells, then the lines
        # after the table.
        self.assertEqual(len(lines), 9)
        self.assertRegex(lines[1], r"^away +- +- +- +- +not asked +- +- .*not asked +needs root$")
        # The run's folder stays, with the console in it.
        log, = [name for name in os.listdir(work) if name != ".kept"]
        self.assertRegex(log, r"^console-.*\.log$")
        with open(os.path.join(work, log), encoding="utf-8") as f:
            self.assertEqual(f.read(), "the console\n")

    def test_the_context_that_the_platforms_share(self):
        seen = []
        self.with_kinds(Kind("host", lambda ctx: seen.append(ctx) or []))
        cases = [  # the arguments -> the architectures, suites and kernel arguments
            ([], ("i386", "x86_64"), tuple(cli.debian.SUITES), ()),
            (["--no-suites"], ("i386", "x86_64"), (), ()),
            (["--no-debian"], (), (), ()),
            (["--no-debian", "--arch", "arm64,s390x"], ("arm64", "s390x"), (), ()),
            (["--append", "quiet", "--append", "x=1", "--append", "quiet"],
             ("i386", "x86_64"), tuple(cli.debian.SUITES), ("quiet", "x=1")),
        ]
        for args, arches, suites, append in cases:
            with self.subTest(args=args):
                seen.clear()
                status, _, said = self.matrix(*args)
                self.assertEqual((status, said), (0, []))
                ctx, = seen
                self.assertEqual((ctx.arches, ctx.suites, ctx.append), (arches, suites, append))
        cache = os.path.join(self.cache, "peekuser-probe")
        previous = os.getcwd()
        os.chdir(self.folder)
        self.addCleanup(os.chdir, previous)
        for args, offline in (([], ""), (["--offline"], "fetching is off (--offline)")):
            with self.subTest(args=args):
                seen.clear()
                # The guests' folder named relative to where the matrix starts.
                status, _, said = self.main("--guests", "guests", "--expected", self.expected,
                                            "--timeout", "7", *args)
                self.assertEqual((status, said), (0, []))
                ctx, = seen
                self.assertEqual((ctx.guests, ctx.timeout, ctx.kvm, os.path.dirname(ctx.work)),
                                 (self.guests, 7.0, False, self.folder))
                self.assertEqual([a.offline for a in ctx.debian.archives.values()],
                                 [offline] * 4)
                self.assertEqual((ctx.roots.folder, ctx.roots.archive),
                                 (os.path.join(cache, "roots"), ctx.debian.archive("amd64")))


if __name__ == "__main__":
    unittest.main()
