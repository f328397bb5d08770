"""What python3 -m peekuser_matrix.packages says, as the build (the .deb's
fields, the manual page, the description) and the commands in tools/
read it: every package once, by need, those whose commands are missing
here, and the usage, with status 2, for anything else."""

import contextlib
import io
import os
import subprocess
import unittest
from unittest import mock

from peekuser_matrix import interface, kinds, packages, processes

from . import fakes, fixtures

KINDS = kinds.found()
MATRIX = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USAGE = ("usage: python3 -m peekuser_matrix.packages names | deb NEED | missing | man "
         "| description\n")


def commands():
    """Every package a kind needs, with the commands the kinds run of it."""
    found = {}
    for kind in KINDS:
        for package in kind.packages:
            found.setdefault(package.name, set()).update(package.commands)
    return found


COMMANDS = commands()


def said(*argv, present=None, offered=()):
    """The status, standard output and standard error of the module's
    main with the arguments ARGV, where the commands on PATH are PRESENT
    (all, when None) and this host's apt offers the packages OFFERED (any,
    when none); the fake also shows that nothing is run but apt's list of
    its packages."""
    fake = fakes.FakeProcesses(lambda command: (0, "\n".join(offered).encode(), b""),
                               present=present)
    out, err = io.StringIO(), io.StringIO()
    with mock.patch.object(processes, "current", fake), \
            contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = packages.main(list(argv))
    assert all(c == ["apt-cache", "pkgnames"] for c in fake.commands), fake.commands
    return status, out.getvalue(), err.getvalue()


class Lists(unittest.TestCase):
    def names(self):
        status, out, err = said("names")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.count("\n"), 1)
        self.assertTrue(out.endswith("\n"))
        return out.split()

    def test_names_are_the_matrix_s_own_first_then_each_kind_s_once(self):
        names = self.names()
        # tools/matrix installs python3 before it can run the matrix at all.
        self.assertEqual(names[:2], ["python3", "apt"])
        self.assertEqual(len(names), len(set(names)), names)
        self.assertEqual(set(names[2:]), set(COMMANDS))
        # Then in the kinds' order: each where the first kind that needs it
        # lists it.
        self.assertEqual(names, list(dict.fromkeys(
            ["python3", "apt"] + [p.name for kind in KINDS for p in kind.packages])))
        self.assertLess(names.index("qemu-system-x86"), names.index("mmdebstrap"))

    def test_each_need_is_one_field_of_the_deb(self):
        names = self.names()
        fields = {}
        for need in (interface.REQUIRED, interface.RECOMMENDED, interface.OPTIONAL):
            with self.subTest(need):
                status, out, err = said("deb", need)
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
                fields[need] = out[:-1].split(", ")
                self.assertEqual(fields[need], sorted(fields[need], key=names.index))
                for name in fields[need]:
                    self.assertNotIn(" ", name)
        # The .deb depends on what the matrix itself runs, recommends the
        # emulator of the default matrix and suggests the rest.
        self.assertEqual(fields[interface.REQUIRED], ["python3", "apt"])
        self.assertEqual(fields[interface.RECOMMENDED], ["qemu-system-x86"])
        self.assertLessEqual({"qemu-system-arm", "zstd", "qemu-user", "proot", "valgrind",
                              "strace", "gdb", "lldb", "ltrace", "catatonit", "fakechroot"},
                             set(fields[interface.OPTIONAL]))
        # Every package but Debian's essential ones, which every system has.
        self.assertIn("util-linux", names)
        self.assertEqual(sorted(sum(fields.values(), []), key=names.index),
                         [name for name in names if name not in packages.ESSENTIAL])
        for kind in KINDS:
            for package in kind.packages:
                if package.name not in packages.ESSENTIAL:
                    self.assertIn(package.name, fields[package.need], kind.name)

    def test_the_essential_ones_are_in_debian_s_essential_set(self):
        fixtures.need("dpkg-query", "dpkg")
        for name in sorted(packages.ESSENTIAL):
            with self.subTest(name):
                done = subprocess.run(["dpkg-query", "-W", "-f", "${Essential}", name],
                                      capture_output=True, text=True, check=False)
                self.assertEqual((done.returncode, done.stdout), (0, "yes"), done.stderr)

    def test_missing_are_those_with_a_command_not_on_path(self):
        names = self.names()
        every = set().union(*COMMANDS.values(), {"python3", "apt-get", "apt-cache"})
        cases = {  # the commands not on PATH -> the packages said to be missing
            "none": (set(), []),
            "one of two of a package's": ({"apt-cache"}, ["apt"]),
            "the other": ({"qemu-system-x86_64"}, ["qemu-system-x86"]),
            "a kind's and the matrix's": ({"strace", "zstd", "python3"},
                                          ["python3", "zstd", "strace"]),
            "one that several kinds need": ({"bwrap"}, ["bubblewrap"]),
            # A package whose files alone a kind uses is never missing.
            "all": (every, [n for n in names
                            if n not in ("golang-github-containers-common", "apparmor")]),
        }
        for case, (absent, missing) in cases.items():
            with self.subTest(case):
                self.assertEqual(said("missing", present=every - absent),
                                 (0, " ".join(missing) + "\n", ""))
        self.assertEqual(said("missing", present=None), (0, "\n", ""))
        # Nor is one that this host's apt does not offer.
        self.assertEqual(said("missing", present=every - {"strace", "zstd"},
                              offered=set(names) - {"strace"}), (0, "zstd\n", ""))


