"""What every kind found gives, checked alike for each, as root and as an
ordinary user, with every suite asked and a root of each suite that
ships every package: rows of unique names of their own kind; a missing
tool is a row that names its package, with nothing run; each tool that
a suite ships has its row there, which runs the cell runner in the root
under the tool as the tool's row on this host runs it here; a kind's
packages hold what its tools run; --only leaves what it names."""

import argparse
import dataclasses
import os
import re
import threading
import unittest
from unittest import mock

from peekuser_matrix import asking, debian, errors, interface, kinds, roots, tools
from peekuser_matrix.progress import Progress

from . import fakes

KINDS = kinds.found()
# What a version command prints here: a version of each form the tools'
# patterns read (a number, a date of gVisor's, systemd's release).
VERSION = b"tool 1.2.3, 0.0~20240729.0\n"
USERS = {"root": 0, "an ordinary user": 1000}


class Roots:
    """Stands in for the run's roots: each suite's ships every package that
    a kind runs from it, and is cached."""

    def root(self, suite):
        versions = {package: "1.2.3-1" for kind in KINDS for package in kind.in_roots}
        return roots.Root(suite, f"/roots/{suite}", versions, "cached")


def answer(command):
    """A version to a version command, Linux's refusal to a cell runner's,
    success to /bin/true (a sandbox's trial), and a failure to the rest
    (apt's, which the rows of Debian's kernels need)."""
    if fakes.is_version(command):
        return 0, VERSION, b""
    if command[-1] == roots.TRUE:
        return 0, b"", b""
    if any(word.count(":") == 2 and word.split(":")[0] in interface.FLAVOURS
           for word in command):
        return 0, fakes.results(command), b""
    return 100, b"", b"E: not here\n"


