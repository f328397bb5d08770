"""The process runner through which the matrix starts every process, and
the killing of a process's whole tree."""

import contextlib
import errno
import os
import selectors
import shutil
import signal
import subprocess
import threading
import time

from .errors import SHORT_OF_PROCESSES, Stopped, TimedOut, Trouble


# What setpriv runs once it has set the parent death signal, before the
# command: a process whose matrix died as it was being started, before
# that, would never get the signal (its parent is another by then), and
# ends here instead.  Seen: a SIGKILL of the matrix as it started a QEMU
# left that QEMU running to the end of its boot.
ORPHANED = '[ "$PPID" = "$0" ] || exit 137; exec "$@"'
# The longest wait for a process between looks at its deadline, and at
# what runs while it does: four times a second.
ROUND = 0.25


class Processes:
    """Starts every process the matrix runs, each in a process group of its
    own with no input, and dying with the matrix (through setpriv's parent
    death signal), so that neither stop_all nor a SIGKILL leaves anything
    running.  Tests put a fake in its place (see processes below)."""

    def __init__(self):
        self._running = set()
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._setpriv = shutil.which("setpriv")
        self._paused = 0.0  # the seconds the matrix spent stopped (see pause)

    @property
    def stopping(self):
        """Whether the matrix is being stopped: start nothing new."""
        return self._stopping.is_set()

    def clock(self):
        """Seconds, as time.monotonic counts them, less the time the matrix
        spent stopped: what every timeout is measured by."""
        return time.monotonic() - self._paused

    def pause(self):
        """Stops the matrix and every process it runs, which are in sessions
        of their own and so out of the terminal's reach, until the matrix is
        continued; the time stopped counts against no timeout."""
        with self._lock:
            running = [process.pid for process in self._running]
        for pid in running:
            signal_tree(pid, signal.SIGSTOP)
        began = time.monotonic()
        os.kill(os.getpid(), signal.SIGSTOP)
        self._paused += time.monotonic() - began
        for pid in running:
            signal_tree(pid, signal.SIGCONT)

    def which(self, name):
        """The path of the command NAME, or None."""
        return shutil.which(name)

    def run(self, command, timeout=None, env=None, cwd=None, data=None,
            while_running=None, pass_fds=()):
        """Runs COMMAND, with DATA (bytes) on its input if given, and the
        descriptors PASS_FDS open in it at their numbers; returns its exit
        status and output.  WHILE_RUNNING, if given, is called about four
        times a second until it ends.  Past TIMEOUT seconds, or when the
        matrix is stopped, its whole process tree is killed and Trouble or
        Stopped raised."""
        with self._started(command, env=env, cwd=cwd, stdout=subprocess.PIPE, pass_fds=pass_fds,
                           stdin=subprocess.DEVNULL if data is None else subprocess.PIPE
                           ) as process:
            try:
                out, err = self._communicate(process, timeout, data, while_running)
            except subprocess.TimeoutExpired:
                kill_tree(process.pid)
                out, err = process.communicate()
                raise TimedOut(f"no answer within {timeout:g} s", out, err) from None
        return process.returncode, out, err

    def _communicate(self, process, timeout, data, while_running):
        if data is None:
            return self._waited(process, timeout, data, while_running)
        with _sigpipe_held():
            return self._waited(process, timeout, data, while_running)

    def _waited(self, process, timeout, data, while_running):
        if timeout is None and while_running is None:
            return process.communicate(data)
        deadline = None if timeout is None else self.clock() + timeout
        while True:
            try:
                return process.communicate(data, timeout=self._wait(deadline))
            except subprocess.TimeoutExpired:
                data = None  # given once: communicate keeps what is left of it
                if deadline is not None and self.clock() >= deadline:
                    raise
                if while_running is not None:
                    while_running()

    def _wait(self, deadline):
        """The seconds to wait for a process before its DEADLINE (None:
        none) is looked at again: a round, or what is left of it, so that
        a timeout ends when it says (past it, a wait returns at once)."""
        return ROUND if deadline is None else min(ROUND, deadline - self.clock())

    def converse(self, command, timeout, reply, pass_fds=()):
        """Runs COMMAND, as run does, with its standard input a pipe: once
        REPLY, called with all it has written on its standard output each
        time it writes more, gives bytes, they are written to its input,
        once.  Returns its exit status and output."""
        with self._started(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           pass_fds=pass_fds) as process:
            deadline = self.clock() + timeout
            out, err = bytearray(), bytearray()
            with selectors.DefaultSelector() as streams:
                streams.register(process.stdout, selectors.EVENT_READ, out)
                streams.register(process.stderr, selectors.EVENT_READ, err)
                answer = None
                while streams.get_map():
                    if self.clock() >= deadline:
                        kill_tree(process.pid)
                        process.wait()
                        raise TimedOut(f"no answer within {timeout:g} s", bytes(out), bytes(err))
                    for key, _ in streams.select(self._wait(deadline)):
                        chunk = os.read(key.fd, 65536)
                        key.data.extend(chunk)
                        if not chunk:
                            streams.unregister(key.fileobj)
                    if answer is None and out:
                        answer = reply(bytes(out))
                        if answer is not None:
                            _write_to(process, answer)
            process.wait()
        return process.returncode, bytes(out), bytes(err)

    @contextlib.contextmanager
    def stream(self, command):
        """Yields COMMAND's process, started with its standard output a pipe
        to read from; waits for it at the end of the block."""
        with self._started(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL) as process:
            with process:
                yield process

    @contextlib.contextmanager
    def _started(self, command, stderr=subprocess.PIPE, **how):
        """Starts COMMAND and tracks it while the block runs; raises Stopped
        before it or after it if the matrix is being stopped."""
        if self.stopping:
            raise Stopped()
        line = list(command)
        if self._setpriv:
            if shutil.which(line[0], path=(how.get("env") or os.environ)
                            .get("PATH", os.defpath)) is None:
                raise Trouble(f"cannot start {line[0]}: {os.strerror(errno.ENOENT)}")
            line = [self._setpriv, "--pdeathsig", "KILL", "--", "sh", "-c", ORPHANED,
                    str(os.getpid()), *line]
        try:
            process = subprocess.Popen(line, stderr=stderr, start_new_session=True, **how)
        except OSError as e:
            if e.errno == errno.EAGAIN:
                raise Trouble(f"{SHORT_OF_PROCESSES}: cannot start {command[0]}") from e
            raise Trouble(f"cannot start {command[0]}: {e.strerror}") from e
        # Registered and checked under the lock that stop_all takes to set
        # stopping: either stop_all finds the process, or it is found here.
        with self._lock:
            self._running.add(process)
            stopped = self.stopping
        try:
            if stopped:
                raise Stopped()
            yield process
        finally:
            with self._lock:
                self._running.discard(process)
            if process.returncode is None:
                kill_tree(process.pid)
                process.wait()
        if self.stopping:
            raise Stopped()

    def stop_all(self):
        """Kills every process the matrix runs, and starts no more."""
        with self._lock:
            self._stopping.set()
            running = list(self._running)
        for process in running:
            kill_tree(process.pid)


