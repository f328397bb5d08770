"""The command line's own parts: its options' checks, which platforms
--only names, how the platforms are split into shards, how they are
asked in parallel and what is said of each, the exit status and the
signals whoever started the matrix ignored."""

import argparse
import contextlib
import dataclasses
import io
import json
import os
import signal
import tempfile
import threading
import time
import unittest
from unittest import mock

from peekuser_matrix import asking, cli, errors, expect, interface, processes, signals
from peekuser_matrix.progress import Progress


def platforms(rows):
    """Platforms of ROWS, each a name, its kind, its suite and its estimate."""
    return [interface.Platform(name=name, kind=kind, suite=suite, estimate=estimate)
            for name, kind, suite, estimate in rows]


# The kinds' own estimates: a vm's 5 s, a uml's 1 s, a tracer's none.
ROWS = [("linux a", "vm", "bookworm", 0.0), ("linux b", "vm", "trixie", 0.0),
        ("strace 6.1", "tracer", "bookworm", 0.0), ("uml 6.1", "uml", "bookworm", 0.0),
        ("strace 6.13", "tracer", "trixie", 0.0), ("qemu-user a", "layer", "", 15.0),
        ("host", "host", "", 0.0), ("valgrind", "layer", "", 0.0),
        ("linux 6.12", "vm", "", 0.0), ("uml 6.12", "uml", "trixie", 0.0)]


class Shards(unittest.TestCase):
    def test_a_suite_s_rows_go_to_one_shard_and_the_shards_are_balanced(self):
        cases = [  # shards, the names in each
            (1, [[name for name, *_ in ROWS]]),
            # qemu-user's 15 s; bookworm's 6 s (a vm and a uml) and trixie's 6 s;
            # the vm of no suite (5 s) to the first of the least, then what
            # takes no time to the least, by the fewest rows.
            (2, [["qemu-user a", "host", "valgrind"],
                 ["linux a", "linux b", "strace 6.1", "uml 6.1", "strace 6.13", "linux 6.12",
                  "uml 6.12"]]),
            (3, [["qemu-user a"], ["linux a", "strace 6.1", "uml 6.1", "linux 6.12"],
                 ["linux b", "strace 6.13", "host", "valgrind", "uml 6.12"]]),
            (4, [["qemu-user a"], ["linux a", "strace 6.1", "uml 6.1"],
                 ["linux b", "strace 6.13", "uml 6.12"], ["host", "valgrind", "linux 6.12"]]),
            (6, [["qemu-user a"], ["linux a", "strace 6.1", "uml 6.1"],
                 ["linux b", "strace 6.13", "uml 6.12"], ["linux 6.12"], ["host"],
                 ["valgrind"]]),
            (7, [["qemu-user a"], ["linux a", "strace 6.1", "uml 6.1"],
                 ["linux b", "strace 6.13", "uml 6.12"], ["linux 6.12"], ["host"],
                 ["valgrind"], []]),
        ]
        for n, want in cases:
            with self.subTest(shards=n):
                found = platforms(ROWS)
                shards = [asking.in_shard(found, (k, n)) for k in range(1, n + 1)]
                self.assertEqual([[p.name for p in shard] for shard in shards], want)

    def test_the_split_is_the_same_for_the_same_rows(self):
        names = [[[p.name for p in asking.in_shard(platforms(ROWS), (k, 3))] for k in (1, 2, 3)]
                 for _ in range(2)]
        self.assertEqual(names[0], names[1])
        self.assertEqual(sorted(sum(names[0], [])), sorted(name for name, *_ in ROWS))

    def test_no_shard_is_every_platform(self):
        found = platforms(ROWS)
        self.assertIs(asking.in_shard(found, None), found)


