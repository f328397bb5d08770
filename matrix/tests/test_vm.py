import re
import textwrap
import unittest

from peekuser_matrix import debian, vm


class Machines(unittest.TestCase):
    def test_every_architecture_boots_on_a_serial_console(self):
        consoles = {"i386": "ttyS0", "x86_64": "ttyS0", "arm64": "ttyAMA0",
                    "armhf": "ttyAMA0", "riscv64": "ttyS0", "ppc64el": "hvc0",
                    "s390x": "ttysclp0"}
        self.assertEqual({arch: m.console for arch, m in vm.MACHINES.items()}, consoles)
        for arch, machine in vm.MACHINES.items():
            with self.subTest(arch):
                command = vm.command(arch, "/k/vmlinuz", "/w/guest.cpio", kvm=False)
                self.assertEqual(command[0], machine.qemu)
                self.assertTrue(machine.qemu.startswith("qemu-system-"))
                self.assertTrue(machine.package.startswith("qemu-system-"))
                at = command.index("-append")
                self.assertEqual(command[at + 1], f"console={consoles[arch]} quiet panic=-1")
                for option, value in (("-kernel", "/k/vmlinuz"), ("-initrd", "/w/guest.cpio"),
                                      ("-serial", "stdio"), ("-accel", "tcg")):
                    self.assertEqual(command[command.index(option) + 1], value)
                self.assertIn("-nodefaults", command)

    def test_kvm_serves_x86_only(self):
        for arch in vm.MACHINES:
            with self.subTest(arch):
                command = vm.command(arch, "k", "g", kvm=True)
                accel = command[command.index("-accel") + 1]
                self.assertEqual(accel, "kvm" if arch in vm.X86 else "tcg")

    def test_each_other_architecture_from_two_suites(self):
        for arch in vm.FOREIGN_ARCHES:
            with self.subTest(arch):
                suites = [s for kind, s, _, a in debian.FOREIGN if a == arch and kind == "vm"]
                self.assertEqual(suites, ["trixie" if arch == "riscv64" else "bookworm", "sid"])
        self.assertEqual(sorted({a for _, _, _, a in debian.FOREIGN}),
                         sorted(vm.FOREIGN_ARCHES))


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
                stanza = debian.image_holder(
                    lambda name: debian.parse_stanza(
                        textwrap.dedent(self.APT[f"{name}/{suite}"])), meta)
                self.assertEqual(stanza["Package"], holder)
                self.assertEqual(vm.kernel_version(stanza["Package"]), version)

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
                self.assertEqual(bool(re.fullmatch(vm.IMAGE, member)), wanted)


if __name__ == "__main__":
    unittest.main()
