"""Sandboxes and container runtimes on this host: each runs the cell
runner inside it, which runs the probe there, so that what is recorded is
the probe's own status and its orphan's fate, never the sandbox's exit
status (firejail gives the status of the last process it saw end).  A
sandbox that enters a root of its own enters the run's guest root: /init,
/bin/true and the programs; an OCI runtime runs a bundle of that root per
cell, made with the runtime's own spec (see runtimes)."""

import contextlib
import math
import os
import stat

from .. import cache, channels, interface, roots, runtimes, seccomp
from ..channels import Tool
from ..processes import FD
from ..sandbox_state import in_own_cgroups, state_folder
from ..tools import NUMBER

ROOT = "{root}"        # in a command: the run's guest root
# minijail0's policy, among the guests' programs.
MINIJAIL_POLICY = "minijail-without-ptrace-x86_64.policy"
MACHINE = "{machine}"  # a name of the run's own, for what names its sandboxes
MANAGER = "{manager}"  # systemd's manager of the user: --system for root, or --user
TIMEOUT = "{timeout}"  # the run's timeout, as systemd writes seconds
STATE = "{state}"      # the platform's state folder (see sandbox_state)
RUN = "/run"  # where systemd and D-Bus keep their sockets
STATE_VARIABLE = "PEEKUSER_MATRIX_STATE"  # names it in a service's environment


def _tool(name, package, around, version, pattern=NUMBER, **needs):
    """A sandbox: the tool that runs the cell runner in it."""
    return Tool(name, package, version, around=around, pattern=pattern, **needs)


def filter_file(of):
    """What a sandbox given the seccomp Filter OF reads: a function of a
    run's context that gives the path of the filter's program in the run's
    folder, written there the first time (whole, or not at all: rows asked
    at once may both write it, and another read it meanwhile)."""
    def written(ctx):
        path = os.path.join(ctx.work, f"seccomp-{of.name}.bpf")
        if not os.path.exists(path):
            cache.write_file(path, of.program())
        return path
    return written


def _bwrap(name, *options, **needs):
    """bwrap, with OPTIONS, entering the run's guest root."""
    return _tool(name, "bubblewrap",
                 ("bwrap", "--unshare-all", "--die-with-parent", *options, "--ro-bind", ROOT, "/",
                  "--dev", "/dev", "--proc", "/proc"), ("bwrap", "--version"), in_roots=True,
                 **needs)


def systemd_manager():
    """Why systemd-run cannot start a service of this user's here, or "":
    root's needs systemd as this host's init and the system's D-Bus (of
    Debian's dbus); an ordinary user's, a manager of the user's own and
    the user's D-Bus (of dbus-user-session)."""
    if os.geteuid() == 0:
        if not os.path.isdir(os.path.join(RUN, "systemd", "system")):
            return f"this host's init is no systemd (no {RUN}/systemd/system)"
        bus = os.path.join(RUN, "dbus", "system_bus_socket")
    else:
        runtime = os.environ.get("XDG_RUNTIME_DIR", "")
        if not runtime or not _is_socket(os.path.join(runtime, "systemd", "private")):
            return (f"no systemd manager of {interface.host_user()}'s own "
                    "(no $XDG_RUNTIME_DIR/systemd/private)")
        if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            return ""
        bus = os.path.join(runtime, "bus")
    return "" if _is_socket(bus) else f"no D-Bus at {bus}, which systemd-run --wait needs"


def _is_socket(path):
    try:
        return stat.S_ISSOCK(os.stat(path).st_mode)
    except OSError:
        return False


def _systemd_run(name, *properties):
    """systemd-run, asking this host's systemd for a service of PROPERTIES
    that runs the cell runner: the system's manager for root, the user's
    own for an ordinary user.  --pipe gives the service the runner's pipe
    (it and --wait need D-Bus).  The service is no process of the
    matrix's, and outlives systemd-run killed: its environment names the
    platform's state folder, so that what it leaves running goes with the
    folder, swept by the next run where the matrix was killed, and
    RuntimeMaxSec= ends it at the run's timeout even so."""
    return _tool(name, "systemd",
                 ("systemd-run", MANAGER, "--wait", "--pipe", "--quiet", "--collect",
                  "-p", f"RuntimeMaxSec={TIMEOUT}", f"--setenv={STATE_VARIABLE}={STATE}/",
                  *properties, "--"),
                 ("systemd-run", "--version"), r"\d+", not_here=systemd_manager)


