import functools
import os
from unittest import mock

from peekuser_matrix import (apparmor, asking, cache, debian, errors, files, initramfs, interface,
                             qemu, records)
from peekuser_matrix.kinds import vm

from . import fakes, fixtures
from .test_initramfs import read_newc


# What every guest's kernel is booted with, after its console.
BOOT = "quiet panic=-1 cryptomgr.notests"
QEMU_START = ["-nodefaults", "-no-user-config", "-display", "none", "-no-reboot", "-m", "256"]

# Each architecture's machine, as QEMU boots it: the emulator, its options
# before -kernel, and the console.
MACHINES = {
    "i386": ("qemu-system-i386", [], "ttyS0"),
    "x86_64": ("qemu-system-x86_64", [], "ttyS0"),
    "arm64": ("qemu-system-aarch64", ["-M", "virt", "-cpu", "max,pauth-impdef=on"], "ttyAMA0"),
    "armhf": ("qemu-system-arm", ["-M", "virt", "-cpu", "max"], "ttyAMA0"),
    "riscv64": ("qemu-system-riscv64", ["-M", "virt", "-bios", "default"], "ttyS0"),
    "ppc64el": ("qemu-system-ppc64", ["-M", "pseries,x-vof=on", "-cpu", "power9"], "hvc0"),
    "s390x": ("qemu-system-s390x", ["-M", "s390-ccw-virtio", "-cpu", "max"], "ttysclp0"),
}

I386 = fixtures.bzimage(xloadflags=0, version=b"6.1.0-50-686 (debian-kernel@lists) #1",
                        payload=fixtures.xz(fixtures.elf_with_notes([], is64=False)))
AMD64 = fixtures.bzimage(version=b"6.1.0-50-amd64 (debian-kernel@lists) #1",
                         payload=fixtures.xz(fixtures.elf_with_notes([fixtures.PVH_NOTE])))
BOTH = fakes.refused_console()
# An arm64 Image: its header's magic number at 0x38, and Linux's banner.
ARM64 = bytes(0x38) + b"ARM\x64" + bytes(4) + b"Linux version 6.1.0-50-arm64 (debian@lists) #1\n"
RISCV64 = ARM64.replace(b"ARM\x64", b"RSC\x05")
# An s390 image: the S390EP mark alone.
S390 = bytes(0x10008) + b"S390EP" + bytes(0x100)


class Commands(fakes.KindTest):
    def test_each_architecture_s_machine(self):
        for arch, (emulator, options, console) in MACHINES.items():
            for kvm in (False, True):
                with self.subTest(arch=arch, kvm=kvm):
                    accel = (["-accel", "kvm", "-cpu", "host"] if kvm and arch in ("i386", "x86_64")
                             else ["-accel", "tcg"])
                    self.assertEqual(qemu.command(arch, "/k/vmlinuz", "/w/guest.cpio", kvm), [
                        emulator, *QEMU_START, *options, "-kernel", "/k/vmlinuz",
                        "-initrd", "/w/guest.cpio", "-append", f"console={console} {BOOT}",
                        "-serial", "stdio", *accel])


