import os

from peekuser_matrix import debian, qemu, shared
from peekuser_matrix.kinds import vm

from . import fakes, fixtures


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
                        payload=fixtures.xz(fixtures.elf_with_notes([])))
AMD64 = fixtures.bzimage(version=b"6.1.0-50-amd64 (debian-kernel@lists) #1",
                         payload=fixtures.xz(fixtures.elf_with_notes([fixtures.PVH_NOTE])))
BOTH = fakes.console(fakes.result("i386"), fakes.result("native"))


class Commands(fakes.KindTest):
    def test_each_architecture_s_machine(self):
        for arch, (emulator, options, console) in MACHINES.items():
            for kvm in (False, True):
                with self.subTest(arch=arch, kvm=kvm):
                    accel = (["-accel", "kvm", "-cpu", "host"] if kvm and arch in ("i386", "x86_64")
                             else ["-accel", "tcg"])
                    self.assertEqual(qemu.command(arch, "/k/vmlinuz", "/w/guest.cpio", kvm), [
                        emulator, *QEMU_START, *options, "-kernel", "/k/vmlinuz",
                        "-initrd", "/w/guest.cpio", "-append", f"console={console} quiet panic=-1",
                        "-serial", "stdio", *accel])


class DebianKernels(fakes.KindTest):
    kind = vm.KIND

    def test_the_suites_of_each_architecture_asked(self):
        self.fake()
        x86 = ["linux-image-686 (Debian 11)", "linux-image-686 (Debian 12)",
               "linux-image-amd64 (Debian 11)", "linux-image-amd64 (Debian 12)",
               "linux-image-amd64 (Debian 13)", "linux-image-amd64 (Debian unstable)"]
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

    def kernel(self, suite, package, debian_arch, holder, image):
        entry = debian.Entry(suite, package, debian_arch)
        return self.cached(entry, {"Package": holder, "Version": "6.1.176-1"},
                           {"vmlinuz": image})

    def test_an_i386_kernel_boots_from_its_bzimage(self):
        where = self.kernel("bookworm", "linux-image-686", "i386", "linux-image-6.1.0-50-686",
                            I386)
        fake = self.fake(lambda command: (0, BOTH, b""))
        platform = self.prepared(self.platforms()[1])
        self.assertEqual((platform.name, platform.kernel, platform.arch, platform.note),
                         ("linux 6.1.0-50-686 (Debian 12)", "6.1.0-50-686", "i386",
                          "cached, bzImage"))
        self.assertEqual(platform.run(), fakes.REFUSED)
        self.assertEqual(fake.commands, [[
            "qemu-system-i386", *QEMU_START, "-kernel", os.path.join(where, "vmlinuz"),
            "-initrd", os.path.join(self.work, "guest-i386.cpio"),
            "-append", "console=ttyS0 quiet panic=-1", "-serial", "stdio", "-accel", "tcg"]])
        self.assertEqual(fake.calls[0].timeout, 7.0)

    def test_an_amd64_kernel_boots_through_its_pvh_entry(self):
        where = self.kernel("bookworm", "linux-image-amd64", "amd64", "linux-image-6.1.0-50-amd64",
                            AMD64)
        fake = self.fake(lambda command: (0, BOTH, b""))
        platform = self.prepared(self.platforms()[3])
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
        self.assertEqual(self.prepared(self.platforms()[4]).note,
                         "cached, bzImage: its zstd payload needs Debian's zstd")
        self.fake(lambda command: (0, elf, b""))
        self.assertEqual(self.prepared(self.platforms()[4]).note, "cached, PVH")
        with open(vmlinux, "r+b") as f:
            f.write(b"\0")
        fake = self.fake(lambda command: (0, elf, b""))
        self.assertEqual(self.prepared(self.platforms()[4]).note, "cached, PVH")
        self.assertEqual(fake.commands, [["zstd", "-d", "-c", "-q"]])
        with open(vmlinux, "rb") as f:
            self.assertEqual(f.read(), elf)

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
            "ended early": ((1, fakes.console(fakes.result("i386"), done=False), b"oops\n"),
                            None, r"^QEMU \(status 1\) ended before the guest finished "
                                  r"\(see (.*console-.*\.log)\)$"),
            "hung": (shared.Trouble("no answer within 7 s"), None, r"^no answer within 7 s$"),
            "is missing": ((0, BOTH, b""), set(),
                           r"^qemu-system-i386 missing: install Debian's qemu-system-x86$"),
        }
        for case, (done, present, trouble) in cases.items():
            with self.subTest(case):
                self.fake(lambda command, done=done: done, present)
                platform = self.prepared(self.platforms()[1])
                with self.assertRaisesRegex(shared.Trouble, trouble) as raised:
                    platform.run()
                if case == "ended early":
                    log = raised.exception.args[0].split("(see ")[1][:-1]
                    with open(log, encoding="utf-8") as f:
                        self.assertIn(fakes.result("i386").decode() + "oops\n", f.read())

    def test_a_lost_record_is_no_answer_for_its_flavour_alone(self):
        self.kernel("bookworm", "linux-image-686", "i386", "linux-image-6.1.0-50-686", I386)
        self.fake(lambda command: (0, fakes.console(fakes.noexec("native")), b""))
        answers = self.prepared(self.platforms()[1]).run()
        self.assertEqual(answers, {"native": shared.Answer(noexec="Exec format error")})

    def test_a_broken_cached_image_is_the_row_s_trouble(self):
        self.kernel("bookworm", "linux-image-686", "i386", "linux-image-6.1.0-50-686",
                    b"\0" * 4096)
        self.fake()
        with self.assertRaisesRegex(shared.Trouble, r"vmlinuz: not an x86 kernel image"):
            self.prepared(self.platforms()[1])

    def test_another_architecture_without_its_guests(self):
        self.fake()
        with self.assertRaisesRegex(shared.Trouble, f"^no s390x guests in {self.guests}$"):
            self.prepared(self.platforms(arches=("s390x",))[0])


