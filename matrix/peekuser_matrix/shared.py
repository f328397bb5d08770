"""What every kind of platform shares: the Kind interface that each
implements, the platforms it gives and the answers their cells give, the
cell runner's record protocol with its two readers, and the one process
runner through which the matrix starts every process."""

import contextlib
import dataclasses
import errno
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from typing import Callable, NamedTuple, Optional

from . import files, initramfs

FLAVOURS = ("i386", "native")
# Who asks the peek: the probe's sibling thread, or, as a control, the
# tracer thread itself.
ASKERS = ("sibling", "tracer")
# Who runs the programs in a guest: root, then nobody (uid and gid 65534).
GUEST_USERS = ("root", "nobody")

# Of a Package: what the .deb says of it.
REQUIRED, RECOMMENDED, OPTIONAL = "required", "recommended", "optional"


class BadInput(Exception):
    """An option's value is refused before anything runs; says why."""


class Trouble(Exception):
    """A platform could not be asked; the text says why."""


class TimedOut(Trouble):
    """A process gave no answer in the time it had; OUT and ERR are what it
    wrote before it was killed."""

    def __init__(self, text="", out=b"", err=b""):
        super().__init__(text)
        self.out, self.err = out, err


class Stopped(Exception):
    """The matrix is being stopped."""


# --- the interface ---------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Package:
    """A Debian package that a kind needs on this host: REQUIRED (the .deb
    depends on it), RECOMMENDED or OPTIONAL (it recommends or suggests
    it).  COMMANDS are what the kind runs of it."""
    name: str
    need: str
    commands: tuple = ()


class Kind:
    """One kind of platform.  A module in the kinds package gives one as
    KIND; the command line, the report's order and the packages' lists
    are made from the kinds found there.

    name       the kind's name, as the records' kind field gives it
    place      its place in the table, the lowest first
    seconds    about how long one of its platforms takes, so that the
               slowest are asked first
    packages   the Packages it needs on this host
    debian     what it takes from Debian's archive (debian.Entry); the
               matrix's apt states are made for all kinds' entries
    in_roots   the Debian packages it runs from each suite's root (see
               roots): every suite's root holds all kinds' that it ships
    """
    name = ""
    place = 0
    seconds = 0.0
    packages = ()
    debian = ()
    in_roots = ()

    def add_options(self, parser):
        """Adds the kind's own options to PARSER, an argument group."""

    def check(self, opts):
        """Refuses the kind's own options' bad values with BadInput."""

    def platforms(self, ctx):
        """The kind's platforms for the run that CTX, a Context, is."""
        raise NotImplementedError


@dataclasses.dataclass
class Context:
    """What the platforms of one run share."""
    opts: object          # the parsed options, the kinds' own among them
    guests: str           # the folder of the guests' static programs
    work: str             # the run's own folder
    timeout: float        # the seconds a guest or layer may take
    kvm: bool             # guests boot with KVM, not software emulation
    arches: tuple         # the architectures whose Debian platforms are asked
    debian: object        # debian.Sources: Debian's archive, through the cache
    progress: object      # progress.Progress
    append: tuple = ()    # kernel arguments each booted kernel is asked with too
    suites: tuple = ()    # the Debian suites whose roots the kinds are asked in
    roots: object = None  # roots.Roots: Debian's suites as root file systems
    logs: list = dataclasses.field(default_factory=list)
    images: dict = dataclasses.field(default_factory=dict)
    lock: threading.Lock = dataclasses.field(default_factory=threading.Lock)

    def initramfs(self, arch):
        """The initramfs for a kernel of ARCH, written once per run."""
        with self.lock:
            if arch not in self.images:
                self.images[arch] = initramfs.guest_image(arch, self.guests, self.work)
            return self.images[arch]

    def guest_root(self, name="root"):
        """A root folder of the guest's programs, NAME in the run's folder,
        made once per run."""
        with self.lock:
            if name not in self.images:
                self.images[name] = initramfs.guest_root(
                    self.guests, os.path.join(self.work, name))
            return self.images[name]

    def keep_log(self, text):
        """Keeps a guest's console in the run's folder, which then stays."""
        fd, path = tempfile.mkstemp(dir=self.work, prefix="console-", suffix=".log")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        files.keep(self.work)
        self.logs.append(path)
        return path


class Cell(NamedTuple):
    """What one answer is of: a flavour, who asked the peek, and the user
    that the program ran as."""
    flavour: str
    asker: str
    user: str

    @property
    def label(self):
        """The cell as the cell runner's records name it."""
        return f"{self.flavour}:{self.asker}:{self.user}"


