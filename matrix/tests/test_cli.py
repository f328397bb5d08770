"""The command line's own parts: its options' checks, which platforms
--only names, how the platforms are split into shards, the exit status
and the signals whoever started the matrix ignored."""

import argparse
import contextlib
import io
import os
import signal
import tempfile
import unittest
from unittest import mock

from peekuser_matrix import asking, cli, errors, interface, signals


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

        cases = {  # the platform's run and prepare -> its answers, problem, left out, timed
            "answers": (lambda: {"cell": "answer"}, None, ({"cell": "answer"}, "", "", True)),
            "trouble": (raising(errors.Trouble("no answer within 7 s")), None,
                        ({}, "no answer within 7 s", "", True)),
            "a file": (raising(FileNotFoundError(2, "No such file or directory", "/s/.running")),
                       None, ({}, "/s/.running: No such file or directory", "", True)),
            "stopped": (raising(errors.Stopped()), None,
                        ({}, "stopped before it answered", "", True)),
            "left out": (raising(AssertionError("asked")), leave_out,
                         ({}, "", "needs root", False)),
            "no version": (raising(AssertionError("asked")), unnamed,
                           ({}, "cannot read the version of gdb", "", False)),
            "not ready": (raising(AssertionError("asked")), raising(errors.Trouble("no bwrap")),
                          ({}, "no bwrap", "", False)),
        }
        for case, (run, prepare, want) in cases.items():
            with self.subTest(case):
                platform = interface.Platform(name=case, kind="host", run=run, prepare=prepare)
                platform.seconds = -1.0
                asking.ask(platform)
                self.assertEqual((platform.answers, platform.problem, platform.left_out,
                                  platform.seconds >= 0), want)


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

    def test_a_guests_folder_that_lacks_a_program_is_refused(self):
        # Every program of both x86 flavours is needed; a --report needs none.
        names = [f"matrix-{name}-{arch}" for name in ("init", "true", "probe", "control")
                 for arch in ("x86_64", "i386")]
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
