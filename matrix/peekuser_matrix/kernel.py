"""Reading kernel images of every architecture the matrix knows: what
each format says of the architecture and the version, and whether the
image is whole.

An x86 bzImage has its setup header, which gives both, and carries the
compressed kernel whose ELF image may have a PVH entry note.  The arm64
and riscv64 Image and the 32-bit ARM zImage name their architecture by a
magic number in their header, an ELF image by its machine, width and
byte order.  An s390 image has its "S390EP" mark and its version in its
parameter area, but does not say whether it is 31- or 64-bit, so the user
names it.  Where no header gives the version, the kernel's banner does.
A file compressed whole (an Image.gz) is unpacked as far as its header
first, and whole only when that header is a kernel's; no stream is
unpacked past unpacking.LARGEST, and none at once."""

import dataclasses
import re
import struct

from . import arch
from .elf import ELF_MAGIC, has_pvh_entry
from .errors import Corrupt, NotAKernel, ToolMissing
from . import unpacking
from .unpacking import (GZIP_MAGIC, PIECE, WRAPPERS, XZ_MAGIC, check_whole, decompress, pieces,
                        unpacked)


SETUP_HEADER = 0x1F1
HEADER_MAGIC = b"HdrS"
X86 = ("i386", "x86_64")
# The magic number at 0x38 of an Image header, by architecture.
IMAGE_MAGICS = {b"ARM\x64": "arm64", b"RSC\x05": "riscv64"}
ZIMAGE_MAGIC = 0x016F2818
# An ARM zImage's endianness flag, as a big-endian kernel writes it.
ZIMAGE_BIG_ENDIAN = b"\x04\x03\x02\x01"
# The mark of s390 Linux, at the start of its kernel image at 0x10000; the
# parameter area's pointer to the version string.
S390_MARK_AT, S390_MARK = 0x10008, b"S390EP"
S390_VERSION_POINTER = 0x10400 + 0x28
# An ELF image's (e_machine, class, byte order), by the architecture.
ELF_ARCHES = {(3, 1, 1): "i386", (62, 2, 1): "x86_64", (183, 2, 1): "arm64",
              (40, 1, 1): "armhf", (243, 2, 1): "riscv64", (21, 2, 1): "ppc64el",
              (22, 2, 2): "s390x"}
# Linux's banner, as init/version.c makes it.
BANNER = re.compile(rb"Linux version (\d[!-~]*) ")
NO_FORMAT = "not an x86 kernel image (no bzImage setup header)"
# What the headers read here need of an image (s390's parameter area ends
# below 0x10800): a file compressed whole is unpacked this far to know
# what it is, and further only when it is a kernel of its architecture.
HEAD = 0x20000
# The s390 parameter area's max_command_line_size (0: the legacy 896).
S390_LINE_SIZE = 0x10400 + 0x30
# The bzImage setup header's cmdline_size (boot protocol 2.06 on), and the
# size older protocols allow.
CMDLINE_SIZE, OLD_CMDLINE_SIZE = 0x238, 255


@dataclasses.dataclass(frozen=True)
class Format:
    """What an image's header says.  WHAT it is, as the user is told; FITS,
    the architectures it may be given, the one it says first (none when it
    is of no architecture the matrix knows); UNSAID, what the header leaves
    out, so that the user must name the architecture; VERSION, when the
    header gives it; CHECK, what else must hold for it to boot: a function
    of the image and its architecture that raises NotAKernel."""
    what: str
    fits: tuple = ()
    unsaid: str = ""
    version: str = None
    check: object = None


def identify(data, named=None):
    """The architecture and version of the kernel image DATA, a whole file.
    NAMED, the architecture the user gave, must be one the image's format
    allows, and is needed where the format does not say it.  Raises
    NotAKernel (Corrupt for a damaged image) saying what the file is, or
    ToolMissing when it cannot be unpacked on this host."""
    packing = wrapping(data)
    head = unpacked(data, HEAD) if packing else data
    found = image_format(head)
    name = architecture(found, named)
    if packing and name in X86:
        raise NotAKernel(f"{found.what}, compressed whole by {packing}: QEMU boots an x86 "
                         "kernel only unpacked")
    if packing:
        data = decompress(data)
    if found.check:
        found.check(data, name)
    return name, found.version or banner(data) or packed_banner(data) or "unknown"


def architecture(found, named):
    """The architecture of an image whose header says FOUND (None: it is of
    no known format) and that the user gave as NAMED (or None); refuses
    what does not fit.  An image of no known format, not named, is refused
    as an x86 one, the architecture asked by default."""
    if found is None:
        raise NotAKernel(NO_FORMAT if named is None else
                         f"not a kernel image of {named} (of no known kernel format)")
    if named is not None and named not in found.fits:
        raise NotAKernel(f"not a kernel image of {named} ({found.what})")
    if not found.fits:
        raise NotAKernel(f"{found.what}: of no architecture the matrix knows")
    if named is None and found.unsaid:
        raise NotAKernel(f"{found.what}, which does not say {found.unsaid}: "
                         f"name its architecture as {found.fits[0]}=PATH")
    return named or found.fits[0]


