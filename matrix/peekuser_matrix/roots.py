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

import dataclasses
import os
import re
import tarfile
import tempfile
import threading
import time

from . import cache, debian, shared

# What the roots need of the matrix's apt state: the lists of every suite.
ENTRIES = tuple(debian.Entry(suite, "base-files", "amd64") for suite in debian.SUITES)
# Where a root shows the run's guest programs and the run's folder: mount
# points made in every root, outside what a sandbox's profile hides
# (firejail's hides much of /run).
INSIDE = "/peekuser"
GUESTS, WORK, BINARIES = f"{INSIDE}/guests", f"{INSIDE}/work", f"{INSIDE}/binaries"
# What makes a root, and what runs in it.
MMDEBSTRAP = shared.Package("mmdebstrap", shared.OPTIONAL, ("mmdebstrap",))
BWRAP = shared.Package("bubblewrap", shared.OPTIONAL, ("bwrap",))
# An ordinary user's mmdebstrap maps the root's ids through these.
UIDMAP = shared.Package("uidmap", shared.OPTIONAL, ("newuidmap",))
PACKAGES = (MMDEBSTRAP, BWRAP, UIDMAP)
# The file of a root that says what it holds, and is checked at each use.
STATUS = "var/lib/dpkg/status"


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
        is the host's whole one, and gVisor reads the host's cgroups."""
        return ["bwrap", "--ro-bind", self.path, "/", "--dev", "/dev", "--bind", "/proc", "/proc",
                "--ro-bind", "/sys", "/sys", "--tmpfs", "/tmp", "--tmpfs", "/run",
                "--ro-bind", ctx.guests, GUESTS, "--tmpfs", WORK,
                *(w for path, where in binds for w in ("--ro-bind", path, where)),
                "--die-with-parent", "--"]

    def ask(self, ctx, commands, around=(), binds=(), **how):
        """Each cell's answer in this root, as shared.ask_on_host gives it
        on the host: the cell runner, run by AROUND (if given) under the
        command COMMANDS gives, with the BINDS of enter and HOW's further
        arguments (in_root, env)."""
        return shared.ask_on_host(ctx, commands, around=[*self.enter(ctx, binds), *around],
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

    def root(self, suite):
        """SUITE's root, or Trouble saying why there is none; asked once
        per run, whoever asks first."""
        with self._lock:
            lock = self._locks.setdefault(suite, threading.Lock())
        with lock:
            if suite not in self._found:
                try:
                    self._found[suite] = self._root(suite)
                except shared.Trouble as e:
                    self._found[suite] = e
            found = self._found[suite]
        if isinstance(found, shared.Trouble):
            raise found
        return found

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
            raise shared.Trouble(lacking)
        with cache.locked(os.path.join(self.folder, f"{suite}.lock")):
            why = self._unusable(suite, where)
            if why is None:
                return Root(suite, where, installed(where), "cached")
            seconds = self._make(suite, where)
        note = f"made in {seconds:.0f} s" + (f" anew ({why})" if why != "none yet" else "")
        return Root(suite, where, installed(where), note)

    def _unusable(self, suite, where):
        """Why the cached root of SUITE at WHERE cannot serve, or None.  A
        root that is whole serves until one of its packages changes in the
        suite's lists; whether one has is found once per update of them."""
        manifest = cache.read_json(where + ".json")
        if not (isinstance(manifest, dict) and os.path.isdir(where)):
            return "none yet"
        if manifest.get("asked") != list(self.packages):
            return "other packages asked"
        if manifest.get("status") != status_checksum(where):
            return f"its {STATUS} was damaged"
        lacking = [p for p in mount_points(where) if not os.path.isdir(p)]
        if lacking:
            return f"it has no /{os.path.relpath(lacking[0], where)}"
        stamp = self.archive.lists_stamp()
        if self.archive.offline or manifest.get("lists") == stamp:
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
        scratch = os.path.join(os.path.dirname(self.folder), "tmp")
        os.makedirs(scratch, exist_ok=True)
        stamp = self.archive.lists_stamp()
        with tempfile.TemporaryDirectory(dir=scratch) as tmp:
            tar = os.path.join(tmp, "root.tar")
            # mmdebstrap's own scratch stays in the system's temporary
            # folder: in a user namespace, the mapped root cannot enter a
            # home folder.
            code, _, err = shared.processes.run(
                command(suite, shipped, tar, uri, keyring),
                while_running=lambda: self.progress.status(
                    f"making the {label} root: {_size(tar) / 1e6:.0f} MB"))
            if code != 0 or not os.path.isfile(tar):
                raise shared.Trouble(f"mmdebstrap could not make the {label} root: "
                                     + _last_error(err.decode(errors="replace")))
            # What was there goes first, its manifest before it.
            if os.path.exists(where + ".json"):
                os.unlink(where + ".json")
            if os.path.isdir(where):
                cache.remove_folder(where)
            with cache.new_folder(where) as part:
                unpack(tar, part)
                for path in mount_points(part):
                    os.makedirs(path)
                # The manifest comes last: a root without one is none.
                cache.write_json(where + ".json", {
                    "asked": list(self.packages), "lists": stamp,
                    "status": status_checksum(part)})
        seconds = time.monotonic() - began
        self.progress.step(f"made the {label} root in {seconds:.0f} s")
        return seconds