def host_user():
    """The user that runs the matrix, and so the programs on this host."""
    try:
        return pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        return str(os.getuid())


def subordinate_ids():
    """For an ordinary user, the first range of subordinate user ids and
    of group ids that /etc/subuid and /etc/subgid give the user, as
    ("u", start, count) and ("g", start, count); none as root, or when
    either is missing."""
    if os.geteuid() == 0:
        return []
    user = pwd.getpwuid(os.getuid())
    ranges = []
    for kind, path in (("u", "/etc/subuid"), ("g", "/etc/subgid")):
        found = None
        try:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    who, _, rest = line.strip().partition(":")
                    start, _, count = rest.partition(":")
                    if who in (user.pw_name, str(user.pw_uid)) and start.isdigit() \
                            and count.isdigit():
                        found = (kind, int(start), int(count))
                        break
        except OSError:
            pass
        if found is None:
            return []
        ranges.append(found)
    return ranges


def cells(users):
    """The cells of a platform whose programs run as USERS: each user's in
    turn, both flavours, the probe before its control."""
    return [Cell(f, a, u) for u in users for f in FLAVOURS for a in ASKERS]


@dataclasses.dataclass
class Answer:
    """What one probe did on one platform."""
    status: str = "-"     # exit:N or signal:N
    child: str = "-"      # the fates of the processes it left behind
    stdout: bytes = b""
    stderr: bytes = b""
    noexec: str = ""      # why the program could not be executed at all
    problem: str = ""     # why there is no answer
    retried: str = ""     # why a first try gave none, when it was asked again


@dataclasses.dataclass
class Platform:
    """One row group of the matrix.  RUN asks its question and returns the
    answers by flavour; PREPARE, when given, first makes it ready (fetches
    it, names it), and either may raise Trouble."""
    name: str
    kind: str             # the name of the Kind that gave it
    kernel: str = "-"
    arch: str = "-"
    run: Optional[Callable[[], dict]] = None
    prepare: Optional[Callable[["Platform"], None]] = None
    note: str = ""        # said beside the answers: where they came from
    problem: str = ""     # why the platform gave no answers
    left_out: str = ""    # why the platform is not asked at all
    answers: dict = dataclasses.field(default_factory=dict)
    seconds: float = 0.0
    users: tuple = dataclasses.field(default_factory=lambda: (host_user(),))
    estimate: float = 0.0  # the seconds it takes, if not about its kind's
    # What it is beside its name, for expectations and shards to match
    # without reading the name: the Debian suite whose root it runs in,
    # the tool that wraps the probe, and the kernel's settings it boots.
    suite: str = ""
    tool: str = ""
    settings: tuple = ()

    def cells(self):
        return cells(self.users)


def host_platform(name, kind, run, note=""):
    """A platform of the kind KIND on this host's own kernel, which RUN
    asks."""
    uname = os.uname()
    return Platform(name=name, kind=kind, kernel=uname.release, arch=uname.machine, run=run,
                    note=note)


def versioned(name, version):
    """NAME, a program's name and what it is asked with, with VERSION after
    the program: "valgrind 3.19.0 --tool=none"."""
    program, rest = name.split(" ", 1) if " " in name else (name, "")
    return f"{program} {version}{' ' + rest if rest else ''}"


def missing(commands, package):
    """Why a platform that runs COMMANDS, from Debian's PACKAGE, cannot be
    asked here: those of them not on PATH; or ""."""
    lacking = sorted({c for c in commands if processes.which(c) is None})
    return f"{', '.join(lacking)} missing: install Debian's {package}" if lacking else ""


# --- the record protocol -----------------------------------------------------
# The cell runner (the guests' init) writes one record per probe: on a
# guest's console, after its boot mark and before PEEKUSER-DONE; on the
# host, on its standard output.

RECORD = re.compile(r"PEEKUSER-(RESULT|NOEXEC) (\S+) (.*?) END")
BOOTED = "PEEKUSER-BOOTED"
DONE = "PEEKUSER-DONE"


def boot_mark():
    """The line a guest's init writes on its console once it runs: BOOTED
    and the run's token, which it reads from its archive."""
    return f"{BOOTED} {initramfs.TOKEN}"


