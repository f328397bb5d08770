"""Sandboxes and container runtimes on this host: each runs the cell
runner inside it, which runs the probe there, so that what is recorded is
the probe's own status and its orphan's fate, never the sandbox's exit
status (firejail gives the status of the last process it saw end).  A
sandbox that enters a root of its own enters the run's guest root: /init,
/bin/true and the programs; an OCI runtime runs a bundle of that root per
cell, made with the runtime's own spec."""

import contextlib
import fcntl
import json
import os
import glob
import pwd
import re
import shutil
import tempfile
import time

from .. import channels, errors, files, interface, processes, records, roots, tools
from ..channels import Tool
from ..tools import NUMBER, name_by_version, tool_platform

ROOT = "{root}"        # in a command: the run's guest root
MACHINE = "{machine}"  # a name of the run's own, for what names its sandboxes


def _tool(name, package, around, version, pattern=NUMBER, **needs):
    """A sandbox: the tool that runs the cell runner in it."""
    return Tool(name, package, version, around=around, pattern=pattern, **needs)


SANDBOXES = [
    _tool("bwrap --unshare-all", "bubblewrap",
          ("bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", ROOT, "/",
           "--dev", "/dev", "--proc", "/proc"), ("bwrap", "--version"), in_roots=True),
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
    _tool("runsc", "runsc", ("runsc", "--rootless", "--network=none", "--ignore-cgroups", "do"),
          ("runsc", "--version"), r"\d+\.\d+~\d+", in_roots=True),
    _tool("runsc --platform=ptrace", "runsc",
          ("runsc", "--rootless", "--network=none", "--ignore-cgroups", "--platform=ptrace",
           "do"), ("runsc", "--version"), r"\d+\.\d+~\d+", in_roots=True),
    _tool("runsc --platform=kvm", "runsc",
          ("runsc", "--rootless", "--network=none", "--ignore-cgroups", "--platform=kvm", "do"),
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
]

# The OCI runtimes: name, package, runtime, whether with the containers'
# default seccomp profile.
RUNTIMES = [("runc", "runc", False), ("runc", "runc", True),
            ("crun", "crun", False), ("crun", "crun", True)]
# The default seccomp profile of Podman and the other container engines,
# from Debian's package.
PROFILE = "/usr/share/containers/seccomp.json"
PROFILE_PACKAGE = "golang-github-containers-common"
# crun refuses a host whose cgroups are hybrid (v1 controllers, and v2
# mounted at unified): a mount namespace of its own hides that mount.
HIDE_CGROUP2 = ("sh", "-c", '[ ! -d /sys/fs/cgroup/unified ] || '
                'mount -t tmpfs none /sys/fs/cgroup/unified && exec "$0" "$@"')
# What a sandbox needs in its environment, given the folder of its state
# (see state_folder): ch-run refuses to start without USER, which a CI job
# or a service may not have, and fails ("please report this bug") where
# TMPDIR names no folder; runsc keeps its bundle and state in TMPDIR.
ENVIRONMENT = {
    "ch-run": lambda state: {"USER": os.environ.get("USER") or interface.host_user(),
                             "TMPDIR": state},
    "runsc": lambda state: {"TMPDIR": state},
}


class Sandbox(interface.Kind):
    name = "sandbox"
    summary = ("sandboxes and container runtimes (bubblewrap, firejail, gVisor, runc, Podman, LXC "
               "and more)")
    packages = channels.packages(SANDBOXES) + tuple(
        interface.Package(package, interface.OPTIONAL, (runtime,))
        for package, runtime in {package: runtime for runtime, package, _ in RUNTIMES}.items())
    packages += (interface.Package("lxc", interface.OPTIONAL, ("lxc-execute",)),
                 interface.Package("podman", interface.OPTIONAL, ("podman",)),
                 interface.Package(PROFILE_PACKAGE, interface.OPTIONAL)) + roots.PACKAGES
    # firejail warns without /etc/login.defs, its own package from Debian 13 on.
    in_roots = tuple(sorted({e.package for e in SANDBOXES if e.in_roots})) + ("login.defs",)
    tools = SANDBOXES

    def add_options(self, parser):
        parser.add_argument("--no-sandboxes", action="store_true",
                            help="leave out the sandboxes and container runtimes")

    def platforms(self, ctx):
        if ctx.opts.no_sandboxes:
            return []
        return (channels.rows(ctx, self.name, self.tools,
                              lambda tool, channel: ask(ctx, tool, channel),
                              env=lambda tool, state: environment(tool.around[0], state),
                              trial=lambda tool, root: [*root.enter(ctx, binds(ctx, tool)),
                                                        *around_in_root(tool), roots.TRUE])
                + [runtime_platform(ctx, *r) for r in RUNTIMES] + [lxc_platform(ctx)]
                + [podman_platform(ctx)])


def environment(program, state):
    """The environment that PROGRAM runs in, with its state in the folder
    STATE; None for the matrix's own."""
    extra = ENVIRONMENT.get(program)
    return {**os.environ, **extra(state)} if extra else None


def ask(ctx, tool, channel):
    """Each cell's answer in the sandbox TOOL, in CHANNEL: on this host, or
    in a suite's root, where one that enters a root of its own enters the
    run's guest root, and its state is in the root's /tmp, which goes with
    the root's bwrap."""
    in_root = ROOT in tool.around
    if channel.suite:
        return channel.ask(ctx, {None: []}, around=around_in_root(tool), binds=binds(ctx, tool),
                           in_root=in_root, env=environment(tool.around[0], "/tmp"))
    number = SANDBOXES.index(tool)
    machine = f"peekuser-matrix-{os.getpid()}-{number}"
    # nspawn holds the root it enters locked: each has one of its own.
    root = ctx.guest_root(f"root-{number}" if tool.root_only else "root")
    around = [root if w == ROOT else w.replace(MACHINE, machine) for w in tool.around]
    with state_folder() as state:
        if tool.own_cgroup:
            around = [*in_own_cgroups(state, tool.around[0]), *around]
        return channel.ask(ctx, {None: []}, around=around, in_root=in_root,
                           env=environment(tool.around[0], state))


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


def runtime_platform(ctx, runtime, package, profiled):
    """An OCI runtime, running a bundle of the guest root per cell."""
    tag = "containers' seccomp profile" if profiled else ""

    def command(cell, state):
        bundle = oci_bundle(ctx, runtime, cell, profiled, state)
        line = [runtime, "--root", os.path.join(bundle, "state"), "run", "--bundle", bundle,
                f"peekuser-matrix-{os.getpid()}-{os.path.basename(bundle)}"]
        if runtime == "crun":
            line = ["unshare", "-m", *(["-r"] if os.geteuid() else []), "--", *HIDE_CGROUP2,
                    *line]
        return line, []

    name = f"{runtime} ({tag})" if tag else runtime
    platform = tool_platform(name, Sandbox.name, lambda: in_state(ctx, command))
    if tools.cannot_ask(platform, [runtime], package):
        return platform
    if profiled and not os.path.isfile(PROFILE):
        platform.problem = f"no {PROFILE}: install Debian's {PROFILE_PACKAGE}"
        return platform
    name_by_version(platform, [runtime, "--version"])
    return platform


def in_state(ctx, command, env=None):
    """Each cell's answer, as records.ask_cells gives it, from what
    COMMAND(cell, state) runs with its state in a folder of its own (see
    state_folder); ENV(state), if given, gives the environment."""
    with state_folder() as state:
        return records.ask_cells(ctx, lambda cell: command(cell, state),
                                 env(state) if env else None)


def podman_platform(ctx):
    """Podman with its default seccomp profile, running the guest root,
    with its storage, its state, its runtime folder and its home in a
    state folder (see state_folder).  It runs its containers with runc and
    with limits below this host's: its own choices, crun and higher
    limits, do not run on every host (crun refuses hybrid cgroups).  As
    root, it runs in a PID and mount namespace of its own, whose first
    process dies with the matrix: its conmon, its container and its
    mounts go with it.  An ordinary user's Podman makes its own, held by
    its pause process, which goes with the state folder, or with the
    matrix when it is killed (see watching_pause)."""
    def command(cell, state):
        line = ["podman", "--root", os.path.join(state, "storage"),
                "--runroot", os.path.join(state, "run"), "--tmpdir", podman_tmpdir(state),
                "--events-backend=none", "run", "--rm", "--network=none", "--runtime", "runc",
                "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"]
        if os.geteuid() == 0:
            line = [*ALONE, *line, f"--cgroup-parent=/{cgroup_name(state, 'podman')}"]
        return [*line, "--rootfs", ctx.guest_root(), *records.in_root_command(cell)], []

    def run():
        with state_folder() as state, watching_pause(state):
            return records.ask_cells(ctx, lambda cell: command(cell, state),
                                     podman_environment(state))

    platform = tool_platform("podman", Sandbox.name, run, "with runc, lower limits")
    if not tools.cannot_ask(platform, ["podman"], "podman"):
        # Even its version makes an ordinary user's runtime folder.
        with state_folder() as state:
            name_by_version(platform, ["podman", "--version"], env=podman_environment(state))
    return platform


# What runs alone in a PID and mount namespace of its own, which ends when
# the command's process, its first, does: it is killed when unshare dies.
ALONE = ("unshare", "--pid", "--fork", "--kill-child", "--mount", "--mount-proc", "--")


def podman_tmpdir(state):
    """Podman's own temporary folder, where an ordinary user's Podman
    keeps the pid of its pause process (pause.pid)."""
    return os.path.join(state, "tmp")


# What kills an ordinary user's Podman's pause process when the matrix
# dies, which holds Podman's user and mount namespaces and would outlive a
# killed matrix until the next run's sweep (its conmon and containers die
# with the matrix).  The kernel sends it TERM when the matrix dies (its
# parent-death signal); it says when it is ready, and kills the process
# whose pid is in the file given (if it is a pause process) and its sleep.
PAUSE_WATCHDOG = (
    "setpriv", "--pdeathsig", "TERM", "--", "sh", "-c",
    """trap 'kill -KILL $!; pid=$(cat "$1") && [ "$(cat /proc/$pid/comm)" = catatonit ] &&
    kill -KILL "$pid"; exit 0' TERM
    sleep 2147483647 & echo watching; wait $!""", "sh")


@contextlib.contextmanager
def watching_pause(state):
    """For an ordinary user, runs the block with a watchdog of the pause
    process of the Podman whose state folder is STATE (see
    PAUSE_WATCHDOG); root's Podman has none."""
    if os.geteuid() == 0:
        yield
        return
    pause = os.path.join(podman_tmpdir(state), "pause.pid")
    with processes.current.stream([*PAUSE_WATCHDOG, pause]) as watchdog:
        try:
            if watchdog.stdout.readline() != b"watching\n":
                raise errors.Trouble("the watchdog of Podman's pause process did not start")
            yield
        finally:
            processes.kill_tree(watchdog.pid)


def podman_environment(state):
    """Podman's environment: its home and its runtime folder in STATE, not
    in the user's home or /tmp.  Its configuration there, which an
    ordinary user's Podman reads after the host's (root's reads the
    host's alone), has it keep its locks in files in STATE rather than in
    /dev/shm, where a file of each user's would stay."""
    folder = os.path.join(state, ".config", "containers")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "containers.conf"), "w", encoding="utf-8") as f:
        f.write('[engine]\nlock_type = "file"\n')
    return dict(os.environ, HOME=state, XDG_RUNTIME_DIR=state)


