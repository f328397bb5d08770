import gzip
import lzma
import os
import struct
import subprocess
import unittest
import zlib

from peekuser_matrix import elf, errors, kernel, unpacking

from . import fixtures


class BzImageHeader(unittest.TestCase):
    def test_architecture_and_version(self):
        cases = [  # protocol, xloadflags, architecture (None: not said before 2.12)
            (0x20F, 1, "x86_64"), (0x20F, 0, "i386"), (0x20C, 0, "i386"), (0x20B, 1, None)]
        for protocol, flags, arch in cases:
            with self.subTest(protocol=hex(protocol), xloadflags=flags):
                image = fixtures.bzimage(protocol=protocol, xloadflags=flags)
                self.assertEqual(kernel.bzimage_info(image), (arch, "6.1.0-test"))

    def test_not_a_kernel(self):
        for data in (b"", b"\x7fELF" + bytes(0x300), bytes(0x1000),
                     fixtures.bzimage()[:0x240]):
            with self.subTest(size=len(data)), self.assertRaises(errors.NotAKernel):
                kernel.bzimage_info(data)


class PvhEntry(unittest.TestCase):
    def test_found_in_each_compression(self):
        image = fixtures.elf_with_notes([(b"Linux", 6, b"x"), fixtures.PVH_NOTE])
        fixtures.need("zstd", "zstd")
        for name, pack in (("xz", fixtures.xz), ("gzip", fixtures.gzip),
                           ("zstd", fixtures.zstd)):
            with self.subTest(name):
                self.assertEqual(kernel.pvh_image(fixtures.bzimage(payload=pack(image))), image)

    def test_found_in_a_32_bit_image(self):
        image = fixtures.elf_with_notes([fixtures.PVH_NOTE], is64=False)
        self.assertTrue(elf.has_pvh_entry(image))

    def test_missing_or_unreadable(self):
        cases = {
            "no PVH entry": fixtures.xz(fixtures.elf_with_notes(
                [(b"Xen", 17, b"1234"), (b"Linux", 18, b"1234")])),
            r"compression \(bzip2\) is not supported": b"BZh91AY&SY" + bytes(64),
            r"compression \(lz4\) is not supported": b"\x02\x21\x4c\x18" + bytes(64),
            r"compression \(lzo\) is not supported": b"\x89LZO\0" + bytes(64),
            r"compression \(lzma\) is not supported": b"\x5d\x00\x00" + bytes(64),
            "the payload's ELF image is cut short": fixtures.xz(
                fixtures.elf_with_notes([fixtures.PVH_NOTE])[:0x30]),
            r"compression \(00000000\) is not supported": bytes(64),
            "not an ELF image": fixtures.xz(b"MZ" + bytes(64)),
        }
        for reason, payload in cases.items():
            with self.subTest(reason):
                with self.assertRaisesRegex(errors.NotAKernel, reason):
                    kernel.pvh_image(fixtures.bzimage(payload=payload))

    def test_old_boot_protocol_names_no_payload(self):
        for protocol in (0x206, 0x207):
            with self.subTest(protocol=hex(protocol)), \
                    self.assertRaisesRegex(errors.NotAKernel, "2.08"):
                kernel.payload(fixtures.bzimage(protocol=protocol))
        data = fixtures.gzip(b"kernel")
        self.assertEqual(kernel.payload(fixtures.bzimage(protocol=0x208, payload=data)), data)


BANNER = b"Linux version 6.1.0-test (builder@host) (gcc) #1 SMP\n\0"


def image_header(magic, flags=0, body=BANNER):
    """An arm64 or riscv64 Image: its 64-byte header with MAGIC at 0x38
    and FLAGS, then BODY."""
    header = bytearray(0x40)
    struct.pack_into("<Q", header, 0x18, flags)
    header[0x38:0x3C] = magic
    return bytes(header) + body


def zimage(endianness=b"\x01\x02\x03\x04", body=b""):
    """An ARM zImage's header, with its endianness flag, then BODY."""
    header = bytearray(0x40)
    struct.pack_into("<I", header, 0x24, 0x016F2818)
    header[0x30:0x34] = endianness
    return bytes(header) + body


def elf_header(machine, width=2, order=1, body=BANNER):
    """An ELF header of MACHINE, class WIDTH (1, 2: 32-, 64-bit) and byte
    order ORDER (1, 2: little-, big-endian), then BODY."""
    ident = b"\x7fELF" + bytes([width, order, 1]) + bytes(9)
    return ident + struct.pack("<HH" if order == 1 else ">HH", 2, machine) + bytes(44) + body