# runsc's options in every row: as root or not, no network, no cgroups,
# and its sandbox's panic on standard error.
RUNSC = ("runsc", "--rootless", "--network=none", "--ignore-cgroups", "--panic-log=/dev/stderr")
SANDBOXES = [
    _bwrap("bwrap --unshare-all"),
    # A flatpak-style filter of the matrix's own, given as flatpak gives
    # its: ptrace refused in each of x86's ABIs, or in the native one with
    # every other killed (as SystemCallArchitectures=native does).  bwrap
    # reads it from a descriptor, opened afresh for each start.
    _bwrap("bwrap --seccomp (every x86 ABI)", "--seccomp", FD,
           reads=filter_file(seccomp.EVERY_X86)),
    _bwrap("bwrap --seccomp (native only)", "--seccomp", FD,
           reads=filter_file(seccomp.NATIVE_ONLY)),
    # minijail0 with a policy as its users write one, by the calls' names:
    # every x86_64 call but ptrace (CMake writes it among the guests'
    # programs).  Any other call of x86_64's kills the thread that makes
    # it, and a call of another ABI the process.  An ordinary user needs
    # -n.  minijail0 prints no version of its own: dpkg's is read.
    _tool("minijail0 -S (every call but ptrace)", "minijail",
          ("minijail0", "-n", "-S", f"/dev/fd/{FD}", "--"),
          ("dpkg-query", "--show", "--showformat=${Version}", "minijail"),
          r"\d+(?:\.\d+)+(?:\+git\d+)?", in_roots=True,
          reads=lambda ctx: os.path.join(ctx.guests, MINIJAIL_POLICY)),
    _tool("unshare -r -p -f -m", "util-linux", ("unshare", "-r", "-p", "-f", "-m"),
          ("unshare", "--version"), in_roots=True),
    # firejail's profiles give the sandbox a /tmp of its own, which would
    # hide the matrix's programs where they are in /tmp (a build, a CI
    # job's clone): that one command of the profile is left out, and the
    # rows say so.
    _tool("firejail", "firejail", ("firejail", "--quiet", "--ignore=private-tmp", "--"),
          ("firejail", "--version"), note="with --ignore=private-tmp", in_roots=True,
          setuid=True),
    _tool("firejail --noprofile", "firejail", ("firejail", "--quiet", "--noprofile", "--"),
          ("firejail", "--version"), in_roots=True, setuid=True),
    _tool("firejail --seccomp.drop=ptrace", "firejail",
          ("firejail", "--quiet", "--ignore=private-tmp", "--seccomp.drop=ptrace", "--"),
          ("firejail", "--version"), note="with --ignore=private-tmp", in_roots=True,
          setuid=True),
    # The mirror of --seccomp.drop=ptrace: a profile's filter allows ptrace
    # for the native architecture alone.
    _tool("firejail --allow-debuggers", "firejail",
          ("firejail", "--quiet", "--ignore=private-tmp", "--allow-debuggers", "--"),
          ("firejail", "--version"), note="with --ignore=private-tmp", in_roots=True,
          setuid=True),
    _tool("ch-run", "charliecloud-runtime", ("ch-run", ROOT, "--"), ("ch-run", "--version")),
    # gVisor on its default platform, and on each the build offers (KVM
    # needs hardware virtualisation); --rootless serves root and an
    # ordinary user alike.  Its versions are dates: 0.0~20221219.
    # It keeps its state and bundle in TMPDIR (see ENVIRONMENT), and makes
    # no cgroups, which a runsc killed with the matrix would leave behind.
    # A panic of its sandbox goes to its log alone, unless sent to standard
    # error, where it tells why runsc failed.
    _tool("runsc", "runsc", (*RUNSC, "do"), ("runsc", "--version"), r"\d+\.\d+~\d+",
          in_roots=True),
    _tool("runsc --platform=ptrace", "runsc", (*RUNSC, "--platform=ptrace", "do"),
          ("runsc", "--version"), r"\d+\.\d+~\d+", in_roots=True),
    _tool("runsc --platform=kvm", "runsc", (*RUNSC, "--platform=kvm", "do"),
          ("runsc", "--version"), r"\d+\.\d+~\d+", kvm_only=True, in_roots=True),
    # nspawn registers nothing and keeps to the unit it starts in, so that
    # it needs no systemd as this host's init: its payload and supervisor
    # cgroups are made in the cgroup it starts in, one of the matrix's own.
    _tool("systemd-nspawn", "systemd-container",
          ("systemd-nspawn", "--quiet", "--register=no", "--keep-unit",
           f"--machine={MACHINE}", "-D", ROOT), ("systemd-nspawn", "--version"), r"\d+",
          root_only=True, own_cgroup=True),
    _tool("systemd-nspawn --system-call-filter=~ptrace", "systemd-container",
          ("systemd-nspawn", "--quiet", "--register=no", "--keep-unit",
           f"--machine={MACHINE}", "--system-call-filter=~ptrace", "-D", ROOT),
          ("systemd-nspawn", "--version"), r"\d+", root_only=True, own_cgroup=True),
    # A service's seccomp filter, as a unit's author writes it: a call that
    # SystemCallFilter= denies kills the process with SIGSYS, or fails with
    # SystemCallErrorNumber='s error; SystemCallArchitectures=native kills a
    # program of another ABI at its first call.
    _systemd_run("systemd-run -p SystemCallFilter=~ptrace", "-p", "SystemCallFilter=~ptrace"),
    _systemd_run("systemd-run -p SystemCallFilter=~ptrace -p SystemCallErrorNumber=EPERM",
                 "-p", "SystemCallFilter=~ptrace", "-p", "SystemCallErrorNumber=EPERM"),
    _systemd_run("systemd-run -p SystemCallArchitectures=native",
                 "-p", "SystemCallArchitectures=native"),
]


