import argparse
import dataclasses
import json
import os
import tempfile
import unittest

from peekuser_matrix import asking, cli, interface, records, report

from .fakes import EXPECTATIONS, REFUSAL

FIELDS = {"platform", "kind", "kernel", "arch", "suite", "tool", "settings", "flavour", "asker",
          "user", "status", "stdout", "stderr", "child", "seconds", "expected", "verdict", "note",
          "host", "started", "shard", "answer", "linux", "version", "options", "channel",
          "first_try"}
WORD = interface.Answer(status="exit:0", child="signal:9", stdout=b"Got word: 0\n")
REFUSED = interface.Answer(status="exit:1", child="exit:0", stderr=REFUSAL)


def cell(flavour, asker="sibling", user="root"):
    return interface.Cell(flavour, asker, user)


RUN = report.Run(hosts=["ci-7"], started=1766448000, seconds=9.5)


def platform(answers, **fields):
    values = dict(name="linux 6.1.0-50-686 (Debian 12)", kind="vm", kernel="6.1.0-50-686",
                  arch="i386", seconds=5.04, note="cached, bzImage", users=("root",),
                  suite="bookworm", settings=("sysctl.kernel.yama.ptrace_scope=1",),
                  channel="guest")
    values.update(fields)
    found = interface.Platform(**values)
    found.answers = answers
    return found