# What runs nspawn: in a mount namespace of its own, where its folders in
# /run/systemd/nspawn (a lock of each root, a folder of each machine that
# it cannot remove where /run is no tmpfs) are in a tmpfs that goes with
# the namespace, killed or not; and in the cgroups given as its arguments
# before the command (their cgroup.procs files), up to "--".
IN_CGROUPS = ("unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
              'mkdir -p /run/systemd/nspawn && mount -t tmpfs -o mode=0700 none '
              '/run/systemd/nspawn || exit 125\n'
              'while [ "$1" != -- ]; do echo $$ > "$1" || exit 125; shift; done\n'
              'shift; exec "$@"', "sh")


def in_own_cgroups(state, what):
    """The command that runs what follows it in a cgroup named for the
    state folder STATE and WHAT, made now, in each hierarchy that systemd
    keeps its cgroups in (the unified one, or the one named systemd): the
    cgroups that a program makes there below its own go with the state
    folder (see clear and sweep)."""
    procs = []
    for hierarchy in systemd_hierarchies():
        path = os.path.join(hierarchy, cgroup_name(state, what))
        try:
            os.makedirs(path, exist_ok=True)
        except OSError as e:
            raise errors.Trouble(f"cannot make the cgroup {path}: {e.strerror}") from e
        procs.append(os.path.join(path, "cgroup.procs"))
    return [*IN_CGROUPS, *procs, "--"]


