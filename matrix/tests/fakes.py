"""A fake in place of the matrix's process runner, and what a kind's tests
need around it: a run's context in a scratch folder, the guests' programs,
the cache's entries and the cell runner's records."""

import argparse
import contextlib
import dataclasses
import json
import os
import socket
import stat
import tempfile
import threading
import time
import types
import unittest
from unittest import mock

from peekuser_matrix import (cache, debian, initramfs, interface, processes, records, states,
                             tools)
from peekuser_matrix.progress import Progress
from peekuser_matrix.kinds import sandbox

REFUSAL = b"Ptrace error in thread for PTRACE_PEEKUSER: No such process\n"
NO_PTRACE = (b"Error: could not start trace: Function not implemented\n"
             b"Ptrace error in thread for PTRACE_PEEKUSER: Function not implemented\n")
GUEST_ARCHES = ("i386", "x86_64", "arm64")
# Who the host's cells run as: whoever runs the tests.
USER = interface.host_user()
# Linux's refusal to every cell on this host, as the cell runner reports it.
REFUSED = {cell: interface.Answer(status="exit:1", child="exit:0", stderr=REFUSAL)
           for cell in interface.cells((USER,))}


# Linux's refusal to every cell of a guest, and the console that says so.
GUEST_REFUSED = {cell: interface.Answer(status="exit:1", child="exit:0", stderr=REFUSAL)
                 for cell in interface.cells(interface.GUEST_USERS)}


def cell(flavour, asker="sibling", user=USER):
    """A cell, by default the probe's, as the user that runs the tests."""
    return interface.Cell(flavour, asker, user)


def guest(flavour, asker="sibling", user="root"):
    """A guest's cell, by default the probe's, as root."""
    return interface.Cell(flavour, asker, user)


# Expectations of the tests' own: Linux's refusal to the probe and a word
# for the control, but no ptrace at all from qemu-user.
EXPECTATIONS = {
    "answers": {
        "refusal": {"status": "exit:1", "stdout": "", "stderr": REFUSAL.decode()},
        "no-ptrace": {"status": "exit:1", "stdout": "", "stderr": NO_PTRACE.decode()},
        "reads": {"status": "exit:0", "stdout": "Got word: [0-9a-f]+\n", "stderr": "",
                  "match": "pattern"}},
    "default": "refusal",
    "platforms": [{"platform": "qemu-user *", "answer": "no-ptrace"},
                  {"platform": "*", "asker": "control", "answer": "reads"}]}


@dataclasses.dataclass
class Call:
    command: list
    timeout: object
    env: object
    cwd: object
    # What each descriptor passed read, from where it stood, to its end,
    # as the program it is passed to would read it (but for sockets).
    passed: dict = dataclasses.field(default_factory=dict)
    # What was written on its input, where it was conversed with, and all
    # it had written on its output then.
    written: object = None
    answered: bytes = b""


def fds_named(calls):
    """The command lines of CALLS, each descriptor passed named there by
    processes.FD, not by its number (as a word, or in its path in
    /dev/fd)."""
    def named(word, fds):
        if word in fds:
            return processes.FD
        if word.startswith("/dev/fd/") and word[len("/dev/fd/"):] in fds:
            return f"/dev/fd/{processes.FD}"
        return word

    return [[named(word, set(map(str, call.passed))) for word in call.command] for call in calls]


def read_to_end(fd):
    """What the descriptor FD reads from where it stands; None for a
    socket, which a monitor is served on."""
    if stat.S_ISSOCK(os.fstat(fd).st_mode):
        return None
    chunks = []
    while chunk := os.read(fd, 65536):
        chunks.append(chunk)
    return b"".join(chunks)


