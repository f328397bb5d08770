import dataclasses
import html
import re
import unittest
import xml.etree.ElementTree as ElementTree

from peekuser_matrix import answers, expect, interface, junit, page, page_style, report, summary

from .fakes import EXPECTATIONS, NO_PTRACE, REFUSAL
RUN = report.Run(hosts=["ci-7"], started=1766448000, seconds=9.5)


def records():
    """One cell of each verdict, and one of each short answer."""
    refused = interface.Answer(status="exit:1", child="exit:0", stderr=REFUSAL)
    noexec = interface.Answer(noexec="Exec format error")
    no_ptrace = interface.Answer(status="exit:1", stderr=NO_PTRACE)
    eperm = interface.Answer(status="exit:1", stderr=b"Ptrace error in thread for "
                             b"PTRACE_PEEKUSER: Operation not permitted\n")
    word = interface.Answer(status="exit:0", child="signal:9", stdout=b"Got word: deadbeef\n")
    late = interface.Answer(problem="no answer within 2 s")
    answers = [  # platform, kind, by flavour: the probe's answer and its control's
        ("linux 6.1.0-50-686 (Debian 12)", "vm", {
            "i386": (refused, interface.Answer(status="exit:0", child="signal:9",
                                               stdout=b"Got word: 0\n")),
            "native": (noexec, noexec)}),
        ("qemu-user 7.2.22", "layer", {"i386": (no_ptrace, no_ptrace),
                                       "native": (eperm, eperm)}),
        ("a <layer> & co", "layer", {"i386": (word, word), "native": (late, late)}),
    ]
    platforms = []
    for name, kind, flavours in answers:
        platforms.append(interface.Platform(name=name, kind=kind, seconds=1.5, users=("root",)))
        platforms[-1].answers = {
            interface.Cell(flavour, asker, "root"): answer
            for flavour, pair in flavours.items() for asker, answer in zip(interface.ASKERS, pair)}
    return report.cells(platforms, EXPECTATIONS, RUN)


class Answers(unittest.TestCase):
    def test_each_cell_s_answer_and_whether_it_is_linux_s(self):
        self.assertEqual([(r["answer"], r["linux"]) for r in records()], [
            ("ESRCH", "same"), ("word", "same"),
            # Linux on this host executes both flavours.
            ("cannot execute", "differs"), ("cannot execute", "differs"),
            ("TRACEME ENOSYS · ENOSYS", "differs"), ("TRACEME ENOSYS · ENOSYS", "differs"),
            ("EPERM", "differs"), ("EPERM", "differs"),
            # The sibling granted its word, the tracer as Linux grants it.
            ("word", "differs"), ("word", "same"), ("no answer", "-"), ("no answer", "-")])

    def test_an_answer_in_a_word_or_two(self):
        esrch = "Ptrace error in thread for PTRACE_PEEKUSER: No such process\n"
        cases = [  # status, stdout, stderr: its class
            ("exit:1", "", esrch, "ESRCH"),
            ("exit:1", "", "Error: could not start trace: Operation not permitted\n" + esrch,
             "TRACEME EPERM · ESRCH"),
            ("exit:0", "Got word: 1f\n", "", "word"),
            ("exit:0", "Got word: 0\n", "proot info: pid 9: terminated with signal 9\n", "word"),
            ("signal:31", "", "", "killed by SIGSYS"),
            ("signal:6", "", "*** stack smashing detected ***: terminated\n",
             "killed by SIGABRT"),
            ("signal:99", "", "", "killed by signal 99"),
            ("exit:0", "", "", "thread killed, exit 0"),
            ("exit:179", "", "", "exit 179, no output"),
            ("exit:128", "", esrch, "ESRCH, exit 128"),
            ("exit:1", "", "Error: could not fork child process: Resource temporarily "
             "unavailable\n", "EAGAIN"),
        ]
        for status, stdout, stderr, found in cases:
            with self.subTest(found):
                self.assertEqual(answers.answer_class(status, stdout, stderr), found)

    def test_linux_s_answer_on_each_architecture(self):
        def cell(arch, flavour, asker):
            return {"arch": arch, "flavour": flavour, "asker": asker, "user": "nobody"}

        cases = [  # the cell, what Linux answers it
            (cell("x86_64", "i386", "sibling"), "ESRCH"),
            (cell("-", "native", "control"), "word"),
            (cell("arm64", "native", "control"), "EIO"),
            (cell("arm64", "native", "sibling"), "ESRCH"),
            (cell("arm64", "i386", "sibling"), "cannot execute"),
            (cell("riscv64", "native", "control"), "EIO"),
        ]
        expectations = expect.load()
        for record, found in cases:
            with self.subTest(record):
                self.assertEqual(answers.linux_class(expectations, record), found)