class Records(unittest.TestCase):
    def records(self, *platforms):
        lines = report.json_lines(report.cells(platforms, EXPECTATIONS, RUN)).splitlines()
        return [json.loads(line) for line in lines]

    def test_each_verdict(self):
        answers = {cell("i386"): REFUSED, cell("i386", "control"): WORD,
                   cell("native"): interface.Answer(noexec="Exec format error"),
                   cell("native", "control"): REFUSED}
        got = self.records(platform(answers, seconds=5.0361), platform(
            {cell("i386"): interface.Answer(status="exit:0", child="signal:9",
                                            stdout=b"Got word: ffffffff\n")}, users=("nobody",)))
        self.assertEqual([(r["flavour"], r["asker"], r["user"], r["verdict"], r["note"])
                          for r in got], [
            ("i386", "sibling", "root", "same", "cached, bzImage"),
            ("i386", "control", "root", "same", "cached, bzImage"),
            ("native", "sibling", "root", "n/a", "cannot execute: Exec format error"),
            ("native", "control", "root", "differs", "cached, bzImage"),
            ("i386", "sibling", "nobody", "no answer", "no record of this cell"),
            ("i386", "control", "nobody", "no answer", "no record of this cell"),
            ("native", "sibling", "nobody", "no answer", "no record of this cell"),
            ("native", "control", "nobody", "no answer", "no record of this cell")])
        first = got[0]
        self.assertEqual(set(first), FIELDS)
        self.assertEqual(first, dict(
            platform="linux 6.1.0-50-686 (Debian 12)", kind="vm", kernel="6.1.0-50-686",
            arch="i386", suite="bookworm", tool="", version="", options=[],
            settings=["sysctl.kernel.yama.ptrace_scope=1"], channel="guest",
            flavour="i386", asker="sibling", user="root", status="exit:1",
            stdout="", stderr=REFUSAL.decode(), child="exit:0", seconds=5.04, verdict="same",
            answer="ESRCH", linux="same", note="cached, bzImage",
            expected={"status": "exit:1", "stdout": "", "stderr": REFUSAL.decode()},
            host="ci-7", started="2025-12-23T00:00:00+00:00", shard="", first_try=""))
        self.assertEqual(got[1]["expected"], EXPECTATIONS["answers"]["reads"])

    def test_a_platform_in_trouble_gives_no_answer_in_every_cell(self):
        got = self.records(platform({}, problem="no answer within 3 s"))
        self.assertEqual([(r["verdict"], r["note"]) for r in got],
                         [("no answer", "no answer within 3 s")] * 4)
        self.assertEqual(report.not_as_expected(got), got)

    def test_an_answer_on_a_second_try_says_so(self):
        again = interface.Answer(status="exit:1", child="exit:0", stderr=REFUSAL,
                                 retried="the cell runner failed (status 2): ")
        got = self.records(platform({cell("i386"): again}))[0]
        self.assertEqual((got["verdict"], got["note"]), (
            "same", "cached, bzImage; a first try gave no answer: the cell runner failed "
                    "(status 2): "))
        # Where the second try failed too, the first failure is still said.
        failed = interface.Answer(problem="the cell runner failed (status 1): config.json exists",
                                  retried="the cell runner failed (status 2): ")
        got = self.records(platform({cell("i386"): failed}))[0]
        self.assertEqual((got["verdict"], got["note"]), (
            "no answer", "the cell runner failed (status 1): config.json exists; a first try "
                         "gave no answer: the cell runner failed (status 2): "))
        # A platform asked again, whose first try answered otherwise.
        crashed = dataclasses.replace(again, first_try="killed by SIGSEGV")
        got = self.records(platform({cell("i386"): crashed}))[0]
        self.assertEqual((got["verdict"], got["first_try"], got["note"]), (
            "same", "killed by SIGSEGV", "cached, bzImage; asked again: a first try gave killed "
                                         "by SIGSEGV; a first try gave no answer: the cell "
                                         "runner failed (status 2): "))
        # An answer of a resumed guest says so after how its kernel came.
        resumed = dataclasses.replace(again, via=interface.RESUMED)
        got = self.records(platform({cell("i386"): resumed}))[0]
        self.assertEqual(got["note"], "cached, bzImage, resumed from a saved guest; a first try "
                                      "gave no answer: the cell runner failed (status 2): ")

    def test_a_platform_not_asked_is_one_record_that_says_why(self):
        [found] = self.records(platform({}, left_out="needs glibc 2.38"))
        self.assertEqual({k: found[k] for k in ("flavour", "asker", "user", "status", "verdict",
                                                "note", "answer", "linux")},
                         {"flavour": "-", "asker": "-", "user": "-", "status": "-",
                          "verdict": "not asked", "note": "needs glibc 2.38",
                          "answer": "not asked", "linux": "-"})
        self.assertEqual(report.wrong_fields(found), [])
        self.assertEqual((report.not_as_expected([found]), report.asked([found])), ([], []))
        self.assertEqual(report.cell_name(found), "not asked")

    def test_check_passes_over_what_cannot_run(self):
        answers = {cell("i386"): REFUSED, cell("i386", "control"): WORD,
                   cell("native"): interface.Answer(noexec="Exec format error"),
                   cell("native", "control"): interface.Answer(noexec="Exec format error")}
        self.assertEqual(report.not_as_expected(self.records(platform(answers))), [])


class Table(unittest.TestCase):
    def test_controls_are_shown_escaped(self):
        answers = {cell("i386"): interface.Answer(status="exit:1", stderr=b"\x1b[2Jcleared\r\n"),
                   cell("native"): interface.Answer(status="exit:1", stdout=b"a\x07\nb\n")}
        records = report.cells([platform(answers, name="layer \x1b]0;title\x07")],
                               EXPECTATIONS, RUN)
        shown = report.table(records) + "".join(report.describe(r) for r in records)
        self.assertNotRegex(shown, "[\x00-\x09\x0b-\x1f\x7f]")
        self.assertIn("\\x1b[2Jcleared\\x0d", shown)
        self.assertIn("a\\x07\\nb", shown)
        self.assertIn("layer \\x1b]0;title\\x07", shown)