class FakeProcesses:
    """Stands in for processes.current.  Each command run is recorded, and
    answered with what ANSWER(command) gives: (status, stdout, stderr), or
    an exception, which is raised.  Of the commands on PATH, only those in
    PRESENT are found (all, when it is None)."""

    def __init__(self, answer=None, present=None):
        self.calls = []
        self.answer = answer or (lambda command: (0, b"", b""))
        self.present = present
        # The monitor's answers by command (see FakeMonitor), what it writes
        # as a saved state, and what it was asked, of each command served.
        self.monitor_answers = {}
        self.monitor_state = b"saved guest"
        self.monitored = []

    @staticmethod
    def clock():
        return time.monotonic()

    def which(self, name):
        if self.present is None or name in self.present:
            return f"/usr/bin/{name}"
        return None

    def run(self, command, timeout=None, env=None, cwd=None, data=None,
            while_running=None, pass_fds=()):
        self.calls.append(Call(list(command), timeout, env, cwd,
                               {fd: read_to_end(fd) for fd in pass_fds}))
        found = self.answer(list(command))
        if isinstance(found, BaseException):
            raise found
        return found

    def converse(self, command, timeout, reply, pass_fds=()):
        """As run, and what REPLY gives for the whole of its standard
        output is kept as what was written on its input.  A QEMU
        monitor passed to it is served (see FakeMonitor) while it runs."""
        call = Call(list(command), timeout, None, None,
                    {fd: read_to_end(fd) for fd in pass_fds})
        self.calls.append(call)
        with FakeMonitor.serving(self, command):
            found = self.answer(list(command))
            if isinstance(found, BaseException):
                raise found
            # Written to as it writes, line by line, until REPLY answers.
            lines = found[1].splitlines(keepends=True)
            for count in range(1, len(lines) + 1):
                call.written = reply(b"".join(lines[:count]))
                if call.written is not None:
                    call.answered = b"".join(lines[:count])
                    break
        return found

    @contextlib.contextmanager
    def stream(self, command):
        """Yields COMMAND's process, whose standard output is what the
        answer to it gives."""
        self.calls.append(Call(list(command), None, None, None))
        found = self.answer(list(command))
        if isinstance(found, BaseException):
            raise found
        with tempfile.TemporaryFile() as out:
            out.write(found[1])
            out.seek(0)
            yield types.SimpleNamespace(stdout=out, returncode=found[0])

    @property
    def commands(self):
        return [call.command for call in self.calls]


class FakeMonitor:
    """Stands in for QEMU's monitor on the socket a command is passed
    (-chardev socket,id=qmp,fd=N): it answers each command as ANSWERS
    (by command) says, by default with an empty return, and writes STATE
    to the descriptor that getfd passes it once migrate is asked.  What
    it was asked is kept in the fake's monitored, a list per command
    served."""

    def __init__(self, sock, answers, state, asked):
        self.sock, self.answers, self.state, self.asked = sock, answers, state, asked
        self.fds = []

    @classmethod
    @contextlib.contextmanager
    def serving(cls, fake, command):
        fd = next((int(word.rpartition("fd=")[2]) for word in command
                   if word.startswith(f"socket,id={states.MONITOR},fd=")), None)
        if fd is None:
            yield
            return
        asked = []
        fake.monitored.append(asked)
        monitor = cls(socket.socket(fileno=os.dup(fd)), fake.monitor_answers,
                      fake.monitor_state, asked)
        thread = threading.Thread(target=monitor.serve, daemon=True)
        thread.start()
        try:
            yield
        finally:
            monitor.sock.shutdown(socket.SHUT_RDWR)
            thread.join()
            monitor.sock.close()
            for each in monitor.fds:
                os.close(each)

    def serve(self):
        with contextlib.suppress(OSError):
            self.sock.sendall(b'{"QMP": {"version": {}, "capabilities": []}}\n')
            lines = b""
            while True:
                message, fds, _, _ = socket.recv_fds(self.sock, 65536, 4)
                if not message:
                    return
                self.fds += fds
                lines += message
                while b"\n" in lines:
                    line, lines = lines.split(b"\n", 1)
                    self.sock.sendall(self.answer(json.loads(line)))

    def answer(self, message):
        command = message["execute"]
        self.asked.append(command)
        if command == "migrate" and self.fds:
            # Written whole, and closed, as QEMU does once it has migrated.
            os.write(self.fds[-1], self.state)
            os.close(self.fds.pop())
        found = self.answers.get(command)
        if found is None:
            found = {"return": {"status": "completed"} if command == "query-migrate" else {}}
        return json.dumps(found).encode() + b"\n"


