import unittest

from peekuser_matrix import kernel

from . import fixtures


class BzImageHeader(unittest.TestCase):
    def test_architecture_and_version(self):
        cases = [  # protocol, xloadflags, architecture
            (0x20F, 1, "x86_64"), (0x20F, 0, "i386"), (0x20B, 1, "i386")]
        for protocol, flags, arch in cases:
            with self.subTest(protocol=hex(protocol), xloadflags=flags):
                image = fixtures.bzimage(protocol=protocol, xloadflags=flags)
                self.assertEqual(kernel.bzimage_info(image), (arch, "6.1.0-test"))

    def test_not_a_kernel(self):
        for data in (b"", b"\x7fELF" + bytes(0x300), bytes(0x1000),
                     fixtures.bzimage()[:0x240]):
            with self.subTest(size=len(data)), self.assertRaises(kernel.NotAKernel):
                kernel.bzimage_info(data)


class PvhEntry(unittest.TestCase):
    def test_found_in_each_compression(self):
        elf = fixtures.elf_with_notes([(b"Linux", 6, b"x"), fixtures.PVH_NOTE])
        fixtures.need("zstd", "zstd")
        for name, pack in (("xz", fixtures.xz), ("gzip", fixtures.gzip),
                           ("zstd", fixtures.zstd)):
            with self.subTest(name):
                image = fixtures.bzimage(payload=pack(elf))
                self.assertEqual(kernel.pvh_image(image), elf)

    def test_found_in_a_32_bit_image(self):
        elf = fixtures.elf_with_notes([fixtures.PVH_NOTE], is64=False)
        self.assertTrue(kernel.has_pvh_entry(elf))

    def test_missing_or_unreadable(self):
        cases = {
            "no PVH entry": fixtures.xz(fixtures.elf_with_notes(
                [(b"Xen", 17, b"1234"), (b"Linux", 18, b"1234")])),
            r"compression \(bzip2\) is not supported": b"BZh91AY&SY" + bytes(64),
            r"compression \(lz4\) is not supported": b"\x02\x21\x4c\x18" + bytes(64),
            r"compression \(00000000\) is not supported": bytes(64),
            "not an ELF image": fixtures.xz(b"MZ" + bytes(64)),
        }
        for reason, payload in cases.items():
            with self.subTest(reason):
                with self.assertRaisesRegex(kernel.NotAKernel, reason):
                    kernel.pvh_image(fixtures.bzimage(payload=payload))

    def test_old_boot_protocol_names_no_payload(self):
        with self.assertRaisesRegex(kernel.NotAKernel, "2.08"):
            kernel.payload(fixtures.bzimage(protocol=0x206))


if __name__ == "__main__":
    unittest.main()
