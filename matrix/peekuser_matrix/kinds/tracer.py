"""Tracers and other programs that run a program on this host and stay
above it (a debugger, a container's init).  Each runs the cell runner,
which runs the probe: what is recorded is the probe's own status and its
orphan's fate, never the tracer's exit status, which a debugger makes 0."""

from .. import channels, interface, roots
from ..channels import Tool

# Each one's output goes to /dev/null where it can, so that it cannot cut
# into the record.  lldb is left out of the suites' roots, its LLVM being
# most of their size.
TRACERS = [
    Tool("strace", "strace", ("strace", "-V"), around=("strace", "-o", "/dev/null"),
         in_roots=True),
    # strace -f traces the probe too, so the probe's child cannot ask to be
    # traced.
    Tool("strace -f", "strace", ("strace", "-V"), around=("strace", "-f", "-o", "/dev/null"),
         in_roots=True),
    Tool("gdb -batch", "gdb", ("gdb", "--version"),
         around=("gdb", "-nx", "-batch", "-ex", "run", "--args"), in_roots=True),
    Tool("lldb -b", "lldb", ("lldb", "--version"),
         around=("lldb", "--no-lldbinit", "-b", "-o", "run", "--")),
    Tool("ltrace -f", "ltrace", ("ltrace", "-V"), around=("ltrace", "-f", "-o", "/dev/null"),
         in_roots=True),
    Tool("catatonit", "catatonit", ("catatonit", "--version"), around=("catatonit", "--"),
         in_roots=True),
    Tool("fakechroot", "fakechroot", ("fakechroot", "--version"), around=("fakechroot",),
         in_roots=True),
    # Said, never asked (Debian 11 alone ships it): it would hang now and
    # then, and answer otherwise from run to run.
    Tool("fakeroot-ng", "fakeroot-ng", ("fakeroot-ng", "-v"), around=("fakeroot-ng",),
         never="fakeroot-ng leaves the programs it traces stopped now and then, "
               "and its i386 control answers otherwise from run to run"),
]


class Tracer(interface.Kind):
    name = "tracer"
    summary = "tracers and programs that stay above the probe (strace, gdb, lldb, ltrace)"
    packages = channels.packages(TRACERS) + roots.PACKAGES
    in_roots = channels.root_packages(TRACERS)
    tools = TRACERS

    def add_options(self, parser):
        parser.add_argument("--no-tracers", action="store_true",
                            help="leave out the tracers (" + ", ".join(
                                t.name for t in TRACERS) + ")")

    def platforms(self, ctx):
        if ctx.opts.no_tracers:
            return []
        return channels.rows(ctx, self.name, self.tools, lambda tool, channel: channel.ask(
            ctx, {None: []}, around=tool.around))


KIND = Tracer()