class Joined(unittest.TestCase):
    """What shards write, read back and joined."""

    def write(self, folder, name, records):
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(report.json_lines(records))
        return path

    def test_shards_join_into_the_whole_matrix_in_order(self):
        users = ("root", "nobody")
        answer = {c: REFUSED for c in interface.cells(users)}
        platforms = [platform(answer, kind=kind, name=name, users=users, suite="")
                     for kind, name in
                     [("layer", "c"), ("vm", "b"), ("host", "a"), ("uml", "d"), ("vm", "a")]]
        shards = [asking.in_shard(platforms, (k, 3)) for k in (1, 2, 3)]
        self.assertEqual(sorted(id(p) for shard in shards for p in shard),
                         sorted(id(p) for p in platforms))
        with tempfile.TemporaryDirectory() as folder:
            files = [self.write(folder, f"shard-{n}.json", report.cells(shard, EXPECTATIONS, run))
                     for n, (shard, run) in enumerate(zip(shards, [
                         report.Run(["ci-7"], RUN.started, 9.5, "1/3"),
                         report.Run(["ci-8"], RUN.started + 60, 4.0, "2/3"),
                         report.Run(["ci-7"], RUN.started + 1, 9.5, "3/3")]))]
            sources = [(f, report.read_json_lines(f)) for f in files]
            self.assertEqual(report.missing_shards(sources), [])
            joined = report.ordered([r for _, found in sources for r in found],
                                    ("host", "vm", "uml", "layer"))
        self.assertEqual([(r["kind"], r["platform"], r["user"], r["flavour"], r["asker"])
                          for r in joined],
                         [(kind, name, user, flavour, asker) for kind, name in
                          [("host", "a"), ("vm", "a"), ("vm", "b"), ("uml", "d"), ("layer", "c")]
                          for user in users for flavour in ("i386", "native")
                          for asker in ("sibling", "control")])
        run = report.joined_run(joined)
        self.assertEqual((run.hosts, run.started, run.seconds, run.timing),
                         (["ci-7", "ci-8"], RUN.started, 5 * 5.04, report.PLATFORM_TIME))

    def test_what_is_not_a_record_is_refused_with_its_place(self):
        good = report.cells([platform({})], EXPECTATIONS, RUN)[0]
        cases = {"not JSON": "{\n", "a field missing": json.dumps(
            {k: v for k, v in good.items() if k != "verdict"}) + "\n",
            "a verdict unknown": json.dumps(dict(good, verdict="fine")) + "\n",
            "not an object": "[1, 2]\n"}
        with tempfile.TemporaryDirectory() as folder:
            for case, text in cases.items():
                with self.subTest(case):
                    path = os.path.join(folder, "cells.json")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(json.dumps(good) + "\n\n" + text)
                    with self.assertRaisesRegex(report.BadRecords, f"^{path}:3: "):
                        report.read_json_lines(path)
            with self.assertRaisesRegex(report.BadRecords, "No such file"):
                report.read_json_lines(os.path.join(folder, "missing.json"))


