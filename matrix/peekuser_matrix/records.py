"""The cell runner's record protocol, with its two readers: a guest's
console, and the runner's standard output on this host."""

import concurrent.futures
import errno
import os
import re

from . import initramfs, processes
from .errors import SHORT_OF_PROCESSES, TimedOut, Trouble
from .interface import Answer, Cell, cells, host_user


# The cell runner (the guests' init) writes one record per probe: on a
# guest's console, after its boot mark and before PEEKUSER-DONE; on the
# host, on its standard output.

RECORD = re.compile(r"PEEKUSER-(RESULT|NOEXEC) (\S+) (.*?) END")
BOOTED = "PEEKUSER-BOOTED"
DONE = "PEEKUSER-DONE"
# A QEMU guest's init says READY once booted (and again now and then, so
# that a guest resumed where it was saved says it too), and then reads
# its orders on its console: the run's token, its rounds, GO.
READY = "PEEKUSER-READY"
GO = "PEEKUSER-GO"
# A guest asked in rounds marks each, and says which setting of one could
# not be made (UNSET) or undone (STUCK: no round after it runs).
ROUND = re.compile(r"PEEKUSER-(ROUND|UNSET|STUCK) (\d+)(?: (\S+) END)?")


def boot_mark():
    """The line a guest's init writes on its console once it runs: BOOTED
    and the run's token, which it reads from its archive."""
    return f"{BOOTED} {initramfs.TOKEN}"


def orders(rounds=None):
    """What the host writes on a QEMU guest's console once it is ready:
    the run's token, then a line for each of ROUNDS (if given, the guest
    is asked in them), its settings, (path under /proc/sys, value) pairs
    of sysctls and (apparmor.SETTING, profile), then GO."""
    lines = [initramfs.TOKEN, *(" ".join(f"{path}={value}" for path, value in settings)
                                for settings in rounds or ()), GO]
    return "".join(f"{line}\n" for line in lines).encode()


def ready(console):
    """Whether the guest whose console (bytes) so far is CONSOLE said,
    on a line of its own, that it is ready for its orders."""
    return f"\n{READY}\r\n".encode() in console or f"\n{READY}\n".encode() in console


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
    return "\n".join(line for line in lines[start:end]
                     if RECORD.fullmatch(line) or ROUND.fullmatch(line)), ""


def round_answers(records, count):
    """Of each of COUNT rounds in a guest's RECORDS (see guest_records),
    the answers by Cell and why there are none: ({}, why) for a round
    whose setting could not be made, and (None, "") for one that did not
    run, after a round whose settings could not be undone."""
    lines, unset = {}, {}
    current = None
    for line in records.split("\n"):
        mark = ROUND.fullmatch(line)
        if not mark:
            if current is not None:
                lines[current].append(line)
            continue
        what, n = mark[1], int(mark[2])
        if what == "ROUND":
            current = n
            lines[n] = []
        elif what == "UNSET":
            unset[n] = _unhex(mark[3] or "-").decode(errors="replace")
    found = []
    for n in range(count):
        if n in unset:
            found.append(({}, f"cannot set {unset[n]}"))
        elif n in lines:
            found.append((parse_records("\n".join(lines[n])), ""))
        else:
            found.append((None, ""))
    return found


def guest_answers(records, rounds=0):
    """The answers in a guest's RECORDS (see guest_records): by Cell, or,
    if it was asked in ROUNDS, of each round (see round_answers)."""
    return round_answers(records, rounds) if rounds else parse_records(records)


