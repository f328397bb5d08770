"""Where a tool's cell runner runs, and how its records come back: a
channel.  A tool runs in two: this host (HOST), its records on the
runner's pipe, and a Debian suite's root (a roots.Root), entered through
bwrap, its records on the same pipe.  Both ask a row's cells alike:
channel.ask(ctx, commands, around=..., binds=..., in_root=..., env=...,
reads=...).
The other channels boot a kernel of their own, whose init is the cell
runner, and their records come on its console: a QEMU guest of an
architecture (qemu.Guest), with the programs that each probe runs under
in its initramfs (QEMU's user mode, in the arm64 guest), and an instance
of user-mode Linux, on this host or in a suite's root (uml.Instance).

A tool is data (Tool): what wraps the probe, from which Debian package,
how its version is read and what it needs.  A kind is a table of tools
and how one of its rows is asked in a channel; the rows of every tool in
every channel it may run in are made here, by rows."""

import dataclasses
import functools
import os
from typing import Callable, Optional

from . import (debian, errors, interface, processes, records, root_making, roots, stanzas,
               tools)


@dataclasses.dataclass(frozen=True)
class Tool:
    """What wraps the probe: AROUND, put in front of the cell runner, or
    UNDER, by flavour (None: both), put in front of the probe's path by
    the cell runner (a layer's); or what RUNS(ctx, tool, channel) asks
    each cell with, where the kind's way does not serve (a container
    runtime's)."""
    name: str                # its rows' name; the version goes after its first word
    package: str             # Debian's package of it
    version: tuple           # the command that prints its version
    around: tuple = ()
    under: Optional[dict] = None
    pattern: str = tools.NUMBER  # of the version in what it prints
    note: str = ""           # said beside its answers on this host
    env: tuple = ()          # (name, value) of each variable it is run with
    in_roots: bool = False   # asked in each suite's root as well
    root_only: bool = False  # asked as root alone
    setuid: bool = False     # works set-user-id alone: in a suite's root, as root alone
    kvm_only: bool = False   # asked with --kvm alone
    own_cgroup: bool = False  # started in cgroups of the matrix's own (see sandbox)
    subordinate_ids: bool = False  # needs them, for an ordinary user
    files: tuple = ()        # (path, Debian's package of it) of each file it needs
    not_here: Optional[Callable] = None  # () why it is not asked on this host, or ""
    never: str = ""          # why it is asked nowhere, which its row says
    runs: Optional[Callable] = None
    # (ctx) the file it reads from the descriptor that processes.FD in
    # AROUND stands for, written into the run's folder
    reads: Optional[Callable] = None

    @property
    def environment(self):
        """The environment it runs in: the matrix's own, with ENV's
        variables; None where it has none of its own."""
        return {**os.environ, **dict(self.env)} if self.env else None

    @property
    def programs(self):
        """The commands it needs on PATH."""
        return sorted({c[0] for c in self.under.values()}) if self.under else [self.around[0]]

    def file_read(self, ctx):
        """The file it reads in the run CTX (see READS), or None."""
        return self.reads(ctx) if self.reads else None


def packages(tool_list):
    """The Packages that TOOL_LIST needs on this host: each package once,
    with the commands of its first tool."""
    found = {}
    for tool in tool_list:
        if not tool.never:
            found.setdefault(tool.package, tuple(tool.programs))
    return tuple(interface.Package(name, interface.OPTIONAL, programs)
                 for name, programs in found.items())


def root_packages(tool_list):
    """The packages of TOOL_LIST that are asked in the suites' roots."""
    return tuple(dict.fromkeys(tool.package for tool in tool_list if tool.in_roots))


class Host:
    """This host: the cell runner on its pipe (see records.ask_on_host)."""
    suite = ""

    def ask(self, ctx, commands, around=(), **how):
        """Each cell's answer, the cell runner run by AROUND under the
        command COMMANDS gives, with HOW's further arguments (in_root,
        env)."""
        return records.ask_on_host(ctx, commands, around=around, **how)


HOST = Host()


def rows(ctx, kind, tool_list, ask, version_env=None, trial=None):
    """The rows of the KIND (a name) of each tool of TOOL_LIST: on this
    host, then in each suite's root that the run asks, of those asked
    there.  ASK(tool, channel) asks a row's cells, but for a tool that
    runs them itself.  VERSION_ENV(tool), if given, is a context that
    yields the environment a tool's version is read in on this host;
    TRIAL(tool, root), the command that must succeed in a suite's root
    for the tool to be asked there (see suite_row)."""
    def asks(tool, channel):
        return tool.runs(ctx, tool, channel) if tool.runs else ask(tool, channel)

    asked = [tool for tool in tool_list if ctx.kvm or not tool.kvm_only]
    started = [host_row(ctx, kind, tool, asks, version_env) for tool in asked]
    for platform, version in started:
        if version:
            tools.name_by_version(platform, version)
    return ([platform for platform, _ in started]
            + [suite_row(ctx, kind, tool, ask, suite, trial) for suite in ctx.suites
               for tool in asked if tool.in_roots])


