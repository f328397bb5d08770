"""Debian's suites as root file systems of the matrix's own, so that the
layers, sandboxes and tracers are asked as each suite ships them, on this
host's kernel.

A suite's root is mmdebstrap's essential variant with the packages that
the kinds run from it (those the suite ships), made once into the cache
from the mirror that the matrix's apt state uses.  It is kept whole or not
at all: made beside its place and renamed into it, with a manifest of what
it holds, checked at each use.  It is made anew only when one of its
packages has changed in the suite's package lists; offline, the cached
root serves.  A program runs in it through bwrap, with the run's programs
bound at INSIDE."""

import contextlib
import dataclasses
import errno
import fcntl
import glob
import os
import re
import secrets
import shutil
import stat
import tarfile
import tempfile
import threading
import time

from . import cache, debian, errors, files, interface, processes, records, tools

# What the roots need of the matrix's apt state: the lists of every suite.
ENTRIES = tuple(debian.Entry(suite, "base-files", "amd64") for suite in debian.SUITES)
# Where a root shows the run's guest programs and the run's folder: mount
# points made in every root, outside what a sandbox's profile hides
# (firejail's hides much of /run).
INSIDE = "/peekuser"
GUESTS, WORK, BINARIES = f"{INSIDE}/guests", f"{INSIDE}/work", f"{INSIDE}/binaries"
# What makes a root, and what runs in it.
MMDEBSTRAP = interface.Package("mmdebstrap", interface.OPTIONAL, ("mmdebstrap",))
BWRAP = interface.Package("bubblewrap", interface.OPTIONAL, ("bwrap",))
# An ordinary user's mmdebstrap maps the root's ids through these.
UIDMAP = interface.Package("uidmap", interface.OPTIONAL, ("newuidmap",))
# mmdebstrap runs in namespaces of unshare's (see command).
UNSHARE = interface.Package("util-linux", interface.OPTIONAL, ("unshare",))
PACKAGES = (MMDEBSTRAP, BWRAP, UIDMAP, UNSHARE)
# The file of a root that says what it holds, and is checked at each use.
STATUS = "var/lib/dpkg/status"
# What every root runs besides its packages' programs: a sandbox is tried
# with it before it is asked.
TRUE = "/bin/true"
# Why a root is made that was never there: its note says no more.
NONE_YET = "none yet"


@dataclasses.dataclass(frozen=True)
class Root:
    """A suite's root, ready to run in: its folder, the version of each
    package it holds, and how it came ("cached", or how long it took to
    make, and why anew)."""
    suite: str
    path: str
    versions: dict
    note: str

    def enter(self, ctx, binds=()):
        """The command that runs what follows it in this root, with the
        run's guest programs at GUESTS, and each of BINDS, (path, where)
        pairs, at WHERE, in WORK (a tmpfs) or BINARIES.  Only what is
        named is bound: the run's folder holds mounts of its own that come
        and go (Podman's), which a bound copy would take along.  The
        host's /proc and /sys are bound, not mounted anew: a sandbox in
        the root can mount a proc of its own only where the proc it sees
        is the host's whole one, and gVisor reads the host's cgroups.  The
        root's temporary folder is its own /tmp, whatever TMPDIR the host
        gives: the host's is not there, and the rest of the root is read
        only."""
        return ["bwrap", "--ro-bind", self.path, "/", "--dev", "/dev", "--bind", "/proc", "/proc",
                "--ro-bind", "/sys", "/sys", "--tmpfs", "/tmp", "--tmpfs", "/run",
                "--ro-bind", ctx.guests, GUESTS, "--tmpfs", WORK,
                *(w for path, where in binds for w in ("--ro-bind", path, where)),
                "--setenv", "TMPDIR", "/tmp", "--die-with-parent", "--"]

    def ask(self, ctx, commands, around=(), binds=(), **how):
        """Each cell's answer in this root, as records.ask_on_host gives it
        on the host: the cell runner, run by AROUND (if given) under the
        command COMMANDS gives, with the BINDS of enter and HOW's further
        arguments (in_root, env)."""
        return records.ask_on_host(ctx, commands, around=[*self.enter(ctx, binds), *around],
                                   guests=GUESTS, **how)