@contextlib.contextmanager
def _sigpipe_held():
    """Holds back, in this thread, the SIGPIPE of a write to a program that
    has ended: it is this thread's alone, and must not reach the handler
    that stops the matrix."""
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
    try:
        yield
    finally:
        signal.sigtimedwait({signal.SIGPIPE}, 0)
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


def _write_to(process, data):
    """Writes DATA to PROCESS's input; a program that has ended meanwhile
    is left to say so by its status and output."""
    with _sigpipe_held(), contextlib.suppress(BrokenPipeError):
        process.stdin.write(data)
        process.stdin.flush()


def kill_tree(pid):
    """Kills the process PID, its process group and every process that
    descends from it, in whatever session: the cell runner is a child
    subreaper, so what a layer leaves behind stays below it.  The tree is
    stopped first, so that nothing forks or leaves it meanwhile."""
    found = []
    for signum in (signal.SIGSTOP, signal.SIGSTOP, signal.SIGKILL):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(pid, signum)
        found = [pid, *_descendants(pid)] if signum == signal.SIGSTOP else found
        for each in found:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(each, signum)


def signal_tree(pid, signum):
    """Sends SIGNUM to the process PID, its process group and every process
    that descends from it."""
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(pid, signum)
    for each in [pid, *_descendants(pid)]:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(each, signum)


def _descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                parent = int(f.read().rpartition(")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


# What stands in a command for the number of a descriptor that it reads
# (see reading).
FD = "{fd}"


@contextlib.contextmanager
def reading(command, path):
    """Yields COMMAND with each FD in its words the number of a descriptor
    of the file PATH, opened afresh for this one start ("/dev/fd/{fd}" a
    path to it), and the descriptors to pass it (see run); with no PATH,
    COMMAND and none.  A descriptor
    shares its offset with the children it is passed to: one that read it
    to its end would leave the next start nothing to read."""
    if not path:
        yield list(command), ()
        return
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError as e:
        raise Trouble(f"cannot open {path}: {e.strerror}") from None
    try:
        yield [word.replace(FD, str(fd)) for word in command], (fd,)
    finally:
        os.close(fd)


# The one seam between the matrix and the processes it starts.
current = Processes()