class DebianKernels(fakes.KindTest):
    kind = vm.KIND

    def test_the_suites_of_each_architecture_asked(self):
        self.fake()
        profiles = ["apparmor.profile=peekuser-noptrace", "apparmor.profile=peekuser-self"]
        yama = [f"sysctl.kernel.yama.ptrace_scope={n}" for n in (1, 2, 3)] + profiles

        def confined(name):  # every x86 kernel, also under each profile
            return [name, *(f"{name} {p}" for p in profiles)]

        # The newest kernel of each x86 architecture, also in its other
        # configurations.
        x86 = [*confined("linux-image-686 (Debian 11)"), "linux-image-686 (Debian 12)",
               *(f"linux-image-686 (Debian 12) {a}" for a in yama),
               *confined("linux-image-amd64 (Debian 11)"),
               *confined("linux-image-amd64 (Debian 12)"),
               *confined("linux-image-amd64 (Debian 13)"), "linux-image-amd64 (Debian unstable)",
               *(f"linux-image-amd64 (Debian unstable) {a}"
                 for a in yama + ["ia32_emulation=0", "syscall.x32=y"])]
        cases = {("i386", "x86_64"): x86, (): [],
                 ("i386", "x86_64", "riscv64"): x86 + [
                     "linux-image-riscv64 (Debian 13, riscv64)",
                     "linux-image-riscv64 (Debian unstable, riscv64)"],
                 ("armhf",): ["linux-image-armmp (Debian 12, armhf)",
                              "linux-image-armmp (Debian unstable, armhf)"]}
        for arches, names in cases.items():
            with self.subTest(arches):
                self.assertEqual([(p.name, p.kind) for p in self.platforms(arches=arches)],
                                 [(name, "vm") for name in names])

    def platform(self, name):
        """The platform named NAME before it is made ready."""
        return next(p for p in self.platforms() if p.name == name)

    def test_kernel_arguments_of_one_s_own_are_rows_beside_each_kernel_s_own(self):
        where = self.kernel("bookworm", "linux-image-686", "i386", "linux-image-6.1.0-50-686",
                            I386)
        fake = self.fake(lambda command: (0, BOTH, b""))
        given = os.path.join(self.folder, "i386.bz")
        with open(given, "wb") as f:
            f.write(I386)
        ctx = self.context(vm.KIND, append=("nokaslr", "a=1  b=2"), kernel=[given])
        platforms = vm.KIND.platforms(ctx)
        self.assertEqual([p.name for p in platforms[:5]],
                         ["linux-image-686 (Debian 11)",
                          "linux-image-686 (Debian 11) apparmor.profile=peekuser-noptrace",
                          "linux-image-686 (Debian 11) apparmor.profile=peekuser-self",
                          "linux-image-686 (Debian 11) nokaslr",
                          "linux-image-686 (Debian 11) a=1  b=2"])
        asked = [self.prepared(p) for p in platforms[5:13] + platforms[-3:]
                 if not vm.confined(vm.run_time(" ".join(p.settings)) or ())]
        self.assertEqual([p.name for p in asked], [
            "linux 6.1.0-50-686 (Debian 12)", "linux 6.1.0-50-686 (Debian 12) "
            "sysctl.kernel.yama.ptrace_scope=1", "linux 6.1.0-50-686 (Debian 12) "
            "sysctl.kernel.yama.ptrace_scope=2", "linux 6.1.0-50-686 (Debian 12) "
            "sysctl.kernel.yama.ptrace_scope=3", "linux 6.1.0-50-686 (Debian 12) nokaslr",
            "linux 6.1.0-50-686 (Debian 12) a=1  b=2", f"linux 6.1.0-50-686 ({given})",
            f"linux 6.1.0-50-686 ({given}) nokaslr", f"linux 6.1.0-50-686 ({given}) a=1  b=2"])
        for platform in asked:
            self.assertEqual(platform.run(), fakes.GUEST_REFUSED)
        self.assertEqual([c[c.index("-append") + 1] for c in fake.commands], [
            f"console=ttyS0 {BOOT}{a}" for a in (
                "", *(f" sysctl.kernel.yama.ptrace_scope={n}" for n in (1, 2, 3)),
                " nokaslr", " a=1  b=2", "", " nokaslr", " a=1  b=2")])
        self.assertEqual({c[c.index("-kernel") + 1] for c in fake.commands},
                         {os.path.join(where, "vmlinuz"), given})

    def test_a_row_carries_its_suite_and_its_settings(self):
        given = os.path.join(self.folder, "yama.ptrace_scope=3")
        os.makedirs(given)
        given = os.path.join(given, "bzImage")
        with open(given, "wb") as f:
            f.write(I386)
        platforms = vm.KIND.platforms(self.context(vm.KIND, append=("foo.yama.ptrace_scope=3",),
                                                   kernel=[given]))
        self.assertEqual({p.channel for p in platforms}, {interface.GUEST})
        found = {(p.name, p.suite, p.settings) for p in platforms}
        scope = "sysctl.kernel.yama.ptrace_scope=3"
        for row in [("linux-image-686 (Debian 11)", "bullseye", ()),
                    (f"linux-image-amd64 (Debian unstable) {scope}", "sid", (scope,)),
                    ("linux-image-amd64 (Debian unstable) foo.yama.ptrace_scope=3", "sid",
                     ("foo.yama.ptrace_scope=3",)),
                    ("linux-image-amd64 (Debian unstable) ia32_emulation=0", "sid",
                     ("ia32_emulation=0",)),
                    (f"linux 6.1.0-50-686 ({given})", "", ()),
                    (f"linux 6.1.0-50-686 ({given}) foo.yama.ptrace_scope=3", "",
                     ("foo.yama.ptrace_scope=3",))]:
            with self.subTest(row[0]):
                self.assertIn(row, found)

    @mock.patch.dict(vm.CONFIGURATIONS, {"i386": vm.YAMA})
    def test_a_kernel_s_sysctl_rows_are_asked_in_one_boot(self):
        where = self.kernel("bookworm", "linux-image-686", "i386", "linux-image-6.1.0-50-686",
                            I386)
        scope = "sysctl.kernel.yama.ptrace_scope="
        swap = "sysctl.vm.swappiness=5"
        mine = f"{scope}3 {swap}"

        def word(n):  # each round's answers tell it apart
            return fakes.result(fakes.guest("i386"), status="exit:0", stdout=f"{n}\n".encode(),
                                stderr=b"")

        def answer(command):
            if command[command.index("-append") + 1].endswith(mine):
                return 0, fakes.console(word("alone")), b""
            rounds = [b"PEEKUSER-ROUND 0\n", word(0), b"PEEKUSER-ROUND 1\n", word(1),
                      b"PEEKUSER-ROUND 2\n", b"PEEKUSER-UNSET 2 " + b"kernel/x: No".hex().encode()
                      + b" END\n", b"PEEKUSER-ROUND 3\n", word(3), b"PEEKUSER-ROUND 4\n",
                      word(4), b"PEEKUSER-STUCK 4 "
                      + b"kernel/yama/ptrace_scope: Invalid".hex().encode() + b" END\n"]
            return 0, fakes.console(*rounds), b""

        fake = self.fake(answer)
        ctx = self.context(vm.KIND, append=("nokaslr", swap, mine))
        found = [p for p in vm.KIND.platforms(ctx)
                 if p.name.startswith("linux-image-686 (Debian 12)")]
        batch = [p for p in found if p.batch]
        self.assertEqual([p.settings for p in batch], [
            (), (f"{scope}1",), (f"{scope}2",), (f"{scope}3",), (swap,), tuple(mine.split())])
        self.assertEqual(len({id(p.batch) for p in batch}), 1)
        self.assertEqual([p.settings for p in found if not p.batch], [("nokaslr",)])
        asking.ask_batch(batch[0].batch, batch)
        # One boot as booted, whose init makes each row's settings in turn,
        # Yama's scope 3, which cannot be undone, last; the row that it did
        # not reach is booted alone.
        [rounds_boot, alone] = fake.commands
        self.assertEqual(rounds_boot[rounds_boot.index("-append") + 1], f"console=ttyS0 {BOOT}")
        self.assertEqual(rounds_boot[rounds_boot.index("-kernel") + 1],
                         os.path.join(where, "vmlinuz"))
        # The rounds come on its console once it is ready, after the token,
        # so that the booted guest holds nothing of the run's.
        self.assertEqual(fake.calls[0].written.decode(), "".join(f"{line}\n" for line in (
            initramfs.TOKEN, "", "kernel/yama/ptrace_scope=1", "kernel/yama/ptrace_scope=2",
            "vm/swappiness=5", "kernel/yama/ptrace_scope=3",
            "kernel/yama/ptrace_scope=3 vm/swappiness=5", records.GO)))
        self.assertEqual(rounds_boot[rounds_boot.index("-initrd") + 1],
                         os.path.join(self.work, "guest-i386.cpio"))
        self.assertEqual(fake.calls[1].written, records.orders())
        # Given once the guest says it is ready, and not before.
        self.assertTrue(fake.calls[0].answered.endswith(f"\n{records.READY}\r\n".encode()))
        self.assertEqual(alone[alone.index("-append") + 1], f"console=ttyS0 {BOOT} {mine}")
        self.assertEqual(alone[alone.index("-initrd") + 1],
                         os.path.join(self.work, "guest-i386.cpio"))
        got = {p.settings: (p.answers.get(fakes.guest("i386"), interface.Answer()).stdout,
                            p.problem) for p in batch}
        self.assertEqual(got, {
            (): (b"0\n", ""), (f"{scope}1",): (b"1\n", ""),
            (f"{scope}2",): (b"", "cannot set kernel/x: No"), (swap,): (b"3\n", ""),
            (f"{scope}3",): (b"4\n", ""), tuple(mine.split()): (b"alone\n", "")})
        notes = {p.settings: p.note for p in batch}
        self.assertEqual(notes[(f"{scope}1",)], "cached, bzImage, set at run time in one boot "
                                                "with the kernel's other rows")
        self.assertEqual((notes[()], notes[tuple(mine.split())]),
                         ("cached, bzImage", "cached, bzImage"))

    def confined_kernel(self, console):
        """Debian 12's i386 kernel in the cache, a stand-in of AppArmor's
        ABI file, and a fake's answers: a policy to apparmor_parser, which
        it writes where told, and CONSOLE to QEMU."""
        self.kernel("bookworm", "linux-image-686", "i386", "linux-image-6.1.0-50-686", I386)
        abi = os.path.join(self.folder, "abi-3.0")
        with open(abi, "w", encoding="utf-8") as f:
            f.write("policy {}\n")

        def answer(command):
            if os.path.basename(command[0]) == apparmor.PARSER:
                with open(command[command.index("--ofile") + 1], "wb") as f:
                    f.write(b"compiled policy")
                return 0, b"", b""
            return 0, console, b""

        return abi, answer

    def test_the_apparmor_rows_run_the_programs_under_the_policy_compiled_here(self):
        profiles = [f"apparmor.profile={name}" for name in apparmor.PROFILES]
        abi, answer = self.confined_kernel(fakes.console(*(
            b"".join((f"PEEKUSER-ROUND {n}\n".encode(), fakes.result(
                fakes.guest("i386"), status="exit:0", stdout=f"{n}\n".encode(), stderr=b"")))
            for n in range(6))))

        # (Without the parser first: a run's policy, once compiled, stays
        # in its folder.)
        for case, present in (("no parser", set()), ("compiled", None)):
            with self.subTest(case), mock.patch.object(apparmor, "ABI", abi if present is None
                                                       else "/nonexistent"):
                fake = self.fake(answer)
                ctx = self.context(vm.KIND)
                batch = [p for p in vm.KIND.platforms(ctx)
                         if p.name.startswith("linux-image-686 (Debian 12)")]
                self.assertEqual([p.settings[0] for p in batch[-2:]], profiles)
                asking.ask_batch(batch[0].batch, batch)
                [booted] = [c for c in fake.calls if "-initrd" in c.command]
                # The profiles are settings of a round, never kernel arguments.
                self.assertEqual(booted.command[booted.command.index("-append") + 1],
                                 f"console=ttyS0 {BOOT}")
                initrd = booted.command[booted.command.index("-initrd") + 1]
                with open(initrd, "rb") as f:
                    members = {name: data for name, _, data in read_newc(f.read())[0]}
                got = {p.settings: (p.answers.get(fakes.guest("i386"),
                                                  interface.Answer()).stdout, p.problem)
                       for p in batch}
                if present is None:
                    [parsed] = [c.command for c in fake.calls if c.command[0].endswith("parser")]
                    self.assertEqual(parsed[1:5], ["--skip-kernel-load", "--features-file", abi,
                                                   "--ofile"])
                    with open(parsed[-1], encoding="utf-8") as f:
                        self.assertEqual(f.read(), apparmor.source())
                    self.assertEqual(members[apparmor.IN_GUEST], b"compiled policy")
                    # Each profile's row has its round's answers.
                    lines = booted.written.decode().split("\n")[1:]
                    self.assertEqual([got[(p,)] for p in profiles],
                                     [(f"{lines.index(p)}\n".encode(), "") for p in profiles])
                else:
                    # Without the parser the profiles' rows say so, and the
                    # kernel's other rows are asked as they are.
                    self.assertNotIn(apparmor.IN_GUEST, members)
                    self.assertNotIn("apparmor", booted.written.decode())
                    self.assertEqual([got[(p,)] for p in profiles], [
                        (b"", "apparmor_parser missing: install Debian's apparmor")] * 2)
                    self.assertEqual(got[("sysctl.kernel.yama.ptrace_scope=1",)], (b"1\n", ""))

    def test_an_apparmor_row_asked_alone_is_a_boot_of_one_round(self):
        abi, answer = self.confined_kernel(
            fakes.console(b"PEEKUSER-ROUND 0\n", fakes.result(fakes.guest("i386"))))
        fake = self.fake(answer)
        with mock.patch.object(apparmor, "ABI", abi):
            [row] = [p for p in vm.KIND.platforms(self.context(vm.KIND))
                     if p.settings == ("apparmor.profile=peekuser-self",)
                     and p.name.startswith("linux-image-686 (Debian 12)")]
            self.prepared(row)
            self.assertEqual(row.run(), {fakes.guest("i386"): fakes.GUEST_REFUSED[
                fakes.guest("i386")]})
        [booted] = [c for c in fake.calls if "-initrd" in c.command]
        self.assertEqual(booted.command[booted.command.index("-append") + 1],
                         f"console=ttyS0 {BOOT}")
        self.assertEqual(booted.written,
                         records.orders([(("apparmor.profile", "peekuser-self"),)]))

    def test_what_is_a_row_of_run_time_settings(self):
        cases = {"": (), "sysctl.kernel.yama.ptrace_scope=1": (("kernel/yama/ptrace_scope", "1"),),
                 "apparmor.profile=peekuser-self sysctl.vm.swappiness=5": (
                     ("apparmor.profile", "peekuser-self"), ("vm/swappiness", "5")),
                 "apparmor.profile=unconfined": None, "apparmor.profile=peekuser-self,": None,
                 "sysctl.vm.swappiness=5  sysctl.net.ipv4.ip_forward=": (
                     ("vm/swappiness", "5"), ("net/ipv4/ip_forward", "")),
                 "sysctl.kernel.yama.ptrace_scope=1 nokaslr": None, "ia32_emulation=0": None,
                 "sysctl.kernel=1": None, "sysctl.kernel..x=1": None, "sysctl.a/b.c=1": None,
                 "foo.yama.ptrace_scope=3": None}
        for append, settings in cases.items():
            with self.subTest(append):
                self.assertEqual(vm.run_time(append), settings)

    def test_a_command_line_longer_than_a_kernel_takes_is_refused(self):
        old = os.path.join(self.folder, "old.bz")
        with open(old, "wb") as f:
            f.write(fixtures.bzimage(protocol=0x205, payload=fixtures.xz(
                fixtures.elf_with_notes([fixtures.PVH_NOTE]))))
        line = f"console=ttyS0 {BOOT} "
        cases = [  # the kernels, the arguments, what is refused (None: nothing)
            ({}, "a" * (2047 - len(line)), None),
            ({}, "a" * (2048 - len(line)), "longer than the 2047 that Linux on i386 takes"),
            ({"arches": ("armhf",)}, "a" * (1024 - len("console=ttyAMA0 " + BOOT + " ")),
             "longer than the 1023 that Linux on armhf takes"),
            ({"arches": (), "kernel": [f"x86_64={old}"]}, "a" * 250,
             f"longer than the 255 that {old} takes"),
            ({"arches": (), "kernel": [f"x86_64={old}"]}, "a" * 200, None)]
        self.fake()
        for options, append, refused in cases:
            with self.subTest(options=options, length=len(append)):
                ctx = self.context(vm.KIND, append=("nokaslr", append), **options)
                if refused is None:
                    self.assertTrue(vm.KIND.platforms(ctx))
                    continue
                with self.assertRaises(errors.BadInput) as raised:
                    vm.KIND.platforms(ctx)
                length = len(line.replace("ttyS0", "ttyAMA0") if "armhf" in refused
                             else line) + len(append)
                self.assertEqual(str(raised.exception), f"--append '{'a' * 40}...': makes a "
                                 f"kernel command line of {length} bytes, {refused}")

    def kernel(self, suite, package, debian_arch, holder, image):
        entry = debian.Entry(suite, package, debian_arch)
        return self.cached(entry, {"Package": holder, "Version": "6.1.176-1"},
                           {"vmlinuz": image})

    def test_an_i386_kernel_boots_from_its_bzimage(self):
        where = self.kernel("bookworm", "linux-image-686", "i386", "linux-image-6.1.0-50-686",
                            I386)
        fake = self.fake(lambda command: (0, BOTH, b""))
        platform = self.prepared(self.platform("linux-image-686 (Debian 12)"))
        self.assertEqual((platform.name, platform.kernel, platform.arch, platform.note),
                         ("linux 6.1.0-50-686 (Debian 12)", "6.1.0-50-686", "i386",
                          "cached, bzImage"))
        self.assertEqual(platform.run(), fakes.GUEST_REFUSED)
        self.assertEqual(fake.commands, [[
            "qemu-system-i386", *QEMU_START, "-kernel", os.path.join(where, "vmlinuz"),
            "-initrd", os.path.join(self.work, "guest-i386.cpio"),
            "-append", f"console=ttyS0 {BOOT}", "-serial", "stdio", "-accel", "tcg"]])
        self.assertEqual(fake.calls[0].timeout, 7.0)

    def test_an_amd64_kernel_boots_through_its_pvh_entry(self):
        where = self.kernel("bookworm", "linux-image-amd64", "amd64", "linux-image-6.1.0-50-amd64",
                            AMD64)
        fake = self.fake(lambda command: (0, BOTH, b""))
        platform = self.prepared(self.platform("linux-image-amd64 (Debian 12)"))
        self.assertEqual((platform.name, platform.arch, platform.note),
                         ("linux 6.1.0-50-amd64 (Debian 12)", "x86_64", "cached, PVH"))
        platform.run()
        command = fake.commands[0]
        self.assertEqual((command[0], command[command.index("-kernel") + 1]),
                         ("qemu-system-x86_64", os.path.join(where, "vmlinux")))
        with open(os.path.join(where, "vmlinux"), "rb") as f:
            self.assertEqual(f.read(), fixtures.elf_with_notes([fixtures.PVH_NOTE]))

    def test_what_the_pvh_entry_depends_on_is_checked_each_time(self):
        elf = fixtures.elf_with_notes([fixtures.PVH_NOTE])
        payload = fixtures.bzimage(version=b"6.12.57+deb13-amd64 (debian-kernel@lists) #1",
                                   payload=b"\x28\xb5\x2f\xfd" + bytes(60))
        where = self.kernel("trixie", "linux-image-amd64", "amd64",
                            "linux-image-6.12.57+deb13-amd64", payload)
        vmlinux = os.path.join(where, "vmlinux")
        self.fake(present=set())
        self.assertEqual(self.prepared(self.platform("linux-image-amd64 (Debian 13)")).note,
                         "cached, bzImage: its zstd payload needs Debian's zstd")
        self.fake(lambda command: (0, elf, b""))
        self.assertEqual(self.prepared(self.platform("linux-image-amd64 (Debian 13)")).note,
                         "cached, PVH")
        with open(vmlinux, "r+b") as f:
            f.write(b"\0")
        fake = self.fake(lambda command: (0, elf, b""))
        self.assertEqual(self.prepared(self.platform("linux-image-amd64 (Debian 13)")).note,
                         "cached, PVH")
        self.assertEqual([c[:2] for c in fake.commands], [["zstd", "-t"], ["sh", "-c"]])
        with open(vmlinux, "rb") as f:
            self.assertEqual(f.read(), elf)

    def test_a_kernel_is_checked_once_a_run_for_all_its_rows(self):
        self.kernel("bookworm", "linux-image-amd64", "amd64", "linux-image-6.1.0-50-amd64", AMD64)
        self.fake(lambda command: (0, BOTH, b""))
        self.prepared(self.platform("linux-image-amd64 (Debian 12)"))  # unpacks its ELF image
        for run in ("a run", "the next run"):
            with self.subTest(run):
                self.fake(lambda command: (0, BOTH, b""))
                rows = [p for p in self.platforms(append=("nokaslr", "a=1"))
                        if p.name.startswith("linux-image-amd64 (Debian 12)")]
                with mock.patch.object(cache, "checksum", wraps=cache.checksum) as checked:
                    names = [self.prepared(p).name for p in rows]
                self.assertEqual(names, [f"linux 6.1.0-50-amd64 (Debian 12){settings}"
                                         for settings in ("", " apparmor.profile=peekuser-noptrace",
                                                          " apparmor.profile=peekuser-self",
                                                          " nokaslr", " a=1")])
                # The bzImage and the ELF image it boots, each once.
                self.assertEqual(sorted(os.path.basename(c.args[0])
                                        for c in checked.call_args_list),
                                 ["vmlinux", "vmlinuz"])

    def test_another_architecture_s_kernel_boots_as_it_is(self):
        where = self.kernel("bookworm", "linux-image-arm64", "arm64",
                            "linux-image-6.1.0-50-arm64", b"arm64 Image")
        fake = self.fake(lambda command: (0, BOTH, b""))
        platform = self.prepared(self.platforms(arches=("arm64",))[0])
        self.assertEqual((platform.name, platform.kernel, platform.arch, platform.note),
                         ("linux 6.1.0-50-arm64 (Debian 12)", "6.1.0-50-arm64", "arm64",
                          "cached, kernel image"))
        platform.run()
        self.assertEqual(fake.commands, [qemu.command(
            "arm64", os.path.join(where, "vmlinuz"), os.path.join(self.work, "guest-arm64.cpio"),
            False)])

    def test_what_each_fault_becomes(self):
        self.kernel("bookworm", "linux-image-686", "i386", "linux-image-6.1.0-50-686", I386)
        cases = {  # what QEMU did, which emulators are found -> the trouble
            "ended early": ((1, fakes.console(fakes.result(fakes.guest("i386")), done=False),
                             b"oops\n"),
                            None, r"^QEMU \(status 1\) ended before the guest finished "
                                  r"\(see (.*console-.*\.log)\)$"),
            "hung": (errors.TimedOut("no answer within 7 s"), None, r"^no answer within 7 s$"),
            "hung as it booted": (errors.TimedOut("no answer within 7 s", b"Run /init\r\n",
                                                  b"qemu: warning\n"),
                                  None, r"^no answer within 7 s \(see (.*console-.*\.log)\)$"),
            "is missing": ((0, BOTH, b""), set(),
                           r"^qemu-system-i386 missing: install Debian's qemu-system-x86$"),
        }
        for case, (done, present, trouble) in cases.items():
            with self.subTest(case):
                if files.kept(self.work):
                    os.unlink(os.path.join(self.work, files.KEPT))
                self.fake(lambda command, done=done: done, present)
                platform = self.prepared(self.platform("linux-image-686 (Debian 12)"))
                with self.assertRaisesRegex(errors.Trouble, trouble) as raised:
                    platform.run()
                kept = {"ended early": fakes.result(fakes.guest("i386")).decode() + "oops\n",
                        "hung as it booted": "Run /init\nqemu: warning\n"}
                # A console kept keeps the run's folder, which says where it is.
                self.assertEqual(files.kept(self.work), case in kept)
                if case in kept:
                    log = raised.exception.args[0].split("(see ")[1][:-1]
                    with open(log, encoding="utf-8") as f:
                        self.assertIn(kept[case], f.read())

    def test_a_lost_record_is_no_answer_for_its_cell_alone(self):
        self.kernel("bookworm", "linux-image-686", "i386", "linux-image-6.1.0-50-686", I386)
        native = fakes.guest("native", "control", "nobody")
        self.fake(lambda command: (0, fakes.console(fakes.noexec(native)), b""))
        answers = self.prepared(self.platform("linux-image-686 (Debian 12)")).run()
        self.assertEqual(answers, {native: interface.Answer(noexec="Exec format error")})

    def test_a_broken_cached_image_is_the_row_s_trouble(self):
        self.kernel("bookworm", "linux-image-686", "i386", "linux-image-6.1.0-50-686",
                    b"\0" * 4096)
        self.fake()
        with self.assertRaisesRegex(errors.Trouble, r"vmlinuz: not an x86 kernel image"):
            self.prepared(self.platform("linux-image-686 (Debian 12)"))

    def test_another_architecture_without_its_guests(self):
        self.fake()
        with self.assertRaisesRegex(errors.Trouble, f"^no s390x guests in {self.guests}$"):
            self.prepared(self.platforms(arches=("s390x",))[0])