def s390(version=b"6.1.0-test-s390x (builder@host) #1\0"):
    """An s390 image: the S390EP mark, and the parameter area's pointer to
    VERSION (none when it is empty)."""
    image = bytearray(0x10800)
    image[0x10008:0x1000E] = b"S390EP"
    if version:
        struct.pack_into(">Q", image, 0x10428, 0x10600)
        image[0x10600:0x10600 + len(version)] = version
    return bytes(image)


ARM64 = image_header(b"ARM\x64")
RISCV64 = image_header(b"RSC\x05")
X86_64_ELF = fixtures.elf_with_notes([fixtures.PVH_NOTE]) + BANNER
I386_ELF = fixtures.elf_with_notes([fixtures.PVH_NOTE], is64=False) + BANNER
TEXT = b"not a kernel\n" * 100
BZIMAGE = fixtures.bzimage(payload=fixtures.xz(X86_64_ELF))
I386 = fixtures.bzimage(xloadflags=0, payload=fixtures.xz(I386_ELF))
# Older than boot protocol 2.12, whose header does not say 32 or 64 bits,
# whatever its xloadflags hold.
OLD_X86_64 = fixtures.bzimage(protocol=0x20A, xloadflags=0, payload=fixtures.gzip(X86_64_ELF))
OLD_I386 = fixtures.bzimage(protocol=0x20A, xloadflags=1, payload=fixtures.xz(I386_ELF))
OLD_LZ4 = fixtures.bzimage(protocol=0x20A, payload=b"\x02\x21\x4c\x18" + bytes(64))


# The images whose banner shows only when a stream in them is unpacked.
PACKED = {"zImage, its banner gzipped after a damaged stream",
          "zImage, its banner in an xz stream", "zImage without a banner"}