def label(of):
    """The label in a record of OF, a Cell or a label already."""
    return of.label if isinstance(of, interface.Cell) else of


def result(of, status="exit:1", child="exit:0", stdout=b"", stderr=REFUSAL):
    """One record of the cell runner, of OF (a Cell or its label)."""
    return (f"PEEKUSER-RESULT {label(of)} {status} {child} {stdout.hex() or '-'} "
            f"{stderr.hex() or '-'} END\n").encode()


def is_version(command):
    """Whether COMMAND is one that a row's version is read by: the tool's
    -V or --version, or dpkg's for a tool that prints none."""
    return command[-1] in ("-V", "--version") or "dpkg-query" in command


def answering(versions, status=0, noise=b"", stderr=b""):
    """A fake's answers: VERSIONS' text, by program, to a version command
    (-V or --version), or by package, to dpkg-query's; to the rest,
    the cell runner's record of the cell that the command names, after
    NOISE, and the status STATUS and standard error STDERR of what ran the
    runner."""
    def answer(command):
        if "dpkg-query" in command:
            return 0, versions[command[-1]], b""
        if is_version(command):
            return 0, versions[command[0]], b""
        return status, noise + results(command), stderr
    return answer


def named_cell(command):
    """The label of the (first) cell that a cell runner's COMMAND runs."""
    return named_cells(command)[0]


def named_cells(command):
    """The labels of the cells that a cell runner's COMMAND runs, in turn."""
    return [word for word in command if word.count(":") == 2
            and word.split(":")[0] in interface.FLAVOURS]


def results(command, **how):
    """The records (see result) of each cell that COMMAND runs."""
    return b"".join(result(cell, **how) for cell in named_cells(command))


def noexec(of, error="Exec format error"):
    return f"PEEKUSER-NOEXEC {label(of)} {error.encode().hex()} END\n".encode()


def refused_console():
    """A guest's console with Linux's refusal to every cell."""
    return console(*(result(cell) for cell in GUEST_REFUSED))


def console(*written, done=True):
    """A guest's console: the kernel's noise, the init's ready mark and
    boot mark, the records WRITTEN, PEEKUSER-DONE."""
    return (b"[    0.000000] Linux version ...\r\n" + records.READY.encode() + b"\r\n"
            + records.boot_mark().encode() + b"\r\n"
            + b"".join(written) + (b"PEEKUSER-DONE\r\n" if done else b""))


def write_guests(folder, arches=GUEST_ARCHES):
    """Writes into FOLDER a stand-in of each guest program for each of
    ARCHES, and of the dynamic and x32 ones: each says its name and its
    build."""
    builds = [(name, arch) for name in initramfs.SOURCES for arch in arches]
    builds += [(name, build) for name in initramfs.PROGRAMS.values()
               for build in (initramfs.DYNAMIC, initramfs.X32)]
    for name, build in builds:
        with open(initramfs.program(folder, name, build), "w", encoding="utf-8") as f:
            f.write(f"{name} {build}")
    # and minijail0's policy, which is written with them.
    with open(os.path.join(folder, sandbox.MINIJAIL_POLICY), "w", encoding="utf-8") as f:
        f.write(MINIJAIL_POLICY)


MINIJAIL_POLICY = "read: 1\nwrite: 1\n"