class Summary(unittest.TestCase):
    def test_linux_s_answer_counted_then_each_other_answer_with_its_platforms(self):
        away = interface.Platform(name="runsc (Debian 11)", kind="sandbox",
                                  left_out="Debian 11 does not ship runsc")
        self.assertEqual(summary.summary(records() + report.cells([away], EXPECTATIONS, RUN)), (
            "Linux's answer: 3 of 12 cells\n"
            "cannot execute: 2 cells\n"
            "  linux 6.1.0-50-686 (Debian 12): native\n"
            "TRACEME ENOSYS · ENOSYS: 2 cells\n"
            "  qemu-user 7.2.22: i386\n"
            "EPERM: 2 cells\n"
            "  qemu-user 7.2.22: native\n"
            "word: 1 cell\n"
            "  a <layer> & co: i386 sibling as root\n"
            "no answer: a <layer> & co, native sibling as root: no answer within 2 s\n"
            "no answer: a <layer> & co, native control as root: no answer within 2 s\n"
            "not asked: runsc (Debian 11): Debian 11 does not ship runsc\n"))

    def test_a_platform_whose_every_cell_differs_is_named_alone(self):
        eperm = interface.Answer(status="exit:1", stderr=b"Ptrace error in thread for "
                                 b"PTRACE_PEEKUSER: Operation not permitted\n")
        platform = interface.Platform(name="firejail 0.9.72", kind="sandbox", users=("root",),
                                      answers={cell: eperm for cell in interface.cells(("root",))})
        self.assertEqual(summary.summary(report.cells([platform], EXPECTATIONS, RUN)),
                         "Linux's answer: 0 of 4 cells\nEPERM: 4 cells\n  firejail 0.9.72\n")

    def test_a_cell_asked_again_says_what_its_first_try_gave(self):
        word = interface.Answer(status="exit:0", stdout=b"Got word: 0\n")
        refused = interface.Answer(status="exit:1", stderr=b"Ptrace error in thread for "
                                   b"PTRACE_PEEKUSER: No such process\n")
        cells = interface.cells(("root",))
        platform = interface.Platform(name="box64 0.4.3", kind="layer", users=("root",),
                                      answers={cell: word if cell.asker == "control" else refused
                                               for cell in cells})
        platform.answers[cells[2]] = dataclasses.replace(refused, first_try="killed by SIGSEGV")
        self.assertEqual(summary.summary(report.cells([platform], EXPECTATIONS, RUN)),
                         "Linux's answer: 4 of 4 cells\n"
                         "asked again: box64 0.4.3, native sibling as root: a first try gave "
                         "killed by SIGSEGV\n")

    def test_the_cells_of_a_platform_in_as_few_words_as_name_them(self):
        every = [dict(flavour=f, asker=a, user=u) for u in ("root", "nobody")
                 for f in interface.FLAVOURS for a in interface.ASKERS]

        def cells(*names):
            return [c for c in every if f"{c['flavour']} {c['asker']} as {c['user']}" in names]

        cases = [  # the cells -> their words
            (cells("i386 sibling as root", "i386 control as root", "i386 sibling as nobody",
                   "i386 control as nobody"), "i386"),
            (cells("i386 sibling as nobody", "i386 control as nobody"), "i386 as nobody"),
            (cells("native sibling as root", "native sibling as nobody"), "native sibling"),
            (cells("native sibling as root", "native sibling as nobody", "native control as root",
                   "i386 control as nobody"),
             "i386 control as nobody, native sibling, native control as root"),
            (cells("native control as nobody", "native sibling as nobody", "i386 sibling as root"),
             "i386 sibling as root, native as nobody"),
        ]
        for found, words in cases:
            with self.subTest(words):
                self.assertEqual(summary.which(found, every), words)
        one_user = [c for c in every if c["user"] == "root"]
        self.assertEqual(summary.which(one_user[2:3], one_user), "native sibling as root")

    def test_every_line_within_the_width_and_each_continuation_indented(self):
        eperm = interface.Answer(status="exit:1", stderr=b"Ptrace error in thread for "
                                 b"PTRACE_PEEKUSER: Operation not permitted\n")
        name = "firejail 0.9.80 --seccomp.drop=ptrace (Debian unstable) " + "x" * 90
        refused = interface.Answer(status="exit:1", child="exit:0", stderr=REFUSAL)
        word = interface.Answer(status="exit:0", child="signal:9", stdout=b"Got word: 0\n")
        platform = interface.Platform(name=name, kind="sandbox", users=("root",), answers={
            interface.Cell("i386", "sibling", "root"): refused,
            interface.Cell("i386", "control", "root"): eperm,
            interface.Cell("native", "sibling", "root"): eperm,
            interface.Cell("native", "control", "root"): word})
        away = interface.Platform(name="runsc (Debian 11)", kind="sandbox", left_out=(
            "cannot run /bin/true in the Debian unstable root (status 2, 3 times)"))
        text = summary.summary(report.cells([platform, away], EXPECTATIONS, RUN), width=40)
        self.assertEqual(text.splitlines(), [
            "Linux's answer: 2 of 4 cells",
            "EPERM: 2 cells",
            "  firejail 0.9.80 --seccomp.drop=ptrace",
            "        (Debian unstable) xxxxxxxxxxxxxx",
            "        xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
            "        xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
            "        xxxxxxxxxxxx: i386 control as",
            "        root, native sibling as root",
            "not asked: runsc (Debian 11): cannot run",
            "      /bin/true in the Debian unstable",
            "      root (status 2, 3 times)"])
        whole = summary.summary(report.cells([platform], EXPECTATIONS, RUN))
        self.assertEqual(whole.splitlines()[2],
                         f"  {name}: i386 control as root, native sibling as root")