def command(suite, packages, tar, uri, keyring):
    """mmdebstrap's command that makes SUITE's root with PACKAGES into the
    tar file TAR, from the mirror URI: as root, as root; for an ordinary
    user, in a user namespace of its subordinate ids."""
    mode = "root" if os.geteuid() == 0 else "unshare"
    line = ["mmdebstrap", "--quiet", "--variant=essential", f"--mode={mode}", "--format=tar",
            "--aptopt=Acquire::Check-Valid-Until \"false\""]
    if packages:
        line.append("--include=" + ",".join(packages))
    return line + [suite, tar, f"deb [signed-by={keyring} check-valid-until=no] {uri} "
                               f"{suite} main"]


def cannot_make():
    """Why no root can be made here, or ""."""
    lacking = shared.missing(MMDEBSTRAP.commands, MMDEBSTRAP.name)
    if lacking or os.geteuid() == 0:
        return lacking
    if not shared.subordinate_ids():
        user = shared.host_user()
        return (f"mmdebstrap --mode=unshare needs subordinate ids for {user} in /etc/subuid "
                f"and /etc/subgid: add them with usermod --add-subuids 100000-165535 "
                f"--add-subgids 100000-165535 {user}")
    return shared.missing(UIDMAP.commands, UIDMAP.name)


def unpack(tar, folder):
    """Unpacks the root in TAR into FOLDER: its files, links and folders;
    no device nodes or FIFOs (bwrap gives the root a /dev of its own), no
    set-id bits (an ordinary user's copy is its own), and nothing that
    would land outside FOLDER, through a path or a link unpacked before."""
    top = os.path.realpath(folder)

    def inside(path):
        found = os.path.realpath(path)
        return found == top or found.startswith(top + os.sep)

    with tarfile.open(tar) as archive:
        for info in archive:
            name = info.name.lstrip("/")
            if info.isdev() or info.isfifo() or ".." in name.split("/"):
                continue
            if not inside(os.path.join(folder, os.path.dirname(name))) or (
                    info.islnk() and not inside(os.path.join(folder, info.linkname.lstrip("/")))):
                raise shared.Trouble(f"the root's {info.name} would lie outside it")
            info.name, info.mode = name, info.mode & ~0o6000
            if info.islnk():
                info.linkname = info.linkname.lstrip("/")
            archive.extract(info, folder)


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


def suite_platform(ctx, kind, name, package, version, ask, suite, pattern=None,
                   needs_root=False, trial=None):
    """NAME, a tool of Debian's PACKAGE as the KIND asks it, as SUITE ships
    it: a row of its own, named with the version that the command VERSION
    prints in the suite's root (PATTERN, as shared.version takes it), and
    asked by ASK(root).  A tool that must be set-user-id (NEEDS_ROOT)
    cannot be so in an ordinary user's root, and is left out for one.
    TRIAL(root), if given, is a command that must succeed for the tool to
    be asked at all: a sandbox that cannot run /bin/true is left out, with
    its status."""
    label = debian.SUITES[suite]

    def prepare(platform):
        if needs_root and os.geteuid() != 0:
            platform.left_out = "needs root"
            return
        lacking = shared.missing(BWRAP.commands, BWRAP.name)
        if lacking:
            raise shared.Trouble(lacking)
        root = ctx.roots.root(suite)
        if package not in root.versions:
            platform.left_out = f"{label} does not ship {package}"
            return
        enter = root.enter(ctx)
        found = shared.version(enter + list(version), *([pattern] if pattern else []))
        if found == "?":  # proot 5.4 prints no version of its own
            found = debian.upstream(root.versions[package])
        platform.name = f"{shared.versioned(name, found)} ({label})"
        platform.note = "" if root.note == "cached" else f"the root {root.note}"
        if trial:
            code, _, err = shared.processes.run(trial(root), ctx.timeout)
            if code != 0:
                said = err.decode(errors="replace").strip().splitlines()
                platform.left_out = (f"cannot run /bin/true in the {label} root (status {code}"
                                     + (f": {said[-1]}" if said else "") + ")")
                return
        platform.run = lambda: ask(root)

    platform = shared.host_platform(f"{name} ({label})", kind, None)
    platform.prepare = prepare
    return platform