class KindTest(unittest.TestCase):
    """A scratch folder with the guests' programs, a cache and a run's
    folder; the fake runner in place of the real one.  KIND is the kind
    under test."""
    kind = None

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.guests = os.path.join(self.folder, "guests")
        self.work = os.path.join(self.folder, "work")
        self.cache = os.path.join(self.folder, "cache")
        os.makedirs(self.work)
        os.makedirs(self.guests)
        write_guests(self.guests)
        self.quiet = open(os.devnull, "w", encoding="utf-8")
        self.addCleanup(self.quiet.close)
        # No systemd of this host's, nor a user's manager, unless a test
        # makes them (see systemd).
        for patcher in (mock.patch.object(sandbox, "RUN", os.path.join(self.folder, "run")),
                        mock.patch.dict(os.environ)):
            patcher.start()
            self.addCleanup(patcher.stop)
        for name in ("XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"):
            os.environ.pop(name, None)

    def systemd(self, *sockets):
        """Makes this host's systemd: its folder in sandbox.RUN, and the
        sockets SOCKETS, paths in the scratch folder, for D-Bus and a
        user's manager."""
        os.makedirs(os.path.join(sandbox.RUN, "systemd", "system"), exist_ok=True)
        for path in sockets:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            listening = socket.socket(socket.AF_UNIX)
            self.addCleanup(listening.close)
            listening.bind(path)

    def fake(self, answer=None, present=None):
        """Puts a FakeProcesses in the runner's place for the test."""
        fake = FakeProcesses(answer, present)
        patcher = mock.patch.object(processes, "current", fake)
        patcher.start()
        self.addCleanup(patcher.stop)
        return fake

    def context(self, kind, arches=("i386", "x86_64"), kvm=False, timeout=7.0, append=(),
                suites=(), **options):
        """A run's context for KIND, with its options' defaults, and the
        cache serving offline; APPEND, the kernel arguments of --append;
        SUITES, the Debian suites asked (their roots are not made)."""
        parser = argparse.ArgumentParser()
        kind.add_options(parser)
        opts = parser.parse_args([])
        for name, value in options.items():
            setattr(opts, name, value)
        kind.check(opts)
        progress = Progress(self.quiet)
        return interface.Context(opts=opts, guests=self.guests, work=self.work, timeout=timeout,
                                 kvm=kvm, arches=arches, progress=progress, append=append,
                                 suites=suites,
                                 debian=debian.Sources(self.cache, True, progress, kind.debian))

    def platforms(self, **options):
        """KIND's platforms for a run with OPTIONS (see context)."""
        return self.kind.platforms(self.context(self.kind, **options))

    def check_missing(self, packages, answer):
        """Checks, for each program of PACKAGES (a program: its Debian
        package) missing and the others there, that the rows of that
        program alone say to install its package, and that it is not run;
        ANSWER answers the rest."""
        for program, package in packages.items():
            with self.subTest(program):
                fake = self.fake(answer, present=set(packages) - {program})
                found = [p for p in map(self.prepared, self.platforms()) if p.problem]
                self.assertEqual({p.problem for p in found},
                                 {f"{program} missing: install Debian's {package}"})
                self.assertEqual({p.name.split()[0] for p in found}, {program})
                self.assertNotIn(program, [c[0] for c in fake.commands])

    def platform(self, name, **options):
        """The one of KIND's platforms (see platforms) named NAME, or, for
        a tool's, NAME with the version its row read."""
        every = self.platforms(**options)
        found = [p for p in every if p.name == name or (
            p.tool and " " in p.name and p.name == tools.versioned(name, p.name.split()[1]))]
        self.assertEqual(len(found), 1, f"{name}: {[p.name for p in every]}")
        return found[0]

    def cached(self, entry, stanza, files):
        """Puts into the cache what ENTRY resolves to, STANZA, and the
        package's FILES (name: bytes); returns the package's folder."""
        key = f"{entry.dist}_{entry.package}_{entry.arch}.json"
        cache.write_json(os.path.join(self.cache, "resolved", key),
                         {"lists": None, "stanza": stanza})
        where = os.path.join(self.cache, "images",
                             f"{stanza['Package']}_{stanza['Version']}_{entry.arch}"
                             .replace(":", "%3a"))
        for name, data in files.items():
            cache.write_file(os.path.join(where, name), data)
            cache.record_sum(os.path.join(where, name))
        return where

    def prepared(self, platform):
        """PLATFORM, made ready as the matrix makes it."""
        if platform.prepare:
            platform.prepare(platform)
        return platform
