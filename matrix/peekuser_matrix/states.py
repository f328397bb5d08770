"""QEMU guests saved once booted, and resumed by later runs instead of
booted: in software emulation a boot takes seconds, a resume a fraction
of one.

A guest's init says it is ready once booted, and only then is given the
run's token and rounds on its console (see records.orders), so that what
is saved holds nothing of one run.  It is saved there with QEMU's
migration, through its monitor, compressed into the cache's states
folder: a file for each QEMU command (its slot), beside what it was saved
from (the emulator's version, the SHA-256 of the kernel and initramfs)
and its own size and SHA-256.  A state is resumed only where all of these
are as kept; one that does not resume is replaced by a boot saved anew.
None is saved with KVM, whose boots are quick, nor of an architecture
whose guests do not resume (see arch.Arch.resumes)."""

import array
import contextlib
import dataclasses
import hashlib
import json
import os
import socket
import tempfile
import threading
import time

from . import arch, cache, interface, processes, records, tools
from .errors import Stopped, Trouble

# What QEMU's monitor is given (on a socket of the matrix's own) and asked.
MONITOR = "qmp"
# The name the state's file is given by in the monitor.
STATE_FD = "state"
# What share of the seconds a guest may take a resume may take.
RESUME_SHARE = 4
# The seconds between two looks at a migration under way.
POLL = 0.02


def ask(ctx, name, line, image, guest, rounds=None):
    """The answers of the guest of the architecture NAME that the QEMU
    command LINE boots from the kernel IMAGE and the initramfs GUEST (see
    records.run_guest; ROUNDS as records.orders takes them): resumed
    where a state of it is kept, else booted, and saved if it can be.  A
    resume that fails in any way, or gives no answers, is followed by a
    boot, which decides."""
    orders, count = records.orders(rounds), len(rounds or ())
    if not (ctx.states and arch.ARCHES[name].resumes and processes.current.which("zstd")):
        return records.run_guest(ctx, line, "QEMU", rounds=count, reply=replying(orders))
    slot, key = identity(ctx, line, image, guest)
    kept = usable(ctx.states, slot, key)
    if kept:
        with contextlib.suppress(Trouble):
            return resumed(ctx, line, kept, orders, count)
    return saved(ctx, line, orders, count, slot, key)


def replying(orders):
    """What gives ORDERS to a guest once it says it is ready."""
    return lambda console: orders if records.ready(console) else None


def identity(ctx, line, image, guest):
    """The slot of the QEMU command LINE (a name of the file of its
    state), and the key of what a state in it must have been saved from:
    the emulator's version, and the kernel IMAGE's and initramfs GUEST's
    size and SHA-256.  What is in the run's folder (the initramfs, and a
    kernel unpacked there) is named in the slot by its file name alone."""
    inside = os.path.join(ctx.work, "")
    shown = [word[len(inside):] if word.startswith(inside) else word for word in line]
    slot = digest(shown)[:32]
    key = digest([version(line[0]), shown, kept_sum(image), run_sum(guest)])
    return slot, key


def digest(value):
    return hashlib.sha256(json.dumps(value).encode()).hexdigest()


def run_sum(path):
    """The size and SHA-256 of PATH, a file of the run's own, which the
    run writes once: read once a run, for each guest that boots it."""
    return tools.once(("sum", path), lambda: cache.checksum(path)).result()


def kept_sum(path):
    """The size and SHA-256 of the file PATH: those kept beside it, which
    the cache checks before each use, or else its own."""
    known = cache.read_json(path + ".sum")
    return known if isinstance(known, dict) else cache.checksum(path)


# What a state keeps of its emulator's version: the first line QEMU says,
# with Debian's revision of the package, which a rebuild changes.
VERSION_LINE = r"\S.*"


def version(emulator):
    """What the command EMULATOR says of its version, asked once a run."""
    return tools.read_version([emulator, "--version"], VERSION_LINE)


def usable(folder, slot, key):
    """The path of the state kept in SLOT of FOLDER, if it was saved from
    KEY and is whole, touched as in use; else None."""
    path = os.path.join(folder, slot)
    known = cache.read_json(path + ".json")
    if not isinstance(known, dict) or known.get("key") != key:
        return None
    try:
        if cache.checksum(path) != known.get("sum"):
            return None
        os.utime(path)  # in use: kept by the cache's sweep
    except OSError:
        return None
    return path


def resumed(ctx, line, path, orders, count):
    """The answers of the guest that LINE boots, resumed from the state
    PATH instead, which QEMU reads as it is unpacked (see ask), or
    Trouble, with nothing of it kept.  A resume takes a fraction of a
    boot: one that takes a quarter of the time a boot may is given up."""
    with processes.current.stream(["zstd", "-d", "-c", "-q", path]) as unpacked:
        fd = unpacked.stdout.fileno()
        code, out, err = processes.current.converse(
            [*line, "-incoming", f"fd:{fd}"], ctx.timeout / RESUME_SHARE, replying(orders),
            pass_fds=(fd,))
    found, _ = records.guest_records(out.decode(errors="replace").replace("\r", ""))
    if found is None:
        raise Trouble(f"QEMU (status {code}) did not resume")
    answers = records.guest_answers(found, count)
    if not count:
        return said_resumed(answers)
    return [(said_resumed(each) if each is not None else None, why) for each, why in answers]