def run_guest(ctx, command, what, env=None, rounds=0, reply=None, pass_fds=()):
    """The answers on the console of a guest that COMMAND runs, WHAT names
    (see console_answers), or, if it is asked in ROUNDS, of each round.
    REPLY, if given, is what to write on its console once it says it is
    ready (see processes.Processes.converse), and PASS_FDS the descriptors
    it is passed.  A guest that gives no answer in time has its console
    kept too, which shows how far it came."""
    try:
        if reply is None:
            code, out, err = processes.current.run(command, ctx.timeout, env=env)
        else:
            code, out, err = processes.current.converse(command, ctx.timeout, reply,
                                                        pass_fds=pass_fds)
    except TimedOut as e:
        console = (e.out + e.err).decode(errors="replace").replace("\r", "")
        if not console.strip():
            raise
        raise TimedOut(f"{e} (see {ctx.keep_log(console)})", e.out, e.err) from None
    return console_answers(ctx, out, err, f"{what} (status {code})", rounds)


def console_answers(ctx, out, err, what, rounds=0):
    """The answers on a guest's console, by Cell (or, if it is asked in
    ROUNDS, of each round, as round_answers gives them), or Trouble with
    the console kept in the run's folder.  WHAT names the program that ran
    the guest, and its status."""
    console = out.decode(errors="replace").replace("\r", "")
    records, short = guest_records(console)
    if records is not None:
        return guest_answers(records, rounds)
    log = ctx.keep_log(console + err.decode(errors="replace"))
    raise Trouble(f"{what} ended {short} (see {log})")


def ask_on_host(ctx, commands, around=(), in_root=False, env=None, guests=None,
                reads=None, together=False):
    """Each cell's answer on this host, its static program run by the cell
    runner under the command COMMANDS gives for the flavour (or for None,
    both), which may be empty.  AROUND, if given, is a command that runs
    the cell runner itself, whose own status then counts for nothing: the
    record is the program's.  IN_ROOT: AROUND enters the run's guest root,
    where the runner is /init and the programs where initramfs.in_guest
    puts them.  ENV, if given, is the environment to run in; GUESTS, the
    folder of the guests' programs as AROUND shows it (by default, the
    run's); READS, if given, a file that AROUND reads from the descriptor
    that processes.FD in it stands for (see processes.reading).
    TOGETHER: AROUND is started once for every cell, where COMMANDS are
    empty, and runs the runner, which runs them in turn (see
    ask_cells)."""
    guests = guests or ctx.guests
    runner = IN_ROOT if in_root else initramfs.program(guests, "init", "x86_64")

    def program(cell):
        return (initramfs.in_guest(cell.asker, cell.flavour) if in_root
                else initramfs.host_program(guests, cell.asker, cell.flavour))

    def command(cell):
        prefix = commands.get(cell.flavour, commands.get(None))
        return [*around, runner, cell.label, *prefix, program(cell)], prefix

    def every(wanted):
        pairs = [w for cell in wanted for w in (cell.label, program(cell))]
        return [*around, runner, CELLS, *pairs]

    alike = together and not any(commands.values())
    return ask_cells(ctx, command, env, reads, together=every if alike else None)


# What has the cell runner run each cell it names in turn.
CELLS = "--cells"


def ask_cells(ctx, command, env=None, reads=None, at_once=False, together=None):
    """Each cell's answer on this host from the cell runner, which
    COMMAND(cell) runs: it gives the command line, and the layer's command
    that the runner runs the program under.  The cells share the
    platform's time, one after the other, or AT_ONCE, each in a thread of
    its own (for a sandbox whose start takes long, each cell's runs on
    its own), or, where TOGETHER(cells) gives the command that runs the
    runner once for them all, in one go, each cell then given no record
    asked alone, as its second try; each start has a descriptor of READS,
    if given (see processes.reading)."""
    deadline = processes.current.clock() + ctx.timeout
    wanted = cells((host_user(),))
    firsts = (ask_together(ctx, together(wanted), wanted, deadline, env, reads) if together
              else {})

    def answer(cell):
        first = found = firsts.get(cell) or ask_cell(ctx, command, cell, deadline, env, reads)
        for _ in range(ATTEMPTS - 1):
            if not found.problem.startswith(RUNNER_FAILED):
                break
            # What ran the runner died before the runner wrote anything (a
            # sandbox that fails to start now and then): it is asked
            # again, and a later answer says so.
            found = ask_cell(ctx, command, cell, deadline, env, reads)
        if found is not first and found.problem != first.problem:
            # The first failure is kept, even where a later try failed
            # otherwise: it may be the one that tells.
            found.retried = first.problem
        return found

    if not at_once:
        return {cell: answer(cell) for cell in wanted}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(wanted)) as pool:
        return dict(zip(wanted, pool.map(answer, wanted)))