def lxc_platform(ctx):
    """LXC's lxc-execute, in a container of the guest root: as root with
    the host's ids, for an ordinary user with the ids /etc/subuid and
    /etc/subgid give it.  Its containers, their configuration and its
    runtime folder (an ordinary user's is otherwise in ~/.cache/lxc) are
    in a state folder (see state_folder)."""
    maps = interface.subordinate_ids()

    def command(cell, state):
        name = cgroup_name(state, f"{cell.flavour}-{cell.asker}")
        config = os.path.join(state, f"{cell.flavour}-{cell.asker}.conf")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w",
                  encoding="utf-8") as f:
            f.write(lxc_config(ctx.guest_root(), maps, cgroup_name(state, "lxc-pivot")))
        return (["lxc-execute", "-n", name, "-P", state, "-f", config, "--",
                 *records.in_root_command(cell)], [])

    platform = tool_platform("lxc-execute", Sandbox.name,
                             lambda: in_state(ctx, command, lambda state: dict(
                                 os.environ, HOME=state, XDG_RUNTIME_DIR=state)))
    if tools.cannot_ask(platform, ["lxc-execute"], "lxc"):
        return platform
    if os.geteuid() != 0 and not maps:
        user = pwd.getpwuid(os.getuid()).pw_name
        platform.problem = (f"no subordinate ids for {user} in /etc/subuid and /etc/subgid: "
                            f"add them with usermod --add-subuids 100000-165535 "
                            f"--add-subgids 100000-165535 {user}")
        return platform
    name_by_version(platform, ["lxc-execute", "--version"])
    return platform


