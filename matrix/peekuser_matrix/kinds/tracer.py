"""Tracers and other programs that run a program on this host and stay
above it (a debugger, a container's init).  Each runs the cell runner,
which runs the probe: what is recorded is the probe's own status and its
orphan's fate, never the tracer's exit status, which a debugger makes 0."""

from .. import interface, records, roots, tools
from ..tools import name_by_version, tool_platform

# Name, Debian package, the command put in front of the cell runner, and
# the command that prints the tracer's version.  Each one's output goes
# to /dev/null where it can, so that it cannot cut into the record.
TRACERS = [
    ("strace", "strace", ["strace", "-o", "/dev/null"], ["strace", "-V"]),
    # strace -f traces the probe too, so the probe's child cannot ask to be
    # traced.
    ("strace -f", "strace", ["strace", "-f", "-o", "/dev/null"], ["strace", "-V"]),
    ("gdb -batch", "gdb", ["gdb", "-nx", "-batch", "-ex", "run", "--args"], ["gdb", "--version"]),
    ("lldb -b", "lldb", ["lldb", "--no-lldbinit", "-b", "-o", "run", "--"], ["lldb", "--version"]),
    ("ltrace -f", "ltrace", ["ltrace", "-f", "-o", "/dev/null"], ["ltrace", "-V"]),
    ("catatonit", "catatonit", ["catatonit", "--"], ["catatonit", "--version"]),
    ("fakechroot", "fakechroot", ["fakechroot"], ["fakechroot", "--version"]),
]


# The tracers asked in each suite's root as well; lldb is left out of the
# roots, its LLVM being most of their size.
IN_ROOTS = ("strace", "gdb", "ltrace", "catatonit", "fakechroot")


class Tracer(interface.Kind):
    name = "tracer"
    summary = "tracers and programs that stay above the probe (strace, gdb, lldb, ltrace)"
    packages = tuple(interface.Package(package, interface.OPTIONAL, (command[0],))
                     for package, command in {t[1]: t[2] for t in TRACERS}.items())
    packages += roots.PACKAGES
    in_roots = IN_ROOTS

    def add_options(self, parser):
        parser.add_argument("--no-tracers", action="store_true",
                            help="leave out the tracers (" + ", ".join(
                                t[0] for t in TRACERS) + ")")

    def platforms(self, ctx):
        if ctx.opts.no_tracers:
            return []
        return ([tracer_platform(ctx, *t) for t in TRACERS]
                + [suite_tracer(ctx, suite, *t) for suite in ctx.suites for t in TRACERS
                   if t[1] in IN_ROOTS])


def tracer_platform(ctx, name, package, command, version_command):
    """A tracer, named with its version, or a row that names its package
    when it is missing, or says why its version cannot be read."""
    platform = tool_platform(
        name, Tracer.name, lambda: records.ask_on_host(ctx, {None: []}, around=command))
    platform.problem = tools.missing([command[0]], package)
    if not platform.problem:
        name_by_version(platform, version_command)
    return platform


def suite_tracer(ctx, suite, name, package, command, version_command):
    """A tracer as SUITE ships it, run in the suite's root."""
    return roots.suite_platform(ctx, Tracer.name, name, package, version_command,
                                lambda root: root.ask(ctx, {None: []}, around=command), suite)


KIND = Tracer()
