"""The files the matrix makes outside its cache: the outputs the user names,
checked before anything runs and written whole at the end, and the run's
own folder, which a later run clears away if this one was killed."""

import contextlib
import fcntl
import glob
import os
import shutil
import stat
import tempfile

from . import shared

RUN_PREFIX = "peekuser-matrix-"
RUNNING = ".running"  # held locked while the run lives


def check_output(option, path):
    """Refuses with BadInput an output that cannot be written, touching no
    file: a regular file (or a new one) is replaced at the end by a file
    written beside it; a device or a pipe is written as it is."""
    if not path:
        raise shared.BadInput(f"--{option} needs a file name")
    try:
        found = os.stat(path)
    except FileNotFoundError:
        found = None
    except OSError as e:
        raise shared.BadInput(f"--{option} {path}: {e.strerror}") from None
    try:
        if found and stat.S_ISDIR(found.st_mode):
            raise IsADirectoryError(os.strerror(21))
        if found:
            # Opened without truncating, and without waiting for a pipe's reader.
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        if not found or stat.S_ISREG(found.st_mode):
            fd, part = _beside(path)
            os.close(fd)
            os.unlink(part)
    except OSError as e:
        raise shared.BadInput(f"--{option} {path}: {e.strerror}") from None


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
    if found and not stat.S_ISREG(found.st_mode):
        with open(path, "wb") as f:
            f.write(data)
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
    kept something there (see keep)."""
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
                os.unlink(os.path.join(work, RUNNING))
            else:
                shutil.rmtree(work, ignore_errors=True)


KEPT = ".kept"


def keep(work):
    """Marks the run's folder WORK as one that stays: it holds what the user
    is told to look at."""
    with open(os.path.join(work, KEPT), "w", encoding="utf-8"):
        pass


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
