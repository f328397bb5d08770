"""How a suite's root is made: mmdebstrap's command, which an ordinary
user runs as root of a user namespace of its subordinate ids; the tar it
makes, unpacked whole or not at all; and the scratch folder it works in,
which what a killed run left is swept from."""

import contextlib
import fcntl
import glob
import os
import re
import shutil
import stat
import tarfile
import tempfile

from . import errors, files, interface, processes, root_files, tools

# What makes a root.
MMDEBSTRAP = interface.Package("mmdebstrap", interface.OPTIONAL, ("mmdebstrap",))


# mmdebstrap's own hooks that merge /usr as debootstrap does and install
# usr-is-merged (see brings_usrmerge); and those that do so where the
# suite has usr-is-merged (Debian 12 on), as mmdebstrap's own lists say.
MERGED_USR_HOOKS = "/usr/share/mmdebstrap/hooks/merged-usr"
MAYBE_MERGED_USR_HOOKS = "/usr/share/mmdebstrap/hooks/maybe-merged-usr"


# Debian compiles Python's modules as its interpreter's package is
# installed; gdb brings Python's library without the interpreter, so that
# its Python compiled the modules it imports at each start, in a root that
# is read-only as it is used: 0.5 s of CPU for each gdb, where 0.15 s do.
# So they are compiled once, as the root is made, by that same Python (of
# the suite's own version), against their sources' times.
COMPILE_GDB_PYTHON = (
    '[ ! -x "$1/usr/bin/gdb" ] || chroot "$1" gdb -nx -batch -ex "python '
    "import py_compile, sys; "
    "[py_compile.compile(m.__file__, doraise=True, "
    "invalidation_mode=py_compile.PycInvalidationMode.TIMESTAMP) "
    "for m in list(sys.modules.values()) if str(getattr(m, '__file__', None)).endswith('.py')]"
    '"')


# An ordinary user's mmdebstrap maps the root's ids through these.
UIDMAP = interface.Package("uidmap", interface.OPTIONAL, ("newuidmap",))


# mmdebstrap runs in namespaces of unshare's (see command).
UNSHARE = interface.Package("util-linux", interface.OPTIONAL, ("unshare",))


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


def command(suite, packages, tar, uri, keyring, hooks=None):
    """mmdebstrap's command that makes SUITE's root with those of PACKAGES
    that the suite has (an apt pattern: mmdebstrap reads the suite's lists
    itself, and the matrix's need not be there yet) into the tar file TAR,
    from the mirror URI, through the hook folder HOOKS if given (see
    merging_hooks).  mmdebstrap is the first process of
    a PID namespace that dies with unshare, and unshare with the matrix:
    nothing of it outlives the matrix, even killed, and its mounts are in a
    mount namespace of its own.  As root, it runs in its root mode; an
    ordinary user is root of a user namespace of its subordinate ids (see
    NAMESPACE_ROOT), where mmdebstrap's unshare mode needs no user
    namespace of its own.  It says what went wrong (apt's and tar's
    errors, such as a full disk) only when not quiet.  gdb's Python
    modules are compiled in the root (see COMPILE_GDB_PYTHON)."""
    mode, users = ("root", ()) if os.geteuid() == 0 else ("unshare", NAMESPACE_ROOT)
    line = ["unshare", *users, "--mount", "--pid", "--kill-child", "--",
            "mmdebstrap", "--variant=essential", f"--mode={mode}", "--format=tar",
            "--aptopt=Acquire::Check-Valid-Until \"false\"",
            *(f"--dpkgopt={how}={path}" for how, path in root_files.FILTERS),
            f"--customize-hook={COMPILE_GDB_PYTHON}"]
    if hooks:
        line.append(f"--hook-dir={hooks}")
    if packages:
        line.append(f"--include=?or({','.join(f'?exact-name({p})' for p in packages)})")
    return line + [suite, tar, f"deb [signed-by={keyring} check-valid-until=no] {uri} "
                               f"{suite} main"]


def merging_hooks(archive, suite):
    """The hooks that SUITE's root is made through: those that merge /usr
    where the suite has usr-is-merged, which decide by mmdebstrap's own
    lists; where this mmdebstrap has none such, the ones that merge it
    where ARCHIVE's lists say that the suite needs it (see
    brings_usrmerge), or None."""
    if os.path.isdir(MAYBE_MERGED_USR_HOOKS):
        return MAYBE_MERGED_USR_HOOKS
    archive.ensure_lists()
    if os.path.isdir(MERGED_USR_HOOKS) and brings_usrmerge(archive, suite):
        return MERGED_USR_HOOKS
    return None


def brings_usrmerge(archive, suite):
    """Whether SUITE's essential packages, as ARCHIVE's lists say, bring
    usrmerge, and all of perl with it (50 MB of a root), unless
    usr-is-merged is there before them: Debian 12's init-system-helpers
    needs "usrmerge | usr-is-merged", and apt takes the first.  Later
    suites' base-files merge /usr themselves."""
    try:
        stanza = archive.show("init-system-helpers", "amd64", suite)
    except errors.Unavailable:
        return False
    return bool(re.search(r"(^|[,|]\s*)usr-is-merged\b", stanza.get("Depends", "")))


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
    set-id bits (an ordinary user's copy is its own), nothing that only
    installing reads (see root_files.INSTALLING), and nothing that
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
                if (info.isdev() or info.isfifo() or ".." in name.split("/")
                        or root_files.installing_only(name.removeprefix("./"))):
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


def file_size(path):
    """The size of the file PATH so far, 0 when there is none yet."""
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def last_error(text):
    """What mmdebstrap's output TEXT says went wrong: apt's first error,
    or else its last line."""
    said = re.findall(r"^E: (.*)", text, re.M)
    lines = [line for line in text.splitlines() if line.strip()]
    return said[0] if said else (lines[-1] if lines else "no reason given")