def ask_together(ctx, line, wanted, deadline, env, reads=None):
    """The answer of each cell of WANTED from the cell runner that LINE
    runs once for them all, by the DEADLINE (see ask_cell)."""
    ran = run_runner(ctx, line, deadline, env, reads)
    return {cell: ran if isinstance(ran, Answer) else runner_answer(cell, (), *ran)
            for cell in wanted}


RUNNER_FAILED = "the cell runner failed"
# How often a sandbox is started before its failure to start counts: where
# the CPUs are few and busy, runsc of Debian unstable fails to start one
# time in two (on two CPUs), and starts the next time.
ATTEMPTS = 3


def ask_cell(ctx, command, cell, deadline, env, reads=None):
    """CELL's answer from the cell runner that COMMAND(cell) runs, by the
    DEADLINE (of processes.current.clock), with a descriptor of READS if
    given."""
    try:
        line, prefix = command(cell)
    except Trouble as e:
        return Answer(problem=str(e))
    ran = run_runner(ctx, line, deadline, env, reads)
    return ran if isinstance(ran, Answer) else runner_answer(cell, prefix, *ran)


def run_runner(ctx, line, deadline, env, reads=None):
    """The status and output of the cell runner that LINE runs, by the
    DEADLINE (of processes.current.clock), with a descriptor of READS if
    given; or, where it could not run or end in time, the Answer of each
    cell it was to run."""
    try:
        left = deadline - processes.current.clock()
        if left <= 0:
            raise TimedOut()
        with processes.reading(line, reads) as (line, fds):
            return processes.current.run(line, left, env=env, pass_fds=fds)
    except TimedOut:
        return Answer(problem=f"no answer within {ctx.timeout:g} s")
    except Trouble as e:
        return Answer(problem=str(e))


# The cell runner in the run's guest root.
IN_ROOT = "/init"


def in_root_command(cell):
    """The cell runner's command in the run's guest root for CELL."""
    return [IN_ROOT, cell.label, initramfs.in_guest(cell.asker, cell.flavour)]


def runner_answer(cell, prefix, code, out, err):
    """The answer of CELL in what the cell runner wrote, having run the
    program under the command PREFIX, and ended with status CODE."""
    text = out.decode(errors="replace")
    answer = parse_records(text).get(cell)
    if short_of_processes(text) or (answer and short_of_processes(answer.stderr.decode(
            errors="replace"))):
        return Answer(problem=SHORT_OF_PROCESSES)
    if answer is None:
        said = err.decode(errors="replace").strip()
        return Answer(problem=f"{RUNNER_FAILED} (status {code}): {panic_of(said) or said}")
    if answer.noexec and prefix:
        # The layer itself could not start: that is no answer.
        return Answer(problem=f"cannot start {prefix[0]}: {answer.noexec}")
    return answer


_PANIC = re.compile(r"^panic: .*", re.MULTILINE)


def panic_of(text):
    """The line of a Go program's panic in TEXT, what it wrote on standard
    error, or None: runsc writes every goroutine's stack after it."""
    found = _PANIC.search(text)
    return found[0] if found else None


_NO_PROCESS = re.compile(r"(?:could not fork child process|could not create probe thread"
                         r"|PEEKUSER-INIT-ERROR cannot run \S+): "
                         + re.escape(os.strerror(errno.EAGAIN)))


def short_of_processes(text):
    """Whether TEXT, what the runner or the program wrote, says that a new
    process or thread could not be had: the limit is the run's, not an
    answer of the platform's."""
    return _NO_PROCESS.search(text) is not None
