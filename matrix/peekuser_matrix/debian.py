"""Where Debian's platforms come from: the suites and packages the matrix
takes from Debian, fetched through an apt state of the matrix's own.

The apt state lives in the cache folder: its own sources list (the mirror
that the system's apt already uses, with the suites below), package lists
and downloads.  It needs no root and changes nothing on the system.  Of a
package, only the file that is booted or run is kept, with the package
and version it came from; the downloaded .deb is deleted.
"""

import dataclasses
import errno
import glob
import os
import re
import shutil
import tempfile
import threading
import time

from . import arch, cache, debs, errors, processes, stanzas
from .errors import Trouble, Unavailable, UnreadableLists

SUITES = {"bullseye": "Debian 11", "bookworm": "Debian 12",
          "trixie": "Debian 13", "sid": "Debian unstable"}
# The archives beside each suite's main one, and the suites that have
# each: unstable has neither, and Debian 11's backports have left the
# mirrors for the archive of old releases.  A suite's name in each ends
# with the archive's: bookworm-security.
ARCHIVES = {"security": ("bullseye", "bookworm", "trixie"),
            "backports": ("bookworm", "trixie")}
# Those on the main mirror where the system's sources name them nowhere
# (the security archive has a mirror of its own).
ON_MAIN_MIRROR = ("backports",)


def dist(suite, archive=""):
    """SUITE's name in ARCHIVE, one of ARCHIVES (its main archive's by
    default), as apt names it."""
    return f"{suite}-{archive}" if archive else suite


@dataclasses.dataclass(frozen=True)
class Entry:
    """A package the matrix takes from Debian: its name in SUITE, for
    Debian's architecture ARCH, in the suite's main archive or in its
    ARCHIVE, one of ARCHIVES.  A kernel's is the metapackage that names
    the suite's current kernel."""
    suite: str
    package: str
    arch: str
    archive: str = ""

    @property
    def dist(self):
        return dist(self.suite, self.archive)


KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# In an apt state: its lists cannot be read, and are made anew.
DAMAGED = "damaged-lists"
LISTS_MAX_AGE = 24 * 3600


# --- the system's apt sources ------------------------------------------

def system_mirror(etc="/etc/apt", archive=""):
    """The URI and keyring of the first Debian archive in the system's
    apt sources, the folder ETC, that serves the suites' ARCHIVE (see
    ARCHIVES; their main one by default), or None.  It serves them when
    one of its suites is a Debian suite's name in that archive."""
    found = stanzas.first_source(etc, {dist(suite, archive) for suite in SUITES})
    return found and (found[0].rstrip("/"), found[1] or KEYRING)


# --- the matrix's apt states ----------------------------------------------

class Sources:
    """Debian's archive for the packages ENTRIES name, through apt states
    of the matrix's own in the cache ROOT: of the suites' main archives,
    one for the x86 architectures, which the default matrix reads, and
    one for the others, which --arch adds; and one for each of ARCHIVES,
    whose lists are read, and fail, apart.  UNUSABLE says why the cache
    cannot be used, if so; SCRATCH, a folder of the run's own in the
    cache, for apt's binary cache of the lists (see Archive)."""

    def __init__(self, root, offline, progress, entries, unusable=None, scratch=None):
        main = [e for e in entries if not e.archive]
        x86 = [e for e in main if arch.by_debian(e.arch).x86]
        self.archives = {"apt": Archive(root, offline, progress, "apt", x86, scratch),
                         # (its folder keeps the name it has in caches made before)
                         "apt-foreign": Archive(root, offline, progress, "apt-foreign",
                                                [e for e in main if e not in x86], scratch)}
        for name in ARCHIVES:
            self.archives[f"apt-{name}"] = Archive(
                root, offline, progress, f"apt-{name}",
                [e for e in entries if e.archive == name], scratch, archive=name)
        for archive in self.archives.values():
            archive.failure = unusable or ""

    def archive(self, debian_arch, name=""):
        """The Archive that serves Debian's architecture DEBIAN_ARCH in the
        suites' archive NAME, one of ARCHIVES (their main one by default)."""
        if name:
            return self.archives[f"apt-{name}"]
        return self.archives["apt" if arch.by_debian(debian_arch).x86 else "apt-foreign"]

    def used(self):
        """The archives that this run has asked for anything."""
        return [a for a in self.archives.values() if a.used]


