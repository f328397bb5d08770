"""The TAP that --tap writes: each cell's test point as it stands, and the
whole document as Perl's TAP::Parser reads it, from the command run as a
user runs it on earlier runs' records."""

import functools
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from peekuser_matrix import cli, interface, report, tap

from . import fixtures
from .fakes import EXPECTATIONS, REFUSAL
from .test_outputs import RUN, records

WORD = interface.Answer(status="exit:0", child="signal:9", stdout=b"Got word: deadbeef\n")
# The end of the YAML block of a cell that Linux's refusal was expected of.
EXPECTED_REFUSAL = ["  expected:", '    status: "exit:1"', '    stdout: ""',
                    '    stderr: "Ptrace error in thread for PTRACE_PEEKUSER: No such process\\n"',
                    "  ..."]


def first_cell(name, answer=None, left_out=""):
    """The record of the first cell (i386 sibling as root) of a platform
    NAME whose every cell gives ANSWER, or that was not asked."""
    platform = interface.Platform(name=name, kind="layer", seconds=1.5, users=("root",),
                                  left_out=left_out)
    platform.answers = {cell: answer for cell in platform.cells()} if answer else {}
    return report.cells([platform], EXPECTATIONS, RUN)[0]


class TestPoints(unittest.TestCase):
    def test_each_verdict_s_test_point(self):
        refused = interface.Answer(status="exit:1", child="exit:0", stderr=REFUSAL)
        cases = [  # the record -> its test point, the first
            (first_cell("valgrind 3.19", refused),
             ["ok 1 - valgrind 3.19: i386 sibling as root"]),
            (first_cell("valgrind 3.19", WORD), [
                "not ok 1 - valgrind 3.19: i386 sibling as root",
                "  ---",
                '  message: "valgrind 3.19, i386 sibling as root: differs: exit:0 Got word: '
                'deadbeef -, expected exit:1 - Ptrace error in thread for PTRACE_PEEKUSER: '
                'No such process"',
                '  verdict: "differs"',
                '  answer: "word"',
                '  linux: "differs"',
                '  note: ""',
                '  status: "exit:0"',
                '  child: "signal:9"',
                '  stdout: "Got word: deadbeef\\n"',
                '  stderr: ""',
                *EXPECTED_REFUSAL]),
            (first_cell("valgrind 3.19", interface.Answer(problem="no answer within 2 s")), [
                "not ok 1 - valgrind 3.19: i386 sibling as root",
                "  ---",
                '  message: "valgrind 3.19, i386 sibling as root: no answer: no answer within '
                '2 s"',
                '  verdict: "no answer"',
                '  answer: "no answer"',
                '  linux: "-"',
                '  note: "no answer within 2 s"',
                '  status: "-"',
                '  child: "-"',
                '  stdout: ""',
                '  stderr: ""',
                *EXPECTED_REFUSAL]),
            (first_cell("box86 0.3", interface.Answer(noexec="Exec format error")),
             ["ok 1 - box86 0.3: i386 sibling as root # SKIP cannot execute: Exec format "
              "error"]),
            (first_cell("runsc (Debian 11)", left_out="Debian 11 does not ship runsc"),
             ["ok 1 - runsc (Debian 11): not asked # SKIP Debian 11 does not ship runsc"]),
            # What a reader would take for a directive, an escape or a
            # line's end, in a name and in a reason.
            (first_cell("a #1 \\ b\nc\x1b", refused),
             ["ok 1 - a \\#1 \\\\ b\\\\nc\\\\x1b: i386 sibling as root"]),
            (first_cell("ci # TODO", left_out="needs # root\nand more\x1b[1m"),
             ["ok 1 - ci \\# TODO: not asked # SKIP needs # root\\nand more\\x1b[1m"]),
        ]
        for r, lines in cases:
            with self.subTest(r["platform"], verdict=r["verdict"]):
                self.assertEqual(tap.document([r]), "".join(
                    f"{line}\n" for line in ["TAP version 14", "1..1", *lines]))

    def test_one_test_point_per_record_numbered_in_their_order(self):
        found = records()[::-1]
        lines = [line for line in tap.document(found).splitlines()
                 if line.startswith(("ok ", "not ok "))]
        self.assertEqual(tap.document(found).splitlines()[:2], ["TAP version 14", "1..12"])
        self.assertEqual([line.split(" - ", 1) for line in lines], [
            [f"{'not ok' if r in report.not_as_expected(found) else 'ok'} {number}",
             report.case_name(r) + (f" # SKIP {r['note']}" if r["verdict"] in report.SKIPPED
                                    else "")]
            for number, r in enumerate(found, start=1)])
        # The cells that JUnit makes failures, and those it skips.
        self.assertEqual((sum(line.startswith("not ok ") for line in lines),
                          sum(" # SKIP " in line for line in lines)), (5, 2))

    def test_no_records_is_a_plan_that_skips_all(self):
        self.assertEqual(tap.document([]), "TAP version 14\n1..0 # SKIP no cells\n")

    def test_a_yaml_scalar_is_json_with_what_yaml_cannot_hold_escaped(self):
        cases = [  # the text -> its scalar
            ("plain", '"plain"'),
            ('say "hi": \\o/\n\t', '"say \\"hi\\": \\\\o/\\n\\t"'),
            ("\x00\x1b\x7f\x85\x9f", '"\\u0000\\u001b\\u007f\\u0085\\u009f"'),
            ("\u2028\u2029\ufeff\ud800", '"\\u2028\\u2029\\ufeff\\ud800"'),
            ("· ESRCH ✓ \U0001f600", '"· ESRCH ✓ \U0001f600"'),
        ]
        for text, scalar in cases:
            with self.subTest(text):
                self.assertEqual(tap.scalar(text), scalar)
                self.assertEqual(json.loads(scalar), text)

    def test_what_utf_8_or_a_line_cannot_hold_is_spelt_out(self):
        self.assertEqual(tap.description("a\u2028b\ud800#"), "a\\\\u2028b\\\\ud800\\#")
        written = tap.document([first_cell("x\ud800\u2029", WORD)]).encode()
        self.assertIn(b"not ok 1 - x\\\\ud800\\\\u2029: i386", written)
        self.assertIn(b'  message: "x\\ud800\\u2029, i386', written)


