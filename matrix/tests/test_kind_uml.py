import os
import subprocess
import unittest
from unittest import mock

from peekuser_matrix import debian, errors, interface, roots, stanzas
from peekuser_matrix.kinds import uml

from . import fakes, fixtures
from .fakes import REFUSAL


class UserModeLinux(fakes.KindTest):
    kind = uml.KIND

    def build(self, suite, libc, version=b"6.1.176", binary=None):
        """A build in the cache: its package needs LIBC, and the program
        (BINARY) has Linux's banner of VERSION."""
        binary = binary or b"\x7fELF... Linux version " + version + b" (debian@lists) #1\n"
        return self.cached(debian.Entry(suite, "user-mode-linux", "amd64"),
                           {"Package": "user-mode-linux", "Version": "6.1um4+b13",
                            "Depends": f"libc6 (>= {libc}), libc6-dev"},
                           {"linux.uml": binary})

    def test_every_suite_s_build_unless_x86_64_is_left_out(self):
        self.fake()
        self.assertEqual([(p.name, p.kind, p.arch) for p in self.platforms()], [
            (f"user-mode-linux (Debian {n})", "uml", "x86_64") for n in (11, 12, 13, "unstable")])
        self.assertEqual(self.platforms(arches=("arm64",)), [])

    def test_a_build_runs_with_the_run_s_initramfs_tmpdir_and_home(self):
        where = self.build("bookworm", "2.34")
        nobody = fakes.guest("native", "control", "nobody")
        fake = self.fake(lambda command: (0, fakes.console(
            fakes.noexec(fakes.guest("i386")), fakes.result(fakes.guest("native")),
            fakes.result(nobody, status="exit:0")), b""))
        platform = self.prepared(self.platform("user-mode-linux (Debian 12)"))
        binary = os.path.join(where, "linux.uml")
        self.assertEqual((platform.name, platform.kernel, platform.note, platform.left_out,
                          platform.users),
                         ("uml 6.1.176 (Debian 12)", "6.1.176", "cached", "", ("root", "nobody")))
        self.assertEqual(platform.run(), {
            fakes.guest("i386"): interface.Answer(noexec="Exec format error"),
            fakes.guest("native"): interface.Answer(status="exit:1", child="exit:0",
                                                    stderr=REFUSAL),
            nobody: interface.Answer(status="exit:0", child="exit:0", stderr=REFUSAL)})
        self.assertEqual(fake.commands, [[
            *uml.pid_namespace(), binary, "mem=128M", f"initrd={self.work}/guest-x86_64-token.cpio",
            "con=null", "con0=fd:0,fd:1", "quiet",
            # Its boot spends no time picking RAID-6 functions.
            "initcall_blacklist=raid6_select_algo,raid6_init"]])
        self.assertEqual((fake.calls[0].timeout, fake.calls[0].env["TMPDIR"],
                          fake.calls[0].env["HOME"]), (7.0, self.work, self.work))

    def test_kernel_arguments_of_one_s_own_are_rows_of_their_own(self):
        where = self.build("bookworm", "2.34")
        fake = self.fake(lambda command: (0, fakes.console(), b""))
        ctx = self.context(uml.KIND, append=("sysctl.kernel.yama.ptrace_scope=3", "a=1  b"))
        platforms = uml.KIND.platforms(ctx)
        self.assertEqual([p.name for p in platforms[3:6]], [
            "user-mode-linux (Debian 12)",
            "user-mode-linux (Debian 12) sysctl.kernel.yama.ptrace_scope=3",
            "user-mode-linux (Debian 12) a=1  b"])
        for platform in platforms[3:6]:
            self.prepared(platform).run()
        self.assertEqual([p.name for p in platforms[3:6]], [
            "uml 6.1.176 (Debian 12)", "uml 6.1.176 (Debian 12) sysctl.kernel.yama.ptrace_scope=3",
            "uml 6.1.176 (Debian 12) a=1  b"])
        self.assertEqual([(p.suite, p.settings, p.channel) for p in platforms[3:6]], [
            ("bookworm", (), "uml"), ("bookworm", ("sysctl.kernel.yama.ptrace_scope=3",), "uml"),
            ("bookworm", ("a=1", "b"), "uml")])
        base = [*uml.pid_namespace(), os.path.join(where, "linux.uml"), "mem=128M",
                f"initrd={self.work}/guest-x86_64-token.cpio", "con=null", "con0=fd:0,fd:1",
                "quiet", "initcall_blacklist=raid6_select_algo,raid6_init"]
        self.assertEqual(fake.commands, [
            base, base + ["sysctl.kernel.yama.ptrace_scope=3"], base + ["a=1", "b"]])

    def test_a_build_for_a_newer_c_library_is_left_out_by_the_same_name(self):
        self.build("trixie", "99.0")
        self.build("bookworm", "2.0")
        fake = self.fake()
        left = self.prepared(self.platform("user-mode-linux (Debian 13)"))
        asked = self.prepared(self.platform("user-mode-linux (Debian 12)"))
        self.assertEqual((left.name, left.left_out),
                         ("uml 6.1.176 (Debian 13)",
                          f"needs glibc 99.0, this host has {stanzas.host_libc()}"))
        self.assertEqual((asked.name, asked.left_out), ("uml 6.1.176 (Debian 12)", ""))
        self.assertEqual(fake.commands, [])

    def test_a_build_without_its_version_is_the_row_s_problem(self):
        where = self.build("bookworm", "2.0", binary=b"\x7fELF, no banner")
        fake = self.fake()
        platform = self.platform("user-mode-linux (Debian 12)")
        with self.assertRaises(errors.Trouble) as raised:
            self.prepared(platform)
        self.assertEqual((str(raised.exception), platform.name, fake.commands), (
            f"{where}/linux.uml: no Linux banner in it, to give its version",
            "user-mode-linux (Debian 12)", []))

    def test_a_line_of_arguments_longer_than_uml_takes_is_refused(self):
        line = len(f"mem=128M initrd={self.work}/guest-x86_64-token.cpio con=null "
                   "con0=fd:0,fd:1 quiet initcall_blacklist=raid6_select_algo,raid6_init ")
        self.fake()
        self.assertEqual(len(self.platforms(append=("a" * (uml.LINE_SIZE - line),))), 8)
        with self.assertRaises(errors.BadInput) as raised:
            self.platforms(append=("a" * (uml.LINE_SIZE - line + 1),))
        self.assertEqual(str(raised.exception), f"--append '{'a' * 40}...': makes user-mode "
                         f"Linux's arguments {uml.LINE_SIZE + 1} bytes long, longer than the "
                         f"{uml.LINE_SIZE} that it takes")

    def test_a_guest_that_ends_early(self):
        self.build("bookworm", "2.34")
        self.fake(lambda command: (-6, b"Kernel panic\n", b""))
        platform = self.prepared(self.platform("user-mode-linux (Debian 12)"))
        with self.assertRaisesRegex(errors.Trouble, r"^user-mode Linux \(status -6\) ended "
                                                    r"before the guest's init said it booted"):
            platform.run()

    def test_a_build_runs_in_its_own_suite_s_root(self):
        where = self.build("trixie", "99.0", b"6.12.113")
        root = roots.Root("trixie", os.path.join(self.cache, "roots", "trixie"), {}, "cached")
        fake = self.fake(lambda command: (0, fakes.console(fakes.result(fakes.guest("native"))),
                                          b""))
        ctx = self.context(uml.KIND)
        ctx.suites, ctx.roots = ("trixie",), mock.Mock(root=lambda suite: root)
        platform = self.prepared(uml.KIND.platforms(ctx)[2])
        # Its C library is the root's: nothing is left out for the host's.
        self.assertEqual((platform.name, platform.left_out, platform.note),
                         ("uml 6.12.113 (Debian 13)", "", "cached, in the Debian 13 root"))
        platform.run()
        guest = os.path.join(self.work, "guest-x86_64-token.cpio")
        enter = root.enter(ctx, [(where, roots.BINARIES),
                                 (guest, f"{roots.WORK}/guest-x86_64-token.cpio")])
        self.assertEqual(fake.commands, [
            [*uml.pid_namespace(), *enter, f"{roots.BINARIES}/linux.uml", "mem=128M",
             f"initrd={roots.WORK}/guest-x86_64-token.cpio", "con=null", "con0=fd:0,fd:1",
             "quiet", "initcall_blacklist=raid6_select_algo,raid6_init"]])
        self.assertEqual((fake.calls[0].env["TMPDIR"], fake.calls[0].env["HOME"]),
                         ("/tmp", "/tmp"))


class PidNamespace(unittest.TestCase):
    def test_an_instance_is_the_first_process_of_a_namespace_that_dies_with_it(self):
        # What UML's helpers rely on to die with it: it is pid 1 of a
        # namespace of its own, and a SIGKILL of what runs it ends every
        # process in that namespace.
        if os.geteuid() != 0:
            fixtures.need_user_namespace()
        with subprocess.Popen([*uml.pid_namespace(), "sh", "-c", "sleep 1000 & echo $$; wait"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as started:
            try:
                first = started.stdout.readline()
                # The sleep was started before the line was written.
                inside = fixtures.descendants(started.pid)
                self.addCleanup(fixtures.kill_living, inside)
            finally:
                started.kill()  # before the block's end waits for it, whatever failed
            started.wait()
        self.assertEqual((first, len(inside)), (b"1\n", 2))
        fixtures.until(lambda: all(fixtures.parent_of(pid) is None for pid in inside),
                       "the namespace's processes ended")
