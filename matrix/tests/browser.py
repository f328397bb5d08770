"""The HTML page, rendered by a real browser: headless Chromium loads it
and hands back the document it built, and its console log."""

import html.parser
import os
import shutil
import subprocess
import tempfile
import unittest

from peekuser_matrix import page

from . import fixtures
from .test_outputs import RUN, records


def chromium():
    """The browser: CHROMIUM, or chromium on PATH."""
    name = os.environ.get("CHROMIUM", "chromium")
    fixtures.need(name, "chromium")
    return shutil.which(name)


class Grid(html.parser.HTMLParser):
    """The rows of the page's table: (platform, [(classes, summary)]), and
    the user of each row."""

    def __init__(self):
        super().__init__()
        self.rows, self.users, self.cell, self.where = [], [], None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "tr" and self.where == "tbody":
            self.rows.append(["", []])
        elif tag == "tbody":
            self.where = "tbody"
        elif tag == "th" and self.rows and self.where == "tbody":
            self.cell = "platform"
        elif tag == "td" and self.rows:
            self.rows[-1][1].append([attrs.get("class", ""), ""])
            if attrs.get("class") == "user":
                self.cell = "user"
                self.users.append("")
        elif tag == "summary":
            self.cell = "summary"

    def handle_endtag(self, tag):
        if tag in ("th", "summary") or (tag == "td" and self.cell == "user"):
            self.cell = None
        if tag == "tbody":
            self.where = None

    def handle_data(self, data):
        if self.cell == "platform":
            self.rows[-1][0] += data
        elif self.cell == "summary":
            self.rows[-1][1][-1][1] += data
        elif self.cell == "user":
            self.users[-1] += data


class RenderedPage(unittest.TestCase):
    def test_the_browser_builds_the_grid_with_no_console_error(self):
        browser = chromium()
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "matrix.html")
            with open(path, "w", encoding="utf-8") as f:
                f.write(page.html_page(records(), RUN))
            command = [browser, "--headless", "--disable-gpu", "--disable-quic",
                       "--no-first-run", "--disable-background-networking",
                       "--disable-component-update", "--disable-sync",
                       f"--user-data-dir={os.path.join(folder, 'profile')}",
                       "--enable-logging=stderr", "--v=0", "--dump-dom",
                       "file://" + path]
            if os.geteuid() == 0:
                command.insert(1, "--no-sandbox")  # Chromium will not start as root
            done = subprocess.run(command, capture_output=True, text=True,
                                  timeout=120, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        grid = Grid()
        grid.feed(done.stdout)
        self.assertEqual(grid.rows, [
            ["linux 6.1.0-50-686 (Debian 12)",
             [["user", ""], ["cell verdict-same", "ESRCH"], ["cell verdict-same", "word 0x0"],
              ["cell verdict-na", "cannot execute"], ["cell verdict-na", "cannot execute"]]],
            ["qemu-user 7.2.22",
             [["user", ""], ["cell verdict-same", "TRACEME ENOSYS · ENOSYS"],
              ["cell verdict-same", "TRACEME ENOSYS · ENOSYS"],
              ["cell verdict-differs", "EPERM"], ["cell verdict-differs", "EPERM"]]],
            ["a <layer> & co",
             [["user", ""], ["cell verdict-differs", "word 0xdeadbeef"],
              ["cell verdict-same", "word 0xdeadbeef"],
              ["cell verdict-no-answer", "no answer"], ["cell verdict-no-answer", "no answer"]]]])
        self.assertEqual(grid.users, ["root"] * 3)
        console = [line for line in done.stderr.splitlines() if "CONSOLE" in line]
        self.assertEqual(console, [])


if __name__ == "__main__":
    unittest.main()
