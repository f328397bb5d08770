"""Reading x86 kernel images: the bzImage setup header, the compressed
kernel inside it, and the PVH entry note of the kernel's ELF image."""

import lzma
import struct
import zlib

from . import shared


class NotAKernel(Exception):
    """The file is not an x86 kernel image, or not one that can be read as
    asked: a fact about the file."""


class Corrupt(NotAKernel):
    """The image is cut short or its payload damaged: it cannot boot."""


class ToolMissing(Exception):
    """What reads the file is not installed: a fact about this host, which
    may change."""


SETUP_HEADER = 0x1F1
HEADER_MAGIC = b"HdrS"
XEN_ELFNOTE_PHYS32_ENTRY = 18


def bzimage_info(head):
    """The architecture and version that a bzImage's setup header gives,
    from the image's first bytes (the first 32 KiB are enough)."""
    if len(head) < 0x250 or head[0x202:0x206] != HEADER_MAGIC:
        raise NotAKernel("not an x86 kernel image (no bzImage setup header)")
    protocol, = struct.unpack_from("<H", head, 0x206)
    version_at, = struct.unpack_from("<H", head, 0x20E)
    xloadflags, = struct.unpack_from("<H", head, 0x236)
    # XLF_KERNEL_64: the image has a 64-bit entry point.
    arch = "x86_64" if protocol >= 0x20C and xloadflags & 1 else "i386"
    version = "unknown"
    if version_at:
        raw = head[version_at + 0x200:version_at + 0x200 + 256]
        version = raw.split(b"\0")[0].split(b" ")[0].decode(errors="replace")
    return arch, version or "unknown"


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


def decompress(data):
    """The kernel's ELF image from its compressed payload.  The build
    appends the uncompressed size to the stream, so the decoders are told
    where their stream ends, or stop by themselves."""
    try:
        if data.startswith(b"\xfd7zXZ\0"):
            return _whole(lzma.LZMADecompressor(format=lzma.FORMAT_XZ), data)
        if data.startswith(b"\x1f\x8b"):
            return _whole(zlib.decompressobj(wbits=31), data)
    except (lzma.LZMAError, zlib.error) as e:
        raise Corrupt(f"its payload cannot be unpacked: {e}") from None
    if data.startswith(b"\x28\xb5\x2f\xfd"):
        if shared.processes.which("zstd") is None:
            raise ToolMissing("its zstd payload needs Debian's zstd")
        code, out, err = shared.processes.run(["zstd", "-d", "-c", "-q"], data=data[:-4])
        if code != 0:
            raise Corrupt("zstd cannot read its payload: "
                          + err.decode(errors="replace").strip())
        return out
    known = {b"BZh": "bzip2", b"\x5d\x00\x00": "lzma", b"\x89LZO": "lzo",
             b"\x02\x21\x4c\x18": "lz4"}
    name = next((n for magic, n in known.items() if data.startswith(magic)),
                data[:4].hex())
    raise NotAKernel(f"its payload's compression ({name}) is not supported")


def _whole(decoder, data):
    """What DECODER makes of DATA, which must hold its stream to the end."""
    found = decoder.decompress(data)
    if not decoder.eof:
        raise Corrupt("its payload is cut short")
    return found


def elf_notes(elf):
    """(name, type, description) of every note in an ELF image's PT_NOTE
    segments."""
    if elf[:4] != b"\x7fELF":
        raise Corrupt("the payload is not an ELF image")
    try:
        yield from _elf_notes(elf)
    except struct.error:
        raise Corrupt("the payload's ELF image is cut short") from None


def _elf_notes(elf):
    is64 = elf[4] == 2
    if is64:
        phoff, = struct.unpack_from("<Q", elf, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    else:
        phoff, = struct.unpack_from("<I", elf, 0x1C)
        phentsize, phnum = struct.unpack_from("<HH", elf, 0x2A)
    for n in range(phnum):
        at = phoff + n * phentsize
        p_type, = struct.unpack_from("<I", elf, at)
        if p_type != 4:  # PT_NOTE
            continue
        if is64:
            offset, = struct.unpack_from("<Q", elf, at + 8)
            size, = struct.unpack_from("<Q", elf, at + 32)
        else:
            offset, = struct.unpack_from("<I", elf, at + 4)
            size, = struct.unpack_from("<I", elf, at + 16)
        yield from _notes(elf[offset:offset + size])


def _notes(segment):
    at = 0
    while at + 12 <= len(segment):
        namesz, descsz, kind = struct.unpack_from("<III", segment, at)
        at += 12
        name = segment[at:at + namesz].rstrip(b"\0")
        at += (namesz + 3) & ~3
        desc = segment[at:at + descsz]
        at += (descsz + 3) & ~3
        yield name, kind, desc


def has_pvh_entry(elf):
    return any(name == b"Xen" and kind == XEN_ELFNOTE_PHYS32_ENTRY
               for name, kind, _ in elf_notes(elf))


def pvh_image(bzimage):
    """The ELF image inside a bzImage when it has a PVH entry, which QEMU
    boots directly; raises NotAKernel with the reason otherwise."""
    elf = decompress(payload(bzimage))
    if not has_pvh_entry(elf):
        raise NotAKernel("the kernel has no PVH entry note")
    return elf