# Perl's TAP::Parser, on the TAP of the file it is given: how it read
# the version, what it found wrong, and each test point, as JSON.
PARSE = r"""
use strict;
use JSON::PP;
use TAP::Parser;
open(my $f, "<:encoding(UTF-8)", $ARGV[0]) or die "$ARGV[0]: $!";
my $text = do { local $/; <$f> };
my $parser = TAP::Parser->new({tap => $text});
my (@points, $version_line);
while (my $result = $parser->next) {
    $version_line = $result->version if $result->is_version;
    push @points, {number => $result->number + 0, ok => $result->is_ok ? 1 : 0,
                   description => $result->description, directive => $result->directive,
                   explanation => $result->explanation} if $result->is_test;
    $points[-1]{yaml} = $result->data if $result->is_yaml;
}
print JSON::PP->new->utf8->canonical->encode({
    parser => "$TAP::Parser::VERSION", version => $parser->version + 0,
    version_line => $version_line + 0, errors => [$parser->parse_errors],
    planned => $parser->tests_planned + 0, run => $parser->tests_run + 0,
    failed => [$parser->failed], skipped => [$parser->skipped], todo => [$parser->todo],
    points => \@points});
"""
# What TAP::Parser before 3.48 says of TAP version 14, which it reads as 13.
UNKNOWN_14 = "TAP specified version 14 but we don't know about versions later than 13"


@functools.cache
def tap_parser_found():
    return bool(shutil.which("perl")) and subprocess.run(
        ["perl", "-MTAP::Parser", "-MJSON::PP", "-e", "1"], capture_output=True,
        check=False).returncode == 0