def mount_points(root):
    """The folders in ROOT that a run's folders are bound to."""
    return [os.path.join(root, path.lstrip("/")) for path in (GUESTS, WORK, BINARIES)]


class Roots:
    """The suites' roots of one run, each found or made once, in the cache
    folder FOLDER through ARCHIVE (a debian.Archive) for the packages
    PACKAGES names."""

    def __init__(self, folder, archive, progress, packages):
        self.folder = os.path.join(folder, "roots")
        self.archive = archive
        self.progress = progress
        self.packages = tuple(sorted(set(packages)))
        self._found = {}
        self._lock = threading.Lock()
        self._locks = {}
        self._ready = None

    def root(self, suite):
        """SUITE's root, or Trouble saying why there is none; asked once
        per run, whoever asks first."""
        with self._lock:
            lock = self._locks.setdefault(suite, threading.Lock())
            if self._ready is None:
                self._ready = self._prepare_folder()
        with lock:
            if suite not in self._found:
                try:
                    if self._ready:
                        raise errors.Trouble(self._ready)
                    self._found[suite] = self._root(suite)
                except errors.Trouble as e:
                    self._found[suite] = e
            found = self._found[suite]
        if isinstance(found, errors.Trouble):
            raise found
        return found

    def _prepare_folder(self):
        """Makes the roots' folder this user's alone, the roots in it being
        writable in places by anyone who reaches them (their tmp), and
        sweeps what killed runs left making roots; returns why the roots
        cannot be kept here, or ""."""
        why = private_folder(self.folder)
        if not why:
            sweep_scratch(self.folder, self.progress)
        return why

    def _root(self, suite):
        where = os.path.join(self.folder, suite)
        self.archive.ensure_lists()
        why = self._unusable(suite, where)
        if why is None:
            return Root(suite, where, installed(where), "cached")
        if self.archive.offline:
            raise debian.Unavailable(f"no usable {debian.SUITES[suite]} root in the cache "
                                     f"({why}), and {self.archive.offline}")
        lacking = cannot_make()
        if lacking:
            raise errors.Trouble(lacking)
        with cache.locked(os.path.join(self.folder, f"{suite}.lock")):
            why = self._unusable(suite, where)
            if why is None:
                return Root(suite, where, installed(where), "cached")
            seconds = self._make(suite, where)
        note = f"made in {seconds:.0f} s" + (f" anew ({why})" if why != NONE_YET else "")
        return Root(suite, where, installed(where), note)

    def _unusable(self, suite, where):
        """Why the cached root of SUITE at WHERE cannot serve, or None.  A
        root that is whole serves until one of its packages changes in the
        suite's lists; whether one has is found once per update of them."""
        if not os.path.isdir(where):
            return NONE_YET
        manifest = cache.read_json(where + ".json")
        why = manifest_damage(manifest, where)
        if why:
            return why
        if manifest["asked"] != list(self.packages):
            return "other packages asked"
        if manifest["status"] != status_checksum(where):
            return f"its {STATUS} was damaged"
        lacking = [p for p in mount_points(where) if not os.path.isdir(p)]
        if lacking:
            return f"it has no /{os.path.relpath(lacking[0], where)}"
        why = changed_file(where, manifest["files"])
        if why:
            return why
        stamp = self.archive.lists_stamp()
        if self.archive.offline or manifest["lists"] == stamp:
            return None
        changed = changed_packages(installed(where), self.archive.suite_versions(suite))
        if changed:
            return f"{changed[0]} changed" + (f", and {len(changed) - 1} more"
                                              if len(changed) > 1 else "")
        cache.write_json(where + ".json", dict(manifest, lists=stamp))
        return None

    def _make(self, suite, where):
        """Makes SUITE's root into WHERE, with the packages asked that the
        suite ships; returns the seconds it took."""
        began = time.monotonic()
        label = debian.SUITES[suite]
        shipped = [p for p in self.packages if self.archive.ships(p, suite)]
        self.progress.status(f"making the {label} root ({', '.join(shipped)})")
        uri, keyring = self.archive.mirror()
        tars = os.path.join(os.path.dirname(self.folder), "tmp")
        os.makedirs(tars, exist_ok=True)
        stamp = self.archive.lists_stamp()
        with tempfile.TemporaryDirectory(dir=tars) as tmp, \
                self._scratch() as scratch:
            tar = os.path.join(tmp, "root.tar")
            space = Space((os.path.dirname(scratch), tars))

            def show_progress():
                space.measure()
                self.progress.status(f"making the {label} root: {_size(tar) / 1e6:.0f} MB")

            code, _, err = processes.current.run(
                command(suite, shipped, tar, uri, keyring),
                env=dict(os.environ, TMPDIR=scratch), while_running=show_progress)
            said = err.decode(errors="replace")
            if code != 0 or not os.path.isfile(tar):
                if os.strerror(errno.ENOSPC) in said:
                    raise errors.Trouble(f"no space left on {space.fullest()}: mmdebstrap "
                                         f"could not make the {label} root")
                raise errors.Trouble(f"mmdebstrap could not make the {label} root: "
                                     + _last_error(said))
            self._keep(label, tar, where, stamp)
        seconds = time.monotonic() - began
        self.progress.step(f"made the {label} root in {seconds:.0f} s")
        return seconds

    def _keep(self, label, tar, where, stamp):
        """Unpacks the root in TAR into WHERE, in place of what was there,
        with its manifest; a tar cut short or a full disk is Trouble."""
        # What was there goes first, its manifest before it.
        if os.path.exists(where + ".json"):
            os.unlink(where + ".json")
        if os.path.isdir(where):
            cache.remove_folder(where)
        try:
            with cache.new_folder(where) as part:
                unpack(tar, part)
                for path in mount_points(part):
                    os.makedirs(path)
                files = record(part, self.packages)
                # The manifest comes last: a root without one is none.
                cache.write_json(where + ".json", {
                    "asked": list(self.packages), "lists": stamp,
                    "status": status_checksum(part), "files": files})
        except OSError as e:
            if e.errno == errno.ENOSPC:
                raise errors.Trouble(f"no space left on {self.folder}: cannot keep the "
                                     f"{label} root") from None
            raise errors.Trouble(f"cannot keep the {label} root: "
                                 f"{e.filename or 'error'}: {e.strerror}") from None
        except errors.Trouble as e:
            raise errors.Trouble(f"the {label} root that mmdebstrap made cannot be used: "
                                 f"{e}") from None

    @contextlib.contextmanager
    def _scratch(self):
        """Yields a folder for mmdebstrap's own scratch (see scratch_folder),
        named in a lock file in the roots' folder, held while it is used:
        what a killed run left there, the next one sweeps."""
        path = os.path.join(scratch_folder(), secrets.token_hex(8))
        making = os.path.join(self.folder, "making")
        os.makedirs(making, mode=0o700, exist_ok=True)
        lock = os.path.join(making, os.path.basename(path) + ".lock")
        with open(lock + ".part", "w", encoding="utf-8") as f:
            # Locked and named before it is seen, and the folder made only
            # then: the sweep never takes a folder in use for a leftover.
            fcntl.flock(f, fcntl.LOCK_EX)
            f.write(path)
            f.flush()
            os.rename(lock + ".part", lock)
            os.mkdir(path)
            os.chmod(path, 0o711)
            try:
                yield path
            finally:
                if remove_scratch(path):
                    os.unlink(lock)


