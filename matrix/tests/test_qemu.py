import re
import textwrap
import unittest

from peekuser_matrix import qemu, stanzas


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


if __name__ == "__main__":
    unittest.main()