def kernel_stanzas(dist, package, holder, version):
    """What apt-cache show says, by its argument, of the metapackage
    PACKAGE in DIST and of HOLDER, the package of the kernel it names, of
    VERSION."""
    debian_arch = {"linux-image-686": "i386", "linux-image-amd64": "amd64"}[package]
    metapackage = f"Package: {package}\nVersion: {version}\nDepends: {holder} (= {version})\n"
    return {f"{package}:{debian_arch}/{dist}": metapackage,
            f"{holder}:{debian_arch}/{dist}": f"Package: {holder}\nVersion: {version}\n"}


# Debian 12's kernels, in its main archive and in its security archive,
# whose 686 kernel is the main archive's; its backports have none.
APT = {**kernel_stanzas("bookworm", "linux-image-686", "linux-image-6.1.0-50-686", "6.1.176-1"),
       **kernel_stanzas("bookworm-security", "linux-image-686", "linux-image-6.1.0-50-686",
                        "6.1.176-1"),
       **kernel_stanzas("bookworm", "linux-image-amd64", "linux-image-6.1.0-50-amd64",
                        "6.1.176-1"),
       **kernel_stanzas("bookworm-security", "linux-image-amd64", "linux-image-6.1.0-59-amd64",
                        "6.1.190-1")}