def parse_records(text):
    """The answers by Cell in the cell runner's output."""
    answers = {}
    for what, label, fields in RECORD.findall(text):
        parts = label.split(":")
        if len(parts) != 3:
            continue
        cell = Cell(*parts)
        if what == "NOEXEC":
            answers[cell] = Answer(noexec=_unhex(fields).decode(errors="replace"))
            continue
        parts = fields.split()
        if len(parts) != 4:
            continue
        status, child, out, err = parts
        answers[cell] = Answer(status=status, child=child,
                               stdout=_unhex(out), stderr=_unhex(err))
    return answers


def _unhex(field):
    return b"" if field == "-" else bytes.fromhex(field)


def guest_records(console):
    """The records on a guest's CONSOLE (its lines), as parse_records
    reads them: the whole lines that are records between its init's boot
    mark and its PEEKUSER-DONE; or None, and why there are none.

    The kernel may echo its command line on the console, and --append can
    fill that with records and a PEEKUSER-DONE; it does so before its init
    runs, which is what writes the mark, and never whole lines, as no
    kernel argument holds a line's end.  Nor can it give the mark: the
    run's token is on no command line, and made after the run's options
    were read."""
    lines = console.split("\n")
    if boot_mark() not in lines:
        return None, "before the guest's init said it booted"
    start = lines.index(boot_mark()) + 1
    if DONE not in lines[start:]:
        return None, "before the guest finished"
    end = lines.index(DONE, start)
    return "\n".join(line for line in lines[start:end] if RECORD.fullmatch(line)), ""


def run_guest(ctx, command, what, env=None):
    """The answers on the console of a guest that COMMAND runs, WHAT names
    (see console_answers).  A guest that gives no answer in time has its
    console kept too, which shows how far it came."""
    try:
        code, out, err = processes.run(command, ctx.timeout, env=env)
    except TimedOut as e:
        console = (e.out + e.err).decode(errors="replace").replace("\r", "")
        if not console.strip():
            raise
        raise TimedOut(f"{e} (see {ctx.keep_log(console)})", e.out, e.err) from None
    return console_answers(ctx, out, err, f"{what} (status {code})")


def console_answers(ctx, out, err, what):
    """The answers on a guest's console, by Cell, or Trouble with the
    console kept in the run's folder.  WHAT names the program that ran the
    guest, and its status."""
    console = out.decode(errors="replace").replace("\r", "")
    records, short = guest_records(console)
    if records is not None:
        return parse_records(records)
    log = ctx.keep_log(console + err.decode(errors="replace"))
    raise Trouble(f"{what} ended {short} (see {log})")


def ask_on_host(ctx, commands, around=(), in_root=False, env=None, guests=None):
    """Each cell's answer on this host, its static program run by the cell
    runner under the command COMMANDS gives for the flavour (or for None,
    both), which may be empty.  AROUND, if given, is a command that runs
    the cell runner itself, whose own status then counts for nothing: the
    record is the program's.  IN_ROOT: AROUND enters the run's guest root,
    where the runner is /init and the programs where initramfs.in_guest
    puts them.  ENV, if given, is the environment to run in; GUESTS, the
    folder of the guests' programs as AROUND shows it (by default, the
    run's)."""
    guests = guests or ctx.guests

    def command(cell):
        prefix = commands.get(cell.flavour, commands.get(None))
        runner = in_root_command(cell, prefix) if in_root else [
            initramfs.program(guests, "init", "x86_64"), cell.label, *prefix,
            initramfs.host_program(guests, cell.asker, cell.flavour)]
        return [*around, *runner], prefix

    return ask_cells(ctx, command, env)


def ask_cells(ctx, command, env=None):
    """Each cell's answer on this host from the cell runner, which
    COMMAND(cell) runs: it gives the command line, and the layer's command
    that the runner runs the program under.  The cells share the
    platform's time."""
    answers = {}
    deadline = processes.clock() + ctx.timeout
    for cell in cells((host_user(),)):
        answers[cell] = ask_cell(ctx, command, cell, deadline, env)
        if answers[cell].problem.startswith(RUNNER_FAILED):
            # What ran the runner died before the runner wrote anything (a
            # sandbox that crashes now and then): it is asked once more,
            # and a second answer says so.
            again = ask_cell(ctx, command, cell, deadline, env)
            if again.problem != answers[cell].problem:
                # The first failure is kept, even where the second try
                # failed otherwise: it may be the one that tells.
                again.retried = answers[cell].problem
            answers[cell] = again
    return answers


RUNNER_FAILED = "the cell runner failed"