def wrapping(data):
    """The compression's name when the whole file DATA is compressed, as an
    Image.gz is; else None.  A zstd file must end with its size, as the
    kernel's build appends it (see decompress)."""
    return next((n for magic, n in WRAPPERS.items() if data.startswith(magic)), None)


def image_format(data):
    """What the header of the image DATA says, by the first format whose
    header it has, or None."""
    for reader in (bzimage_format, image_header_format, zimage_format, elf_format,
                   s390_format):
        found = reader(data)
        if found is not None:
            return found
    return None


def bzimage_format(data):
    """An x86 bzImage, by its setup header, which says whether it is 64-bit
    (boot protocol 2.12 on), and by the ELF header of the kernel it
    carries: either says its architecture, and they must agree.  It may be
    given only for that one: an x86_64 kernel cannot boot in an i386
    machine, nor an i386 one run the x86_64 guest's programs."""
    if data[0x202:0x206] != HEADER_MAGIC:
        return None
    said, version = bzimage_info(data)
    carried = payload_arch(data)
    if said and carried and carried != said:
        raise Corrupt(f"its setup header says {said}, but the kernel it carries is {carried}")
    name = said or carried
    if name is None:
        return Format("a bzImage", X86, unsaid="whether it is 32- or 64-bit", version=version,
                      check=whole_payload)
    return Format(f"a bzImage of {name}", (name,), version=version, check=whole_payload)


def payload_arch(image):
    """The architecture that the ELF header of the kernel in the bzImage
    IMAGE names, its payload unpacked only as far as that header, where
    Python unpacks it (xz, gzip); else None.  A zstd payload's kernel
    (Linux 5.9 on) has a setup header that says it."""
    try:
        packed = payload(image)
        elf = unpacked(packed, 0x14) if packed.startswith((XZ_MAGIC, GZIP_MAGIC)) else b""
    except NotAKernel:
        return None
    if elf[:4] != ELF_MAGIC or len(elf) < 0x14:
        return None
    machine, = struct.unpack_from("<H" if elf[5] == 1 else ">H", elf, 0x12)
    return ELF_ARCHES.get((machine, elf[4], elf[5]), f"of ELF machine {machine}")


def whole_payload(image, name):
    """Refuses a bzImage whose payload is damaged, unpacking it a piece at a
    time and keeping none.  One that cannot be unpacked here but is whole
    (an old protocol, a compression this host lacks) QEMU boots as a
    bzImage."""
    try:
        check_whole(payload(image))
    except Corrupt:
        raise
    except (NotAKernel, ToolMissing):
        pass


def image_header_format(data):
    """An arm64 or riscv64 Image, by its header's magic number.  Bit 0 of
    the header's flags is set in a big-endian kernel, which no architecture
    of the matrix runs."""
    name = IMAGE_MAGICS.get(data[0x38:0x3C])
    if name is None:
        return None
    flags, = struct.unpack_from("<Q", data, 0x18)
    if flags & 1:
        return Format(f"a big-endian Image of {name}")
    return Format(f"an Image of {name}", (name,))


def zimage_format(data):
    """A 32-bit ARM zImage, by its magic number, little-endian in every
    zImage; its endianness flag follows."""
    if len(data) < 0x34 or struct.unpack_from("<I", data, 0x24)[0] != ZIMAGE_MAGIC:
        return None
    if data[0x30:0x34] == ZIMAGE_BIG_ENDIAN:
        return Format("a big-endian ARM zImage")
    return Format("a zImage of armhf", ("armhf",))


def elf_format(data):
    """An ELF image, by its machine, class and byte order."""
    if data[:4] != ELF_MAGIC:
        return None
    if len(data) < 0x14:
        raise Corrupt("its ELF header is cut short")
    width, order = {1: 32, 2: 64}.get(data[4]), {1: "little", 2: "big"}.get(data[5])
    if width is None or order is None:
        raise Corrupt("its ELF header names no class or byte order")
    machine, = struct.unpack_from("<H" if order == "little" else ">H", data, 0x12)
    name = ELF_ARCHES.get((machine, data[4], data[5]))
    if name is None:
        return Format(f"an ELF image of machine {machine}, {width}-bit {order}-endian")
    return Format(f"an ELF image of {name}", (name,), check=bootable_elf)


def bootable_elf(elf, name):
    """Refuses an ELF image that is no Linux kernel (it has no banner), or
    an x86 one without a PVH entry note: QEMU boots no other x86 ELF
    kernel."""
    if banner(elf) is None:
        raise NotAKernel(f"an ELF image of {name}, but no Linux kernel "
                         "(no \"Linux version\" in it)")
    if name in X86 and not has_pvh_entry(elf):
        raise NotAKernel(f"an ELF image of {name} without a PVH entry note, "
                         "which QEMU needs to boot it")


def s390_format(data):
    """An s390 image, by its mark.  Its format is the same for the 31-bit
    kernels as for the 64-bit ones, so it does not name its architecture;
    s390x is the only one it may be given."""
    if data[S390_MARK_AT:S390_MARK_AT + len(S390_MARK)] != S390_MARK:
        return None
    return Format("an s390 image", ("s390x",), unsaid="whether it is 31- or 64-bit",
                  version=s390_version(data))