def lxc_config(root, maps, pivot):
    """A container of ROOT; its monitor ends in the cgroup PIVOT (by
    default lxc.pivot, which would stay behind).  For an ordinary user,
    whose subordinate ids are MAPS, the container's root is the user's
    own ids, and its other ids are subordinate ones: LXC refuses to start
    a container whose root cannot pass through each folder above ROOT
    and its state folder, which are the user's, 0700 ("Please grant it x
    access, or add an ACL for the container root")."""
    lines = [f"lxc.rootfs.path = dir:{root}", "lxc.uts.name = peekuser", "lxc.net.0.type = empty",
             f"lxc.cgroup.dir.monitor.pivot = {pivot}"]
    own = {"u": os.getuid(), "g": os.getgid()}
    lines += [f"lxc.idmap = {kind} 0 {own[kind]} 1" for kind, _, _ in maps]
    lines += [f"lxc.idmap = {kind} 1 {start} {count - 1}" for kind, start, count in maps
              if count > 1]
    return "\n".join(lines) + "\n"


def oci_bundle(ctx, runtime, cell, profiled, state):
    """A bundle whose container runs the cell runner on CELL's program in
    the run's guest root: the runtime's own spec (rootless for an ordinary
    user), with the containers' seccomp profile if PROFILED.  It is made
    anew for each try: the runtime's spec refuses a bundle that has one,
    and the runtime a container whose state a first try left.  It is in
    the state folder STATE, where what its container leaves running is
    found (see leftovers); root's container has its cgroups named for
    STATE (see cgroup_name)."""
    bundle = os.path.join(state, f"bundle-{runtime}{'-profiled' if profiled else ''}"
                                 f"-{cell.flavour}-{cell.asker}")
    if os.path.lexists(bundle):
        shutil.rmtree(bundle)
    os.makedirs(bundle)
    spec = [runtime, "spec", *(["--rootless"] if os.geteuid() else [])]
    code, _, err = processes.current.run(spec, ctx.timeout, cwd=bundle)
    if code != 0:
        raise errors.Trouble(f"{' '.join(spec)} failed: {err.decode(errors='replace').strip()}")
    path = os.path.join(bundle, "config.json")
    with open(path, encoding="utf-8") as f:
        config = json.load(f)
    config["process"].update(terminal=False, args=records.in_root_command(cell))
    config["root"] = {"path": ctx.guest_root(), "readonly": True}
    config.get("linux", {}).pop("seccomp", None)
    if os.geteuid() == 0:
        config.setdefault("linux", {})["cgroupsPath"] = "/" + cgroup_name(
            state, os.path.basename(bundle))
    if profiled:
        with open(PROFILE, encoding="utf-8") as f:
            caps = set(config["process"].get("capabilities", {}).get("bounding", []))
            config["linux"]["seccomp"] = oci_seccomp(json.load(f), caps)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(config, f)
    return bundle


