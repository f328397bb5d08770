import os
import threading

from peekuser_matrix import interface
from peekuser_matrix.kinds import tracer

from . import fakes


VERSIONS = {"strace": b"strace -- version 6.1\n", "gdb": b"GNU gdb (Debian 13.1-3) 13.1\n",
            "lldb": b"lldb version 14.0.6\n", "ltrace": b"ltrace version 0.7.3.\n",
            "catatonit": b"catatonit v0.1.7\n", "fakechroot": b"fakechroot version 2.20.1\n"}
# Under a tracer that says things of its own on standard output.
answering = fakes.answering(VERSIONS, noise=b"[Inferior 1 (process 7) exited normally]\n")


class Tracers(fakes.KindTest):
    kind = tracer.KIND

    def test_each_runs_the_cell_runner_and_is_named_by_its_version(self):
        fake = self.fake(answering)
        platforms = self.platforms()
        self.assertEqual([(p.name, p.kind, p.problem, p.note) for p in platforms], [
            (name, "tracer", "", "") for name in (
                "strace 6.1", "strace 6.1 -f", "gdb 13.1 -batch", "lldb 14.0.6 -b",
                "ltrace 0.7.3 -f", "catatonit 0.1.7", "fakechroot 2.20.1", "fakeroot-ng")])
        # fakeroot-ng is only said, never asked, nor is its version read.
        self.assertEqual([p.left_out for p in platforms], [""] * 7 + [tracer.TRACERS[-1].never])
        self.assertNotIn("fakeroot-ng", [c[0] for c in fake.commands])
        del fake.calls[:]
        for platform in platforms[:-1]:
            # The tracer's own status counts for nothing: the record is the probe's.
            self.assertEqual(platform.run(), fakes.REFUSED)
        init = os.path.join(self.guests, "matrix-init-x86_64")
        probe = os.path.join(self.guests, "matrix-probe-x86_64")
        native = f"native:sibling:{fakes.USER}"
        self.assertEqual([c for c in fake.commands if c[-1] == probe], [
            ["strace", "-o", "/dev/null", init, native, probe],
            ["strace", "-f", "-o", "/dev/null", init, native, probe],
            ["gdb", "-nx", "-batch", "-ex", "run", "--args", init, native, probe],
            ["lldb", "--no-lldbinit", "-b", "-o", "run", "--", init, native, probe],
            ["ltrace", "-f", "-o", "/dev/null", init, native, probe],
            ["catatonit", "--", init, native, probe],
            ["fakechroot", init, native, probe]])

    def test_the_rows_read_their_versions_at_once(self):
        # Each version command waits for all the others to have started:
        # read one after another, the first would wait in vain.
        started = threading.Barrier(len(VERSIONS), timeout=30)  # fakeroot-ng's is not read

        def answer(command):
            if fakes.is_version(command):
                started.wait()
            return answering(command)

        self.fake(answer)
        self.assertEqual([(p.name, p.problem) for p in self.platforms()], [
            (name, "") for name in ("strace 6.1", "strace 6.1 -f", "gdb 13.1 -batch",
                                    "lldb 14.0.6 -b", "ltrace 0.7.3 -f", "catatonit 0.1.7",
                                    "fakechroot 2.20.1", "fakeroot-ng")])

    def test_a_missing_tracer_names_its_package(self):
        packages = {"strace": "strace", "gdb": "gdb", "lldb": "lldb", "ltrace": "ltrace",
                    "catatonit": "catatonit", "fakechroot": "fakechroot"}
        self.check_missing(packages, answering)

    def test_a_tracer_that_runs_nothing_is_no_answer(self):
        self.fake(lambda command: (0, VERSIONS["gdb"], b"") if command[-1] == "--version"
                  else (1, b"", b"gdb: cannot run\n"))
        platform = self.platform("gdb -batch")
        self.assertEqual(platform.run()[fakes.cell("i386")], interface.Answer(
            problem="the cell runner failed (status 1): gdb: cannot run"))

    def test_left_out(self):
        self.fake(answering)
        self.assertEqual(self.platforms(no_tracers=True), [])

    def test_each_row_carries_its_tool_and_a_version_that_cannot_be_read_is_its_problem(self):
        self.fake(lambda command: (1, b"", b"gdb: cannot open\n") if command[0] == "gdb"
                  else answering(command))
        platforms = self.platforms()
        self.assertEqual([(p.name, p.tool, p.problem) for p in platforms], [
            ("strace 6.1", "strace", ""), ("strace 6.1 -f", "strace", ""),
            ("gdb -batch", "gdb", "cannot read the version of gdb: gdb --version failed "
                                  "(status 1: gdb: cannot open)"),
            ("lldb 14.0.6 -b", "lldb", ""), ("ltrace 0.7.3 -f", "ltrace", ""),
            ("catatonit 0.1.7", "catatonit", ""), ("fakechroot 2.20.1", "fakechroot", ""),
            ("fakeroot-ng", "fakeroot-ng", "")])