def s390_version(image):
    """The version string that the parameter area of the s390 IMAGE points
    to (the image is loaded at address 0), or None."""
    if len(image) < S390_VERSION_POINTER + 8:
        return None
    at, = struct.unpack_from(">Q", image, S390_VERSION_POINTER)
    found = first_word(image[at:at + 256]) if 0 < at < len(image) else ""
    return found if found[:1].isdigit() else None


def first_word(raw):
    """The text of RAW up to its first NUL or space."""
    return raw.split(b"\0")[0].split(b" ")[0].decode(errors="replace")


def banner(data):
    """The version that Linux's banner in DATA gives, or None."""
    found = BANNER.search(data)
    return found and found.group(1).decode()


def file_banner(path):
    """The version in Linux's banner in the file PATH (a kernel, or
    user-mode Linux), read a piece at a time, or None."""
    seen = b""
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(PIECE), b""):
            seen = seen[-256:] + piece
            found = banner(seen)
            if found:
                return found
    return None


def packed_banner(image):
    """The version in the banner of the kernel packed inside IMAGE, whose
    header does not say where its payload lies (an ARM zImage's): each xz
    or gzip stream the image holds is unpacked in turn, a piece at a time,
    until one has it."""
    for magic in (XZ_MAGIC, GZIP_MAGIC + b"\x08"):
        at = image.find(magic)
        while at >= 0:
            found = streamed_banner(memoryview(image)[at:])
            if found:
                return found
            at = image.find(magic, at + 1)
    return None


def streamed_banner(data):
    """The version in the banner of the xz or gzip stream DATA, unpacked a
    piece at a time until it shows (no further than LARGEST), or None."""
    seen, total = b"", 0
    try:
        for piece in pieces(data):
            seen = seen[-256:] + piece
            found = banner(seen)
            total += len(piece)
            if found or total > unpacking.LARGEST:
                return found
    except Corrupt:
        pass
    return None


def bzimage_info(head):
    """The architecture and version that a bzImage's setup header gives,
    from the image's first bytes (the first 32 KiB are enough); the
    architecture is None where the header is older than boot protocol
    2.12, which does not say it."""
    if len(head) < 0x250 or head[0x202:0x206] != HEADER_MAGIC:
        raise NotAKernel("not an x86 kernel image (no bzImage setup header)")
    protocol, = struct.unpack_from("<H", head, 0x206)
    version_at, = struct.unpack_from("<H", head, 0x20E)
    xloadflags, = struct.unpack_from("<H", head, 0x236)
    # XLF_KERNEL_64: the image has a 64-bit entry point.
    name = None if protocol < 0x20C else "x86_64" if xloadflags & 1 else "i386"
    version = "unknown"
    if version_at:
        version = first_word(head[version_at + 0x200:version_at + 0x200 + 256])
    return name, version or "unknown"


def command_line_size(data, name):
    """The longest command line, without its NUL, that the kernel image
    DATA of the architecture NAME takes: as a bzImage's setup header says
    it (cmdline_size, from boot protocol 2.06; 255 before), or an s390
    image's parameter area (max_command_line_size, which counts the NUL;
    0 in kernels older than that field), else the architecture's own
    COMMAND_LINE_SIZE (see arch.Arch)."""
    if data[0x202:0x206] == HEADER_MAGIC and len(data) >= CMDLINE_SIZE + 4:
        protocol, = struct.unpack_from("<H", data, 0x206)
        return struct.unpack_from("<I", data, CMDLINE_SIZE)[0] if protocol >= 0x206 \
            else OLD_CMDLINE_SIZE
    if data[S390_MARK_AT:S390_MARK_AT + len(S390_MARK)] == S390_MARK \
            and len(data) >= S390_LINE_SIZE + 8:
        size, = struct.unpack_from(">Q", data, S390_LINE_SIZE)
        if size:
            return size - 1
    return arch.ARCHES[name].command_line


def read_bzimage_info(path):
    with open(path, "rb") as f:
        return bzimage_info(f.read(0x8000))


def payload(image):
    """The compressed kernel that a bzImage carries (boot protocol 2.08 on)."""
    bzimage_info(image)
    protocol, = struct.unpack_from("<H", image, 0x206)
    if protocol < 0x208:
        raise NotAKernel("boot protocol older than 2.08 names no payload")
    setup_sects = image[SETUP_HEADER] or 4
    offset, length = struct.unpack_from("<II", image, 0x248)
    start = (setup_sects + 1) * 512 + offset
    if not length or start + length > len(image):
        raise Corrupt("its payload lies outside the file (cut short?)")
    return image[start:start + length]


def pvh_image(bzimage):
    """The ELF image inside a bzImage when it has a PVH entry, which QEMU
    boots directly; raises NotAKernel with the reason otherwise."""
    elf = decompress(payload(bzimage))
    if not has_pvh_entry(elf):
        raise NotAKernel("the kernel has no PVH entry note")
    return elf