class Kinds(fakes.KindTest):
    def context(self, kvm=True, **options):
        """A run's context with every kind's options, every suite asked,
        and KVM, so that every tool is asked."""
        parser = argparse.ArgumentParser()
        for kind in KINDS:
            kind.add_options(parser)
        opts = parser.parse_args([])
        for name, value in options.items():
            setattr(opts, name, value)
        for kind in KINDS:
            kind.check(opts)
        progress = Progress(self.quiet)
        return interface.Context(
            opts=opts, guests=self.guests, work=self.work, timeout=7.0, kvm=kvm,
            arches=("i386", "x86_64"), progress=progress, suites=tuple(debian.SUITES),
            debian=debian.Sources(self.cache, True, progress, ()), roots=Roots())

    def as_user(self, uid):
        patcher = mock.patch.object(os, "geteuid", lambda: uid)
        patcher.start()
        self.addCleanup(patcher.stop)

    def rows(self, ctx):
        """Every kind's rows, those of tools made ready (the rest need
        Debian's archive, whose cache is empty here)."""
        return self.ready(self.made(ctx))

    @staticmethod
    def made(ctx):
        """Every kind's rows, as made."""
        return [p for kind in KINDS for p in kind.platforms(ctx)]

    @staticmethod
    def ready(found):
        """FOUND, the rows of tools among them made ready."""
        for platform in found:
            if platform.prepare and platform.tool:
                try:
                    platform.prepare(platform)
                except errors.Trouble as e:
                    platform.problem = str(e)
        return found

    def test_each_row_has_a_name_of_its_own_and_its_kind(self):
        for user, uid in USERS.items():
            with self.subTest(user):
                self.as_user(uid)
                self.fake(answer)
                found = self.rows(self.context())
                names = [p.name for p in found]
                self.assertEqual(sorted(set(names)), sorted(names))
                by_kind = {kind.name: kind.platforms(self.context()) for kind in KINDS}
                for kind, platforms in by_kind.items():
                    self.assertTrue(platforms, kind)
                    self.assertEqual({p.kind for p in platforms}, {kind})
                # Every tool's row of a suite says its suite, and is named so.
                suite_rows = [p for p in found if p.suite and p.tool]
                self.assertTrue(suite_rows)
                for platform in suite_rows:
                    self.assertTrue(platform.name.endswith(f"({debian.SUITES[platform.suite]})"),
                                    platform.name)

    def test_a_missing_tool_is_a_row_that_names_its_package_and_nothing_runs(self):
        every = [tool for kind in KINDS for tool in kind.tools]
        self.assertTrue(every)
        for user, uid in USERS.items():
            self.as_user(uid)
            fake = self.fake(answer, present=set())
            found = self.rows(self.context())
            for tool in every:
                with self.subTest(user=user, tool=tool.name):
                    host = [p for p in found if p.name == tool.name and not p.suite]
                    # A tool asked nowhere says why, missing or not.
                    self.assertEqual([(p.problem, p.left_out) for p in host],
                                     [("", tool.never)] if tool.never else
                                     [(f"{', '.join(tool.programs)} missing: install Debian's "
                                       f"{tool.package}", "")])
                    suited = [p for p in found if p.name.startswith(f"{tool.name} (")
                              and p.channel == interface.ROOT]
                    # A set-id tool is left out for an ordinary user first.
                    why = (("", "needs root") if tool.setuid and uid else
                           ("bwrap missing: install Debian's bubblewrap", ""))
                    self.assertEqual([(p.problem, p.left_out) for p in suited],
                                     [why] * (len(debian.SUITES) if tool.in_roots else 0))
            # apt's, which a row taken from Debian's archive asks, is no tool's.
            self.assertEqual([c for c in fake.commands if c[0] not in ("apt-cache", "apt-get")],
                             [])

    def test_a_missing_tool_that_this_host_s_apt_does_not_offer_is_not_asked(self):
        every = [tool for kind in KINDS for tool in kind.tools]
        unoffered = {"minijail", "runsc"}
        offered = "".join(f"{tool.package}\n" for tool in every if tool.package not in unoffered)
        # apt's names as it lists them; none where it has no lists yet.
        apt = ["apt-cache", "pkgnames"]
        # A run's rows are made without waiting for apt, which answers here
        # only once they are: the rows wait for it as they are made ready.
        # Where nothing is asked (--list), rows are made with its answer.
        cases = ((offered, unoffered, False), ("", set(), False), (offered, unoffered, True))
        for names, left, listing in cases:
            with self.subTest(names=bool(names), listing=listing):
                made = threading.Event()

                def answering(command, names=names, listing=listing, made=made):
                    if command != apt:
                        return answer(command)
                    self.assertTrue(listing or made.wait(30), "the rows waited for apt")
                    return 0, names.encode(), b""

                fake = self.fake(answering, present={"apt-cache"})
                found = self.made(dataclasses.replace(self.context(), listing=listing))
                made.set()
                self.ready(found)
                for tool in every:
                    [host] = [p for p in found if p.name == tool.name and not p.suite]
                    missing = ", ".join(tool.programs)
                    self.assertEqual((host.problem, host.left_out), (
                        ("", tool.never) if tool.never else
                        ("", f"{missing} missing, and this host's apt offers no {tool.package}")
                        if tool.package in left else
                        (f"{missing} missing: install Debian's {tool.package}", "")), tool.name)
                # apt's names are read once.
                self.assertEqual(fake.commands.count(["apt-cache", "pkgnames"]), 1)

    def test_a_tool_in_a_suite_s_root_runs_the_runner_there_as_on_this_host(self):
        for user, uid in USERS.items():
            self.as_user(uid)
            fake = self.fake(answer)
            ctx = self.context()
            found = self.rows(ctx)
            for tool in [tool for kind in KINDS for tool in kind.tools if tool.in_roots]:
                version = re.search(tool.pattern, VERSION.decode()).group(0)
                host = self.row(found, tool, version, "")
                self.assertEqual((host.tool, host.version, host.channel, host.suite),
                                 (tool.name.split()[0], version, interface.HOST, ""))
                fake.calls.clear()
                self.assertEqual(host.run(), ran := self.answers(host), host.name)
                here = fakes.fds_named(fake.calls)
                for suite in debian.SUITES:
                    with self.subTest(user=user, tool=tool.name, suite=suite):
                        row = self.row(found, tool, version, suite)
                        if tool.setuid and uid:
                            self.assertEqual((row.left_out, row.run), ("needs root", None))
                            continue
                        # A root from the cache needs no note.
                        self.assertEqual(row.note, "")
                        self.assertEqual(
                            (row.tool, row.version, row.options, row.channel),
                            (host.tool, host.version, host.options, interface.ROOT))
                        fake.calls.clear()
                        self.assertEqual(row.run(), ran)
                        self.assertEqual([self.in_root(c, suite) for c in fakes.fds_named(
                            fake.calls)], [self.on_host(c, ctx) for c in here])

    def row(self, found, tool, version, suite):
        """TOOL's one row in SUITE ("": on this host), named with VERSION
        unless it was left out first."""
        names = [tools.versioned(tool.name, version), tool.name]
        if suite:
            names = [f"{name} ({debian.SUITES[suite]})" for name in names]
        rows = [p for p in found if p.name in names and p.suite == suite]
        self.assertEqual(len(rows), 1, (names, suite))
        return rows[0]

    @staticmethod
    def answers(platform):
        return {cell: interface.Answer(status="exit:1", child="exit:0", stderr=fakes.REFUSAL)
                for cell in platform.cells()}

    def in_root(self, command, suite):
        """COMMAND as it runs in SUITE's root, from what follows bwrap's
        entry into the root, with the root's paths."""
        self.assertEqual(command[:4], ["bwrap", "--ro-bind", f"/roots/{suite}", "/"])
        return command[command.index("--") + 1:]

    def on_host(self, command, ctx):
        """COMMAND on this host, with the paths a root shows."""
        shown = {ctx.guests: roots.GUESTS, ctx.guest_root(): f"{roots.WORK}/root"}
        return [next((word.replace(path, where) for path, where in shown.items()
                      if word.startswith(path)), word) for word in command
                if not word.startswith(os.path.join(self.folder, "tmp"))]

    def test_a_kind_s_packages_hold_its_tools_programs(self):
        # What tools/ installs and the .deb recommends, and what a missing
        # command is said to need.
        for kind in KINDS:
            commands = {}
            for package in kind.packages:
                commands.setdefault(package.name, set()).update(package.commands)
            for tool in kind.tools:
                with self.subTest(tool.name):
                    if tool.never:  # nothing to install for a tool asked nowhere
                        self.assertNotIn(tool.package, commands)
                        continue
                    self.assertLessEqual(set(tool.programs), commands.get(tool.package, set()))
            self.assertLessEqual(set(kind.in_roots) - {"login.defs"}, set(commands), kind.name)

    def test_only_leaves_what_it_names(self):
        self.fake(answer)
        found = [p for kind in KINDS for p in kind.platforms(self.context())]
        for kind in KINDS:
            with self.subTest(kind.name):
                self.assertEqual(asking.only(found, [kind.name]),
                                 [p for p in found if p.kind == kind.name])
        for platform in found:
            self.assertIn(platform, asking.only(found, [platform.name]))