class Identify(unittest.TestCase):
    def test_each_format_s_architecture_and_version(self):
        cases = [  # what, the image, the architecture named, what it is
            ("bzImage", BZIMAGE, None, ("x86_64", "6.1.0-test")),
            ("bzImage, named", BZIMAGE, "x86_64", ("x86_64", "6.1.0-test")),
            ("bzImage that ends where its payload does",
             BZIMAGE[:512 * (fixtures.SETUP_SECTS + 1) + len(fixtures.xz(X86_64_ELF))], None,
             ("x86_64", "6.1.0-test")),
            ("i386 bzImage", I386, None, ("i386", "6.1.0-test")),
            ("bzImage whose payload is no ELF image: as its header says",
             fixtures.bzimage(payload=fixtures.xz(b"MZ" + bytes(64))), None,
             ("x86_64", "6.1.0-test")),
            ("old bzImage, its payload's ELF of x86_64", OLD_X86_64, None,
             ("x86_64", "6.1.0-test")),
            ("old bzImage, its payload's ELF of i386", OLD_I386, None, ("i386", "6.1.0-test")),
            ("old bzImage, its payload unread, named", OLD_LZ4, "x86_64", ("x86_64", "6.1.0-test")),
            ("arm64 Image", ARM64, None, ("arm64", "6.1.0-test")),
            ("arm64 Image, named", ARM64, "arm64", ("arm64", "6.1.0-test")),
            ("riscv64 Image", RISCV64, None, ("riscv64", "6.1.0-test")),
            ("gzip-wrapped Image", gzip.compress(ARM64), None, ("arm64", "6.1.0-test")),
            ("xz-wrapped Image", fixtures.xz(RISCV64), None, ("riscv64", "6.1.0-test")),
            ("no banner", image_header(b"ARM\x64", body=bytes(64)), None, ("arm64", "unknown")),
            ("zImage, its banner packed", zimage(body=bytes(99) + fixtures.xz(BANNER)), None,
             ("armhf", "6.1.0-test")),
            # Packed so that the banner shows only unpacked: after a stream
            # that is damaged, and one that holds no banner.
            ("zImage, its banner gzipped after a damaged stream",
             zimage(body=b"\x1f\x8b\x08" + bytes(20) + gzip.compress(bytes(64))
                    + gzip.compress(BANNER * 8)), None, ("armhf", "6.1.0-test")),
            ("zImage, its banner in an xz stream",
             zimage(body=bytes(7) + lzma.compress(BANNER * 8)), None, ("armhf", "6.1.0-test")),
            ("zImage without a banner", zimage(body=gzip.compress(bytes(4096))), None,
             ("armhf", "unknown")),
            ("ppc64el ELF", elf_header(21), None, ("ppc64el", "6.1.0-test")),
            ("s390x ELF", elf_header(22, order=2), None, ("s390x", "6.1.0-test")),
            ("arm64 ELF", elf_header(183), None, ("arm64", "6.1.0-test")),
            ("riscv64 ELF", elf_header(243), None, ("riscv64", "6.1.0-test")),
            ("ARM ELF", elf_header(40, width=1), None, ("armhf", "6.1.0-test")),
            ("x86_64 ELF with PVH", X86_64_ELF, None, ("x86_64", "6.1.0-test")),
            ("i386 ELF with PVH", fixtures.elf_with_notes([fixtures.PVH_NOTE], is64=False)
             + BANNER, None, ("i386", "6.1.0-test")),
            ("s390 image, named", s390(), "s390x", ("s390x", "6.1.0-test-s390x")),
            ("s390 image without its version", s390(b""), "s390x", ("s390x", "unknown")),
            ("an arm64 ELF compressed whole", fixtures.xz(elf_header(183)), None,
             ("arm64", "6.1.0-test")),
        ]
        for what, data, named, found in cases:
            with self.subTest(what):
                if what in PACKED:
                    self.assertNotIn(b"Linux version", data)
                self.assertEqual(kernel.identify(data, named), found)

    def test_what_is_refused_and_why(self):
        cases = [  # what, the image, the architecture named, the reason
            ("unknown, not named", TEXT, None,
             "not an x86 kernel image (no bzImage setup header)"),
            ("unknown, named", TEXT, "arm64",
             "not a kernel image of arm64 (of no known kernel format)"),
            ("contradicted", RISCV64, "arm64", "not a kernel image of arm64 (an Image of riscv64)"),
            ("contradicted by a bzImage", BZIMAGE, "arm64",
             "not a kernel image of arm64 (a bzImage of x86_64)"),
            ("an x86_64 bzImage named i386", BZIMAGE, "i386",
             "not a kernel image of i386 (a bzImage of x86_64)"),
            ("an i386 bzImage named x86_64", I386, "x86_64",
             "not a kernel image of x86_64 (a bzImage of i386)"),
            ("an old x86_64 bzImage named i386", OLD_X86_64, "i386",
             "not a kernel image of i386 (a bzImage of x86_64)"),
            ("old bzImage, its payload unread, not named", OLD_LZ4, None,
             "a bzImage, which does not say whether it is 32- or 64-bit: "
             "name its architecture as i386=PATH"),
            ("contradicted by an ELF", elf_header(62), "arm64",
             "not a kernel image of arm64 (an ELF image of x86_64)"),
            ("s390 image, not named", s390(), None,
             "an s390 image, which does not say whether it is 31- or 64-bit: "
             "name its architecture as s390x=PATH"),
            ("s390 image, named otherwise", s390(), "x86_64",
             "not a kernel image of x86_64 (an s390 image)"),
            ("big-endian Image", image_header(b"ARM\x64", flags=1), None,
             "a big-endian Image of arm64: of no architecture the matrix knows"),
            ("big-endian zImage", zimage(b"\x04\x03\x02\x01"), None,
             "a big-endian ARM zImage: of no architecture the matrix knows"),
            ("ELF of another machine", elf_header(8, width=1, order=2), None,
             "an ELF image of machine 8, 32-bit big-endian: of no architecture the matrix knows"),
            ("64-bit ELF of another machine", elf_header(8), None,
             "an ELF image of machine 8, 64-bit little-endian: of no architecture the matrix "
             "knows"),
            ("ELF of no kernel", elf_header(183, body=bytes(64)), None,
             "an ELF image of arm64, but no Linux kernel (no \"Linux version\" in it)"),
            ("x86 ELF without PVH", fixtures.elf_with_notes([]) + BANNER, None,
             "an ELF image of x86_64 without a PVH entry note, which QEMU needs to boot it"),
            ("x86 kernel compressed whole", gzip.compress(BZIMAGE), None,
             "a bzImage of x86_64, compressed whole by gzip: QEMU boots an x86 kernel "
             "only unpacked"),
        ]
        for what, data, named, reason in cases:
            with self.subTest(what), self.assertRaises(errors.NotAKernel) as raised:
                kernel.identify(data, named)
            self.assertEqual(str(raised.exception), reason)

    def test_a_damaged_image_is_corrupt(self):
        cases = {"its payload is cut short": gzip.compress(ARM64)[:-20],
                 "its ELF header is cut short": b"\x7fELF\x02\x01",
                 "its payload lies outside the file (cut short?)": BZIMAGE[:-600],
                 "its setup header says x86_64, but the kernel it carries is i386":
                     fixtures.bzimage(payload=fixtures.xz(I386_ELF)),
                 "its setup header says i386, but the kernel it carries is x86_64":
                     fixtures.bzimage(xloadflags=0, payload=fixtures.xz(X86_64_ELF)),
                 "its setup header says x86_64, but the kernel it carries is arm64":
                     fixtures.bzimage(payload=fixtures.gzip(elf_header(183)))}
        for reason, data in cases.items():
            with self.subTest(reason), self.assertRaises(errors.Corrupt) as raised:
                kernel.identify(data)
            self.assertEqual(str(raised.exception), reason)