class Archive:
    """Debian's archive, seen through one apt state of the matrix's own,
    the folder STATE in the cache ROOT, for the packages WANTED names, in
    the suites' ARCHIVE, one of ARCHIVES (their main one by default).
    apt's binary cache of the lists, as large as they are, is built in
    SCRATCH, a folder of the run's own in the cache, if given, and not
    kept: a run asks apt only where its lists changed, or for a package it
    has not asked for before, and then builds the cache once."""

    def __init__(self, root, offline, progress, state, wanted, scratch=None, archive=""):
        self.root = root
        self.archive = archive
        self.apt = os.path.join(root, state)
        self.pkgcache = os.path.join(scratch, f"{state}.bin") if scratch else ""
        self.wanted = wanted
        self.offline = "fetching is off (--offline)" if offline else ""
        self.progress = progress
        self.used = False
        self.failure = ""
        self._lists_done = False
        self._lists_lock = threading.Lock()

    def _setup(self):
        uri, keyring = self.mirror()
        archs = sorted({e.arch for e in self.wanted})
        # Signatures are checked as always; a frozen mirror's Release file
        # may be past its Valid-Until date, which matters little here.
        sources = stanzas.sources_list(uri, keyring, self.wanted,
                                       [dist(suite, self.archive) for suite in SUITES])
        for sub in ("archives/partial", "etc/apt.conf.d", "etc/preferences.d",
                    "etc/sources.list.d"):
            os.makedirs(os.path.join(self.apt, sub), exist_ok=True)
        if not os.path.isdir(os.path.join(self.apt, "lists")):
            self._switch_lists(self._fresh_lists(seeded=False))
        a = self.apt
        config = stanzas.apt_config(a, archs, as_root=os.geteuid() == 0)
        if not os.path.exists(os.path.join(a, "status")):
            cache.write_file(os.path.join(a, "status"), b"")
        if self.pkgcache:
            os.makedirs(os.path.dirname(self.pkgcache), exist_ok=True)
            _remove(os.path.join(a, "pkgcache.bin"))  # where the matrix kept it before
        cache.write_file(os.path.join(a, "apt.conf"), config.encode())
        list_path = os.path.join(a, "etc", "sources.list")
        old = None
        if os.path.exists(list_path):
            with open(list_path, encoding="utf-8") as f:
                old = f.read()
        if old != sources:
            cache.write_file(list_path, sources.encode())
            _remove(os.path.join(a, "updated"))

    def _env(self):
        return dict(os.environ, APT_CONFIG=os.path.join(self.apt, "apt.conf"), LC_ALL="C")

    def _command(self, args):
        """The apt command ARGS (the program, its command, the rest) in this
        state."""
        where = ["-o", f"Dir::Cache::pkgcache={self.pkgcache}"] if self.pkgcache else []
        return [*args[:2], *where, *args[2:]]

    def _run(self, args):
        """Runs an apt command in this state; its status and output as text."""
        code, out, err = processes.current.run(self._command(args), env=self._env())
        return code, out.decode(errors="replace"), err.decode(errors="replace")

    def ensure_lists(self):
        """Brings the package lists up to date once a day (see _lists)."""
        self._lists()

    def mirror(self):
        """The URI and keyring of the mirror this state uses: the one that
        the system's apt sources name for its archive, or, for the main
        archives and those beside them on its mirror, the main one's."""
        found = system_mirror(archive=self.archive) if self.archive else None
        if found is None and self.archive in ("", *ON_MAIN_MIRROR):
            found = system_mirror()
        if found is None:
            raise Unavailable(f"no Debian {self.archive + ' ' if self.archive else ''}"
                              "archive in the system's apt sources")
        return found

    def ships(self, package, suite, debian_arch="amd64"):
        """Whether SUITE has PACKAGE for DEBIAN_ARCH, as the lists say."""
        try:
            self.show(package, debian_arch, suite)
        except UnreadableLists:
            raise
        except Unavailable:
            return False
        return True

    def suite_versions(self, suite):
        """The versions of every amd64 package of SUITE in the lists, by
        name."""
        pattern = os.path.join(self.apt, "lists", f"*_dists_{suite}_main_binary-amd64_Packages*")
        try:
            return stanzas.read_versions(sorted(glob.glob(pattern)))
        except UnreadableLists:
            # The next run makes the lists anew.
            cache.write_file(os.path.join(self.apt, DAMAGED), b"")
            raise

    def lists_stamp(self):
        try:
            return os.stat(os.path.join(self.apt, "updated")).st_mtime
        except FileNotFoundError:
            return None

    def _lists(self):
        """Brings the package lists up to date once a day.  What first goes
        wrong is every later caller's trouble too."""
        with self._lists_lock:
            self.used = True
            if not self._lists_done and not self.failure:
                self._lists_done = True
                try:
                    self._update_lists()
                except errors.Trouble as e:
                    self.failure = str(e)
                except OSError as e:
                    self.failure = f"{e.filename or 'error'}: {e.strerror}"
            if self.failure:
                raise Unavailable(self.failure)

    def _update_lists(self):
        """Updates the package lists under a lock, into a fresh folder that
        becomes the lists only once apt has filled it: an update that is
        killed leaves the lists as they were."""
        with cache.locked(os.path.join(self.apt, "lock")):
            try:
                self._setup()
            except Unavailable as e:
                # Without a mirror, only the cache can serve.
                self.offline = str(e)
                return
            stamp = self.lists_stamp()
            damaged = os.path.exists(os.path.join(self.apt, DAMAGED))
            if self.offline or (stamp and time.time() - stamp < LISTS_MAX_AGE and not damaged):
                return
            self.progress.status("updating the package lists")
            fresh = self._fresh_lists(seeded=not damaged)
            code, _, errors = self._run(["apt-get", "update", "-q",
                                         "-o", f"Dir::State::Lists={fresh}"])
            # A list that cannot be fetched is only a warning to apt.
            failed = re.findall(r"^(?:E: |W: Failed to fetch \S+\s+)(.*)", errors, re.M)
            if code != 0 or failed:
                shutil.rmtree(fresh, ignore_errors=True)
                self.offline = "apt-get update failed: " + (
                    failed[0] if failed else stanzas.last_line(errors))
                self.progress.step(f"offline: {self.offline}")
                return
            self._switch_lists(fresh)
            cache.if_alone(self.root, lambda: cache.sweep_lists(self.apt))
            _remove(os.path.join(self.apt, DAMAGED))
            cache.write_file(os.path.join(self.apt, "updated"), b"")
            self.progress.step("updated the package lists")

    def _fresh_lists(self, seeded):
        """A new folder for the lists, holding (if SEEDED) links to the
        current ones, which apt replaces rather than rewrites."""
        fresh = tempfile.mkdtemp(dir=self.apt, prefix="lists-")
        os.makedirs(os.path.join(fresh, "partial"))
        current = os.path.join(self.apt, "lists")
        for entry in os.scandir(current) if seeded and os.path.isdir(current) else ():
            if entry.is_file(follow_symlinks=False) and entry.name != "lock":
                os.link(entry.path, os.path.join(fresh, entry.name))
        return fresh

    def _switch_lists(self, fresh):
        """Makes FRESH the lists, at once: "lists" is a link to it."""
        link = os.path.join(self.apt, "lists")
        if os.path.isdir(link) and not os.path.islink(link):
            # A cache of before: its lists go the way of superseded ones.
            os.rename(link, tempfile.mkdtemp(dir=self.apt, prefix="lists-") + "-old")
        part = os.path.join(self.apt, f".part-lists-{os.getpid()}")
        os.symlink(os.path.basename(fresh), part)
        os.replace(part, link)

    def show(self, package, debian_arch, suite):
        code, out, errors = self._run(["apt-cache", "show", f"{package}:{debian_arch}/{suite}"])
        unreadable = [e for e in re.findall(r"^E: (.*)", errors, re.M)
                      if e != "No packages found"]
        full = [e for e in unreadable if os.strerror(errno.ENOSPC) in e]
        if full:
            # The lists are whole: apt could not write its cache of them.
            raise Trouble(f"apt cannot write its cache of the package lists: {full[0]}")
        if unreadable:
            # The next run makes the lists anew.
            cache.write_file(os.path.join(self.apt, DAMAGED), b"")
            raise UnreadableLists(f"apt cannot read the package lists: {unreadable[0]}")
        if code != 0 or not out.strip():
            raise Unavailable(f"apt knows no {package}:{debian_arch} in {suite}"
                              + (f", and {self.offline}" if self.offline else ""))
        return stanzas.parse_stanza(out.split("\n\n")[0])

    def resolve(self, entry):
        """The stanza of the package that holds what ENTRY names, remembered
        in the cache until the lists change."""
        suite, package, debian_arch = entry.dist, entry.package, entry.arch
        self._lists()
        key = os.path.join(self.root, "resolved", f"{suite}_{package}_{debian_arch}.json")
        known = cache.read_json(key)
        if not _resolution(known):
            known = None
        stamp = self.lists_stamp()
        if known and (self.offline or known.get("lists") == stamp):
            return known["stanza"]
        try:
            stanza = stanzas.image_holder(lambda name: self.show(name, debian_arch, suite), package)
        except Unavailable:
            if known:
                return known["stanza"]
            raise
        cache.write_json(key, {"lists": stamp, "stanza": stanza})
        return stanza

    def fetch(self, stanza, debian_arch, members):
        """The folder that holds, of the package STANZA names, the files
        MEMBERS maps each name to (a regular expression on the path in the
        package), under that name: from the cache, where each is checked,
        or downloaded and unpacked into it.  Returns the folder and how it
        came: "cached", "" (downloaded) or why it was fetched again."""
        package, version = stanza["Package"], stanza["Version"]
        name = f"{package}_{version}_{debian_arch}".replace(":", "%3a")
        where = os.path.join(self.root, "images", name)

        def damage():
            if not os.path.isdir(where):
                return None, False
            return next(filter(None, (cache.damage(os.path.join(where, keep))
                                      for keep in members)), None), True

        why, there = damage()
        if there and not why:
            return where, "cached"
        if self.offline:
            raise Unavailable(f"{package} {version} is not in the cache, and {self.offline}"
                              if not there else f"the cache's {package} {version} cannot "
                              f"be used ({why}), and {self.offline}")
        with cache.locked(os.path.join(self.root, "locks", name + ".lock")):
            why, there = damage()
            if there and not why:
                return where, "cached"
            if there:
                cache.remove_folder(where)
            self._download(stanza, debian_arch, members, where)
        return where, f"fetched again ({why})" if there else ""

    def _download(self, stanza, debian_arch, members, where):
        package, version = stanza["Package"], stanza["Version"]
        size = int(stanza.get("Size", "0") or 0)
        scratch = os.path.join(self.root, "tmp")
        os.makedirs(scratch, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=scratch) as tmp:
            command = self._command(["apt-get", "download", "-q",
                                     f"{package}:{debian_arch}={version}"])

            def show_progress():
                self.progress.status(f"fetching {package}: "
                                     f"{cache.bytes_in(tmp) / 1e6:.1f} of {size / 1e6:.1f} MB")

            code, _, err = processes.current.run(command, env=self._env(), cwd=tmp,
                                                 while_running=show_progress)
            downloaded = glob.glob(os.path.join(tmp, "*.deb"))
            if code != 0 or not downloaded:
                raise Unavailable(f"cannot download {package} {version}: "
                                  + stanzas.last_line(err.decode(errors="replace")))
            with cache.new_folder(where) as part:
                debs.unpack(downloaded[0], members, part)
                cache.write_json(os.path.join(part, "source.json"), {
                    "package": package, "version": version, "arch": debian_arch})
        self.progress.step(f"fetched {package} {version} ({size / 1e6:.1f} MB)")


def _resolution(known):
    """Whether KNOWN, read from the cache, is what resolve keeps."""
    return (isinstance(known, dict) and isinstance(known.get("stanza"), dict)
            and all(isinstance(known["stanza"].get(k), str) for k in ("Package", "Version")))


def _remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
