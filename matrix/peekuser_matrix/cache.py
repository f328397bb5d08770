"""The matrix's cache folder, shared safely by matrices running at once.

Whatever is kept is written under a temporary name and renamed into place,
so a half-written file or folder is never used; work that two matrices
might do at once (a download, the package lists) is done under a lock.
Every file that is booted or run is kept with its size and SHA-256 beside
it (NAME.sum), and checked against them before each use.  Each run holds
the cache shared while it lives; a run that finds no other clears away
what killed runs left behind.
"""

import contextlib
import fcntl
import glob
import hashlib
import json
import os
import pwd
import shutil
import stat
import tempfile
import time

from . import errors, files, processes


def folder():
    """The cache folder, as an absolute path: apt takes relative ones as
    relative to its own folders."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(
        os.path.expanduser("~"), ".cache")
    return os.path.abspath(os.path.join(base, "peekuser-probe"))


def own_folder(path):
    """The cache folder PATH, as it really is (no link on the way), made
    (0700) where it is missing.  Refuses with BadInput a cache that another
    user could change: one owned by another user or that others can
    write, or below a folder that another user owns or that others can
    write (unless sticky).  A folder that cannot be made is left to the
    run to say (see in_use)."""
    real = os.path.realpath(path)
    parts = real.split(os.sep)[1:]
    for depth in range(len(parts) + 1):
        here = os.sep + os.path.join(*parts[:depth]) if depth else os.sep
        try:
            found = os.stat(here)
        except FileNotFoundError:
            try:
                os.mkdir(here, 0o700)
                found = os.stat(here)
            except OSError:
                return real
        except OSError:
            return real  # below a file, or a folder this user cannot search
        if here == real:
            _check_own(path, found)
        elif not files.safe_folder(found):
            raise errors.BadInput(
                f"the cache {path} lies in {here}, which {_who_else(found)}: use a cache "
                "of your own through XDG_CACHE_HOME")
    return real


def _check_own(path, found):
    if found.st_uid != os.geteuid():
        raise errors.BadInput(f"the cache {path} belongs to {_user(found.st_uid)}, not to "
                              f"{_user(os.geteuid())}: use a cache of your own through "
                              "XDG_CACHE_HOME")
    if found.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise errors.BadInput(f"the cache {path} can be written by others: chmod go-w "
                              f"{path}, or use a cache of your own through XDG_CACHE_HOME")


def _who_else(found):
    if found.st_uid not in (os.geteuid(), 0):
        return f"{_user(found.st_uid)} owns"
    return "others can write"


def _user(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"user {uid}"


@contextlib.contextmanager
def locked(path):
    """Holds an exclusive lock on PATH (a lock file of its own).  Waiting
    for another matrix to let go of it ends when the matrix is stopped."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as f:
        while True:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if processes.current.stopping:
                    raise errors.Stopped() from None
                time.sleep(0.1)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


@contextlib.contextmanager
def in_use(root):
    """Registers this run with the cache ROOT while the block runs, and
    yields None, or why the cache cannot be used.  A run that finds no
    other clears away what killed runs left (half-made files and folders,
    downloads, superseded package lists), first and again as it ends: a
    killed run still holds its registration while it dies, and a run that
    starts meanwhile sees it as another run."""
    global _mine
    runs = os.path.join(root, "runs")
    try:
        os.makedirs(runs, exist_ok=True)
        fd, _mine = tempfile.mkstemp(dir=runs, suffix=".lock")
    except OSError as e:
        yield f"{e.filename}: {e.strerror}"
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        if_alone(root, lambda: sweep(root))
        yield None
        if not processes.current.stopping:
            if_alone(root, lambda: sweep(root))
    finally:
        os.unlink(_mine)
        os.close(fd)
        _mine = None


_mine = None  # this run's registration, held locked while it lives


