"""The files the matrix makes outside its cache: the outputs the user names,
checked before anything runs and written whole at the end, and the run's
own folder, which a later run clears away if this one was killed."""

import contextlib
import errno
import fcntl
import glob
import os
import re
import shutil
import stat
import tempfile

from . import errors

RUN_PREFIX = "peekuser-matrix-"
RUNNING = ".running"  # held locked while the run lives


def check_output(option, path):
    """Refuses with BadInput an output that cannot be written, touching no
    file: a regular file (or a new one) is replaced at the end by a file
    written beside it; a device, a pipe or one of the matrix's own
    descriptors (/dev/stdout) is written as it is, but not through a link
    that another user can have made."""
    if not path:
        raise errors.BadInput(f"--{option} needs a file name")
    try:
        found = os.stat(path)
    except FileNotFoundError:
        found = None
    except OSError as e:
        raise errors.BadInput(f"--{option} {path}: {e.strerror}") from None
    try:
        if found and stat.S_ISDIR(found.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        if _written_through(path, found):
            # Opened without truncating, and without waiting for a pipe's reader.
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY))
        else:
            fd, part = _beside(path)
            os.close(fd)
            os.unlink(part)
    except OSError as e:
        raise errors.BadInput(f"--{option} {path}: {e.strerror}") from None


def same_file(a, b):
    """Whether the paths A and B name one file, existing or not."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def write_output(path, text):
    """Writes TEXT to PATH whole: a regular file through a file beside it,
    renamed over it once complete, so that an interrupted or failed write
    leaves the old file as it was.  Raises OSError."""
    data = text.encode()
    try:
        found = os.stat(path)
    except FileNotFoundError:
        found = None
    if _written_through(path, found):
        _write_through(path, data, found)
        return
    fd, part = _beside(path)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
            os.fchmod(f.fileno(), stat.S_IMODE(found.st_mode) if found else 0o666 & ~_umask())
        os.replace(part, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(part)
        raise


def _written_through(path, found):
    """Whether the output PATH, whose file is FOUND (or None), is written as
    it is rather than replaced: a device, a pipe, or one of the matrix's
    own descriptors.  Raises OSError where a link on the way there is one
    that another user can have made or can change."""
    trusted, descriptor = _way(path)
    through = descriptor or bool(found and not stat.S_ISREG(found.st_mode))
    if through and not trusted:
        raise OSError(errno.EPERM, "a link to a device or pipe that another user can have "
                                   "made: name the device or pipe itself")
    return through


def _write_through(path, data, found):
    """Writes DATA to the device, pipe or descriptor PATH as it is: after
    what a regular file behind a descriptor holds."""
    flags = os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC
    if found and stat.S_ISREG(found.st_mode):
        flags |= os.O_APPEND
    if not os.path.islink(path):
        # Named as it is: no link put in its place meanwhile is followed.
        flags |= os.O_NOFOLLOW
    with open(os.open(path, flags), "wb") as f:
        f.write(data)


# The folder of a process's own descriptors: /proc/PID/fd or a thread's.
DESCRIPTORS = re.compile(r"/proc/[0-9]+(/task/[0-9]+)?/fd")
MOST_LINKS = 40  # as many as Linux follows


def _way(path):
    """Whether every link on the way from PATH to the file it names is one
    that only this user or root can have made and can change; and whether
    one of them is a descriptor of this process, as /dev/stdout leads to."""
    descriptor = False
    # Each link, and what the last one names.
    for _ in range(MOST_LINKS + 1):
        try:
            found = os.lstat(path)
        except FileNotFoundError:
            break  # a new file, or what a descriptor's link names: "pipe:[...]"
        if not stat.S_ISLNK(found.st_mode):
            break
        folder = os.path.realpath(os.path.dirname(os.path.abspath(path)))
        if not (found.st_uid in (os.geteuid(), 0) and safe_folder(os.stat(folder))):
            return False, descriptor
        descriptor = descriptor or bool(DESCRIPTORS.fullmatch(folder))
        path = os.path.join(folder, os.readlink(path))
    else:
        return False, descriptor
    return True, descriptor


def mine_alone(path):
    """Whether PATH is a folder (not a link) of this user's that no one
    else may write."""
    try:
        found = os.lstat(path)
    except OSError:
        return False
    return (stat.S_ISDIR(found.st_mode) and found.st_uid == os.geteuid()
            and not found.st_mode & (stat.S_IWGRP | stat.S_IWOTH))


def safe_folder(found):
    """Whether only this user or root can change what the folder FOUND (its
    os.stat) holds: owned by one of them, and writable by no one else,
    unless sticky (where each may change only their own)."""
    return (found.st_uid in (os.geteuid(), 0)
            and (not found.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
                 or bool(found.st_mode & stat.S_ISVTX)))


def _beside(path):
    folder, name = os.path.split(os.path.abspath(path))
    return tempfile.mkstemp(dir=folder, prefix=f".{name}.", suffix=".part")


def _umask():
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


@contextlib.contextmanager
def run_folder():
    """Yields the run's own folder in TMPDIR, first clearing away those of
    runs that were killed.  The folder goes at the end, unless the run
    kept something there (see keep): then it keeps that alone."""
    clear_killed_runs()
    work = tempfile.mkdtemp(prefix=RUN_PREFIX)
    # Others may pass through, not look: a container whose root user is a
    # subordinate id enters the guest root below it.
    os.chmod(work, 0o711)
    with open(os.path.join(work, RUNNING), "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield work
        finally:
            if kept(work):
                _clear_all_but_kept(work)
            else:
                shutil.rmtree(work, ignore_errors=True)


KEPT = ".kept"
# What a run keeps for the user to look at: the files named so.
KEPT_PREFIX = "console-"


def keep(work):
    """Marks the run's folder WORK as one that stays: it holds what the user
    is told to look at, a file whose name starts with KEPT_PREFIX."""
    with open(os.path.join(work, KEPT), "w", encoding="utf-8"):
        pass


def _clear_all_but_kept(work):
    """Removes all that the run's folder WORK holds but what it keeps: the
    roots and archives that the run made there are large."""
    for name in os.listdir(work):
        if name == KEPT or name.startswith(KEPT_PREFIX):
            continue
        path = os.path.join(work, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


def kept(work):
    return os.path.exists(os.path.join(work, KEPT))


def clear_killed_runs():
    """Removes the folders of this user's runs that ended without clearing
    theirs: their lock file is still there, and no process holds it."""
    for work in glob.glob(os.path.join(tempfile.gettempdir(), RUN_PREFIX + "*")):
        path = os.path.join(work, RUNNING)
        try:
            if os.stat(work).st_uid != os.geteuid():
                continue
            with open(path, "r+", encoding="utf-8") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                shutil.rmtree(work, ignore_errors=True)
        except OSError:
            continue