# The container runtimes: their rows are asked as runtimes says.  An OCI
# runtime is asked with its own spec, and with the containers' default
# seccomp profile (Debian's), which it needs.
PROFILED = ((runtimes.PROFILE, runtimes.PROFILE_PACKAGE),)
RUNTIMES = [
    _tool("runc", "runc", ("runc",), ("runc", "--version"), runs=runtimes.oci),
    _tool("runc (containers' seccomp profile)", "runc", ("runc",), ("runc", "--version"),
          runs=runtimes.oci, files=PROFILED),
    _tool("crun", "crun", ("crun",), ("crun", "--version"), runs=runtimes.oci),
    _tool("crun (containers' seccomp profile)", "crun", ("crun",), ("crun", "--version"),
          runs=runtimes.oci, files=PROFILED),
    _tool("lxc-execute", "lxc", ("lxc-execute",), ("lxc-execute", "--version"),
          runs=runtimes.lxc, subordinate_ids=True),
    _tool("podman", "podman", ("podman",), ("podman", "--version"), runs=runtimes.podman,
          note="with runc, lower limits"),
]
# What a sandbox needs in its environment, given the folder of its state
# (see state_folder): ch-run refuses to start without USER, which a CI job
# or a service may not have, and fails ("please report this bug") where
# TMPDIR names no folder; runsc keeps its bundle and state in TMPDIR.
ENVIRONMENT = {
    "ch-run": lambda state: {"USER": os.environ.get("USER") or interface.host_user(),
                             "TMPDIR": state},
    "runsc": lambda state: {"TMPDIR": state},
    "podman": runtimes.podman_environment,
}