class Table(unittest.TestCase):
    def test_the_widest_columns_are_cut_to_fit_and_the_cut_shown(self):
        rows = [("name", "a", "note"), ("a long name here", "b", "a longer note than that")]
        cases = [  # the width, the columns kept -> the lines
            (None, (), ["name              a  note",
                        "a long name here  b  a longer note than that"]),
            (45, (), ["name              a  note",
                      "a long name here  b  a longer note than that"]),
            (30, (), ["name          a  note",
                      "a long name…  b  a longer no…"]),
            # The note is cut first, to as little as 8, then both alike.
            (30, (0,), ["name              a  note",
                        "a long name here  b  a longer…"]),
            (24, (0,), ["name         a  note",
                        "a long nam…  b  a longe…"]),
            (3, (), ["n…  a  n…", "a…  b  a…"]),
        ]
        for width, kept, lines in cases:
            with self.subTest(width=width, kept=kept):
                self.assertEqual(report.columns(rows, width, kept).splitlines(), lines)

    def test_a_terminal_s_table_fits_it_and_cuts_the_note_first(self):
        for width in (80, 120):
            with self.subTest(width):
                lines = report.terminal_table(records(), width).splitlines()
                self.assertEqual(lines[0].split(), ["platform", "probe", "asker", "user",
                                                    "answer", "linux", "verdict", "note"])
                self.assertEqual(len(lines), len(records()) + 1)
                self.assertLessEqual(max(map(len, lines)), width)
                if width == 120:
                    self.assertTrue(lines[5].startswith(
                        "qemu-user 7.2.22                i386    sibling  root  "
                        "TRACEME ENOSYS · ENOSYS  differs  same"), lines[5])


