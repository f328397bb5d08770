"""What a suite's root holds, as its manifest records it: the files that the
matrix runs there, each as a stat says it is, checked at each use, and
the packages installed."""

import fnmatch
import os
import stat

from . import cache, errors, stanzas

# The file of a root that says what it holds, and is checked at each use.
STATUS = "var/lib/dpkg/status"
# What a root leaves out, as dpkg's path filters, in order, the last
# that matches a path deciding: documentation, manual pages and
# translations, which no tool asked there reads (a fifth of a root); the
# C library's debugging symbols, which valgrind's package brings; and of
# valgrind, which is asked with --tool=none alone, every other tool and
# the libraries for writing one (80 MB of each root), in both the folders
# that its versions keep them in; and the C library's iconv modules but
# those of Unicode's encodings (8 MB of each root), for no tool asked
# there converts to another; and of binutils, which fakechroot brings for
# its ldd's objdump, every other program and gprofng's libraries (8 to 15
# MB of a root); the time zones, which no tool asked there reads (6 MB of
# Debian 11's root); and Python's own tests, which gdb's Python never runs
# (1 MB of each root); and C's headers, which valgrind brings for writing
# a tool, and gdb for its JIT readers (2.5 MB of each root).  dpkg still
# lists what it left out.
EXCLUDE, INCLUDE = "path-exclude", "path-include"
VALGRIND = ("/usr/libexec/valgrind", "/usr/lib/x86_64-linux-gnu/valgrind")
GCONV = "/usr/lib/x86_64-linux-gnu/gconv"
FILTERS = (*((EXCLUDE, f"/usr/share/{folder}/*")
             for folder in ("doc", "man", "info", "locale", "lintian", "zoneinfo")),
           (EXCLUDE, "/usr/lib/debug/*"), (EXCLUDE, "/usr/lib/python3*/test/*"),
           (EXCLUDE, "/usr/include/*"),
           *((how, f"{folder}/{name}") for folder in VALGRIND for how, name in (
               (EXCLUDE, "*"), (INCLUDE, "none-*"), (INCLUDE, "vgpreload_core-*"),
               (INCLUDE, "*.supp"))),
           *((how, f"{GCONV}/{name}") for how, name in (
               (EXCLUDE, "*"), (INCLUDE, "gconv-modules*"), (INCLUDE, "UTF-*"),
               (INCLUDE, "UNICODE.so"))),
           (EXCLUDE, "/usr/bin/x86_64-linux-gnu-*"), (INCLUDE, "/usr/bin/x86_64-linux-gnu-objdump"),
           (EXCLUDE, "/usr/lib/x86_64-linux-gnu/libgprofng.so*"),
           (EXCLUDE, "/usr/lib/x86_64-linux-gnu/gprofng/*"))


# What a root keeps of what dpkg and debconf record as they install: dpkg's
# status and its list of each package's files, which say what the root
# holds; not the maintainer scripts, checksums and triggers, nor debconf's
# templates, which only installing reads (23 MB of small files in the four
# roots).
INSTALLING = ("var/lib/dpkg/info/", "var/cache/debconf/")


def installing_only(name):
    """Whether NAME, a path in a root's tar (relative, as unpack names
    it), is what only installing reads (see INSTALLING)."""
    return name.startswith(INSTALLING) and not name.endswith(".list")


def left_out(path):
    """Whether dpkg left PATH, as it lists it, out of a root."""
    matched = [how for how, pattern in FILTERS if fnmatch.fnmatchcase(path, pattern)]
    return bool(matched) and matched[-1] == EXCLUDE


def record(root, packages, also=()):
    """What the matrix runs in ROOT, as a stat says it is: every file that
    dpkg lists of PACKAGES (those the root holds), and the paths ALSO, each
    by its path in the root with the links on the way resolved (see
    stat_record).
    Checked at each use (see changed_file): cheap, where a checksum of
    them all would take seconds.  A file listed that is not there is
    Trouble."""
    paths = set(also)
    for package in packages:
        for listed in (f"{package}.list", f"{package}:amd64.list"):
            try:
                with open(os.path.join(root, "var/lib/dpkg/info", listed),
                          encoding="utf-8", errors="replace") as f:
                    paths.update(line.rstrip("\n") for line in f
                                 if line.strip() and not left_out(line.rstrip("\n")))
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
        fields = stanzas.parse_stanza(stanza)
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