@contextlib.contextmanager
def scratch(root):
    """Yields a folder of this run's own in the cache ROOT, on the cache's
    disk, removed as the block ends; what a killed run left there goes
    with the next sweep."""
    folder = os.path.join(root, "tmp")
    os.makedirs(folder, exist_ok=True)
    path = tempfile.mkdtemp(dir=folder, prefix="run-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def if_alone(root, work):
    """Does WORK, a clean-up, if no other run uses the cache ROOT.  A run
    that registers meanwhile waits for it to end before going on."""
    with locked(os.path.join(root, "runs", "clean-up")):
        for path in glob.glob(os.path.join(root, "runs", "*.lock")):
            if path == _mine:
                continue
            try:
                with open(path, "a") as other:
                    fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    os.unlink(path)  # a killed run's
            except BlockingIOError:
                return
            except FileNotFoundError:
                continue
        work()


def sweep(root):
    """Removes what no run uses any more from the cache ROOT."""
    # Half-made files and folders lie beside what they were to be, no
    # deeper than an image's files: never inside a suite's root.
    leftovers = [path for depth in range(3)
                 for path in glob.glob(os.path.join(root, *["*"] * depth, ".part-*"))]
    leftovers += glob.glob(os.path.join(root, "tmp", "*"))
    for state in glob.glob(os.path.join(root, "apt*", "")):
        leftovers += superseded_lists(state)
    leftovers += unused_states(os.path.join(root, STATES))
    _remove_all(leftovers)


# The cache's folder of saved guests (see states), and the days after which
# a saved guest that no run has resumed goes: the kernel it was saved
# from is no longer asked, or the emulator is no longer the same.
STATES = "states"
STATES_KEPT_DAYS = 30


def unused_states(folder):
    """The files of the saved guests in FOLDER that no run has resumed or
    saved for STATES_KEPT_DAYS days: each state (a run touches it as it
    resumes it), with what is kept beside it."""
    old = time.time() - STATES_KEPT_DAYS * 86400
    found = []
    for path in glob.glob(os.path.join(folder, "*")):
        with contextlib.suppress(FileNotFoundError):
            if "." not in os.path.basename(path) and os.stat(path).st_mtime < old:
                found += [path, path + ".json", path + ".lock"]
    return found


def superseded_lists(state):
    """The folders of package lists in the apt state STATE that are not its
    lists: those an update has replaced, or that a killed one left."""
    current = os.path.realpath(os.path.join(state, "lists"))
    return [p for p in glob.glob(os.path.join(state, "lists-*"))
            if os.path.realpath(p) != current]


def sweep_lists(state):
    """Removes the superseded package lists of the apt state STATE."""
    _remove_all(superseded_lists(state))


def _remove_all(leftovers):
    for path in leftovers:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            with contextlib.suppress(OSError):
                os.unlink(path)


def write_file(path, data):
    """Writes DATA (bytes) to PATH through a temporary file and a rename,
    with its blocks of zeros left as holes (see write_sparse)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, part = tempfile.mkstemp(dir=os.path.dirname(path),
                                prefix=".part-" + os.path.basename(path))
    try:
        with os.fdopen(fd, "wb") as f:
            write_sparse(f, data)
        os.replace(part, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(part)
        raise


BLOCK = 4096
ZEROS = bytes(BLOCK)


def write_sparse(f, data):
    """Writes DATA to the new file F, each block of it that is all zeros
    left as a hole, which takes no space: a third of an amd64 kernel's ELF
    image is."""
    view = memoryview(data)
    for at in range(0, len(view), BLOCK):
        block = view[at:at + BLOCK]
        if block == ZEROS[:len(block)]:
            f.seek(len(block), os.SEEK_CUR)
        else:
            f.write(block)
    f.truncate(len(data))


def write_json(path, value):
    write_file(path, (json.dumps(value, indent=1, sort_keys=True) + "\n")
               .encode())


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


def checksum(path):
    """The size and SHA-256 of the file PATH, as a kept file's are
    recorded."""
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
            size += len(chunk)
    return {"size": size, "sha256": digest.hexdigest()}


def record_sum(path):
    """Keeps the size and SHA-256 of the file PATH beside it."""
    write_json(path + ".sum", checksum(path))


def damage(path):
    """Why the kept file PATH cannot be used, or None: missing, or not
    what its size and SHA-256 say it was."""
    known = read_json(path + ".sum")
    try:
        if not os.path.isfile(path):
            return f"no {os.path.basename(path)}"
        if not isinstance(known, dict):
            return f"no checksum of {os.path.basename(path)}"
        if os.path.getsize(path) != known.get("size") or checksum(path) != known:
            return f"{os.path.basename(path)} was damaged"
    except OSError as e:
        return f"{os.path.basename(path)}: {e.strerror}"
    return None


def remove_folder(path):
    """Takes the folder PATH out of use at once, then removes it."""
    parent = os.path.dirname(path)
    aside = tempfile.mkdtemp(dir=parent, prefix=".part-")
    os.rename(path, os.path.join(aside, "old"))
    shutil.rmtree(aside, ignore_errors=True)


@contextlib.contextmanager
def new_folder(path):
    """Yields a temporary folder beside PATH that becomes PATH when the
    block ends without an exception; if PATH came into being meanwhile,
    the other matrix's copy stands."""
    parent = os.path.dirname(path)
    os.makedirs(parent, exist_ok=True)
    part = tempfile.mkdtemp(dir=parent, prefix=".part-")
    try:
        yield part
        try:
            os.rename(part, path)
        except OSError:
            if not os.path.isdir(path):
                raise
    finally:
        shutil.rmtree(part, ignore_errors=True)


def bytes_in(folder):
    """The bytes of the files in FOLDER, as far as they are there."""
    total = 0
    for entry in os.scandir(folder):
        try:
            total += entry.stat().st_size
        except FileNotFoundError:
            pass
    return total