class Space:
    """The least room seen left on each of FOLDERS' file systems while
    something fills them."""

    def __init__(self, folders):
        self.least = {folder: None for folder in folders}
        self.measure()

    def measure(self):
        for folder, least in self.least.items():
            try:
                found = os.statvfs(folder)
            except OSError:
                continue
            left = (found.f_bfree if os.geteuid() == 0 else found.f_bavail) * found.f_frsize
            self.least[folder] = left if least is None else min(least, left)

    def fullest(self):
        """The folder whose file system had the least room left."""
        self.measure()
        known = {f: left for f, left in self.least.items() if left is not None}
        return min(known, key=known.get) if known else " or ".join(self.least)


def private_folder(path):
    """Makes the folder PATH, or keeps it, as this user's alone (mode
    0700); returns why it cannot be, or ""."""
    try:
        os.makedirs(path, mode=0o700, exist_ok=True)
        found = os.lstat(path)
        if not stat.S_ISDIR(found.st_mode) or found.st_uid != os.geteuid():
            return (f"{path} is not a folder of this user's: the roots cannot be kept there; "
                    f"remove it")
        if stat.S_IMODE(found.st_mode) != 0o700:
            os.chmod(path, 0o700)
    except OSError as e:
        return f"{e.filename or path}: {e.strerror}"
    return ""