SECURITY_AMD64 = fixtures.bzimage(version=b"6.1.0-59-amd64 (debian-kernel@lists) #1",
                                  payload=fixtures.xz(fixtures.elf_with_notes(
                                      [fixtures.PVH_NOTE])))
# The system's apt sources: the main archive and the security archive.
SYSTEM_SOURCES = ("deb file:/srv/mirror/debian bookworm main\n"
                  "deb file:/srv/mirror/debian-security bookworm-security main\n")
# The reader of the system's apt sources, before a test puts its own in
# its place.
SYSTEM_MIRROR = debian.system_mirror


class FurtherArchives(fakes.KindTest):
    """The kernels of each suite's security and backports archives, which
    --archives adds."""
    kind = vm.KIND
    X86 = [e for e in vm.DEBIAN if e.arch in ("i386", "amd64")]

    def test_the_rows_of_each_archive_beside_their_suite_s_own(self):
        self.fake()
        rows = [("686", 11, "security"), ("686", 12, "security"), ("686", 12, "backports"),
                ("amd64", 11, "security"), ("amd64", 12, "security"),
                ("amd64", 12, "backports"), ("amd64", 13, "security"),
                ("amd64", 13, "backports")]
        plain = [p.name for p in self.platforms()]
        cases = {(): (), ("security",): ("security",), ("backports",): ("backports",),
                 ("security", "backports"): ("security", "backports"),
                 ("backports", "security"): ("security", "backports")}
        for archives, added in cases.items():
            with self.subTest(archives):
                names = [p.name for p in self.platforms(archives=archives)]
                self.assertEqual([n for n in names if n not in plain],
                                 [f"linux-image-{k} (Debian {n} {a})" for k, n, a in rows
                                  if a in added])
                self.assertEqual([n for n in names if n in plain], plain)
        # Each beside its suite's own, after that kernel's rows.
        names = [p.name for p in self.platforms(archives=("security", "backports"))]
        self.assertEqual(names[names.index("linux-image-686 (Debian 12)") + 6:][:2],
                         ["linux-image-686 (Debian 12 security)",
                          "linux-image-686 (Debian 12 backports)"])
        self.assertEqual(names[names.index("linux-image-amd64 (Debian 13)") + 3:][:2],
                         ["linux-image-amd64 (Debian 13 security)",
                          "linux-image-amd64 (Debian 13 backports)"])
        self.assertEqual(self.platforms(archives=("security",), arches=()), [])

    def test_a_row_of_an_archive_carries_its_suite_and_the_kernel_arguments_of_the_run(self):
        self.fake()
        found = {(p.name, p.suite, p.settings, p.kind, p.channel) for p in self.platforms(
            archives=("backports",), append=("nokaslr",)) if "backports" in p.name}
        self.assertEqual(found, {
            (f"linux-image-{k} (Debian {n} backports){a}", s, tuple(a.split()), "vm", "guest")
            for k, n, s in (("686", 12, "bookworm"), ("amd64", 12, "bookworm"),
                            ("amd64", 13, "trixie"))
            for a in ("", " nokaslr")})

    def test_each_archive_s_kernels_are_what_the_kind_takes_from_debian(self):
        further = [e for e in vm.KIND.debian if e.archive]
        self.assertEqual(sorted({(e.suite, e.archive) for e in further}), [
            ("bookworm", "backports"), ("bookworm", "security"), ("bullseye", "security"),
            ("trixie", "backports"), ("trixie", "security")])
        self.assertTrue(all(debian.Entry(e.suite, e.package, e.arch) in self.X86
                            for e in further))

    def online(self, **options):
        """A run's context with OPTIONS whose apt states are updated (by a
        fake that answers as APT says, and boots each guest to Linux's
        refusal), their mirrors those of SYSTEM_SOURCES; and the fake."""
        etc = os.path.join(self.folder, "etc")
        os.makedirs(os.path.join(etc, "sources.list.d"), exist_ok=True)
        with open(os.path.join(etc, "sources.list"), "w", encoding="utf-8") as f:
            f.write(SYSTEM_SOURCES)
        mirror = mock.patch.object(debian, "system_mirror",
                                   functools.partial(SYSTEM_MIRROR, etc))
        mirror.start()
        self.addCleanup(mirror.stop)

        def answer(command):
            if command[:2] == ["apt-cache", "show"]:
                known = APT.get(command[-1])
                return (0, known.encode(), b"") if known else (100, b"", b"")
            return (0, BOTH, b"") if command[0].startswith("qemu") else (0, b"", b"")
        fake = self.fake(answer)
        ctx = self.context(vm.KIND, **options)
        ctx.debian = debian.Sources(self.cache, False, ctx.progress, vm.KIND.debian)
        return ctx, fake

    def asked(self, ctx, name):
        """The platform of CTX's run named NAME, made ready."""
        return self.prepared(next(p for p in vm.KIND.platforms(ctx) if p.name == name))

    def test_a_newer_kernel_is_asked_under_its_name(self):
        where = self.cached(debian.Entry("bookworm", "linux-image-amd64", "amd64", "security"),
                            {"Package": "linux-image-6.1.0-59-amd64", "Version": "6.1.190-1"},
                            {"vmlinuz": SECURITY_AMD64})
        ctx, fake = self.online(archives=("security",))
        platform = self.asked(ctx, "linux-image-amd64 (Debian 12 security)")
        self.assertEqual((platform.name, platform.kernel, platform.arch, platform.note,
                          platform.left_out, platform.suite),
                         ("linux 6.1.0-59-amd64 (Debian 12 security)", "6.1.0-59-amd64",
                          "x86_64", "cached, PVH", "", "bookworm"))
        self.assertEqual(platform.run(), fakes.GUEST_REFUSED)
        self.assertEqual(fake.commands[-1][fake.commands[-1].index("-kernel") + 1],
                         os.path.join(where, "vmlinux"))
        self.assertIn(["apt-cache", "show", "linux-image-amd64:amd64/bookworm-security"],
                      fake.commands)

    def test_a_kernel_of_an_archive_is_fetched_through_its_own_apt_state(self):
        ctx, fake = self.online(archives=("security",))
        with self.assertRaisesRegex(errors.Unavailable, "^cannot download "
                                    "linux-image-6.1.0-59-amd64 6.1.190-1: "):
            self.asked(ctx, "linux-image-amd64 (Debian 12 security)")
        fetched, = [call for call in fake.calls if call.command[:2] == ["apt-get", "download"]]
        self.assertEqual((fetched.command[-1], fetched.env["APT_CONFIG"]),
                         ("linux-image-6.1.0-59-amd64:amd64=6.1.190-1",
                          os.path.join(self.cache, "apt-security", "apt.conf")))

    def test_a_kernel_an_archive_lacks_or_shares_with_its_suite_s_main_one_is_left_out(self):
        cases = {  # the row -> why it is left out
            "linux-image-686 (Debian 12 backports)":
                "Debian 12 backports has no linux-image-686",
            "linux-image-686 (Debian 12 security)":
                "the kernel of Debian 12's main archive, linux-image-6.1.0-50-686 6.1.176-1",
        }
        for name, why in cases.items():
            with self.subTest(name):
                ctx, fake = self.online(archives=("security", "backports"))
                platform = self.asked(ctx, name)
                self.assertEqual((platform.name, platform.left_out, platform.problem),
                                 (name, why, ""))
                self.assertFalse([c for c in fake.commands
                                  if c[0].startswith("qemu") or "download" in c])

    def test_a_kernel_that_cannot_be_told_without_the_lists_is_no_answer(self):
        self.fake()
        ctx = self.context(vm.KIND, archives=("backports",))
        platform = next(p for p in vm.KIND.platforms(ctx)
                        if p.name == "linux-image-686 (Debian 12 backports)")
        with self.assertRaises(errors.Unavailable) as raised:
            self.prepared(platform)
        self.assertEqual(str(raised.exception), "apt knows no linux-image-686:i386 in "
                         "bookworm-backports, and fetching is off (--offline)")
        self.assertEqual(platform.left_out, "")