def ask_cell(ctx, command, cell, deadline, env):
    """CELL's answer from the cell runner that COMMAND(cell) runs, by the
    DEADLINE (of processes.clock)."""
    try:
        line, prefix = command(cell)
        left = deadline - processes.clock()
        if left <= 0:
            raise TimedOut()
        code, out, err = processes.run(line, left, env=env)
    except TimedOut:
        return Answer(problem=f"no answer within {ctx.timeout:g} s")
    except Trouble as e:
        return Answer(problem=str(e))
    return runner_answer(cell, prefix, code, out, err)


def in_root_command(cell, prefix=()):
    """The cell runner's command in the run's guest root for CELL, its
    program run under the command PREFIX."""
    return ["/init", cell.label, *prefix, initramfs.in_guest(cell.asker, cell.flavour)]


def runner_answer(cell, prefix, code, out, err):
    """The answer of CELL in what the cell runner wrote, having run the
    program under the command PREFIX, and ended with status CODE."""
    text = out.decode(errors="replace")
    answer = parse_records(text).get(cell)
    if short_of_processes(text) or (answer and short_of_processes(answer.stderr.decode(
            errors="replace"))):
        return Answer(problem=SHORT_OF_PROCESSES)
    if answer is None:
        return Answer(problem=f"{RUNNER_FAILED} (status {code}): "
                      + err.decode(errors="replace").strip())
    if answer.noexec and prefix:
        # The layer itself could not start: that is no answer.
        return Answer(problem=f"cannot start {prefix[0]}: {answer.noexec}")
    return answer


SHORT_OF_PROCESSES = "the matrix's run was short of processes"
_NO_PROCESS = re.compile(r"(?:could not fork child process|could not create probe thread"
                         r"|PEEKUSER-INIT-ERROR cannot run \S+): "
                         + re.escape(os.strerror(errno.EAGAIN)))


def short_of_processes(text):
    """Whether TEXT, what the runner or the program wrote, says that a new
    process or thread could not be had: the limit is the run's, not an
    answer of the platform's."""
    return _NO_PROCESS.search(text) is not None


def version(command, pattern=r"\d+\.\d+(?:\.\d+)?", env=None):
    """The first version number (PATTERN) that COMMAND prints, run in the
    environment ENV if given.  Where there is none, Trouble says why: the
    command could not run, it failed (a failing command may print numbers
    that are no version of it, as a loader's "GLIBC_2.38 not found"), or
    it printed none.  No row is named by a version that was not read."""
    shown = " ".join(command)
    try:
        code, out, err = processes.run(command, timeout=10, env=env)
    except Trouble as e:
        raise Trouble(f"{shown}: {e}") from None
    text = (out + err).decode(errors="replace")
    said = text.strip().splitlines()
    if code != 0:
        raise Trouble(f"{shown} failed (status {code}" + (f": {said[-1]}" if said else "") + ")")
    found = re.search(pattern, text)
    if found is None:
        raise Trouble(f"{shown} printed no version" + (f" ({said[0]})" if said else ""))
    return found.group(0)


# --- the process runner --------------------------------------------------------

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
            while_running=None):
        """Runs COMMAND, with DATA (bytes) on its input if given; returns
        its exit status and output.  WHILE_RUNNING, if given, is called
        about four times a second until it ends.  Past TIMEOUT seconds, or
        when the matrix is stopped, its whole process tree is killed and
        Trouble or Stopped raised."""
        with self._started(command, env=env, cwd=cwd, stdout=subprocess.PIPE,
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
        # A program that ends before it has read all of DATA closes the pipe
        # under the write: the SIGPIPE that write raises is this thread's
        # alone, and must not reach the handler that stops the matrix.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
        try:
            return self._waited(process, timeout, data, while_running)
        finally:
            signal.sigtimedwait({signal.SIGPIPE}, 0)
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def _waited(self, process, timeout, data, while_running):
        if timeout is None and while_running is None:
            return process.communicate(data)
        deadline = None if timeout is None else self.clock() + timeout
        while True:
            try:
                return process.communicate(data, timeout=0.25)
            except subprocess.TimeoutExpired:
                data = None  # given once: communicate keeps what is left of it
                if deadline is not None and self.clock() >= deadline:
                    raise
                if while_running is not None:
                    while_running()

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
            if "/" not in line[0] and shutil.which(line[0], path=(how.get("env") or os.environ)
                                                   .get("PATH", os.defpath)) is None:
                raise Trouble(f"cannot start {line[0]}: {os.strerror(errno.ENOENT)}")
            line = [self._setpriv, "--pdeathsig", "KILL", "--", *line]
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


# The one seam between the matrix and the processes it starts.
processes = Processes()