def oci_seccomp(profile, caps):
    """The OCI form of a container engine's seccomp profile, for a container
    with the capabilities CAPS on this host (x86_64): the rules that its
    capabilities and architecture include and do not exclude."""
    arches = next([a["architecture"], *a.get("subArchitectures", [])]
                  for a in profile["archMap"] if a["architecture"] == "SCMP_ARCH_X86_64")
    rules = []
    for rule in profile["syscalls"]:
        includes, excludes = rule.get("includes") or {}, rule.get("excludes") or {}
        if not set(includes.get("caps", [])) <= caps or set(excludes.get("caps", [])) & caps:
            continue
        if includes.get("arches") and not {"amd64", "x86_64"} & set(includes["arches"]):
            continue
        rules.append({k: rule[k] for k in ("names", "action", "args", "errnoRet")
                      if rule.get(k) not in (None, [])})
    found = {"defaultAction": profile["defaultAction"], "architectures": arches,
             "syscalls": rules}
    if profile.get("defaultErrnoRet") is not None:
        found["defaultErrnoRet"] = profile["defaultErrnoRet"]
    return found


# --- what the sandboxes keep while they run -------------------------------------
# Each platform that keeps state (Podman, LXC, gVisor, the OCI runtimes) is
# asked with a state folder of its own: its run root, runtime folder and
# home, where the user's home, /tmp and /run would otherwise hold them.  Its
# path is short whatever TMPDIR is (Podman refuses a run root longer than 50
# characters): it is made by mkdtemp (a name of its own, 0700) in
# XDG_RUNTIME_DIR when that is this user's own and short, or else in /tmp.
# It is held locked while its platform is asked, and removed at the end
# with what its sandboxes left: their processes, cgroups and mounts.  What
# a killed matrix left, the next one's first sandbox sweeps.
STATE_PREFIX = "peekuser-"
STATE_LOCK = ".running"
STALE = 60  # the seconds after which a state folder without its lock was left
SHORT = 24  # the longest XDG_RUNTIME_DIR that a state folder is made in
# Root's containers' cgroups, named for the state folder of their platform.
CGROUP_PREFIX = "peekuser-matrix-"
TOKEN = "[a-z0-9_]{8}"  # what mkdtemp puts after the prefix
CGROUP = re.compile(r"(?:^|\.)" + re.escape(CGROUP_PREFIX) + f"({TOKEN})-")


def state_bases():
    """Where state folders are made, the first first."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    own = runtime and len(runtime) <= SHORT and files.mine_alone(runtime)
    return ([runtime] if own else []) + ["/tmp"]


@contextlib.contextmanager
def state_folder():
    """Yields a new state folder (see above), first sweeping away those
    of platforms whose matrix was killed."""
    sweep()
    folder = tempfile.mkdtemp(prefix=STATE_PREFIX, dir=state_bases()[0])
    # Locked before it has its name: a sweep of another platform's that
    # found the lock made but not yet held took the new folder for a killed
    # run's and removed it under this one.
    making = os.path.join(folder, STATE_LOCK + ".new")
    with open(making, "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        os.rename(making, os.path.join(folder, STATE_LOCK))
        try:
            yield folder
        finally:
            clear(folder)


def cgroup_name(state, what):
    """The name of root's cgroups of WHAT, asked with the state folder
    STATE: the sweep finds them by it."""
    return f"{CGROUP_PREFIX}{token(state)}-{what}"


def token(state):
    return os.path.basename(state)[len(STATE_PREFIX):]


def sweep():
    """Clears the state folders and cgroups of platforms whose matrix
    was killed: those whose folder no run holds.  Each is cleared by the
    one that takes its lock."""
    for folder in state_folders():
        with claimed(folder) as mine:
            if mine:
                clear(folder)
    for path in our_cgroups(abandoned):
        # One whose state folder is nowhere this run looks may be a running
        # matrix's that keeps its folders elsewhere (its own XDG_RUNTIME_DIR):
        # only an empty one goes here; what a killed run left running goes
        # with its folder (see clear).
        if not populated(path):
            remove_cgroup(path)


def abandoned(found):
    """Whether no run holds the state folder whose token is FOUND."""
    return not any(held(os.path.join(base, STATE_PREFIX + found)) for base in state_bases())


def state_folders():
    """The state folders of this user's in each place they are made."""
    return [folder for base in state_bases()
            for folder in glob.glob(os.path.join(base, STATE_PREFIX + "?" * 8))
            if re.fullmatch(TOKEN, token(folder)) and files.mine_alone(folder)]