class JUnit(unittest.TestCase):
    def test_one_case_per_cell_failing_unless_same_or_not_applicable(self):
        suites = ElementTree.fromstring(junit.xml(records()))
        self.assertEqual([(s.get("name"), s.get("tests"), s.get("failures"), s.get("skipped"))
                          for s in [suites, *suites.findall("testsuite")]], [
            ("peekuser-matrix", "12", "5", "2"), ("vm", "4", "0", "2"), ("layer", "8", "5", "0")])
        cases = suites.findall("testsuite/testcase")
        self.assertEqual([(c.get("classname"), c.get("name")) for c in cases], [
            (platform, f"{flavour} {asker} as root")
            for platform in ("linux 6.1.0-50-686 (Debian 12)", "qemu-user 7.2.22",
                             "a <layer> & co")
            for flavour in ("i386", "native") for asker in ("sibling", "control")])
        outcome = [(c.find("failure").get("type") if c.find("failure") is not None else
                    "skipped" if c.find("skipped") is not None else "passed") for c in cases]
        self.assertEqual(outcome, ["passed", "passed", "skipped", "skipped",
                                   "passed", "passed", "differs", "differs",
                                   "differs", "passed", "no answer", "no answer"])
        message = cases[8].find("failure").get("message")
        self.assertEqual(message, "a <layer> & co, i386 sibling as root: differs: exit:0 "
                         "Got word: deadbeef -, expected exit:1 - " + REFUSAL.decode().strip())
        self.assertEqual(cases[10].find("failure").get("message"),
                         "a <layer> & co, native sibling as root: no answer: "
                         "no answer within 2 s")

    def test_each_case_takes_its_share_of_its_platform_s_time(self):
        # Three platforms of 1.5 s, of four cells each; the same platform
        # of another run is a platform of its own.
        again = [dict(r, started="2025-12-23T00:05:00+00:00", seconds=3.0)
                 for r in records()[:2]]
        suites = ElementTree.fromstring(junit.xml(records() + again))
        self.assertEqual([c.get("time") for c in suites.iter("testcase")],
                         ["0.38"] * 4 + ["1.50"] * 2 + ["0.38"] * 8)
        self.assertEqual([s.get("time") for s in [suites, *suites.findall("testsuite")]],
                         ["7.50", "4.50", "3.00"])

    def test_a_document_as_ci_engines_read_it_and_a_person_too(self):
        # Declared, and indented a level for each element.
        self.assertEqual(junit.xml(records()[:1]), """\
<?xml version='1.0' encoding='utf-8'?>
<testsuites name="peekuser-matrix" tests="1" failures="0" errors="0" skipped="0" time="1.50">
  <testsuite name="vm" tests="1" failures="0" errors="0" skipped="0" time="1.50">
    <testcase classname="linux 6.1.0-50-686 (Debian 12)" name="i386 sibling as root" \
time="1.50">
      <properties>
        <property name="answer" value="ESRCH" />
        <property name="linux" value="same" />
        <property name="kind" value="vm" />
        <property name="arch" value="-" />
        <property name="suite" value="" />
        <property name="tool" value="" />
        <property name="version" value="" />
        <property name="options" value="" />
        <property name="settings" value="" />
        <property name="channel" value="" />
      </properties>
      <system-out />
      <system-err>Ptrace error in thread for PTRACE_PEEKUSER: No such process
</system-err>
    </testcase>
  </testsuite>
</testsuites>
""")

    def test_a_platform_not_asked_is_a_skipped_case_that_says_why(self):
        away = interface.Platform(name="firejail (Debian 11)", kind="sandbox",
                                  left_out="needs root")
        suite = ElementTree.fromstring(junit.xml(report.cells([away], EXPECTATIONS, RUN)))[0]
        self.assertEqual({k: suite.get(k) for k in ("name", "tests", "failures", "skipped")},
                         {"name": "sandbox", "tests": "1", "failures": "0", "skipped": "1"})
        [case] = suite.findall("testcase")
        self.assertEqual((case.get("classname"), case.get("name"),
                          case.find("skipped").get("message")),
                         ("firejail (Debian 11)", "not asked", "needs root"))

    def test_what_xml_cannot_hold_is_spelt_out(self):
        self.assertEqual(junit.text("a\x1b[1mb\x00"), "a\\x1b[1mb\\x00")
        # Each edge of what XML 1.0 holds, and of what it does not.
        held = "\t\n\r \ud7ff\ue000\ufffd\U00010000\U0010ffff"
        self.assertEqual(junit.text(held), held)
        self.assertEqual(junit.text("\x08\x0b\x0c\x0e\x1f\ud800\udfff\ufffe\uffff"),
                         "\\x08\\x0b\\x0c\\x0e\\x1f\\xd800\\xdfff\\xfffe\\xffff")


