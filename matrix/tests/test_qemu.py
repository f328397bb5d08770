import os
import re
import tempfile
import textwrap
import unittest

from peekuser_matrix import cache, errors, qemu, stanzas
from peekuser_matrix.kinds import vm

from . import fakes, fixtures

ELF = fixtures.elf_with_notes([fixtures.PVH_NOTE])
PVH = fixtures.bzimage(version=b"6.1.0-50-amd64 (debian-kernel@lists) #1",
                       payload=fixtures.xz(ELF))
NO_PVH = fixtures.bzimage(version=b"6.1.0-50-amd64 (debian-kernel@lists) #1",
                          payload=fixtures.xz(fixtures.elf_with_notes([])))
I386 = fixtures.bzimage(xloadflags=0, version=b"6.1.0-50-686 (debian-kernel@lists) #1",
                        payload=fixtures.xz(fixtures.elf_with_notes([], is64=False)))


class KernelPackages(unittest.TestCase):
    # apt-cache show, trimmed, for an older and a newer layout.
    APT = {
        "linux-image-powerpc64le/bookworm": """\
            Package: linux-image-powerpc64le
            Version: 6.1.176-1
            Depends: linux-image-6.1.0-50-powerpc64le (= 6.1.176-1)""",
        "linux-image-6.1.0-50-powerpc64le/bookworm": """\
            Package: linux-image-6.1.0-50-powerpc64le
            Version: 6.1.176-1
            Depends: kmod, linux-base (>= 4.3~), initramfs-tools (>= 0.120+deb8u2)""",
        "linux-image-arm64/sid": """\
            Package: linux-image-arm64
            Version: 7.2.13-1
            Depends: linux-base-arm64 (= 7.2.13-1), linux-image-7.2.13+deb14-arm64 (= 7.2.13-1)""",
        "linux-image-7.2.13+deb14-arm64/sid": """\
            Package: linux-image-7.2.13+deb14-arm64
            Version: 7.2.13-1
            Depends: linux-base-7.2.13+deb14-arm64 (= 7.2.13-1),
             linux-binary-7.2.13+deb14-arm64 (= 7.2.13-1), linux-modules-7.2.13+deb14-arm64""",
        "linux-binary-7.2.13+deb14-arm64/sid": """\
            Package: linux-binary-7.2.13+deb14-arm64
            Version: 7.2.13-1
            Depends: linux-base-7.2.13+deb14-arm64 (= 7.2.13-1)""",
    }

    def test_the_package_that_holds_the_kernel_and_its_version(self):
        for suite, meta, holder, version in [
                ("bookworm", "linux-image-powerpc64le", "linux-image-6.1.0-50-powerpc64le",
                 "6.1.0-50-powerpc64le"),
                ("sid", "linux-image-arm64", "linux-binary-7.2.13+deb14-arm64",
                 "7.2.13+deb14-arm64")]:
            with self.subTest(suite=suite, meta=meta):
                stanza = stanzas.image_holder(
                    lambda name: stanzas.parse_stanza(
                        textwrap.dedent(self.APT[f"{name}/{suite}"])), meta)
                self.assertEqual(stanza["Package"], holder)
                self.assertEqual(qemu.kernel_version(stanza["Package"]), version)

    def test_the_image_in_each_layout(self):
        members = {
            "boot/vmlinuz-6.1.0-50-arm64": True,
            "boot/vmlinux-6.1.0-50-powerpc64le": True,
            "usr/lib/modules/7.2.13+deb14-riscv64/vmlinuz": True,
            "usr/lib/modules/7.2.13+deb14-powerpc64le/vmlinux": True,
            "boot/System.map-6.1.0-50-arm64": False,
            "boot/config-6.1.0-50-arm64": False,
            "usr/lib/modules/7.2.13+deb14-arm64/kernel/fs/ext4/ext4.ko": False,
            "usr/lib/linux-image-6.1.0-50-arm64/broadcom/bcm2711-rpi-4-b.dtb": False,
        }
        for member, wanted in members.items():
            with self.subTest(member):
                self.assertEqual(bool(re.fullmatch(qemu.IMAGE, member)), wanted)


class Guests(fakes.KindTest):
    """The QEMU command a guest boots with: its console and the matrix's
    own kernel arguments, then those it is given."""

    def test_a_guest_s_kernel_line_is_the_matrix_s_then_its_own(self):
        line = "quiet panic=-1 cryptomgr.notests"
        for arch, append, said in (
                ("i386", None, f"console=ttyS0 {line}"),
                ("arm64", "", f"console=ttyAMA0 {line}"),
                ("x86_64", "nokaslr sysctl.kernel.yama.ptrace_scope=1",
                 f"console=ttyS0 {line} nokaslr sysctl.kernel.yama.ptrace_scope=1")):
            with self.subTest(arch=arch, append=append):
                fake = self.fake(lambda command: (0, fakes.refused_console(), b""))
                guest = (qemu.Guest(arch, "/k/vmlinuz") if append is None
                         else qemu.Guest(arch, "/k/vmlinuz", append))
                self.assertEqual(guest.ask(self.context(vm.KIND)), fakes.GUEST_REFUSED)
                command, = fake.commands
                self.assertEqual(command[command.index("-append") + 1], said)
                self.assertEqual(command[command.index("-kernel") + 1], "/k/vmlinuz")
                self.assertEqual(qemu.kernel_line(arch, append or ""), said)

    def test_a_kernel_line_too_long_is_refused_with_the_start_of_what_made_it(self):
        # console=ttyS0 quiet panic=-1 cryptomgr.notests: 46 bytes, then a space.
        cases = [  # the arguments, the most the kernel takes -> what is refused
            ("a" * 40, 87, None),
            ("a" * 40, 86, "--append 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa': makes a kernel "
                           "command line of 87 bytes, longer than the 86 that Linux takes"),
            ("b" * 41, 87, "--append 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb...': makes a "
                           "kernel command line of 88 bytes, longer than the 87 that Linux "
                           "takes"),
            # Bytes are counted, not characters.
            ("\u00e9" * 20, 87, None),
            ("\u00e9" * 20, 86, "--append '" + "\u00e9" * 20 + "': makes a kernel command "
                                "line of 87 bytes, longer than the 86 that Linux takes"),
        ]
        for append, size, refused in cases:
            with self.subTest(append=append, size=size):
                if refused is None:
                    self.assertIsNone(qemu.check_line("x86_64", append, size, "Linux"))
                    continue
                with self.assertRaises(errors.BadInput) as raised:
                    qemu.check_line("x86_64", append, size, "Linux")
                self.assertEqual(str(raised.exception), refused)