@contextlib.contextmanager
def claimed(folder):
    """Yields whether this run holds the lock of the state folder FOLDER
    that no run held, holding it meanwhile.  A folder that has lost its
    lock (a sandbox that outlived its platform made it again, or a kill
    came between its making and its lock) is claimed once it is stale."""
    path = os.path.join(folder, STATE_LOCK)
    with contextlib.suppress(OSError):
        if not os.path.lexists(path) and time.time() - os.lstat(folder).st_mtime > STALE:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600))
    try:
        lock = open(path, "r+", encoding="utf-8")
    except FileNotFoundError:
        lock = None
    with lock or contextlib.nullcontext():
        try:
            if lock:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            lock = None
        yield lock is not None


def held(folder):
    """Whether a run holds the state folder FOLDER, or is making it."""
    if not os.path.isdir(folder):
        return False
    with claimed(folder) as mine:
        return not mine and os.path.isdir(folder)


def clear(folder):
    """Removes the state folder FOLDER, its lock last, with what its
    sandboxes left: their processes, their cgroups and the mounts below
    it."""
    for pid in leftovers(folder):
        processes.kill_tree(pid)
    for path in our_cgroups(lambda found: found == token(folder)):
        remove_cgroup(path)
    for point in sorted(mounts_below(folder), reverse=True):
        processes.current.run(["umount", "--lazy", point], timeout=10)
    for entry in os.scandir(folder):
        if entry.name != STATE_LOCK:
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path)
            else:
                os.unlink(entry.path)
    os.unlink(os.path.join(folder, STATE_LOCK))
    os.rmdir(folder)


def leftovers(folder):
    """This user's processes that the sandboxes asked with FOLDER left
    running: those whose command line (conmon) or environment (an OCI
    runtime's runc init) names a path in it, and rootless Podman's pause
    process, whose pid is in it."""
    found = set()
    for path in glob.glob(os.path.join(folder, "**", "pause.pid"), recursive=True):
        with contextlib.suppress(OSError, ValueError), open(path, encoding="ascii") as f:
            pid = int(f.read().strip())
            if process_of(pid, "catatonit"):
                found.add(pid)
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid() and process_of(int(entry)) and any(
                (folder + "/").encode() in said(int(entry)) for said in (command_line, environ)):
            found.add(int(entry))
    return found


def command_line(pid):
    return proc_file(pid, "cmdline")


def environ(pid):
    return proc_file(pid, "environ")


def proc_file(pid, name):
    """The file NAME of the process PID, its NUL bytes as spaces."""
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read().replace(b"\0", b" ")
    except OSError:
        return b""


def process_of(pid, name=None):
    """Whether PID is a process of this user's (named NAME, if given)."""
    try:
        if os.stat(f"/proc/{pid}").st_uid != os.geteuid():
            return False
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            return name is None or f.read().strip() == name
    except OSError:
        return False


def our_cgroups(chosen):
    """The cgroups named for a state folder whose token CHOSEN(token)
    takes, in every hierarchy."""
    found = []
    for hierarchy in cgroup_hierarchies():
        with contextlib.suppress(OSError):
            for name in os.listdir(hierarchy):
                match = CGROUP.search(name)
                if match and chosen(match.group(1)):
                    found.append(os.path.join(hierarchy, name))
    return found


def cgroup_hierarchies():
    return [point for point, kind, _ in mount_table() if kind in ("cgroup", "cgroup2")]


def systemd_hierarchies():
    return [point for point, kind, options in mount_table()
            if kind == "cgroup2" or (kind == "cgroup" and "name=systemd" in options)]


def mounts_below(folder):
    return [point for point, _, _ in mount_table() if point.startswith(folder + "/")]


def mount_table():
    """(mount point, file system type, its options as a set) of each of
    this process's mounts."""
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.split()
            at = fields.index("-")
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
            found.append((point, fields[at + 1], set(fields[at + 3].split(","))))
    return found


def remove_cgroup(path):
    """Removes the cgroup PATH and those below it, first killing this
    user's processes in them."""
    for folder, _, _ in sorted(os.walk(path), key=lambda walked: -len(walked[0])):
        for _ in range(50):
            try:
                os.rmdir(folder)
                break
            except FileNotFoundError:
                break
            except OSError:
                for pid in cgroup_processes(folder):
                    if process_of(pid):
                        processes.kill_tree(pid)
                time.sleep(0.05)


def populated(path):
    """Whether a process is in the cgroup PATH or below it."""
    return any(cgroup_processes(folder) for folder, _, _ in os.walk(path))


def cgroup_processes(folder):
    try:
        with open(os.path.join(folder, "cgroup.procs"), encoding="ascii") as f:
            return [int(line) for line in f if line.strip()]
    except OSError:
        return []


KIND = Sandbox()