class GivenKernels(fakes.KindTest):
    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_named_by_the_header_read_once(self):
        i386, amd64 = self.write("i386.bz", I386), self.write("amd64.bz", AMD64)
        fake = self.fake(lambda command: (0, BOTH, b""))
        ctx = self.context(vm.KIND, arches=(), kernel=[i386, f"x86_64={amd64}"])
        platforms = [self.prepared(p) for p in vm.KIND.platforms(ctx)]
        self.assertEqual([(p.name, p.kernel, p.arch, p.note) for p in platforms], [
            (f"linux 6.1.0-50-686 ({i386})", "6.1.0-50-686", "i386", "bzImage"),
            (f"linux 6.1.0-50-amd64 ({amd64})", "6.1.0-50-amd64", "x86_64", "PVH")])
        for platform in platforms:
            platform.run()
        self.assertEqual(fake.commands, [
            qemu.command("i386", i386, os.path.join(self.work, "guest-i386.cpio"), False),
            qemu.command("x86_64", os.path.join(self.work, "kernel-2", "vmlinux"),
                         os.path.join(self.work, "guest-x86_64.cpio"), False)])

    def test_what_cannot_boot_is_refused(self):
        text = self.write("notes.txt", b"not a kernel\n" * 100)
        missing = os.path.join(self.folder, "missing")
        elf = fixtures.xz(fixtures.elf_with_notes([fixtures.PVH_NOTE]))
        corrupt = elf[:40] + bytes(40) + elf[80:]
        fifo = os.path.join(self.folder, "fifo")
        os.mkfifo(fifo)
        cases = [  # given, the path said, the reason
            (text, text, "not an x86 kernel image (no bzImage setup header)"),
            (missing, missing, "No such file or directory"),
            (f"x86_64={missing}", missing, "No such file or directory"),
            (fifo, fifo, "not a regular file"),
            (f"arm64={text}", f"arm64={text}",
             "not a kernel image of arm64 (of no known kernel format)"),
            (f"i386={self.write('amd64.bz', AMD64)}", None,
             "not a kernel image of i386 (a bzImage of x86_64)"),
            (f"x86_64={self.write('i386.bz', I386)}", None,
             "not a kernel image of x86_64 (a bzImage of i386)"),
            (self.write("s390", S390), None, "an s390 image, which does not say whether it is "
                                             "31- or 64-bit: name its architecture as s390x=PATH"),
            (self.write("cut.bz", AMD64[:-600]), None, "its payload lies outside the file "
                                                       "(cut short?)"),
            (self.write("xz.bz", fixtures.bzimage(payload=corrupt)), None,
             "its payload cannot be unpacked: Corrupt input data"),
            (self.write("gz.bz", fixtures.bzimage(payload=fixtures.gzip(b"x" * 999)[:-30]
                                                  + bytes(30))), None,
             "its payload cannot be unpacked: Error -3 while decompressing data: "
             "invalid stored block lengths"),
        ]
        for given, said, reason in cases:
            with self.subTest(given), self.assertRaises(errors.BadInput) as raised:
                self.context(vm.KIND, kernel=[given])
            self.assertEqual(str(raised.exception), f"--kernel {said or given}: {reason}")

    def test_what_boots_from_its_bzimage_is_taken(self):
        for name, payload in (("lz4", b"\x02\x21\x4c\x18" + bytes(64)),
                              ("no PVH", fixtures.xz(fixtures.elf_with_notes([])))):
            with self.subTest(name):
                path = self.write(name, fixtures.bzimage(payload=payload))
                self.assertEqual(self.context(vm.KIND, kernel=[path]).opts.kernel,
                                 [("x86_64", path, "6.1.0-test", 2048)])

    def test_another_architecture_s_kernel_boots_as_it_is(self):
        path = self.write("Image", ARM64)
        fake = self.fake(lambda command: (0, BOTH, b""))
        platform, = vm.KIND.platforms(self.context(vm.KIND, arches=(), kernel=[path]))
        self.prepared(platform)
        self.assertEqual((platform.name, platform.kernel, platform.arch, platform.note),
                         (f"linux 6.1.0-50-arm64 ({path})", "6.1.0-50-arm64", "arm64",
                          "kernel image"))
        self.assertEqual(platform.run(), fakes.GUEST_REFUSED)
        guest = os.path.join(self.work, "guest-arm64.cpio")
        self.assertEqual(fake.commands, [[
            "qemu-system-aarch64", *QEMU_START, "-M", "virt", "-cpu", "max,pauth-impdef=on",
            "-kernel", path, "-initrd", guest, "-append", f"console=ttyAMA0 {BOOT}",
            "-serial", "stdio", "-accel", "tcg"]])
        with open(guest, "rb") as f:
            self.assertIn(b"init arm64", f.read())

    def test_an_x86_elf_kernel_boots_through_its_own_pvh_note(self):
        elf = fixtures.elf_with_notes([fixtures.PVH_NOTE]) + b"Linux version 6.1.0-50-amd64 #1"
        path = self.write("vmlinux", elf)
        fake = self.fake(lambda command: (0, BOTH, b""))
        platform, = vm.KIND.platforms(self.context(vm.KIND, arches=(), kernel=[path]))
        self.assertEqual((self.prepared(platform).arch, platform.note), ("x86_64", "PVH"))
        platform.run()
        self.assertEqual(fake.commands, [qemu.command(
            "x86_64", path, os.path.join(self.work, "guest-x86_64.cpio"), False)])

    def test_an_x86_64_kernel_booted_for_x32_asks_the_x32_flavour_too(self):
        x86_64 = self.write("vmlinux", fixtures.elf_with_notes([fixtures.PVH_NOTE])
                            + b"Linux version 6.1.0-50-amd64 #1")
        i386 = self.write("i386.bz", I386)
        every = interface.cells(interface.GUEST_USERS, interface.FLAVOURS)
        fake = self.fake(lambda command: (0, fakes.console(*map(fakes.result, every)), b""))
        platforms = vm.KIND.platforms(self.context(vm.KIND, arches=(), kernel=[x86_64, i386],
                                                   append=("syscall.x32=y",)))
        found = {}
        for platform in platforms:
            self.prepared(platform)
            answers = platform.run()
            command = fake.commands[-1]
            with open(command[command.index("-initrd") + 1], "rb") as f:
                members = {name: data for name, _, data in read_newc(f.read())[0]}
            found[platform.name] = (platform.flavours, sorted(answers) == sorted(platform.cells()),
                                    os.path.basename(command[command.index("-initrd") + 1]),
                                    members.get("probes/x32"), members.get("controls/x32"))
        self.assertEqual(found, {
            f"linux 6.1.0-50-amd64 ({x86_64})": (
                ("i386", "native"), False, "guest-x86_64.cpio", None, None),
            f"linux 6.1.0-50-amd64 ({x86_64}) syscall.x32=y": (
                ("i386", "native", "x32"), True, "guest-x86_64-x32.cpio", b"probe x32",
                b"control x32"),
            # An i386 kernel cannot execute x32 programs, booted so or not.
            f"linux 6.1.0-50-686 ({i386})": (
                ("i386", "native"), False, "guest-i386.cpio", None, None),
            f"linux 6.1.0-50-686 ({i386}) syscall.x32=y": (
                ("i386", "native"), False, "guest-i386.cpio", None, None)})
        self.assertEqual(len(platforms[1].cells()), 12)
        # A build without the x32 programs says what it lacked.
        os.unlink(initramfs.program(self.guests, "probe", "x32"))
        with open(os.path.join(self.guests, "MISSING-x32"), "w", encoding="utf-8") as f:
            f.write("g++-multilib\n")
        with self.assertRaises(errors.Trouble) as raised:
            self.prepared(platforms[1])
        self.assertEqual(str(raised.exception), "no x32 guests in this build, which lacked "
                                                "their toolchain: apt-get install g++-multilib")

    def test_the_x32_rows_share_one_archive_written_once(self):
        elf = fixtures.elf_with_notes([fixtures.PVH_NOTE]) + b"Linux version 6.1.0-50-amd64 #1"
        paths = [self.write(f"vmlinux-{n}", elf) for n in (1, 2)]
        every = interface.cells(interface.GUEST_USERS, interface.FLAVOURS)
        fake = self.fake(lambda command: (0, fakes.console(*map(fakes.result, every)), b""))
        platforms = [p for p in vm.KIND.platforms(self.context(
            vm.KIND, arches=(), kernel=paths, append=("syscall.x32=y",))) if p.settings]
        with mock.patch.object(initramfs, "guest_image", wraps=initramfs.guest_image) as made:
            for platform in platforms:
                self.prepared(platform).run()
        self.assertEqual(len(platforms), 2)
        self.assertEqual({c[c.index("-initrd") + 1] for c in fake.commands},
                         {os.path.join(self.work, "guest-x86_64-x32.cpio")})
        self.assertEqual(made.call_count, 1)

    def test_another_architecture_without_its_guests(self):
        path = self.write("Image", RISCV64)
        cases = {  # what the build left, the row's problem
            None: f"no riscv64 guests in {self.guests}",
            b"gcc-riscv64-linux-gnu\n": "no riscv64 guests in this build, which lacked their "
                                        "toolchain: apt-get install gcc-riscv64-linux-gnu"}
        for left, problem in cases.items():
            if left:
                with open(os.path.join(self.guests, "MISSING-riscv64"), "wb") as f:
                    f.write(left)
            with self.subTest(left=left):
                fake = self.fake()
                platform, = vm.KIND.platforms(self.context(vm.KIND, arches=(), kernel=[path]))
                with self.assertRaises(errors.Trouble) as raised:
                    self.prepared(platform)
                self.assertEqual((str(raised.exception), fake.commands), (problem, []))
