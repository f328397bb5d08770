"""The command's completion for bash, as python3 -m
peekuser_matrix.completion makes it and bash runs it: each case sources
the script in bash and calls its function with the words of a command
line, as bash's completion would, and reads COMPREPLY."""

import os
import re
import subprocess
import tempfile
import unittest

from peekuser_matrix import arch, cli, completion

from . import fixtures

MATRIX = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Sources the script ($1), checks that it completes the command with its
# function, and completes the words $3... at word $2: says how many words
# COMPREPLY holds, then each.
COMPLETE = r"""
source "$1" || exit 1
[ "$(complete -p peekuser-matrix)" = "complete -F _peekuser_matrix peekuser-matrix" ] || exit 1
COMP_CWORD=$2
COMP_WORDS=("${@:3}")
_peekuser_matrix
printf '%s\n' "${#COMPREPLY[@]}" "${COMPREPLY[@]}"
"""


def made():
    """The script, as the build makes it: the module run from the matrix's
    folder."""
    done = subprocess.run([*fixtures.PYTHON, "-m", "peekuser_matrix.completion"], cwd=MATRIX,
                          capture_output=True, text=True, check=True,
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    return done.stdout


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.script = os.path.join(cls.folder.name, "peekuser-matrix")
        with open(cls.script, "w", encoding="utf-8") as f:
            f.write(made())
        # What the file names complete from.
        cls.files = os.path.join(cls.folder.name, "here")
        for folder in ("here/outputs", "here/old runs", "here/.hidden"):
            os.makedirs(os.path.join(cls.folder.name, folder))
        for name in ("out.json", "old.json", "outline.txt"):
            with open(os.path.join(cls.files, name), "w", encoding="utf-8"):
                pass

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        fixtures.need("bash", "bash")

    def completed(self, *words):
        """COMPREPLY for the command line WORDS, the last being completed."""
        done = subprocess.run(
            ["bash", "--norc", "--noprofile", "-c", COMPLETE, "bash", self.script,
             str(len(words)), "peekuser-matrix", *words],
            cwd=self.files, capture_output=True, text=True, check=False)
        self.assertEqual((done.returncode, done.stderr), (0, ""), words)
        count, *replies = done.stdout.splitlines()
        self.assertEqual(int(count), len(replies), done.stdout)
        return replies

    def test_an_option_from_its_beginning(self):
        cases = {
            ("--ar",): ["--arch", "--archives"],
            ("--arch", "arm64", "--archi"): ["--archives"],
            ("--no-s",): ["--no-sandboxes", "--no-suites"],
            ("--vers",): ["--version"],
            ("--kvm", "--js"): ["--json"],
            ("--jobs", "3", "--ch"): ["--check"],
            # After the files of an option that takes several.
            ("--report", "a.json", "b.json", "--che"): ["--check"],
            ("--bogus",): [],
            ("-",): ["--" + name for name in self.help_options()],
        }
        for words, expected in cases.items():
            with self.subTest(words=words):
                self.assertEqual(self.completed(*words), expected)

    def help_options(self):
        """The long options that --help names, without their dashes,
        sorted."""
        found = re.findall(r"(?<![\w-])--([a-z][a-z-]*)", cli.argument_parser().format_help())
        self.assertIn("under", found)  # a kind's
        return sorted(set(found))

    def test_the_archives_after_archives(self):
        cases = {
            ("--archives", ""): ["security", "backports", "all"],
            ("--archives", "s"): ["security"],
            ("--archives", "security,"): ["security,backports"],
            ("--archives", "security,backports,"): [],
            ("--archives", "all", ""): [],
        }
        for words, expected in cases.items():
            with self.subTest(words=words):
                self.assertEqual(self.completed(*words), expected)

    def test_the_architectures_after_arch(self):
        others = list(arch.OTHERS)
        cases = {
            ("--arch", ""): others + ["all"],
            ("--arch", "a"): [a for a in others if a.startswith("a")] + ["all"],
            ("--arch", "r"): ["riscv64"],
            # After a comma: the rest of the list, each once, and not all.
            ("--arch", "arm64,"): ["arm64," + a for a in others if a != "arm64"],
            ("--arch", "arm64,r"): ["arm64,riscv64"],
            ("--arch", "arm64,s390x,a"): ["arm64,s390x,armhf"],
            ("--arch", "arm64,al"): [],
            ("--arch", "=", "s"): ["s390x"],
            ("--arch", "="): others + ["all"],
            ("--arch", "all", ""): [],
        }
        for words, expected in cases.items():
            with self.subTest(words=words):
                self.assertEqual(self.completed(*words), expected)

    def test_files_after_the_options_that_take_one(self):
        names = [name for name, action in completion.long_options(cli.argument_parser()).items()
                 if action.metavar == completion.FILES]
        self.assertLessEqual({"--json", "--junit", "--html", "--report", "--expected"},
                             set(names))
        for name in names:
            with self.subTest(name):
                self.assertEqual(sorted(self.completed(name, "ou")),
                                 ["out.json", "outline.txt", "outputs"])
                self.assertEqual(sorted(self.completed(name, "=", "ol")),
                                 ["old runs", "old.json"])

    def test_values_after_what_the_option_takes(self):
        cases = {
            ("--guests", "o"): ["old runs", "outputs"],
            ("--guests", ".h"): [".hidden"],
            ("--guests", "out.j"): [],
            ("--report", "a.json", "ou"): ["out.json", "outline.txt", "outputs"],
            # One file, then no more values.
            ("--json", "a.json", "ou"): [],
            # Values no one can guess.
            ("--jobs", ""): [],
            ("--timeout", "-"): [],
            ("--only", "o"): [],
            ("o",): [],
        }
        for words, expected in cases.items():
            with self.subTest(words=words):
                self.assertEqual(sorted(self.completed(*words)), expected)


class Usage(unittest.TestCase):
    def test_it_takes_no_arguments(self):
        done = subprocess.run([*fixtures.PYTHON, "-m", "peekuser_matrix.completion", "x"],
                              cwd=MATRIX, capture_output=True, text=True, check=False,
                              env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (2, "", "usage: python3 -m peekuser_matrix.completion\n"))


if __name__ == "__main__":
    unittest.main()
