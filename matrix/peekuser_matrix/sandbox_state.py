"""What the sandboxes keep while they run.  Each platform that keeps
state (Podman, LXC, gVisor, the OCI runtimes) is asked with a state folder
of its own: its run root, runtime folder and home, where the user's home,
/tmp and /run would otherwise hold them.  Its path is short whatever
TMPDIR is (Podman refuses a run root longer than 50 characters): it is
made by mkdtemp (a name of its own, 0700) in XDG_RUNTIME_DIR when that is
this user's own and short, or else in /tmp.  It is held locked while its
platform is asked, and removed at the end with what its sandboxes left:
their processes, cgroups and mounts.  What a killed matrix left, the next
one's first sandbox sweeps."""

import contextlib
import fcntl
import glob
import os
import re
import shutil
import tempfile
import time

from . import errors, files, processes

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
        yield lock is not None and still_the_lock(lock, path)


def still_the_lock(lock, path):
    """Whether LOCK, an open lock file, is still the one at PATH: the run
    that cleared its folder unlinks it before it lets go of it, and a
    lock taken after that is of a folder that is gone."""
    try:
        now = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return False
    held = os.fstat(lock.fileno())
    return (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino)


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
    needle = (folder + "/").encode()
    for pid in own_processes():
        if any(needle in said(pid) for said in (command_line, environ)):
            found.add(pid)
    return found


def own_processes():
    """The pids of this user's processes but this one's, each owner read
    from the scan of /proc itself: a run sweeps them for each platform
    that keeps state.  The kernel's threads, which run no program, are
    none of them: for root, most of what /proc lists."""
    me, uid = os.getpid(), os.geteuid()
    with os.scandir("/proc") as entries:
        for entry in entries:
            if not entry.name.isdigit() or int(entry.name) == me:
                continue
            try:
                owner = entry.stat(follow_symlinks=False).st_uid
            except OSError:
                continue  # it has ended
            if owner == uid and runs_a_program(entry.path):
                yield int(entry.name)


def runs_a_program(proc):
    """Whether the process whose folder of /proc is PROC runs a program: a
    kernel thread has none, nor has a process that has ended.  One whose
    program this user may not see may still name a folder on its command
    line, which anyone may read."""
    try:
        os.readlink(os.path.join(proc, "exe"))
    except FileNotFoundError:
        return False
    except OSError:
        pass
    return True


def command_line(pid):
    return proc_file(pid, "cmdline")


def environ(pid):
    return proc_file(pid, "environ")


def proc_file(pid, name):
    """The file NAME of the process PID, its NUL bytes as spaces."""
    try:
        fd = os.open(f"/proc/{pid}/{name}", os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return b""
    parts = []
    try:
        while part := os.read(fd, 65536):
            parts.append(part)
    except OSError:
        return b""
    finally:
        os.close(fd)
    return b"".join(parts).replace(b"\0", b" ")


def process_of(pid, name=None):
    """Whether PID is a process of this user's (named NAME, if given)."""
    try:
        if os.stat(f"/proc/{pid}").st_uid != os.geteuid():
            return False
        if name is None:
            return True
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            return f.read().strip() == name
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


def mount_table(mountinfo="/proc/self/mountinfo"):
    """(mount point, file system type, its options as a set) of each of
    this process's mounts, as its MOUNTINFO says them."""
    found = []
    with open(mountinfo, encoding="utf-8", errors="replace") as f:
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