class Only(unittest.TestCase):
    def test_a_pattern_names_a_kind_or_a_part_of_a_name(self):
        found = platforms(ROWS)
        cases = [  # the patterns, the names asked
            ([], [name for name, *_ in ROWS]),
            (["vm"], ["linux a", "linux b", "linux 6.12"]),
            (["strace"], ["strace 6.1", "strace 6.13"]),
            # Whole words, in a row.
            (["6.1"], ["strace 6.1", "uml 6.1"]),
            (["6.1?"], ["strace 6.13", "linux 6.12", "uml 6.12"]),
            (["um*6.1"], ["uml 6.1"]),
            (["*-user"], ["qemu-user a"]),
            (["qemu-user a"], ["qemu-user a"]), (["(uml 6.12)"], ["uml 6.12"]),
            (["linux 6.1*"], ["linux 6.12"]),
            # Those any names, in the table's order, each once.
            (["uml", "host", "uml 6.1"], ["uml 6.1", "host", "uml 6.12"]),
            # A kind is matched whole, and so is a word.
            (["Vm"], None), (["ayer"], None), (["race"], None),
        ]
        for patterns, want in cases:
            with self.subTest(patterns=patterns):
                if want is None:
                    with self.assertRaisesRegex(errors.BadInput,
                                                rf"^--only '{patterns[0]}' names no platform"):
                        asking.only(found, patterns)
                    continue
                self.assertEqual([p.name for p in asking.only(found, patterns)], want)

    def test_a_tool_s_row_is_named_with_and_without_its_version(self):
        found = platforms([("strace 6.1 -f", "tracer", "", 0.0), ("linux 6.1 x", "vm", "", 0.0)])
        found[0].tool = "strace"
        for pattern in ("strace -f", "strace 6.1 -f"):
            self.assertEqual([p.name for p in asking.only(found, [pattern])], ["strace 6.1 -f"])
        # A kernel's row has no version to leave out.
        with self.assertRaises(errors.BadInput):
            asking.only(found, ["linux x"])

    def test_a_pattern_that_names_nothing_is_refused_among_others(self):
        with self.assertRaisesRegex(errors.BadInput, r"^--only 'lxc' names no platform"):
            asking.only(platforms(ROWS), ["vm", "lxc"])


class Ask(unittest.TestCase):
    def test_what_each_platform_s_fault_becomes_and_the_others_go_on(self):
        def raising(error):
            def run(*_platform):
                raise error
            return run

        def leave_out(platform):
            platform.left_out = "needs root"

        def unnamed(platform):
            platform.problem = "cannot read the version of gdb"

        # Timed: one found not to be asked has taken the time that took.
        cases = {  # the platform's run and prepare -> its answers, problem, left out, timed
            "answers": (lambda: {"cell": "answer"}, None, ({"cell": "answer"}, "", "", True)),
            "trouble": (raising(errors.Trouble("no answer within 7 s")), None,
                        ({}, "no answer within 7 s", "", True)),
            "a file": (raising(FileNotFoundError(2, "No such file or directory", "/s/.running")),
                       None, ({}, "/s/.running: No such file or directory", "", True)),
            "stopped": (raising(errors.Stopped()), None,
                        ({}, "stopped before it answered", "", True)),
            "left out": (raising(AssertionError("asked")), leave_out,
                         ({}, "", "needs root", True)),
            "no version": (raising(AssertionError("asked")), unnamed,
                           ({}, "cannot read the version of gdb", "", True)),
            "not ready": (raising(AssertionError("asked")), raising(errors.Trouble("no bwrap")),
                          ({}, "no bwrap", "", True)),
        }
        for case, (run, prepare, want) in cases.items():
            with self.subTest(case):
                platform = interface.Platform(name=case, kind="host", run=run, prepare=prepare)
                platform.seconds = -1.0
                asking.ask(platform)
                self.assertEqual((platform.answers, platform.problem, platform.left_out,
                                  platform.seconds >= 0), want)


# What a terminal shows before each status line, and once it is cleared.
CLEAR = "\r\033[K"


class Terminal(io.StringIO):
    """Standard error on a terminal, write by write."""

    def __init__(self):
        super().__init__()
        self.writes = []

    def isatty(self):
        return True

    def write(self, text):
        self.writes.append(text)
        return super().write(text)

    def shown(self):
        """What was shown: each status, step and clearing, once in a row."""
        shown = []
        for text in self.writes:
            what = (("clear", "") if text == CLEAR else ("status", text[len(CLEAR):])
                    if text.startswith(CLEAR) else ("step", text.removesuffix("\n")))
            if not shown or shown[-1] != what:
                shown.append(what)
        return shown

    def until(self, text):
        """Waits until TEXT has been shown, failing after ten seconds."""
        for _ in range(2000):
            if text in self.getvalue():
                return
            time.sleep(0.005)
        raise AssertionError(f"never shown: {text!r} in {self.getvalue()!r}")


class Stopping:
    """Stands in for the process runner: STOPPED is set once it is told
    to stop every process."""

    def __init__(self):
        self.stopped = threading.Event()

    def stop_all(self):
        self.stopped.set()

    @property
    def stopping(self):
        return self.stopped.is_set()