class Versions(fakes.KindTest):
    def test_a_version_is_read_once_of_each_command_where_and_how_it_is_run(self):
        def answer(command):
            if command[-1] == "broken":
                return 1, b"", b"no such option\n"
            return 0, f"version {len(fake.calls)}.0\n".encode(), b""

        fake = self.fake(answer)
        gdb = ["gdb", "--version"]
        reads = [(gdb, None, ()), (gdb, None, ()), (gdb, {"TMPDIR": "/s"}, ()),
                 (gdb, {"TMPDIR": "/s"}, ()), (gdb, None, ("bwrap", "/roots/sid", "--")),
                 (["strace", "-V"], None, ()), (gdb, None, ("bwrap", "/roots/sid", "--"))]
        self.assertEqual([tools.read_version(command, env=env, enter=enter)
                          for command, env, enter in reads],
                         ["1.0", "1.0", "2.0", "2.0", "3.0", "4.0", "3.0"])
        self.assertEqual(len(fake.calls), 4)
        # What failed fails each row that reads it, without a run more.
        for _ in range(2):
            with self.assertRaisesRegex(errors.Trouble, "no such option"):
                tools.read_version(["gdb", "broken"])
        self.assertEqual(len(fake.calls), 5)


class Options(unittest.TestCase):
    def test_a_row_s_options_are_the_words_of_its_name_after_its_program(self):
        cases = [("strace", ()), ("strace -f", ("-f",)),
                 ("unshare -r -p -f -m", ("-r", "-p", "-f", "-m")),
                 ("proot PROOT_NO_SECCOMP=1", ("PROOT_NO_SECCOMP=1",)),
                 ("runc (containers' seccomp profile)", ("containers' seccomp profile",)),
                 ("valgrind -q (a b) --tool=none", ("-q", "a b", "--tool=none"))]
        for name, options in cases:
            with self.subTest(name):
                self.assertEqual(tools.options_of(name), options)