class GivenKernels(fakes.KindTest):
    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_named_by_the_header_read_once(self):
        i386, amd64 = self.write("i386.bz", I386), self.write("amd64.bz", AMD64)
        fake = self.fake(lambda command: (0, BOTH, b""))
        ctx = self.context(vm.KIND, arches=(), kernel=[i386, f"i386={amd64}"])
        platforms = [self.prepared(p) for p in vm.KIND.platforms(ctx)]
        self.assertEqual([(p.name, p.kernel, p.arch, p.note) for p in platforms], [
            (f"linux 6.1.0-50-686 ({i386})", "6.1.0-50-686", "i386", "bzImage"),
            (f"linux 6.1.0-50-amd64 ({amd64})", "6.1.0-50-amd64", "i386", "bzImage")])
        for platform in platforms:
            platform.run()
        self.assertEqual(fake.commands, [
            qemu.command("i386", path, os.path.join(self.work, "guest-i386.cpio"), False)
            for path in (i386, amd64)])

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
            (f"arm64={text}", f"arm64={text}", "only i386 and x86_64 kernels can be named"),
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
            with self.subTest(given), self.assertRaises(shared.BadInput) as raised:
                self.context(vm.KIND, kernel=[given])
            self.assertEqual(str(raised.exception), f"--kernel {said or given}: {reason}")

    def test_what_boots_from_its_bzimage_is_taken(self):
        for name, payload in (("lz4", b"\x02\x21\x4c\x18" + bytes(64)),
                              ("no PVH", fixtures.xz(fixtures.elf_with_notes([])))):
            with self.subTest(name):
                path = self.write(name, fixtures.bzimage(payload=payload))
                self.assertEqual(self.context(vm.KIND, kernel=[path]).opts.kernel,
                                 [("x86_64", path, "6.1.0-test")])