class CommandLineSize(unittest.TestCase):
    def test_as_the_header_says_or_else_as_the_architecture_has_it(self):
        s390_line = bytearray(s390())
        struct.pack_into(">Q", s390_line, 0x10430, 4096)
        cases = [  # what, the image, its architecture, the longest command line
            ("bzImage", fixtures.bzimage(), "x86_64", 2048),  # as the fixture's header says
            ("bzImage before protocol 2.06", fixtures.bzimage(protocol=0x205), "i386", 255),
            ("x86_64 ELF", X86_64_ELF, "x86_64", 2047),
            ("arm64 Image", ARM64, "arm64", 2047),
            ("zImage", zimage(), "armhf", 1023),
            ("riscv64 Image", RISCV64, "riscv64", 1023),
            ("s390 image with its size", bytes(s390_line), "s390x", 4095),
            ("s390 image without", s390(), "s390x", 895)]
        for what, data, arch, size in cases:
            with self.subTest(what):
                self.assertEqual(kernel.command_line_size(data, arch), size)


def gzip_of_zeros(first=b"", megabytes=256):
    """A gzip stream of FIRST and then MEGABYTES of zeros, 256 MiB by
    default, in about a quarter of a MB: each MiB of zeros is a block of its own after
    a full flush, and so the same bytes each time."""
    packer, zeros = zlib.compressobj(9, zlib.DEFLATED, -15), bytes(1 << 20)
    start = packer.compress(first) + packer.flush(zlib.Z_FULL_FLUSH)
    block = packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH)
    crc = zlib.crc32(first)
    for _ in range(megabytes):
        crc = zlib.crc32(zeros, crc)
    size = (len(first) + megabytes * len(zeros)) & 0xFFFFFFFF
    return (b"\x1f\x8b\x08\0\0\0\0\0\0\xff" + start + block * megabytes + packer.flush()
            + struct.pack("<II", crc, size))


# Files whose streams unpack to 256 MiB, by what they are.
BOMBS = {
    "zeros": lambda: gzip_of_zeros(),
    "Image.gz": lambda: gzip_of_zeros(ARM64),
    "bzImage": lambda: fixtures.bzimage(payload=gzip_of_zeros(X86_64_ELF)),
}
# Read in a process that may have no more memory than half a bomb, where
# no kernel unpacks to more than a sixteenth of one (16 MiB), so that what
# is unpacked before a bomb is refused takes little time.
MEMORY = 128 << 20
READ = f"""
import resource, sys
from peekuser_matrix import errors, kernel, unpacking
from tests import test_kernel
unpacking.LARGEST = 16 << 20
bombs = [test_kernel.BOMBS[what]() for what in sys.argv[1:]]
resource.setrlimit(resource.RLIMIT_AS, ({MEMORY}, {MEMORY}))
for data in bombs:
    try:
        print(kernel.identify(data))
    except (errors.NotAKernel, MemoryError) as e:
        print(type(e).__name__, e)
"""


class Bombs(unittest.TestCase):
    def test_a_stream_is_unpacked_only_as_far_as_is_needed(self):
        cases = {  # what, what becomes of it (in a process short of memory)
            "zeros": "NotAKernel not an x86 kernel image (no bzImage setup header)",
            "Image.gz": f"Corrupt {unpacking.TOO_LARGE}",
            "bzImage": f"Corrupt {unpacking.TOO_LARGE}"}
        # (the refusal says the real limit: it is made before the test's)
        done = subprocess.run([*fixtures.PYTHON, "-c", READ, *cases], capture_output=True,
                              text=True, check=False,
                              cwd=os.path.dirname(os.path.dirname(__file__)))
        self.assertEqual((done.stdout.splitlines(), done.stderr), (list(cases.values()), ""))


if __name__ == "__main__":
    unittest.main()