class Page(unittest.TestCase):
    def test_short_answers(self):
        self.assertEqual([page.short(r) for r in records()],
                         ["ESRCH", "word 0x0", "cannot execute", "cannot execute",
                          "TRACEME ENOSYS · ENOSYS", "TRACEME ENOSYS · ENOSYS", "EPERM", "EPERM",
                          "word 0xdeadbeef", "word 0xdeadbeef", "no answer", "no answer"])

    def test_a_platform_not_asked_is_a_row_that_says_why(self):
        away = interface.Platform(name="runsc (Debian 11)", kind="sandbox", suite="bullseye",
                                  left_out="Debian 11 does not ship <runsc>")
        text = page.html_page(records() + report.cells([away], EXPECTATIONS, RUN), RUN)
        self.assertIn('<tr data-kind="sandbox" data-suite="bullseye" data-answers="not-asked">'
                      '<th class="platform" scope="row">runsc (Debian 11)</th>'
                      '<td class="kind">sandbox</td><td class="suite">bullseye</td>'
                      '<td class="user">-</td><td class="cell answer-not-asked" colspan="4">'
                      '<span class="mark verdict-not-asked" title="not asked">\u25cb</span>'
                      'not asked: Debian 11 does not ship &lt;runsc&gt;</td></tr>', text)
        self.assertEqual(shown(section(text, "summary"))[-1],
                         "not asked: runsc (Debian 11): Debian 11 does not ship <runsc>")

    def test_the_columns_are_those_of_the_flavours_asked(self):
        refused = interface.Answer(status="exit:1", stderr=REFUSAL)
        x32 = interface.Platform(name="linux 7.2 syscall.x32=y", kind="vm", users=("root",),
                                 flavours=interface.FLAVOURS)
        x32.answers = {cell: refused for cell in x32.cells()}
        cases = [  # the records -> the cells' columns, each one's width
            (records(), ["i386, sibling", "i386, control", "native, sibling", "native, control"],
             "14.5%"),
            (records() + report.cells([x32], EXPECTATIONS, RUN),
             ["i386, sibling", "i386, control", "native, sibling", "native, control",
              "x32, sibling", "x32, control"], "9.66667%"),
        ]
        for found, heads, width in cases:
            with self.subTest(heads[-1]):
                text = page.html_page(found, RUN)
                head = re.search(r"<thead>(.*?)</thead>", text, re.S)[1]
                self.assertEqual(re.findall(r'<th scope="col">([^<]*)</th>', head)[4:], heads)
                self.assertEqual(re.findall(r'<col style="width: ([^"]*)">', text)[4:],
                                 [width] * len(heads))
                rows = re.findall(r"<tr data-kind.*?</tr>", text, re.S)
                self.assertEqual({len(re.findall(r'<td class="cell', row)) for row in rows},
                                 {len(heads)})

    def test_the_summary_on_top_gives_each_answer_as_the_terminal_s_does(self):
        text = page.html_page(records(), RUN)
        self.assertLess(text.index('<section class="summary">'), text.index("<table"))
        self.assertLess(text.index('<section class="legend">'), text.index("<table"))
        self.assertEqual(shown(section(text, "summary")), [
            "Linux's answer: 3 of 12 cells",
            "cannot execute: 2 cells of 1 platform",
            "linux 6.1.0-50-686 (Debian 12): native sibling as root, native control as root",
            "TRACEME ENOSYS · ENOSYS: 2 cells of 1 platform",
            "qemu-user 7.2.22: i386 sibling as root, i386 control as root",
            "EPERM: 2 cells of 1 platform",
            "qemu-user 7.2.22: native sibling as root, native control as root",
            "word: 1 cell of 1 platform", "a <layer> & co: i386 sibling as root",
            "no answer: 2 cells",
            "a <layer> & co, native sibling as root: no answer within 2 s",
            "a <layer> & co, native control as root: no answer within 2 s"])

    def test_each_class_of_answer_has_a_colour_of_its_own_and_linux_s_one(self):
        text = page.html_page(records(), RUN)
        colour = dict(re.findall(r"\.answer-([a-z0-9-]+) \{ background-color: ([^;]+); \}",
                                 text))
        legend = re.findall(r'<li><span class="swatch answer-([a-z0-9-]+)"></span>([^<]*)</li>',
                            section(text, "legend"))
        self.assertEqual([html.unescape(meaning) for _, meaning in legend], [
            "Linux's answer", "EPERM", "TRACEME ENOSYS · ENOSYS", "cannot execute", "word",
            "no answer", "not asked"])
        self.assertEqual(len({colour[k] for k, _ in legend}), len(legend), colour)
        meaning = {k: html.unescape(m) for k, m in legend}
        cells = re.findall(r'<td class="cell answer-([a-z0-9-]+)"', text)
        self.assertEqual([meaning[k] for k in cells], [
            r["verdict"] if r["verdict"] == report.NO_ANSWER else
            "Linux's answer" if r["linux"] == answers.LINUX_SAME else r["answer"]
            for r in records()])
        # A colour is its class's whatever the other classes of the page.
        few = [r for r in records() if r["answer"] in ("EPERM", "word")]
        self.assertIn(f".answer-a0 {{ background-color: {colour['a0']}; }}",
                      page.html_page(few, RUN))

    def test_records_of_an_older_run_are_coloured_by_their_answers_classes(self):
        older = [dict(r, **report.OPTIONAL) for r in records()]
        text = page.html_page(older, RUN)
        legend = re.findall(r'<li><span class="swatch answer-([a-z0-9-]+)"></span>([^<]*)</li>',
                            section(text, "legend"))
        self.assertEqual([html.unescape(meaning) for _, meaning in legend], [
            "Linux's answer", "EPERM", "ESRCH", "TRACEME ENOSYS · ENOSYS", "cannot execute",
            "word", "no answer", "not asked"])
        meaning = {k: html.unescape(m) for k, m in legend}
        self.assertEqual([meaning[k] for k in re.findall(r'<td class="cell answer-([a-z0-9-]+)"',
                                                         text)],
                         [r["answer"] if r["verdict"] != report.NO_ANSWER else "no answer"
                          for r in records()])

    def test_past_the_palette_each_class_still_has_a_colour_of_its_own(self):
        found = [page_style.colour(place) for place in range(3 * len(page_style.PALETTE))]
        self.assertEqual(len(set(found)), len(found))
        self.assertNotIn(page_style.LINUX, found)

    def test_each_verdict_is_a_mark_that_says_it(self):
        text = page.html_page(records(), RUN)
        marks = re.findall(r'<td class="cell [^"]*"[^>]*><span class="mark [^"]*" '
                           r'title="([^"]*)">', text)
        self.assertEqual([m.split(":")[0].split(" from")[0] for m in marks],
                         [r["verdict"] for r in records()])
        self.assertEqual(shown(section(text, "legend"))[-5:], [
            "\u2713same: 5", "\u2717differs: 3", "?no answer: 2", "\u2013n/a: 2",
            "\u25cbnot asked: 0"])

    def test_the_filters_offer_each_kind_suite_and_answer_of_the_rows(self):
        extra = interface.Platform(name="strace 6.1 -f (Debian 12)", kind="tracer",
                                   suite="bookworm", users=("root",),
                                   answers=as_linux_answers())
        found = records() + report.cells([extra], EXPECTATIONS, RUN)
        text = page.html_page(found, RUN)
        boxes = re.findall(r'<input type="checkbox" name="([a-z]+)" value="([^"]*)" checked>',
                           text)
        self.assertEqual(boxes, [
            ("kind", "vm"), ("kind", "layer"), ("kind", "tracer"), ("suite", ""),
            ("suite", "bookworm")] + [("answer", k) for k in (
                "linux", "a0", "a1", "a2", "a3", "none")])
        rows = re.findall(r'<tr data-kind="([^"]*)" data-suite="([^"]*)" '
                          r'data-answers="([^"]*)">', text)
        self.assertEqual(rows, [("vm", "", "linux a2"), ("layer", "", "a1 a0"),
                                ("layer", "", "a3 linux none"),
                                ("tracer", "bookworm", "linux")])

    def test_the_time_said_is_the_run_s_wall_time_or_its_platforms_added_up(self):
        joined = report.joined_run(records())
        cases = [(RUN, "in 9.5 s (wall time)"),
                 (report.Run(["ci-7"], RUN.started, 9.5, "2/3"), "in 9.5 s (wall time)"),
                 (joined, f"in {joined.seconds:.1f} s of platform time (each platform's time, "
                          "added up: the records do not hold their runs' wall time)")]
        for run, said in cases:
            with self.subTest(run=run):
                text = page.html_page(records(), run)
                self.assertEqual([html.unescape(found) for found in re.findall(
                    r'<span class="seconds">(.*?)</span>', text)], [said])
                self.assertEqual(", shard 2/3," in text, bool(run.shard))

    def test_nothing_from_elsewhere_and_everything_escaped(self):
        hostile = interface.Platform(
            name='a "<b>" & co', kind="layer", users=("root",), note="it's <i>",
            answers={c: interface.Answer(status="exit:1", stderr=b'</pre></td><script>"x"\n')
                     for c in interface.cells(("root",))})
        text = page.html_page(records() + report.cells([hostile], EXPECTATIONS, RUN), RUN)
        for outside in ("<link", "src=", "http:", "https:", "@import", "url(", "<img",
                        "<iframe", "<object", "<embed", "@font-face"):
            self.assertNotIn(outside, text)
        # The page's own script, and nothing that was asked.
        self.assertEqual(text.count("<script"), 1)
        self.assertIn("<script>", text)
        self.assertIn("a &lt;layer&gt; &amp; co", text)
        self.assertNotIn("a <layer>", text)
        self.assertIn("a &quot;&lt;b&gt;&quot; &amp; co", text)
        self.assertIn("&lt;/pre&gt;&lt;/td&gt;&lt;script&gt;&quot;x&quot;", text)
        self.assertIn("it&#x27;s &lt;i&gt;", text)


def as_linux_answers(user="root"):
    """The answers of a platform that answers each cell as Linux does:
    the probe refused, the control granted its word."""
    return {c: interface.Answer(status="exit:1", child="exit:0", stderr=REFUSAL)
            if c.asker == "sibling" else interface.Answer(
                status="exit:0", child="signal:9", stdout=b"Got word: 1f\n")
            for c in interface.cells((user,))}


def section(text, name):
    """The section NAME of the page TEXT."""
    return re.search(f'<section class="{name}">(.*?)</section>', text, re.S).group(1)


def shown(fragment):
    """What a person reads of each item of FRAGMENT's lists, in turn."""
    items = re.split(r"<li>|<summary>", fragment)[1:]
    return [html.unescape(re.sub(r"<[^>]+>", "", item)).strip() for item in items
            if re.sub(r"<[^>]+>", "", item).strip()]


if __name__ == "__main__":
    unittest.main()
