"""A fake in place of the matrix's process runner, and what a kind's tests
need around it: a run's context in a scratch folder, the guests' programs,
the cache's entries and the cell runner's records."""

import argparse
import dataclasses
import os
import tempfile
import unittest
from unittest import mock

from peekuser_matrix import cache, debian, shared
from peekuser_matrix.progress import Progress

REFUSAL = b"Ptrace error in thread for PTRACE_PEEKUSER: No such process\n"
NO_PTRACE = (b"Error: could not start trace: Function not implemented\n"
             b"Ptrace error in thread for PTRACE_PEEKUSER: Function not implemented\n")
GUEST_ARCHES = ("i386", "x86_64", "arm64")
# Linux's refusal to both flavours, as the cell runner reports it.
REFUSED = {flavour: shared.Answer(status="exit:1", child="exit:0", stderr=REFUSAL)
           for flavour in shared.FLAVOURS}

# Expectations of the tests' own: Linux's refusal, but no ptrace at all
# from qemu-user.
EXPECTATIONS = {
    "answers": {
        "refusal": {"status": "exit:1", "stdout": "", "stderr": REFUSAL.decode()},
        "no-ptrace": {"status": "exit:1", "stdout": "", "stderr": NO_PTRACE.decode()}},
    "default": "refusal",
    "platforms": [{"platform": "qemu-user *", "answer": "no-ptrace"}]}


@dataclasses.dataclass
class Call:
    command: list
    timeout: object
    env: object
    cwd: object


class FakeProcesses:
    """Stands in for shared.processes.  Each command run is recorded, and
    answered with what ANSWER(command) gives: (status, stdout, stderr), or
    an exception, which is raised.  Of the commands on PATH, only those in
    PRESENT are found (all, when it is None)."""

    def __init__(self, answer=None, present=None):
        self.calls = []
        self.answer = answer or (lambda command: (0, b"", b""))
        self.present = present

    def which(self, name):
        if self.present is None or name in self.present:
            return f"/usr/bin/{name}"
        return None

    def run(self, command, timeout=None, env=None, cwd=None, data=None,
            while_running=None):
        self.calls.append(Call(list(command), timeout, env, cwd))
        found = self.answer(list(command))
        if isinstance(found, BaseException):
            raise found
        return found

    def stream(self, command):
        raise AssertionError(f"no stream expected: {command}")

    @property
    def commands(self):
        return [call.command for call in self.calls]


def result(flavour, status="exit:1", child="exit:0", stdout=b"", stderr=REFUSAL):
    """One record of the cell runner."""
    return (f"PEEKUSER-RESULT {flavour} {status} {child} {stdout.hex() or '-'} "
            f"{stderr.hex() or '-'} END\n").encode()


def answering(versions, status=0, noise=b"", stderr=b""):
    """A fake's answers: VERSIONS' text, by program, to a version command
    (-V or --version); to the rest, the cell runner's record of the flavour
    that the command names, after NOISE, and the status STATUS and
    standard error STDERR of what ran the runner."""
    def answer(command):
        if command[-1] in ("-V", "--version"):
            return 0, versions[command[0]], b""
        flavour = next(word for word in command if word in shared.FLAVOURS)
        return status, noise + result(flavour), stderr
    return answer


def noexec(flavour, error="Exec format error"):
    return f"PEEKUSER-NOEXEC {flavour} {error.encode().hex()} END\n".encode()


def console(*records, done=True):
    """A guest's console: the kernel's noise, the records, PEEKUSER-DONE."""
    return (b"[    0.000000] Linux version ...\r\n" + b"".join(records)
            + (b"PEEKUSER-DONE\r\n" if done else b""))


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
        for arch in GUEST_ARCHES:
            for program in ("init", "true", "probe"):
                with open(os.path.join(self.guests, f"matrix-{program}-{arch}"), "w") as f:
                    f.write(f"{program} {arch}")
        self.quiet = open(os.devnull, "w", encoding="utf-8")
        self.addCleanup(self.quiet.close)

    def fake(self, answer=None, present=None):
        """Puts a FakeProcesses in the runner's place for the test."""
        fake = FakeProcesses(answer, present)
        patcher = mock.patch.object(shared, "processes", fake)
        patcher.start()
        self.addCleanup(patcher.stop)
        return fake

    def context(self, kind, arches=("i386", "x86_64"), kvm=False, timeout=7.0, **options):
        """A run's context for KIND, with its options' defaults, and the
        cache serving offline."""
        parser = argparse.ArgumentParser()
        kind.add_options(parser)
        opts = parser.parse_args([])
        for name, value in options.items():
            setattr(opts, name, value)
        kind.check(opts)
        progress = Progress(self.quiet)
        return shared.Context(opts=opts, guests=self.guests, work=self.work, timeout=timeout,
                              kvm=kvm, arches=arches, progress=progress,
                              debian=debian.Sources(self.cache, True, progress, kind.debian))

    def platforms(self, **options):
        """KIND's platforms for a run with OPTIONS (see context)."""
        return self.kind.platforms(self.context(self.kind, **options))

    def cached(self, entry, stanza, files):
        """Puts into the cache what ENTRY resolves to, STANZA, and the
        package's FILES (name: bytes); returns the package's folder."""
        key = f"{entry.suite}_{entry.package}_{entry.arch}.json"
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