class Texts(unittest.TestCase):
    def test_the_manual_lists_each_kind_s_packages_and_their_need(self):
        status, out, err = said("man")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.endswith(".\n"), out)
        lines = out[:-1].split("\n")
        self.assertEqual(len(lines), 3 * len(KINDS), out)
        shown = {interface.REQUIRED: " (required)", interface.RECOMMENDED: " (recommended)",
                 interface.OPTIONAL: ""}
        for kind, at in zip(KINDS, range(0, len(lines), 3)):
            with self.subTest(kind.name):
                self.assertEqual(lines[at:at + 2], [".TP", f".B {kind.name}"])
                needs = ", ".join(p.name + shown[p.need] for p in kind.packages)
                self.assertEqual(lines[at + 2], needs + "." if needs else "nothing.")
        self.assertEqual(lines[:6], [".TP", ".B host", "nothing.", ".TP", ".B vm",
                                     "qemu-system-x86 (recommended), qemu-system-arm, "
                                     "qemu-system-misc, qemu-system-ppc, zstd, apparmor."])

    def test_the_description_names_every_kind_s_platforms_in_lines_of_72(self):
        status, out, err = said("description")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.endswith("\n"))
        lines = out[:-1].split("\n")
        summaries = [kind.summary for kind in KINDS]
        self.assertEqual(" ".join(lines), (
            "peekuser-matrix asks the same question of many platforms: "
            + ", ".join(summaries[:-1]) + f", and {summaries[-1]}. It compares each answer "
            "with the one recorded."))
        self.assertTrue(" ".join(lines).startswith(
            "peekuser-matrix asks the same question of many platforms: this host, Debian's "
            "kernels in QEMU"), out)
        # Filled: no line is longer than 72, and none could have taken the
        # next line's first word.
        for line, following in zip(lines, lines[1:] + [None]):
            with self.subTest(line):
                self.assertLessEqual(len(line), 72)
                if following is not None:
                    self.assertGreater(len(line) + 1 + len(following.split()[0]), 72)


class Usage(unittest.TestCase):
    def test_anything_else_is_refused_with_the_usage(self):
        for argv in ([], ["deb"], ["deb", "bogus"], ["deb", "Required"],
                     ["deb", "required", "optional"], ["names", "x"], ["missing", "x"],
                     ["man", "x"], ["description", "x"], ["Names"], ["required"],
                     ["--help"]):
            with self.subTest(argv=argv):
                self.assertEqual(said(*argv), (2, "", USAGE))

    def test_as_the_build_and_tools_run_it(self):
        # From the matrix's folder, as CMake and tools/common.sh run it.
        def run(*argv):
            done = subprocess.run([*fixtures.PYTHON, "-m", "peekuser_matrix.packages", *argv],
                                  cwd=MATRIX, capture_output=True, text=True, check=False,
                                  env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
            return done.returncode, done.stdout, done.stderr
        self.assertEqual(run("deb", "required"), (0, "python3, apt\n", ""))
        self.assertEqual(run("deb"), (2, "", USAGE))


if __name__ == "__main__":
    unittest.main()
