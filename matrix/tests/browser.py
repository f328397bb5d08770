"""The HTML page, rendered by a real browser: headless Chromium loads it,
1400 pixels wide, with a script of the test's own after the page's, which
works the filters as a person would and measures what the browser drew;
Chromium hands back the document, the script's findings in it, and its
console log."""

import html
import html.parser
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from peekuser_matrix import interface, page, report

from . import fixtures
from .fakes import EXPECTATIONS
from .test_outputs import RUN, as_linux_answers, records

WIDTH = 1400
# A platform's name and an answer too long for any column, unbroken.
LONG_NAME, LONG_ERROR = "sandbox-" + "n" * 300, "E" + "X" * 3000
# The rows of the page, by their platforms' names, in order.
ROWS = ["linux 6.1.0-50-686 (Debian 12)", "qemu-user 7.2.22", "a <layer> & co",
        "strace 6.1 -f (Debian 12)", "runsc (Debian 11)", LONG_NAME]

# What the test's script does: each filter off and on again, and what the
# browser drew of the page.  It writes its findings, as JSON, in a <pre>.
PROBE = """
<script>
(function () {
  const found = {};
  try {
    const rows = () => Array.from(document.querySelectorAll("table.matrix tbody tr"))
      .filter(row => row.getClientRects().length > 0)
      .map(row => row.querySelector("th").textContent);
    const box = (group, value) =>
      document.querySelector(`input[name="${group}"][value="${value}"]`);
    const button = (group, value) =>
      document.querySelector(`button[data-group="${group}"][value="${value}"]`);
    found.filters = document.getElementById("filters").getClientRects().length > 0;
    found.steps = [["all", rows()]];
    for (const [group, value] of [["kind", "layer"], ["suite", "bookworm"],
                                  ["answer", "linux"], ["answer", "not-asked"]]) {
      box(group, value).click();
      found.steps.push([`${group} ${value} off`, rows()]);
      box(group, value).click();
      found.steps.push([`${group} ${value} on`, rows()]);
    }
    button("answer", "none").click();
    found.steps.push(["answer none", rows()]);
    button("answer", "all").click();
    found.steps.push(["answer all", rows()]);
    found.counter = document.querySelector("form.filters output").value;
    const widths = () => [document.documentElement.scrollWidth,
                          document.documentElement.clientWidth, window.innerWidth];
    found.width = widths();
    for (const details of document.querySelectorAll("details")) details.open = true;
    found.opened = widths();
    const place = query => document.querySelector(query).getBoundingClientRect();
    found.table = place("table.matrix").top;
    found.above = ["section.summary", "section.legend", "form.filters"]
      .map(query => [query, place(query).bottom]);
    found.cells = Array.from(document.querySelectorAll("td.cell"), cell =>
      [cell.className, getComputedStyle(cell).backgroundColor]);
    found.resources = performance.getEntriesByType("resource").map(entry => entry.name);
    found.sources = Array.from(document.querySelectorAll(
      "[src], [href], link, img, iframe, object, embed, video, audio"), e => e.outerHTML);
    for (const sheet of document.styleSheets)
      for (const rule of sheet.cssRules)
        if (/url\\(|@import|@font-face/.test(rule.cssText)) found.sources.push(rule.cssText);
  } catch (e) {
    found.error = String(e.stack || e);
  }
  const pre = document.createElement("pre");
  pre.id = "found";
  pre.textContent = JSON.stringify(found);
  document.body.append(pre);
})();
</script>
"""


def chromium():
    """The browser: CHROMIUM, or chromium on PATH."""
    name = os.environ.get("CHROMIUM", "chromium")
    fixtures.need(name, "chromium")
    return shutil.which(name)


def page_records():
    """The records of the unit tests, and a platform that answers as Linux,
    one not asked and one whose name and answer are too long for a
    column."""
    platforms = [
        interface.Platform(name=ROWS[3], kind="tracer", suite="bookworm", users=("root",),
                           answers=as_linux_answers()),
        interface.Platform(name=ROWS[4], kind="sandbox", suite="bullseye",
                           left_out="Debian 11 does not ship runsc"),
        interface.Platform(name=LONG_NAME, kind="sandbox", suite="sid", users=("root",),
                           answers={c: interface.Answer(status="exit:1",
                                                        stderr=LONG_ERROR.encode() + b"\n")
                                    for c in interface.cells(("root",))})]
    return records() + report.cells(platforms, EXPECTATIONS, RUN)


class Grid(html.parser.HTMLParser):
    """The rows of the page's table: (platform, [[class, mark, summary]]
    for each td), and the script's findings."""

    def __init__(self):
        super().__init__()
        self.rows, self.found, self.into, self.where = [], "", None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "tbody":
            self.where = "tbody"
        elif tag == "tr" and self.where == "tbody":
            self.rows.append(["", []])
        elif tag == "th" and self.where == "tbody":
            self.into = "platform"
        elif tag == "td" and self.where == "tbody":
            self.rows[-1][1].append([attrs.get("class", ""), "", ""])
            self.into = "td"
        elif tag == "span" and "mark" in attrs.get("class", "").split() and self.where:
            self.into = "mark"
        elif tag == "summary" and self.where == "tbody":
            self.into = "summary"
        elif tag == "pre" and attrs.get("id") == "found":
            self.into = "found"
        elif tag == "pre":
            self.into = None

    def handle_endtag(self, tag):
        if tag == "tbody":
            self.where = None
        if tag in ("th", "td", "summary", "pre") or (tag == "span" and self.into == "mark"):
            self.into = "td" if tag in ("summary", "span") and self.where else None

    def handle_data(self, data):
        if self.into == "platform":
            self.rows[-1][0] += data
        elif self.into in ("mark", "summary", "td"):
            cell = self.rows[-1][1][-1]
            cell[1 if self.into == "mark" else 2] += data
        elif self.into == "found":
            self.found += data


class RenderedPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        browser = chromium()
        text = page.html_page(page_records(), RUN)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "matrix.html")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace("</body>", PROBE + "</body>"))
            command = [browser, "--headless", "--disable-gpu", "--disable-quic",
                       "--no-first-run", "--disable-background-networking",
                       "--disable-component-update", "--disable-sync",
                       f"--window-size={WIDTH},900",
                       f"--user-data-dir={os.path.join(folder, 'profile')}",
                       "--enable-logging=stderr", "--v=0", "--dump-dom",
                       "file://" + path]
            if os.geteuid() == 0:
                command.insert(1, "--no-sandbox")  # Chromium will not start as root
            cls.done = subprocess.run(command, capture_output=True, text=True,
                                      timeout=120, check=False)
        cls.grid = Grid()
        cls.grid.feed(cls.done.stdout)
        cls.found = json.loads(cls.grid.found) if cls.grid.found else {}

    def setUp(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertNotIn("error", self.found)
        self.assertTrue(self.found, self.done.stdout[-2000:])

    def test_the_browser_builds_the_grid_with_no_console_error(self):
        def cells(*found):
            return [list(cell) for cell in found]

        def row(name, kind, suite, *found):
            return [name, cells(["kind", "", kind], ["suite", "", suite], ["user", "", "root"],
                                *found)]

        linux, a0, a1, a2, a3, a4 = (f"cell answer-{k}" for k in (
            "linux", "a0", "a1", "a2", "a3", "a4"))
        long = LONG_ERROR[:page.LONGEST - 1] + "\u2026"
        self.assertEqual(self.grid.rows, [
            row(ROWS[0], "vm", "-", [linux, "\u2713", "ESRCH"], [linux, "\u2713", "word 0x0"],
                [a3, "\u2013", "cannot execute"], [a3, "\u2013", "cannot execute"]),
            row(ROWS[1], "layer", "-", *[[a2, "\u2713", "TRACEME ENOSYS · ENOSYS"]] * 2,
                *[[a0, "\u2717", "EPERM"]] * 2),
            row(ROWS[2], "layer", "-", [a4, "\u2717", "word 0xdeadbeef"],
                [linux, "\u2713", "word 0xdeadbeef"],
                *[["cell answer-none", "?", "no answer"]] * 2),
            row(ROWS[3], "tracer", "bookworm", [linux, "\u2713", "ESRCH"],
                [linux, "\u2713", "word 0x1f"], [linux, "\u2713", "ESRCH"],
                [linux, "\u2713", "word 0x1f"]),
            [ROWS[4], cells(["kind", "", "sandbox"], ["suite", "", "bullseye"],
                            ["user", "", "-"], ["cell answer-not-asked", "\u25cb",
                                                "not asked: Debian 11 does not ship runsc"])],
            row(LONG_NAME, "sandbox", "sid", *[[a1, "\u2717", long]] * 4)])
        console = [line for line in self.done.stderr.splitlines() if "CONSOLE" in line]
        self.assertEqual(console, [])

    def test_the_filters_show_and_hide_rows(self):
        others = [name for name in ROWS if name not in (ROWS[3],)]
        self.assertTrue(self.found["filters"])
        self.assertEqual(self.found["steps"], [
            ["all", ROWS],
            ["kind layer off", [ROWS[0], ROWS[3], ROWS[4], ROWS[5]]], ["kind layer on", ROWS],
            ["suite bookworm off", others], ["suite bookworm on", ROWS],
            # The rows with an answer other than Linux's.
            ["answer linux off", others], ["answer linux on", ROWS],
            ["answer not-asked off", [name for name in ROWS if name != ROWS[4]]],
            ["answer not-asked on", ROWS],
            ["answer none", []], ["answer all", ROWS]])
        self.assertEqual(self.found["counter"], f"{len(ROWS)} of {len(ROWS)} rows shown")

    def test_the_page_fits_1400_pixels_wide_its_details_opened_too(self):
        for widths in (self.found["width"], self.found["opened"]):
            scroll, inside, window = widths
            self.assertEqual(window, WIDTH)
            self.assertLessEqual(scroll, min(inside, WIDTH), widths)

    def test_the_summary_the_legend_and_the_filters_are_above_the_table(self):
        for query, bottom in self.found["above"]:
            with self.subTest(query):
                self.assertLessEqual(bottom, self.found["table"])

    def test_a_cell_s_colour_is_its_answer_s(self):
        colour = {}
        for classes, background in self.found["cells"]:
            key = re.fullmatch(r"cell answer-([a-z0-9-]+)", classes).group(1)
            self.assertEqual(colour.setdefault(key, background), background, key)
        self.assertEqual(sorted(colour), sorted(["linux", "a0", "a1", "a2", "a3", "a4", "none",
                                                 "not-asked"]))
        self.assertEqual(len(set(colour.values())), len(colour), colour)
        for key in ("none", "not-asked"):
            red, green, blue = map(int, re.findall(r"\d+", colour[key])[:3])
            self.assertTrue(red == green == blue, f"{key}: {colour[key]} is not a grey")

    def test_the_page_loads_nothing_from_elsewhere(self):
        self.assertEqual((self.found["resources"], self.found["sources"]), ([], []))
        self.assertNotRegex(html.unescape(self.done.stdout), r"\b(https?|ftp|wss?)://")


if __name__ == "__main__":
    unittest.main()