def host_row(ctx, kind, tool, ask, version_env=None):
    """TOOL's row on this host, and the future of its version, which names
    it, started at once, or None; or a row that says why it is asked
    nowhere, that names its package when it is missing, that says it
    needs root or what else it lacks."""
    platform = tools.tool_platform(tool.name, kind, lambda: ask(tool, HOST), tool.note)
    if tool.never:
        platform.left_out = tool.never
        return platform, None
    if tools.cannot_ask(platform, tool.programs, tool.package, tool.root_only,
                        at_once=ctx.listing):
        return platform, None
    platform.left_out = tool.not_here() if tool.not_here else ""
    if platform.left_out:
        return platform, None
    platform.problem = lacking(tool)
    if platform.problem:
        return platform, None
    return platform, tools.reading_version(
        tool.version, tool.pattern, made_env=version_env and functools.partial(version_env, tool))


def lacking(tool):
    """What TOOL needs here besides its commands and root: a file of a
    package, or an ordinary user's subordinate ids; or ""."""
    for path, package in tool.files:
        if not os.path.isfile(path):
            return f"no {path}: install Debian's {package}"
    if tool.subordinate_ids and os.geteuid() != 0 and not interface.subordinate_ids():
        user = interface.host_user()
        ids = root_making.free_subordinate_ids()
        return (f"no subordinate ids for {user} in /etc/subuid and /etc/subgid: add them "
                f"with usermod --add-subuids {ids} --add-subgids {ids} {user}")
    return ""


def tried(ctx, command, label, reads=None):
    """Why a tool is left out of the LABEL root, where COMMAND, its trial,
    failed each time of records.ATTEMPTS (a sandbox may fail to start now
    and then): the last failure's status and message, and the first's
    where it differs; or "" once it succeeds.  Each start has a descriptor
    of READS, if given (see processes.reading)."""
    failures = []
    for _ in range(records.ATTEMPTS):
        with processes.reading(command, reads) as (line, fds):
            code, _, err = processes.current.run(line, ctx.timeout, pass_fds=fds)
        if code == 0:
            return ""
        said = err.decode(errors="replace").strip()
        last = records.panic_of(said) or (said.splitlines() or [""])[-1]
        failures.append(f"status {code}" + (f": {last}" if last else ""))
    first = f"; the first time, {failures[0]}" if failures[0] != failures[-1] else ""
    return (f"cannot run {roots.TRUE} in the {label} root ({failures[-1]}, "
            f"{records.ATTEMPTS} times{first})")


def suite_row(ctx, kind, tool, ask, suite, trial=None):
    """TOOL as SUITE ships it: a row of its own, of the suite and the tool,
    named with the version that it prints in the suite's root, and asked
    there by ASK(tool, root).  A tool that must be set-user-id cannot be
    so in an ordinary user's root, and is left out for one; so is one
    that the suite does not ship, and one for which TRIAL(tool, root), if
    given, fails: a sandbox that cannot run /bin/true there, with its
    status."""
    label = debian.SUITES[suite]

    def prepare(platform):
        if tool.setuid and os.geteuid() != 0:
            platform.left_out = "needs root"
            return
        lacking = tools.missing(roots.BWRAP.commands, roots.BWRAP.name)
        if lacking:
            raise errors.Trouble(lacking)
        root = ctx.roots.root(suite)
        if tool.package not in root.versions:
            platform.left_out = f"{label} does not ship {tool.package}"
            return
        platform.note = "" if root.note == "cached" else f"the root {root.note}"
        try:
            found = tools.read_version(tool.version, tool.pattern, enter=root.enter(ctx),
                                       packaged=stanzas.upstream(root.versions[tool.package]))
        except errors.Trouble as e:
            platform.problem = (f"cannot read the version of {platform.tool} in the {label} "
                                f"root: {e}")
            return
        platform.version = found
        platform.name = f"{tools.versioned(tool.name, found)} ({label})"
        if trial:
            platform.left_out = tried(ctx, trial(tool, root), label, tool.file_read(ctx))
            if platform.left_out:
                return
        platform.run = lambda: ran(platform, ask(tool, root))

    def ran(platform, answers):
        # A sandbox that ran /bin/true but then could not start the cell
        # runner at all, every time, is one that cannot run there, as its
        # trial says of one that fails it: runsc of Debian unstable on its
        # ptrace platform panics nearly always, and runs now and then.
        if trial and answers and all(a.problem.startswith(records.RUNNER_FAILED)
                                     for a in answers.values()):
            first = next(iter(answers.values())).problem[len(records.RUNNER_FAILED):].strip()
            platform.left_out = f"cannot run the cell runner in the {label} root {first}"
            return {}
        return answers

    platform = tools.tool_platform(f"{tool.name} ({label})", kind, None)
    platform.options, platform.suite = tools.options_of(tool.name), suite
    platform.channel = interface.ROOT
    platform.prepare = prepare
    return platform