class BootImages(unittest.TestCase):
    """What QEMU boots of a kernel's bzImage in its cache folder: its ELF
    image, unpacked once and checked at each use, where it has a PVH
    entry, else the bzImage with the reason, which is kept."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.bzimage = os.path.join(self.folder, "vmlinuz")

    def write(self, data, path=None):
        with open(path or self.bzimage, "wb") as f:
            f.write(data)

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def test_the_pvh_image_is_unpacked_once_and_checked_at_each_use(self):
        self.write(PVH)
        elf = os.path.join(self.folder, "vmlinux")
        self.assertEqual(qemu.boot_image(self.bzimage, self.folder, "x86_64"), (elf, "PVH"))
        self.assertEqual(self.read("vmlinux"), ELF)
        self.assertIsNone(cache.damage(elf))
        # Kept: the bzImage is not read again.
        self.write(b"not read")
        self.assertEqual(qemu.boot_image(self.bzimage, self.folder, "x86_64"), (elf, "PVH"))
        self.write(PVH)
        for case, damage in (("damaged", lambda: self.write(b"\0" + ELF[1:], elf)),
                             ("without its sum", lambda: os.unlink(elf + ".sum")),
                             ("gone", lambda: os.unlink(elf))):
            with self.subTest(case):
                damage()
                self.assertEqual(qemu.boot_image(self.bzimage, self.folder, "x86_64"),
                                 (elf, "PVH"))
                self.assertEqual(self.read("vmlinux"), ELF)
                self.assertIsNone(cache.damage(elf))
        self.assertEqual(sorted(os.listdir(self.folder)), ["vmlinux", "vmlinux.sum", "vmlinuz"])

    def test_without_a_pvh_entry_the_bzimage_boots_and_the_reason_is_kept(self):
        self.write(NO_PVH)
        said = (self.bzimage, "bzImage: the kernel has no PVH entry note")
        self.assertEqual(qemu.boot_image(self.bzimage, self.folder, "x86_64"), said)
        self.assertEqual(self.read("no-pvh"), b"the kernel has no PVH entry note")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "vmlinux")))
        # The reason is the file's own: it is not looked for again.
        self.write(PVH)
        self.assertEqual(qemu.boot_image(self.bzimage, self.folder, "x86_64"), said)
        self.assertEqual(sorted(os.listdir(self.folder)), ["no-pvh", "vmlinuz"])

    def test_an_i386_kernel_boots_its_bzimage_as_it_is(self):
        self.write(I386)
        self.assertEqual(qemu.boot_image(self.bzimage, self.folder, "i386"),
                         (self.bzimage, "bzImage"))
        self.assertEqual(os.listdir(self.folder), ["vmlinuz"])

    def test_the_header_names_the_architecture_and_version_or_the_image_is_refused(self):
        cases = {  # the image -> its architecture and version, or why it is refused
            "i386": (I386, ("i386", "6.1.0-50-686")),
            "x86_64": (PVH, ("x86_64", "6.1.0-50-amd64")),
            "boot protocol 2.11": (fixtures.bzimage(protocol=0x20B),
                                   "its setup header is older than boot protocol 2.12, and does "
                                   "not say whether it is 32- or 64-bit"),
            "no setup header": (bytes(4096), "not an x86 kernel image (no bzImage setup "
                                             "header)"),
        }
        for case, (data, said) in cases.items():
            with self.subTest(case):
                self.write(data)
                if isinstance(said, tuple):
                    self.assertEqual(qemu.image_info(self.bzimage), said)
                    continue
                with self.assertRaises(errors.Trouble) as refused:
                    qemu.image_info(self.bzimage)
                self.assertEqual(str(refused.exception), f"{self.bzimage}: {said}")


class Kvm(unittest.TestCase):
    def test_why_kvm_cannot_be_used_here(self):
        # What this host gives, by the test's own look at it: as root on a
        # CPU without hardware virtualisation, or as a user outside the kvm
        # group, each says why.
        try:
            os.close(os.open("/dev/kvm", os.O_RDWR))
        except OSError as e:
            why = f"/dev/kvm cannot be opened: {e.strerror}"
        else:
            with open("/proc/cpuinfo", encoding="utf-8") as f:
                flags = {word for line in f if line.startswith("flags")
                         for word in line.split(":", 1)[1].split()}
            why = None if flags & {"vmx", "svm"} else (
                "the CPU has no hardware virtualisation (no vmx or svm flag)")
        self.assertEqual(qemu.kvm_problem(), why)


if __name__ == "__main__":
    unittest.main()
