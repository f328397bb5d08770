"""What every kind of platform shares: a platform, the answers its cells
give, the guest init's records, and the processes that run them."""

import contextlib
import dataclasses
import os
import re
import signal
import subprocess
import threading
from typing import Callable, Optional

FLAVOURS = ("i386", "native")

RECORD = re.compile(r"PEEKUSER-(RESULT|NOEXEC) (\S+) (.*?) END")


@dataclasses.dataclass
class Answer:
    """What one probe did on one platform."""
    status: str = "-"     # exit:N or signal:N
    child: str = "-"      # the fates of the processes it left behind
    stdout: bytes = b""
    stderr: bytes = b""
    noexec: str = ""      # why the program could not be executed at all
    problem: str = ""     # why there is no answer


@dataclasses.dataclass
class Platform:
    """One row group of the matrix.  RUN asks its question and returns the
    answers by flavour; PREPARE, when given, first makes it ready (fetches
    it, names it), and either may raise Trouble."""
    name: str
    kind: str             # host, vm, uml or layer
    kernel: str = "-"
    arch: str = "-"
    run: Optional[Callable[[], dict]] = None
    prepare: Optional[Callable[["Platform"], None]] = None
    note: str = ""        # said beside the answers: where they came from
    problem: str = ""     # why the platform gave no answers
    left_out: str = ""    # why the platform is not asked at all
    answers: dict = dataclasses.field(default_factory=dict)
    seconds: float = 0.0


class Trouble(Exception):
    """A platform could not be asked; the text says why."""


class Stopped(Exception):
    """The matrix is being stopped."""


def parse_records(text):
    """The answers by flavour in a guest init's output."""
    answers = {}
    for what, flavour, fields in RECORD.findall(text):
        if what == "NOEXEC":
            answers[flavour] = Answer(noexec=_unhex(fields).decode(errors="replace"))
            continue
        parts = fields.split()
        if len(parts) != 4:
            continue
        status, child, out, err = parts
        answers[flavour] = Answer(status=status, child=child,
                                  stdout=_unhex(out), stderr=_unhex(err))
    return answers


def _unhex(field):
    return b"" if field == "-" else bytes.fromhex(field)


_running = set()
_lock = threading.Lock()
_stopping = threading.Event()


def run(command, timeout, env=None):
    """Runs COMMAND in a process group of its own, with no input; returns
    its exit status and output.  Past TIMEOUT seconds, or when the matrix
    is stopped, the whole group is killed and Trouble or Stopped raised."""
    if _stopping.is_set():
        raise Stopped()
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   start_new_session=True, env=env)
    except OSError as e:
        raise Trouble(f"cannot start {command[0]}: {e.strerror}") from e
    with tracked(process):
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill(process)
            process.communicate()
            raise Trouble(f"no answer within {timeout:g} s") from None
    return process.returncode, out, err


@contextlib.contextmanager
def tracked(process):
    """Makes PROCESS (started in a session of its own) one that stop_all
    kills; raises Stopped after it if the matrix was stopped meanwhile."""
    with _lock:
        _running.add(process)
    try:
        yield process
    finally:
        with _lock:
            _running.discard(process)
    if _stopping.is_set():
        raise Stopped()


def _kill(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def stop_all():
    """Kills every process the matrix runs, and starts no more."""
    _stopping.set()
    with _lock:
        for process in list(_running):
            _kill(process)
