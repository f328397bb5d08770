"""The matrix's cache folder, shared safely by matrices running at once.

Whatever is kept is written under a temporary name and renamed into place,
so a half-written file or folder is never used; work that two matrices
might do at once (a download, the package lists) is done under a lock.
"""

import contextlib
import fcntl
import json
import os
import shutil
import tempfile


def folder():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(
        os.path.expanduser("~"), ".cache")
    return os.path.join(base, "peekuser-probe")


@contextlib.contextmanager
def locked(path):
    """Holds an exclusive lock on PATH (a lock file of its own)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def write_file(path, data):
    """Writes DATA (bytes) to PATH through a temporary file and a rename."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, part = tempfile.mkstemp(dir=os.path.dirname(path),
                                prefix=".part-" + os.path.basename(path))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(part, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(part)
        raise


def write_json(path, value):
    write_file(path, (json.dumps(value, indent=1, sort_keys=True) + "\n")
               .encode())


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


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
