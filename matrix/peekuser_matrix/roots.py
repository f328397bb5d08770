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
import os
import secrets
import tempfile
import threading
import time

from . import cache, debian, errors, interface, processes, records
from .root_files import (STATUS, changed_file, changed_packages, installed, manifest_damage, record,
                         status_checksum)
from .root_making import (MMDEBSTRAP, UIDMAP, UNSHARE, Space, cannot_make, command, private_folder,
                          remove_scratch, scratch_folder, sweep_scratch, unpack)
from .root_making import file_size, last_error, merging_hooks

# What the roots need of the matrix's apt state: the lists of every suite.
ENTRIES = tuple(debian.Entry(suite, "base-files", "amd64") for suite in debian.SUITES)
# Where a root shows the run's guest programs and the run's folder: mount
# points made in every root, outside what a sandbox's profile hides
# (firejail's hides much of /run).
INSIDE = "/peekuser"
GUESTS, WORK, BINARIES = f"{INSIDE}/guests", f"{INSIDE}/work", f"{INSIDE}/binaries"
# What runs a program in a root.
BWRAP = interface.Package("bubblewrap", interface.OPTIONAL, ("bwrap",))
PACKAGES = (MMDEBSTRAP, BWRAP, UIDMAP, UNSHARE)
# What every root runs besides its packages' programs: a sandbox is tried
# with it before it is asked.
TRUE = "/bin/true"
# Why a root is made that was never there: its note says no more.
NONE_YET = "none yet"
# How roots are made, counted: one made otherwise, by another version of
# the matrix (before gdb's Python was compiled in it, say), is made anew.
MAKING = 2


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
        why = self._unusable(suite, where)
        if why is None:
            return Root(suite, where, installed(where), "cached")
        if self.archive.offline:
            raise errors.Unavailable(f"no usable {debian.SUITES[suite]} root in the cache "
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
        if manifest.get("making") != MAKING:
            return "made otherwise, by another version of the matrix"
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
        self.archive.ensure_lists()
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
        self.progress.status(f"making the {label} root (of {', '.join(self.packages)}, those "
                             f"it has)")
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
                self.progress.status(f"making the {label} root: {file_size(tar) / 1e6:.0f} MB")

            code, _, err = processes.current.run(
                command(suite, self.packages, tar, uri, keyring,
                        hooks=merging_hooks(self.archive, suite)),
                env=dict(os.environ, TMPDIR=scratch), while_running=show_progress)
            said = err.decode(errors="replace")
            if code != 0 or not os.path.isfile(tar):
                if os.strerror(errno.ENOSPC) in said:
                    raise errors.Trouble(f"no space left on {space.fullest()}: mmdebstrap "
                                         f"could not make the {label} root")
                raise errors.Trouble(f"mmdebstrap could not make the {label} root: "
                                     + last_error(said))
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
                files = record(part, self.packages, also=[TRUE])
                # The manifest comes last: a root without one is none.
                cache.write_json(where + ".json", {
                    "making": MAKING, "asked": list(self.packages), "lists": stamp,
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