def need_tap_parser():
    """Skips the test where Perl or its TAP::Parser is missing, or fails
    in CI."""
    if not tap_parser_found():
        reason = "perl's TAP::Parser is missing: apt-get install perl"
        if os.environ.get("CI"):
            raise AssertionError(reason)
        raise unittest.SkipTest(reason)


class AsHarnessesReadIt(unittest.TestCase):
    def setUp(self):
        need_tap_parser()
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def path(self, name):
        return os.path.join(self.folder, name)

    def matrix(self, *args):
        """The command, run as a user runs it, on ARGS."""
        env = dict(os.environ, PYTHONPATH=cli.HOME, XDG_CACHE_HOME=self.folder,
                   TMPDIR=self.folder)
        return subprocess.run([*fixtures.PYTHON, "-m", "peekuser_matrix", *args], env=env,
                              capture_output=True, text=True, timeout=60, check=False)

    def parsed(self, path):
        done = subprocess.run(["perl", "-e", PARSE, path], capture_output=True, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def assert_version_14(self, found):
        """That FOUND, what TAP::Parser read, says TAP version 14 and has no
        error but that an older parser knows no version 14."""
        known = tuple(map(int, found["parser"].split("_")[0].split("."))) >= (3, 48)
        self.assertEqual(found["version_line"], 14)
        self.assertEqual((found["version"], found["errors"]),
                         (14, []) if known else (13, [UNKNOWN_14]), found["parser"])

    def test_the_matrix_s_tap_as_tap_parser_reads_it(self):
        strange = [first_cell("ci # TODO \\ later\nsoon", WORD),
                   first_cell("ci # TODO", interface.Answer(
                       noexec="Exec format error # TODO\nnot \\ this")),
                   first_cell("runsc (Debian 11)", left_out="needs # root\n")]
        source, out, cells = self.path("run.jsonl"), self.path("cells.tap"), self.path("c.jsonl")
        with open(source, "w", encoding="utf-8") as f:
            f.write(report.json_lines(records() + strange))
        done = self.matrix("--report", source, "--tap", out, "--json", cells)
        self.assertEqual(done.returncode, 1, done.stderr)  # cells with no answer
        with open(cells, encoding="utf-8") as f:
            written = [json.loads(line) for line in f]
        self.assertEqual(len(written), 15)
        found = self.parsed(out)
        self.assert_version_14(found)
        points = found["points"]
        failed = [n for n, r in enumerate(written, start=1) if r in report.not_as_expected([r])]
        skipped = [n for n, r in enumerate(written, start=1) if r["verdict"] in report.SKIPPED]
        self.assertEqual((found["planned"], found["run"], len(points)), (15, 15, 15))
        self.assertEqual((len(failed), len(skipped)), (6, 4))
        self.assertEqual((found["failed"], found["skipped"], found["todo"]),
                         (failed, skipped, []))
        self.assertEqual([p["number"] for p in points], list(range(1, 16)))
        for number, (point, r) in enumerate(zip(points, written), start=1):
            with self.subTest(number=number):
                self.assertEqual(point["ok"], int(number not in failed))
                self.assertEqual((point["directive"], point["explanation"]),
                                 ("SKIP", report.shown(r["note"])) if number in skipped
                                 else ("", ""))
                self.assertEqual(point["description"], "- " + tap.description(
                    report.case_name(r)))
                yaml = point.get("yaml")
                self.assertEqual(yaml and (yaml["message"], yaml["stdout"], yaml["expected"]),
                                 (report.describe(r), r["stdout"], {
                                     k: r["expected"][k] for k in ("status", "stdout", "stderr")})
                                 if number in failed else None)

    def test_no_records_is_a_plan_of_none_skipped(self):
        source, out = self.path("empty.jsonl"), self.path("cells.tap")
        with open(source, "w", encoding="utf-8"):
            pass
        done = self.matrix("--report", source, "--tap", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        found = self.parsed(out)
        self.assert_version_14(found)
        self.assertEqual((found["planned"], found["run"], found["points"]), (0, 0, []))


if __name__ == "__main__":
    unittest.main()