ANSWERS = {interface.Cell("i386", "sibling", "root"): interface.Answer(status="exit:1")}


class AskAll(unittest.TestCase):
    def asked(self, name, kind="host", estimate=0.0, run=None, prepare=None):
        """A platform whose run is RUN, or one that says it was asked."""
        def answered():
            self.order.append(name)
            return ANSWERS
        return interface.Platform(name=name, kind=kind, estimate=estimate, run=run or answered,
                                  prepare=prepare)

    def setUp(self):
        self.order = []

    def test_the_slowest_are_asked_first_one_at_a_time_and_each_end_is_said(self):
        def failing():
            self.order.append("gdb")
            raise errors.Trouble("no gdb")

        def leave_out(platform):
            platform.left_out = "needs root"

        # Of no estimate of its own, a platform takes its kind's: a vm's 5 s,
        # a uml's 1 s.
        found = [self.asked("host"), self.asked("uml 6.1", kind="uml"),
                 self.asked("qemu-user", kind="layer", estimate=15.0),
                 self.asked("linux 6.1", kind="vm"),
                 self.asked("gdb", kind="tracer", estimate=2.0, run=failing),
                 self.asked("bwrap", kind="sandbox", estimate=3.0, prepare=leave_out)]
        said = io.StringIO()
        asking.ask_all(found, 1, Progress(said))
        self.assertEqual(self.order, ["qemu-user", "linux 6.1", "gdb", "uml 6.1", "host"])
        lines = said.getvalue().splitlines()
        self.assertEqual([line.rpartition(" in ")[0] or line for line in lines], [
            "answered: qemu-user", "answered: linux 6.1", "left out: bwrap: needs root",
            "no answer: gdb: no gdb", "answered: uml 6.1", "answered: host"])
        for line in lines:
            if line.startswith("answered: "):
                self.assertRegex(line, r" in \d+\.\d s$")
        self.assertEqual([(p.name, p.answers, p.problem, p.left_out) for p in found], [
            ("host", ANSWERS, "", ""), ("uml 6.1", ANSWERS, "", ""),
            ("qemu-user", ANSWERS, "", ""), ("linux 6.1", ANSWERS, "", ""),
            ("gdb", {}, "no gdb", ""), ("bwrap", {}, "", "needs root")])

    def test_what_a_platform_took_when_last_asked_comes_before_its_estimate(self):
        found = [self.asked("host"), self.asked("linux 6.1", kind="vm"),
                 self.asked("podman", kind="sandbox"), self.asked("gdb", kind="tracer")]
        asking.ask_all(found, 1, Progress(io.StringIO()), took={"podman": 6.5, "gdb": 1.5,
                                                                "linux 6.1": 0.8, "gone": 9})
        self.assertEqual(self.order, ["podman", "gdb", "linux 6.1", "host"])

    def test_the_seconds_each_platform_took_are_kept_beside_those_of_others(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(asking.last_took(root), {})
            with open(os.path.join(root, asking.TOOK), "w", encoding="utf-8") as f:
                json.dump({"gdb": 1.5, "podman": 6.5, "bad": "x", "also bad": True}, f)
            away = interface.Platform(name="away", kind="sandbox",
                                      prepare=lambda p: setattr(p, "left_out", "cannot run"))
            found = [self.asked("podman"), self.asked("gdb", run=lambda: {}),
                     self.asked("new"), away]
            asking.ask_all(found, 2, Progress(io.StringIO()))
            for platform, seconds in zip(found, (2.346, 0.1, 0.25, 0.6)):
                platform.seconds = seconds
            found[2].name = "new 1.0"  # named by its version once made ready
            asking.keep_took(root, found, ["podman", "gdb", "new", "away"])
            # What answered, or was found not to be asked, is kept anew, by
            # the name it was chosen by; what had no answer keeps its last.
            self.assertEqual(asking.last_took(root),
                             {"gdb": 1.5, "podman": 2.35, "new": 0.25, "away": 0.6})
            with open(os.path.join(root, asking.TOOK), "w", encoding="utf-8") as f:
                f.write("[1, 2]")
            self.assertEqual(asking.last_took(root), {})

    def test_a_batch_asks_its_ready_platforms_in_one_go(self):
        class Batch:
            def __init__(self, fails=None):
                self.asked, self.fails = [], fails

            def ask(self, platforms):
                self.asked.append([p.name for p in platforms])
                if self.fails:
                    raise self.fails
                for p in platforms:
                    p.answers = ANSWERS

        def broken(platform):
            raise errors.Trouble("no kernel")

        def leave_out(platform):
            platform.left_out = "not today"

        cases = [  # its batch, the platforms' prepare, what the batch asks, the problems
            (Batch(), [None, broken, leave_out, None], [["a", "d"]], ["", "no kernel", "", ""]),
            (Batch(errors.Trouble("QEMU failed")), [None, None], [["a", "b"]],
             ["QEMU failed", "QEMU failed"]),
            (Batch(OSError(2, "No such file or directory", "qemu")), [None, None], [["a", "b"]],
             ["qemu: No such file or directory"] * 2),
            # One ready alone is asked by its own run.
            (Batch(), [None, broken], [], ["", "no kernel"]),
        ]
        for batch, prepares, asked, problems in cases:
            with self.subTest(asked=asked, problems=problems):
                self.order = []
                found = [self.asked(name, prepare=prepare)
                         for name, prepare in zip("abcd", prepares)]
                alone = self.asked("alone", kind="vm")
                for platform in found:
                    platform.batch = batch
                asking.ask_all([alone, *found], 2, Progress(io.StringIO()))
                self.assertEqual(batch.asked, asked)
                self.assertEqual([p.problem for p in found], problems)
                self.assertEqual(self.order, ["alone"] + (["a"] if not asked else []))
                for platform in found:
                    answered = not platform.problem and not platform.left_out
                    self.assertEqual(platform.answers, ANSWERS if answered else {})

    def test_a_terminal_shows_what_is_under_way(self):
        shown = Terminal()

        def waiting(text):
            def run():
                shown.until(text)
                return ANSWERS
            return run

        found = [
            self.asked("a", estimate=2.0, run=waiting("0 of 2 platforms done; waiting for a, b")),
            self.asked("b", estimate=1.0, run=waiting("1 of 2 platforms done; waiting for b"))]
        asking.ask_all(found, 2, Progress(shown))
        steps = [("step", asking.finished(p)) for p in found]
        self.assertEqual(shown.shown(), [
            ("status", "0 of 2 platforms done; waiting for a, b"), ("clear", ""), steps[0],
            ("status", "1 of 2 platforms done; waiting for b"), ("clear", ""), steps[1],
            ("status", "2 of 2 platforms done; waiting for "), ("clear", "")])

    def test_jobs_platforms_are_asked_at_once(self):
        together = threading.Barrier(3, timeout=10)

        def run():
            together.wait()
            return ANSWERS

        found = [self.asked(name, run=run) for name in "abc"]
        asking.ask_all(found, 3, Progress(io.StringIO()))
        self.assertEqual([p.answers for p in found], [ANSWERS] * 3)

    def test_a_fault_of_the_matrix_s_own_is_no_platform_s_answer(self):
        def broken():
            raise RuntimeError("a fault of the matrix's own")

        with self.assertRaisesRegex(RuntimeError, "own"):
            asking.ask_all([self.asked("a", run=broken)], 1, Progress(io.StringIO()))

    def test_a_signal_stops_every_process_and_starts_nothing_more(self):
        for signum in signals.SIGNALS:
            self.addCleanup(signal.signal, signum, signal.getsignal(signum))
        patcher = mock.patch.object(signals, "deferred", [])
        patcher.start()
        self.addCleanup(patcher.stop)
        signal.signal(signal.SIGTERM, signals.interrupt)
        runner = Stopping()
        patcher = mock.patch.object(processes, "current", runner)
        patcher.start()
        self.addCleanup(patcher.stop)
        ended = []

        def stopped():
            os.kill(os.getpid(), signal.SIGTERM)
            ended.append(runner.stopped.wait(10))
            return ANSWERS

        found = [self.asked("first", estimate=3.0), self.asked("stopped", estimate=2.0,
                                                               run=stopped),
                 self.asked("never", estimate=1.0)]
        shown = Terminal()
        with self.assertRaises(signals.Interrupted) as raised:
            asking.ask_all(found, 1, Progress(shown))
        self.assertEqual(raised.exception.signal, signal.SIGTERM)
        # The one under way was stopped and has ended; the next was never asked.
        self.assertEqual((ended, self.order), ([True], ["first"]))
        self.assertEqual(shown.writes[-1], CLEAR)

    def test_what_is_said_of_each_platform_s_end(self):
        cases = [  # the problem, why it is left out -> what is said
            ("", "", "answered: linux 6.1 in 2.3 s"),
            ("no answer within 7 s", "", "no answer: linux 6.1: no answer within 7 s"),
            ("", "needs root", "left out: linux 6.1: needs root"),
            ("no bwrap", "needs root", "left out: linux 6.1: needs root"),
        ]
        for problem, left_out, said in cases:
            with self.subTest(said):
                platform = interface.Platform(name="linux 6.1", kind="vm", problem=problem,
                                              left_out=left_out, seconds=2.34)
                self.assertEqual(asking.finished(platform), said)


# Linux's refusal and the control's word, and two answers that are neither.
REFUSED = interface.Answer(status="exit:1", child="exit:0",
                           stderr=b"Ptrace error in thread for PTRACE_PEEKUSER: No such process\n")
WORD = interface.Answer(status="exit:0", child="signal:9", stdout=b"Got word: 0\n")
CRASHED = interface.Answer(status="signal:11")
ODD = interface.Answer(status="exit:127")


class AskedAgain(unittest.TestCase):
    """A platform with a cell that did not answer as expected is asked once
    more, and each cell keeps its expected answer, or takes its second."""
    CELLS = interface.cells(("root",))
    # What Linux answers each of them: i386's sibling and control, then
    # the native ones.
    EXPECTED = [REFUSED, WORD] * 2

    def scripted(self, name, *tries, batch=None):
        """A platform whose Nth run gives TRIES[N]: answers by cell index,
        every other cell what Linux answers (see EXPECTED); the Trouble to
        raise; or why it is found not to run at all, and no answers."""
        platform = interface.Platform(name=name, kind="host", users=("root",), batch=batch)
        platform.run = lambda: self.answer(platform, tries)
        self.runs[name] = 0
        return platform

    def answer(self, platform, tries):
        n = self.runs[platform.name]
        self.runs[platform.name] += 1
        given = tries[min(n, len(tries) - 1)]
        if isinstance(given, Exception):
            raise given
        if isinstance(given, str):  # found it cannot run at all
            platform.left_out = given
            return {}
        return {cell: given.get(i, self.EXPECTED[i]) for i, cell in enumerate(self.CELLS)}

    def setUp(self):
        self.runs = {}

    def test_what_each_cell_keeps_of_two_tries(self):
        trouble = errors.Trouble("QEMU (status 0) ended before the guest finished")
        cases = {  # the tries -> runs, each cell's answer and first try, the problem
            "as expected": (({},), 1, [(a, "") for a in self.EXPECTED], ""),
            "a crash once": (({0: CRASHED, 3: ODD}, {1: CRASHED}), 2,
                             [(REFUSED, "killed by SIGSEGV"), (WORD, ""), (REFUSED, ""),
                              (WORD, "exit 127, no output")], ""),
            "the same twice": (({2: ODD}, {2: ODD}), 2,
                               [(REFUSED, ""), (WORD, ""), (ODD, ""), (WORD, "")], ""),
            "otherwise twice": (({2: ODD}, {2: CRASHED}), 2,
                                [(REFUSED, ""), (WORD, ""), (CRASHED, "exit 127, no output"),
                                 (WORD, "")], ""),
            "no answer once": ((trouble, {}), 2, [(a, "no answer") for a in self.EXPECTED], ""),
            "then found not to run": (({1: CRASHED}, "cannot run the cell runner"), 2,
                                      [(REFUSED, ""),
                                       (interface.Answer(problem="cannot run the cell runner"),
                                        "killed by SIGSEGV"), (REFUSED, ""), (WORD, "")], ""),
            # The platform answered: the cells it answered as expected say so.
            "a crash, then no answer": (({0: CRASHED}, trouble), 2,
                                        [(interface.Answer(problem=str(trouble)),
                                          "killed by SIGSEGV"), (WORD, ""), (REFUSED, ""),
                                         (WORD, "")], ""),
        }
        expectations = expect.load()
        for case, (tries, runs, cells, problem) in cases.items():
            with self.subTest(case):
                platform = self.scripted(case, *tries)
                asking.ask(platform, expectations)
                self.assertEqual(self.runs[case], runs)
                self.assertEqual([(dataclasses.replace(platform.answer(c), first_try=""),
                                   platform.answer(c).first_try) for c in self.CELLS], cells)
                self.assertEqual((platform.problem, platform.left_out), (problem, ""))

    def test_no_answer_twice_is_the_second_s_and_no_expectations_ask_once(self):
        platform = self.scripted("down", errors.Trouble("no bwrap"), errors.Trouble("no root"))
        asking.ask(platform, expect.load())
        self.assertEqual((self.runs["down"], platform.problem), (2, "no root"))
        self.assertEqual({platform.answer(c).first_try for c in self.CELLS}, {""})
        platform = self.scripted("unjudged", {0: CRASHED}, {})
        asking.ask(platform)
        self.assertEqual((self.runs["unjudged"], platform.answer(self.CELLS[0])),
                         (1, CRASHED))

    def test_a_batch_asks_again_those_that_did_not_answer_as_expected(self):
        class Batch:
            def __init__(self):
                self.asked = []

            def ask(self, platforms):
                self.asked.append([p.name for p in platforms])
                for p in platforms:
                    p.answers = p.run()

        batch = Batch()
        found = [self.scripted("a", {}, batch=batch), self.scripted("b", {1: ODD}, {}, batch=batch),
                 self.scripted("c", {}, batch=batch)]
        asking.ask_all(found, 1, Progress(io.StringIO()), expect.load())
        self.assertEqual(batch.asked, [["a", "b", "c"], ["b"]])
        self.assertEqual(found[1].answer(self.CELLS[1]).first_try, "exit 127, no output")

    def test_a_stopped_run_asks_nothing_again(self):
        platform = self.scripted("stopped", {0: CRASHED}, {})
        stopping = Stopping()
        stopping.stop_all()
        with mock.patch.object(processes, "current", stopping):
            asking.ask(platform, expect.load())
        self.assertEqual(self.runs["stopped"], 1)


class Options(unittest.TestCase):
    def test_bad_values_are_refused_before_anything_runs(self):
        cases = {  # the arguments: the message, or None for argparse's own refusal
            ("--timeout", "0"): "--timeout must be a number of seconds more than 0",
            ("--timeout", "-1"): "--timeout must be a number of seconds more than 0",
            ("--timeout", "inf"): "--timeout must be a number of seconds more than 0",
            ("--timeout", "nan"): "--timeout must be a number of seconds more than 0",
            ("--timeout", "3e6"): "--timeout must be a number of seconds more than 0",
            ("--jobs", "0"): "--jobs must be at least 1",
            ("--shard", "0/3"): None, ("--shard", "4/3"): None, ("--shard", "1"): None,
            ("--arch", "sparc"): None, ("--arch", ","): None,
            ("--append", "a\nb"): None, ("--append", " "): None,
            ("--under", "'unclosed"): "--under \"'unclosed\": No closing quotation",
            ("--under", ""): "--under needs a command",
        }
        for args, message in cases.items():
            with self.subTest(args=args):
                if message is None:
                    with self.assertRaises(SystemExit) as refused, \
                            contextlib.redirect_stderr(io.StringIO()):
                        cli.options(list(args))
                    self.assertEqual(refused.exception.code, 2)
                else:
                    with self.assertRaises(errors.BadInput) as refused:
                        cli.options(list(args))
                    self.assertTrue(str(refused.exception).startswith(message),
                                    refused.exception)

    def test_good_values_are_taken_as_given(self):
        opts = cli.options(["--timeout", "2.5", "--jobs", "3", "--shard", "2/3",
                            "--arch", "arm64,s390x", "--append", " quiet  x=1 ",
                            "--append", "y", "--only", "vm", "--only", "host"])
        self.assertEqual((opts.timeout, opts.jobs, opts.shard, opts.arch, opts.append,
                          opts.only), (2.5, 3, (2, 3), ("arm64", "s390x"),
                                       ["quiet  x=1", "y"], ["vm", "host"]))
        self.assertEqual(cli.options(["--arch", "all"]).arch, cli.arch.OTHERS)

    def test_the_defaults(self):
        opts = cli.options([])
        self.assertEqual((opts.guests, opts.timeout, opts.jobs, opts.shard, opts.arch,
                          opts.append, opts.only, opts.report, opts.check, opts.kvm),
                         (os.path.join(cli.HOME, "guests"), 100.0,
                          2 * len(os.sched_getaffinity(0)), None, (), [], [], None, False,
                          False))

    def test_kvm_is_refused_where_it_cannot_be_used(self):
        problem = cli.qemu.kvm_problem()
        if problem:
            with self.assertRaises(errors.BadInput) as refused:
                cli.options(["--kvm"])
            self.assertEqual(str(refused.exception), f"--kvm: {problem}")
        else:
            self.assertTrue(cli.options(["--kvm"]).kvm)

    def test_the_longest_and_shortest_timeouts(self):
        for given, taken in (("0.5", True), ("2147483", True), ("2147483.5", False),
                             ("2147484", False)):
            with self.subTest(given=given):
                if taken:
                    self.assertEqual(cli.options(["--timeout", given]).timeout, float(given))
                else:
                    with self.assertRaises(errors.BadInput):
                        cli.options(["--timeout", given])

    def test_what_argparse_says_of_a_bad_value(self):
        others = "arm64, armhf, riscv64, ppc64el, s390x"
        cases = {  # the arguments -> the last line said
            ("--shard", "0/3"): "argument --shard: '0/3' is not K/N with 1 <= K <= N",
            ("--shard", "3/2"): "argument --shard: '3/2' is not K/N with 1 <= K <= N",
            ("--shard", "1/3x"): "argument --shard: '1/3x' is not K/N with 1 <= K <= N",
            ("--arch", "sparc,arm64,mips"): f"argument --arch: sparc, mips: not among {others} "
                                            "(or all)",
            ("--arch", ","): f"argument --arch: ',': not among {others} (or all)",
            ("--archives", "security,updates"):
                "argument --archives: updates: not among security, backports (or all)",
            ("--append", "a\tb"): "argument --append: 'a\\tb': kernel arguments must be "
                                  "printable text on one line",
            ("--append", ""): "argument --append: '': kernel arguments must be printable text "
                              "on one line",
        }
        for args, line in cases.items():
            with self.subTest(args=args):
                said = io.StringIO()
                with self.assertRaises(SystemExit) as refused, contextlib.redirect_stderr(said):
                    cli.options(list(args))
                self.assertEqual(refused.exception.code, 2)
                lines = said.getvalue().splitlines()
                self.assertTrue(lines[0].startswith("usage: peekuser-matrix "), lines)
                self.assertEqual(lines[-1], f"peekuser-matrix: error: {line}")

    def test_the_usage_names_what_each_option_takes(self):
        said = io.StringIO()
        with self.assertRaises(SystemExit), contextlib.redirect_stderr(said):
            cli.options(["--bogus"])
        usage = " ".join(said.getvalue().split())
        for shown in ("usage: peekuser-matrix [-h] [--version] [--guests FOLDER] [--no-debian] "
                      "[--no-suites] [--offline] [--jobs JOBS] [--timeout TIMEOUT] [--kvm] "
                      "[--no-resume] [--append 'ARGS'] [--arch LIST] [--only PATTERN] "
                      "[--shard K/N] [--list] "
                      "[--report FILE [FILE ...]] [--json FILE] [--junit FILE] [--tap FILE] "
                      "[--html FILE] [--table] [--expected FILE] [--check] ",
                      "peekuser-matrix: error: unrecognized arguments: --bogus"):
            self.assertIn(shown, usage)

    def test_the_version_the_build_wrote_or_why_there_is_none(self):
        with tempfile.TemporaryDirectory() as home:
            for written, said in ((None, f"peekuser-matrix (unknown: {home}/VERSION: No such "
                                         "file or directory)\n"),
                                  ("0.1.0\n", "peekuser-matrix 0.1.0\n")):
                if written:
                    with open(os.path.join(home, "VERSION"), "w", encoding="utf-8") as f:
                        f.write(written)
                out = io.StringIO()
                with self.subTest(written), mock.patch.object(cli, "HOME", home), \
                        contextlib.redirect_stdout(out), self.assertRaises(SystemExit) as done:
                    cli.options(["--version"])
                self.assertEqual((done.exception.code, out.getvalue()), (0, said))

    def test_shards_and_architectures_as_given(self):
        for given, part in (("1/3", (1, 3)), ("3/3", (3, 3)), ("1/1", (1, 1)),
                            ("12/20", (12, 20))):
            self.assertEqual(cli.options(["--shard", given]).shard, part)
        self.assertEqual(cli.options(["--arch", ",arm64,,s390x,"]).arch, ("arm64", "s390x"))
        self.assertEqual(cli.options(["--append", "\tquiet "]).append, ["quiet"])

    def test_a_guests_folder_that_lacks_a_program_is_refused(self):
        # Every program of both x86 flavours is needed, and the dynamic
        # ones; a --report needs none.
        names = [f"matrix-{name}-{arch}" for name in ("init", "true", "probe", "control")
                 for arch in ("x86_64", "i386")]
        names += ["matrix-probe-x86_64-dynamic", "matrix-control-x86_64-dynamic"]
        with tempfile.TemporaryDirectory() as guests, \
                mock.patch.dict(os.environ, XDG_CACHE_HOME=os.path.join(guests, "cache")):
            for name in names:
                with open(os.path.join(guests, name), "w", encoding="utf-8"):
                    pass
            self.assertEqual(cli.checked_input(["--guests", guests])[3],
                             os.path.join(guests, "cache", "peekuser-probe"))
            for name in names:
                with self.subTest(name):
                    os.rename(os.path.join(guests, name), os.path.join(guests, "away"))
                    with self.assertRaises(errors.BadInput) as refused:
                        cli.checked_input(["--guests", guests])
                    self.assertEqual(str(refused.exception), f"no {name} in {guests} "
                                     "(build the CMake target matrix-guests)")
                    self.assertIsNone(cli.checked_input(["--guests", guests, "--report",
                                                         os.devnull])[3])
                    os.rename(os.path.join(guests, "away"), os.path.join(guests, name))


def record(verdict, note=""):
    answer = {"status": "exit:1", "stdout": "", "stderr": "x"}
    return {"platform": "p", "flavour": "i386", "asker": "sibling", "user": "root",
            "verdict": verdict, "note": note, "expected": answer, **answer}


class ExitStatus(unittest.TestCase):
    def status(self, check, records, stopped=None, missing=(), deferred=()):
        said = io.StringIO()
        with mock.patch.object(signals, "deferred", list(deferred)), \
                contextlib.redirect_stderr(said):
            code = cli.exit_status(argparse.Namespace(check=check), records, stopped, missing)
        return code, said.getvalue().splitlines()

    def test_each_outcome_s_status(self):
        same, differs = record("same"), record("differs")
        late, na = record("no answer", "no answer within 7 s"), record("n/a")
        cases = [  # --check, the records, the signal that stopped it, shards missing,
            # a signal deferred -> the status, how many lines are said
            (False, [same, differs, na], None, (), (), 0, 0),
            (False, [same, late], None, (), (), 1, 1),
            (True, [same, na], None, (), (), 0, 0),
            (True, [same, differs], None, (), (), 1, 1),
            (True, [late, differs], None, (), (), 1, 2),
            (True, [], None, (), (), 1, 1),
            (False, [same], None, ("2/3",), (), 1, 1),
            (True, [differs], signal.SIGTERM, (), (), 128 + signal.SIGTERM, 1),
            (False, [same], None, (), (signal.SIGHUP,), 128 + signal.SIGHUP, 1),
        ]
        for check, records, stopped, missing, deferred, code, lines in cases:
            with self.subTest(check=check, verdicts=[r["verdict"] for r in records],
                              stopped=stopped, missing=missing, deferred=deferred):
                found, said = self.status(check, records, stopped, missing, deferred)
                self.assertEqual((found, len(said)), (code, lines), said)
                self.assertTrue(all(line.startswith("matrix: ") for line in said))
        self.assertEqual(self.status(False, [], signal.SIGINT)[1],
                         [f"matrix: stopped by signal {signal.SIGINT}"])


class Signals(unittest.TestCase):
    def test_a_signal_ignored_by_whoever_started_the_matrix_stays_ignored(self):
        # Python ignores SIGPIPE itself: the command says, by the signals it
        # leaves blocked, which it found not ignored.
        self.assertFalse(signals.ignored_by_starter(signal.SIGPIPE, {signal.SIGPIPE}))
        self.assertTrue(signals.ignored_by_starter(signal.SIGPIPE, set()))
        previous = signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        self.addCleanup(signal.signal, signal.SIGUSR1, previous)
        self.assertTrue(signals.ignored_by_starter(signal.SIGUSR1, set()))
        signal.signal(signal.SIGUSR1, signal.SIG_DFL)
        self.assertFalse(signals.ignored_by_starter(signal.SIGUSR1, set()))


if __name__ == "__main__":
    unittest.main()