class Sandbox(interface.Kind):
    name = "sandbox"
    summary = ("sandboxes and container runtimes (bubblewrap, firejail, gVisor, runc, Podman, LXC "
               "and more)")
    packages = (channels.packages(SANDBOXES + RUNTIMES)
                + (interface.Package(runtimes.PROFILE_PACKAGE, interface.OPTIONAL),)
                + roots.PACKAGES)
    # firejail warns without /etc/login.defs, its own package from Debian 13 on.
    in_roots = tuple(sorted({e.package for e in SANDBOXES if e.in_roots})) + ("login.defs",)
    tools = SANDBOXES + RUNTIMES

    def add_options(self, parser):
        parser.add_argument("--no-sandboxes", action="store_true",
                            help="leave out the sandboxes and container runtimes")

    def platforms(self, ctx):
        if ctx.opts.no_sandboxes:
            return []
        return channels.rows(ctx, self.name, self.tools,
                             lambda tool, channel: ask(ctx, tool, channel),
                             version_env=version_environment,
                             trial=lambda tool, root: [*root.enter(ctx, binds(ctx, tool)),
                                                       *around_in_root(tool), roots.TRUE])


def environment(program, state):
    """The environment that PROGRAM runs in, with its state in the folder
    STATE; None for the matrix's own."""
    extra = ENVIRONMENT.get(program)
    return {**os.environ, **extra(state)} if extra else None


@contextlib.contextmanager
def version_environment(tool):
    """Yields the environment that TOOL's version is read in on this host:
    with a state folder of its own where it keeps state (Podman makes its
    runtime folder even then); None for the matrix's own."""
    if tool.around[0] not in ENVIRONMENT:
        yield None
        return
    with state_folder() as state:
        yield environment(tool.around[0], state)


def ask(ctx, tool, channel):
    """Each cell's answer in the sandbox TOOL, in CHANNEL: on this host, or
    in a suite's root, where one that enters a root of its own enters the
    run's guest root, and its state is in the root's /tmp, which goes with
    the root's bwrap.  The sandbox is started once, its runner running
    every cell in turn: a sandbox takes as long to start as the cells take
    to run (firejail, gVisor)."""
    in_root = ROOT in tool.around
    reads = tool.file_read(ctx)
    if channel.suite:
        return channel.ask(ctx, {None: []}, around=around_in_root(tool), binds=binds(ctx, tool),
                           in_root=in_root, env=environment(tool.around[0], "/tmp"), reads=reads,
                           together=True)
    number = SANDBOXES.index(tool)
    machine = f"peekuser-matrix-{os.getpid()}-{number}"
    # nspawn holds the root it enters locked: each has one of its own.
    root = ctx.guest_root(f"root-{number}" if tool.root_only else "root")
    with state_folder() as state:
        around = [root if w == ROOT else filled(ctx, w, machine, state) for w in tool.around]
        if tool.own_cgroup:
            around = [*in_own_cgroups(state, tool.around[0]), *around]
        return channel.ask(ctx, {None: []}, around=around, in_root=in_root,
                           env=environment(tool.around[0], state), reads=reads, together=True)


def filled(ctx, word, machine, state):
    """WORD of a sandbox's command on this host, its MACHINE the name
    MACHINE, its MANAGER the user's, its TIMEOUT the run's and its STATE
    the state folder STATE."""
    manager = "--system" if os.geteuid() == 0 else "--user"
    return (word.replace(MACHINE, machine).replace(MANAGER, manager)
            .replace(TIMEOUT, f"{math.ceil(ctx.timeout)}s").replace(STATE, state))


# Where a suite's root shows the run's guest root, to a sandbox that
# enters it.
INSIDE = f"{roots.WORK}/root"


def around_in_root(tool):
    """What runs the cell runner in the sandbox TOOL in a suite's root."""
    return [INSIDE if w == ROOT else w for w in tool.around]


def binds(ctx, tool):
    """What a suite's root binds for the sandbox TOOL: the run's guest
    root, if it enters one."""
    return [(ctx.guest_root(), INSIDE)] if ROOT in tool.around else []


KIND = Sandbox()