def scratch_folder():
    """The folder of this user's that holds mmdebstrap's scratch, in the
    system's temporary folder: mmdebstrap's apt reaches it as another
    user (_apt, or a subordinate id), who cannot enter a home folder.
    Others may pass through it but not see what is in it."""
    path = os.path.join(tempfile.gettempdir(), f"peekuser-matrix-roots-{os.geteuid()}")
    with contextlib.suppress(FileExistsError):
        os.mkdir(path, 0o711)
    if not files.mine_alone(path):
        raise errors.Trouble(f"{path} is not a folder of this user's alone: mmdebstrap "
                             f"cannot work there; remove it, or set TMPDIR elsewhere")
    os.chmod(path, 0o711)
    return path


def sweep_scratch(folder, progress):
    """Removes the scratch that killed runs left making roots, each named
    by a lock file in FOLDER/making that no run holds."""
    for lock in glob.glob(os.path.join(folder, "making", "*.lock")):
        try:
            with open(lock, encoding="utf-8") as f:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                path = f.read().strip()
                if not _a_scratch(path) or remove_scratch(path):
                    os.unlink(lock)
                else:
                    progress.step(f"cannot remove {path}, what a stopped run left making "
                                  "a root: the next run tries again")
        except (BlockingIOError, FileNotFoundError):
            continue


def _a_scratch(path):
    """Whether PATH is a scratch folder of this user's, as _scratch makes."""
    parent = os.path.dirname(path)
    try:
        found = os.lstat(parent)
    except OSError:
        return False
    return (os.path.isabs(path) and stat.S_ISDIR(found.st_mode)
            and found.st_uid == os.geteuid() and
            os.path.basename(parent) == f"peekuser-matrix-roots-{os.geteuid()}")


def remove_scratch(path):
    """Removes the scratch folder PATH; returns whether it is gone.  What
    mmdebstrap made there for an ordinary user belongs to the user's
    subordinate ids: it is removed as root of a user namespace of them."""
    shutil.rmtree(path, ignore_errors=True)
    if os.path.lexists(path) and os.geteuid() != 0:
        with contextlib.suppress(errors.Trouble, errors.Stopped):
            processes.current.run(["unshare", *NAMESPACE_ROOT, "rm", "-rf", "--", path])
    return not os.path.lexists(path)


# An ordinary user as root of a user namespace of its subordinate ids,
# with its own id as root: what mmdebstrap makes is the user's or theirs.
NAMESPACE_ROOT = ("--user", "--map-auto", "--map-root-user")


def command(suite, packages, tar, uri, keyring):
    """mmdebstrap's command that makes SUITE's root with PACKAGES into the
    tar file TAR, from the mirror URI.  mmdebstrap is the first process of
    a PID namespace that dies with unshare, and unshare with the matrix:
    nothing of it outlives the matrix, even killed, and its mounts are in a
    mount namespace of its own.  As root, it runs in its root mode; an
    ordinary user is root of a user namespace of its subordinate ids (see
    NAMESPACE_ROOT), where mmdebstrap's unshare mode needs no user
    namespace of its own.  It says what went wrong (apt's and tar's
    errors, such as a full disk) only when not quiet."""
    mode, users = ("root", ()) if os.geteuid() == 0 else ("unshare", NAMESPACE_ROOT)
    line = ["unshare", *users, "--mount", "--pid", "--kill-child", "--",
            "mmdebstrap", "--variant=essential", f"--mode={mode}", "--format=tar",
            "--aptopt=Acquire::Check-Valid-Until \"false\""]
    if packages:
        line.append("--include=" + ",".join(packages))
    return line + [suite, tar, f"deb [signed-by={keyring} check-valid-until=no] {uri} "
                               f"{suite} main"]