class Shards(unittest.TestCase):
    """Which shards a report's files hold, and the runs or shards that
    they give twice."""

    def run_of(self, host, minute, shard):
        """The records of a run of one platform, on HOST, MINUTE minutes
        after RUN began, as shard SHARD ("" for a whole run)."""
        run = report.Run([host], RUN.started + 60 * minute, 1.0, shard)
        return report.cells([platform({})], EXPECTATIONS, run)

    def test_the_shards_missing_and_those_given_twice(self):
        one, two, three = (self.run_of("ci-7", k, f"{k}/3") for k in (1, 2, 3))
        cases = [  # the files' records, the shards missing or what is refused
            ([("a", one), ("b", two), ("c", three)], []),
            ([("a", one + three)], ["2/3"]),
            ([("a", two)], ["1/3", "3/3"]),
            ([("a", self.run_of("ci-7", 0, "")), ("b", self.run_of("ci-8", 0, ""))], []),
            ([("a", one), ("a", one), ("b", two)],
             "a: the run on ci-7 at 2025-12-23T00:01:00+00:00 again, as in a"),
            ([("a", one), ("b", two), ("c", one + three)],
             "c: the run on ci-7 at 2025-12-23T00:01:00+00:00 again, as in a"),
            ([("a", one), ("b", self.run_of("ci-8", 1, "1/3"))],
             "b: shard 1/3 again, asked by another run than in a"),
            ([("a", one), ("b", self.run_of("ci-7", 5, "2/4"))],
             "shards of 3 and of 4 parts: the shards of one matrix are all of one "
             "--shard K/N"),
        ]
        for sources, want in cases:
            with self.subTest(files=[path for path, _ in sources], want=want):
                if isinstance(want, list):
                    self.assertEqual(report.missing_shards(sources), want)
                else:
                    with self.assertRaises(report.BadRecords) as refused:
                        report.missing_shards(sources)
                    self.assertEqual(str(refused.exception), want)

    def test_records_of_older_runs_have_no_shard_and_are_read(self):
        with tempfile.TemporaryDirectory() as folder:
            old = {k: v for k, v in self.run_of("ci-7", 0, "")[0].items() if k != "shard"}
            path = os.path.join(folder, "old.jsonl")
            cases = {"": "", "2/3": "2/3"}
            for shard, want in cases.items():
                with self.subTest(shard=shard):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(json.dumps(old if not shard else dict(old, shard=shard)) + "\n")
                    self.assertEqual([r["shard"] for r in report.read_json_lines(path)], [want])
            for wrong in ("0/3", "4/3", "2", 2):
                with self.subTest(wrong=wrong):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(json.dumps(dict(old, shard=wrong)) + "\n")
                    with self.assertRaisesRegex(report.BadRecords, r"^.*:1: .*\(shard\)$"):
                        report.read_json_lines(path)

    def test_records_of_older_runs_lack_the_later_fields_and_are_read_with_none_given(self):
        later = {"shard": "", "answer": "", "linux": "", "version": "", "options": [],
                 "channel": "", "first_try": ""}
        record = self.run_of("ci-7", 0, "")[0]
        old = {k: v for k, v in record.items() if k not in later}
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "old.jsonl")
            with open(path, "w", encoding="utf-8") as f:
                f.write(json.dumps(old) + "\n")
            self.assertEqual(report.read_json_lines(path), [{**old, **later}])

    def test_a_report_is_judged_again_by_the_expectations_given(self):
        others = {"answers": {"word": {"status": "exit:0", "stdout": "Got word: 0\n",
                                       "stderr": ""}},
                  "default": "word", "platforms": []}
        answers = {cell("i386"): REFUSED, cell("i386", "control"): WORD}
        records = report.cells([platform(answers)], EXPECTATIONS, RUN)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "cells.jsonl")
            with open(path, "w", encoding="utf-8") as f:
                f.write(report.json_lines(records))
            for expected, want in ((None, ["same", "same", "no answer", "no answer"]),
                                   ("other.json", ["differs", "same", "no answer",
                                                   "no answer"])):
                with self.subTest(expected=expected):
                    opts = argparse.Namespace(report=[path], expected=expected, table=False)
                    found, _, _, missing = cli.joined(
                        opts, others if expected else EXPECTATIONS)
                    self.assertEqual([r["verdict"] for r in found], want)
                    self.assertEqual(found[0]["expected"], (others["answers"]["word"] if expected
                                                            else records[0]["expected"]))
                    self.assertEqual(missing, [])


class Records_from_the_init(unittest.TestCase):
    def test_parse(self):
        console = ("noise\nPEEKUSER-RESULT i386:sibling:root exit:1 exit:0,signal:9 - "
                   + REFUSAL.hex() + " END\r\nPEEKUSER-NOEXEC native:control:nobody "
                   + b"Exec format error".hex() + " END\n"
                   # A record whose cell is not named in full is no record.
                   + "PEEKUSER-RESULT native:sibling exit:0 - - - END\nPEEKUSER-DONE\n")
        self.assertEqual(records.parse_records(console), {
            cell("i386"): interface.Answer(status="exit:1", child="exit:0,signal:9",
                                           stderr=REFUSAL),
            cell("native", "control", "nobody"): interface.Answer(noexec="Exec format error")})


if __name__ == "__main__":
    unittest.main()