def said_resumed(answers):
    """ANSWERS, by cell, each saying it came from a resumed guest."""
    return {cell: dataclasses.replace(answer, via=interface.RESUMED)
            for cell, answer in answers.items()}


def saved(ctx, line, orders, count, slot, key):
    """The answers of the guest that LINE boots, saved once it is ready
    into SLOT of the run's states folder, with KEY, where that succeeds.
    The state goes from QEMU through a pipe to zstd, which writes it into
    the states folder: nothing of it is written in the run's folder,
    which may be a small file system in memory."""
    os.makedirs(ctx.states, exist_ok=True)
    fd, part = tempfile.mkstemp(dir=ctx.states, prefix=f".part-{slot}")
    os.close(fd)
    ours, theirs = socket.socketpair()
    compressing = []
    try:
        monitor = Monitor(ours, ctx.timeout)

        def reply(console):
            if not records.ready(console):
                return None
            compressing.append(Compression(ctx, part))
            compressing[0].saved = save(monitor, compressing[0])
            return orders

        answers = records.run_guest(
            ctx, [*line, "-chardev", f"socket,id={MONITOR},fd={theirs.fileno()}",
                  "-mon", f"chardev={MONITOR},mode=control"],
            "QEMU", rounds=count, reply=reply, pass_fds=(theirs.fileno(),))
        if compressing and compressing[0].done():
            keep(ctx, part, slot, key)
        return answers
    finally:
        ours.close()
        theirs.close()
        for compression in compressing:
            compression.done()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(part)


def save(monitor, compression):
    """Saves the guest that MONITOR drives into COMPRESSION's pipe, then
    lets it go on; whether it was saved.  A guest that cannot be saved
    goes on as booted; one saved that cannot go on is Trouble."""
    try:
        monitor.execute("qmp_capabilities")
        monitor.execute("getfd", fds=(compression.writable,), fdname=STATE_FD)
        compression.hand_over()
        monitor.execute("migrate", uri=f"fd:{STATE_FD}")
        status = monitor.migration()
    except Trouble:
        return False
    finally:
        compression.hand_over()
    if status == "completed":
        monitor.execute("cont")
    return status == "completed"


class Compression:
    """zstd, in a thread of its own, compressing into the file PART what is
    written to the pipe WRITABLE, which is handed over to QEMU: it ends
    once QEMU has closed it.  SAVED says whether what came whole."""

    def __init__(self, ctx, part):
        self.readable, self.writable = os.pipe()
        self.saved = False
        self.code = None
        self.thread = threading.Thread(target=self._compress, args=(ctx, part), daemon=True)
        self.thread.start()

    def _compress(self, ctx, part):
        with contextlib.suppress(Trouble, Stopped):
            self.code = processes.current.run(
                ["zstd", "-q", "-f", "-o", part, f"/dev/fd/{self.readable}"],
                timeout=ctx.timeout, pass_fds=(self.readable,))[0]

    def hand_over(self):
        """Closes this end of the pipe, given to QEMU (or not, once it need
        not be), so that zstd sees the state's end when QEMU closes it."""
        if self.writable is not None:
            os.close(self.writable)
            self.writable = None

    def done(self):
        """Whether the state was saved and compressed whole, once zstd has
        ended."""
        self.hand_over()
        self.thread.join()
        if self.readable is not None:
            os.close(self.readable)
            self.readable = None
        return self.saved and self.code == 0


def keep(ctx, part, slot, key):
    """Keeps the compressed state PART in SLOT of the run's states folder,
    with KEY and its own size and SHA-256; a state another run kept
    meanwhile gives way to it."""
    path = os.path.join(ctx.states, slot)
    known = {"key": key, "sum": cache.checksum(part)}
    with cache.locked(path + ".lock"):
        os.replace(part, path)
        cache.write_json(path + ".json", known)


class Monitor:
    """QEMU's monitor (QMP) on the socket SOCK, each answer awaited for at
    most SECONDS."""

    def __init__(self, sock, seconds):
        self.sock = sock
        self.seconds = seconds
        self.lines = None

    def execute(self, command, fds=(), **arguments):
        """What COMMAND, with ARGUMENTS and the descriptors FDS passed,
        returns; Trouble if QEMU refuses it or says nothing."""
        if self.lines is None:
            self.sock.settimeout(self.seconds)
            self.lines = self.sock.makefile("rb")
            self._answer("the greeting")
        message = json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n"
        rights = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
        try:
            self.sock.sendmsg([message], rights)
        except OSError as e:
            raise Trouble(f"QEMU's monitor, {command}: {e.strerror or e}") from None
        return self._answer(command).get("return")

    def migration(self):
        """How the migration under way ended: "completed", or another of
        QEMU's words."""
        while True:
            status = (self.execute("query-migrate") or {}).get("status")
            if status not in ("setup", "active", "device", "pre-switchover",
                              "wait-unplug"):
                return status
            time.sleep(POLL)

    def _answer(self, what):
        while True:
            try:
                line = self.lines.readline()
            except OSError as e:
                raise Trouble(f"QEMU's monitor, {what}: {e.strerror or e}") from None
            if not line:
                raise Trouble(f"QEMU's monitor ended before {what}")
            try:
                answer = json.loads(line)
            except ValueError:
                raise Trouble(f"QEMU's monitor, {what}: {line[:80]!r}") from None
            if "error" in answer:
                raise Trouble(f"QEMU's monitor refused {what}: "
                              f"{answer['error'].get('desc', answer['error'])}")
            if "event" not in answer:
                return answer