def cannot_make():
    """Why no root can be made here, or ""."""
    lacking = (tools.missing(MMDEBSTRAP.commands, MMDEBSTRAP.name)
               or tools.missing(UNSHARE.commands, UNSHARE.name))
    if lacking or os.geteuid() == 0:
        return lacking
    if not interface.subordinate_ids():
        user = interface.host_user()
        ids = free_subordinate_ids()
        return (f"mmdebstrap --mode=unshare needs subordinate ids for {user} in /etc/subuid "
                f"and /etc/subgid: add them with usermod --add-subuids {ids} "
                f"--add-subgids {ids} {user}")
    return tools.missing(UIDMAP.commands, UIDMAP.name)


def free_subordinate_ids(files=("/etc/subuid", "/etc/subgid"), count=65536, first=100000):
    """The first range of COUNT ids from FIRST on, in steps of COUNT (as
    useradd gives them), that no user holds in either of FILES, as
    usermod takes it: "100000-165535"."""
    held = []
    for path in files:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            fields = line.strip().split(":")
            if len(fields) == 3 and fields[1].isdigit() and fields[2].isdigit():
                held.append((int(fields[1]), int(fields[1]) + int(fields[2])))
    start = first
    while any(begin < start + count and start < end for begin, end in held):
        start += count
    return f"{start}-{start + count - 1}"


def unpack(tar, folder):
    """Unpacks the root in TAR into FOLDER: its files, links and folders;
    no device nodes or FIFOs (bwrap gives the root a /dev of its own), no
    set-id bits (an ordinary user's copy is its own), and nothing that
    would land outside FOLDER, through a path or a link unpacked before.
    A tar that is cut short is Trouble: what it holds may be a part of
    the root only."""
    top = os.path.realpath(folder)

    def inside(path):
        found = os.path.realpath(path)
        return found == top or found.startswith(top + os.sep)

    if not whole_tar(tar):
        raise errors.Trouble("its tar is cut short")
    try:
        with tarfile.open(tar) as archive:
            for info in archive:
                name = info.name.lstrip("/")
                if info.isdev() or info.isfifo() or ".." in name.split("/"):
                    continue
                if not inside(os.path.join(folder, os.path.dirname(name))) or (
                        info.islnk() and not inside(os.path.join(folder,
                                                                 info.linkname.lstrip("/")))):
                    raise errors.Trouble(f"the root's {info.name} would lie outside it")
                info.name, info.mode = name, info.mode & ~0o6000
                if info.islnk():
                    info.linkname = info.linkname.lstrip("/")
                archive.extract(info, folder)
    except (tarfile.TarError, EOFError) as e:
        raise errors.Trouble(f"its tar cannot be read: {e}") from None


def whole_tar(path):
    """Whether the tar file PATH ends as a tar ends: whole blocks, the
    last two of them empty."""
    try:
        with open(path, "rb") as f:
            size = f.seek(0, os.SEEK_END)
            if size < 1024 or size % 512:
                return False
            f.seek(size - 1024)
            return f.read(1024) == bytes(1024)
    except OSError:
        return False


