"""The container runtimes, asked as sandboxes are: OCI runtimes (runc,
crun), which run a bundle of the run's guest root per cell, made with the
runtime's own spec; Podman; and LXC.  Each is asked with a state folder of
its own (see sandbox_state).  What each gives is how a tool's row is asked
(channels.Tool's runs): runs(ctx, tool, channel)."""

import contextlib
import json
import os
import shutil

from . import errors, interface, processes, records
from .sandbox_state import cgroup_name, state_folder

# The default seccomp profile of Podman and the other container engines,
# from Debian's package.
PROFILE = "/usr/share/containers/seccomp.json"
PROFILE_PACKAGE = "golang-github-containers-common"
# crun refuses a host whose cgroups are hybrid (v1 controllers, and v2
# mounted at unified): a mount namespace of its own hides that mount.
HIDE_CGROUP2 = ("sh", "-c", '[ ! -d /sys/fs/cgroup/unified ] || '
                'mount -t tmpfs none /sys/fs/cgroup/unified && exec "$0" "$@"')


def oci(ctx, tool, channel):
    """Each cell's answer from the OCI runtime TOOL, which runs a bundle of
    the guest root per cell, with the seccomp profile that TOOL needs, if
    it needs one (its files)."""
    runtime = tool.around[0]
    profile = tool.files[0][0] if tool.files else None

    def command(cell, state):
        bundle = oci_bundle(ctx, runtime, cell, profile, state)
        line = [runtime, "--root", os.path.join(bundle, "state"), "run", "--bundle", bundle,
                f"peekuser-matrix-{os.getpid()}-{os.path.basename(bundle)}"]
        if runtime == "crun":
            line = ["unshare", "-m", *(["-r"] if os.geteuid() else []), "--", *HIDE_CGROUP2,
                    *line]
        return line, []

    return in_state(ctx, command)


def in_state(ctx, command, env=None):
    """Each cell's answer, as records.ask_cells gives it, from what
    COMMAND(cell, state) runs with its state in a folder of its own (see
    state_folder); ENV(state), if given, gives the environment."""
    with state_folder() as state:
        return records.ask_cells(ctx, lambda cell: command(cell, state),
                                 env(state) if env else None)


def podman(ctx, tool, channel):
    """Each cell's answer from Podman with its default seccomp profile,
    running the guest root, with its storage, its state, its runtime
    folder and its home in a state folder (see state_folder).  It runs
    its containers with runc and with limits below this host's: its own
    choices, crun and higher limits, do not run on every host (crun
    refuses hybrid cgroups).  As root, it runs in a PID and mount
    namespace of its own, whose first process dies with the matrix: its
    conmon, its container and its mounts go with it.  An ordinary user's
    Podman makes its own, held by its pause process, which goes with the
    state folder, or with the matrix when it is killed (see
    watching_pause)."""
    def command(cell, state):
        line = ["podman", "--root", os.path.join(state, "storage"),
                "--runroot", os.path.join(state, "run"), "--tmpdir", podman_tmpdir(state),
                "--events-backend=none", "run", "--rm", "--network=none", "--runtime", "runc",
                "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024"]
        if os.geteuid() == 0:
            line = [*ALONE, *line, f"--cgroup-parent=/{cgroup_name(state, 'podman')}"]
        return [*line, "--rootfs", ctx.guest_root(), *records.in_root_command(cell)], []

    with state_folder() as state, watching_pause(state):
        return records.ask_cells(ctx, lambda cell: command(cell, state),
                                 dict(os.environ, **podman_environment(state)), at_once=True)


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
    """What Podman needs in its environment: its home and its runtime
    folder in STATE, not in the user's home or /tmp.  Its configuration there, which an
    ordinary user's Podman reads after the host's (root's reads the
    host's alone), has it keep its locks in files in STATE rather than in
    /dev/shm, where a file of each user's would stay."""
    folder = os.path.join(state, ".config", "containers")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "containers.conf"), "w", encoding="utf-8") as f:
        f.write('[engine]\nlock_type = "file"\n')
    return {"HOME": state, "XDG_RUNTIME_DIR": state}


def lxc(ctx, tool, channel):
    """Each cell's answer from LXC's lxc-execute, in a container of the
    guest root: as root with the host's ids, for an ordinary user with
    the ids /etc/subuid and /etc/subgid give it.  Its containers, their configuration and its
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

    return in_state(ctx, command, lambda state: dict(os.environ, HOME=state,
                                                     XDG_RUNTIME_DIR=state))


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


def oci_bundle(ctx, runtime, cell, profile, state):
    """A bundle whose container runs the cell runner on CELL's program in
    the run's guest root: the runtime's own spec (rootless for an ordinary
    user), with the seccomp profile in the file PROFILE, if given.  It is made
    anew for each try: the runtime's spec refuses a bundle that has one,
    and the runtime a container whose state a first try left.  It is in
    the state folder STATE, where what its container leaves running is
    found (see leftovers); root's container has its cgroups named for
    STATE (see cgroup_name)."""
    bundle = os.path.join(state, f"bundle-{runtime}{'-profiled' if profile else ''}"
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
    if profile:
        with open(profile, encoding="utf-8") as f:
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