def record(root, packages):
    """What the matrix runs in ROOT, as a stat says it is: every file that
    dpkg lists of PACKAGES (those the root holds), and TRUE, by its path
    in the root with the links on the way resolved (see stat_record).
    Checked at each use (see changed_file): cheap, where a checksum of
    them all would take seconds.  A file listed that is not there is
    Trouble."""
    paths = {TRUE}
    for package in packages:
        for listed in (f"{package}.list", f"{package}:amd64.list"):
            try:
                with open(os.path.join(root, "var/lib/dpkg/info", listed),
                          encoding="utf-8", errors="replace") as f:
                    paths.update(line.rstrip("\n") for line in f if line.strip())
            except FileNotFoundError:
                continue
    files = {}
    for path in sorted(paths):
        real = resolved(root, path)
        found = stat_record(os.path.join(root, real))
        if found is None:
            raise errors.Trouble(f"it has no {path}")
        if found[0] != "folder":
            files[real] = found
    return files


def resolved(root, path):
    """PATH, absolute in ROOT, as a path relative to ROOT whose folders
    are no links: each link on the way is followed within the root, as
    the root's own programs see it."""
    parts, done, hops = [p for p in path.split("/") if p], [], 0
    while parts:
        part = parts.pop(0)
        if part in (".", ".."):
            if part == ".." and done:
                done.pop()
            continue
        full = os.path.join(root, *done, part)
        if parts and os.path.islink(full) and hops < 40:
            hops += 1
            target = os.readlink(full)
            done = [] if target.startswith("/") else done
            parts = [p for p in target.split("/") if p] + parts
            continue
        done.append(part)
    return "/".join(done)


def stat_record(path):
    """What PATH is, for changed_file to compare: a folder; a link and its
    target; a file, its size, mode and time of change (whole seconds, as a
    tar keeps it); or anything else and its mode; None if there is
    nothing there."""
    try:
        found = os.lstat(path)
    except OSError:
        return None
    if stat.S_ISDIR(found.st_mode):
        return ["folder"]
    if stat.S_ISLNK(found.st_mode):
        return ["link", os.readlink(path)]
    if stat.S_ISREG(found.st_mode):
        return ["file", found.st_size, stat.S_IMODE(found.st_mode), int(found.st_mtime)]
    return ["other", found.st_mode]


def changed_file(root, files):
    """Why the files of ROOT that FILES records (see record) are not as
    recorded, naming the first that is not, or None."""
    for path, known in files.items():
        found = stat_record(os.path.join(root, path))
        if found is None:
            return f"no {path}"
        if found != known:
            return f"{path} changed"
    return None


def manifest_damage(manifest, where):
    """Why MANIFEST, read for the root WHERE, cannot be trusted, or ""."""
    if manifest is None:
        return ("its manifest is missing" if not os.path.lexists(where + ".json")
                else "its manifest is damaged")
    if isinstance(manifest, dict) and "files" not in manifest:
        return "its manifest, of an older matrix, records none of its files"
    fields = {"asked": list, "status": dict, "files": dict, "lists": (float, int, type(None))}
    if not isinstance(manifest, dict) or not all(
            isinstance(manifest.get(k), kinds) for k, kinds in fields.items()):
        return "its manifest is damaged"
    if not all(isinstance(v, list) for v in manifest["files"].values()):
        return "its manifest is damaged"
    return ""


def installed(root):
    """The version of each package installed in ROOT, by name."""
    versions, fields = {}, {}
    try:
        with open(os.path.join(root, STATUS), encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return versions
    for stanza in text.split("\n\n"):
        fields = debian.parse_stanza(stanza)
        if "Package" in fields and fields.get("Status", "").endswith(" installed"):
            versions[fields["Package"]] = fields.get("Version", "")
    return versions


def changed_packages(have, lists):
    """The packages of HAVE (name: version) whose version the suite's
    LISTS (name: set of versions) no longer hold."""
    return sorted(name for name, version in have.items() if version not in lists.get(name, ()))


def status_checksum(root):
    """The checksum of ROOT's dpkg status file (see cache.checksum), or
    None when it cannot be read."""
    try:
        return cache.checksum(os.path.join(root, STATUS))
    except OSError:
        return None


def _size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def _last_error(text):
    errors = re.findall(r"^E: (.*)", text, re.M)
    lines = [line for line in text.splitlines() if line.strip()]
    return errors[0] if errors else (lines[-1] if lines else "no reason given")
