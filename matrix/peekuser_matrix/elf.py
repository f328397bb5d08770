"""What an ELF image says: its notes, among them the PVH entry that QEMU
boots an x86 kernel by."""

import struct

from .errors import Corrupt

XEN_ELFNOTE_PHYS32_ENTRY = 18


ELF_MAGIC = b"\x7fELF"


def elf_notes(elf):
    """(name, type, description) of every note in an ELF image's PT_NOTE
    segments."""
    if elf[:4] != b"\x7fELF":
        raise Corrupt("the payload is not an ELF image")
    try:
        yield from program_notes(elf)
    except struct.error:
        raise Corrupt("the payload's ELF image is cut short") from None


def program_notes(elf):
    """The notes of ELF's PT_NOTE segments, as elf_notes gives them."""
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
        yield from segment_notes(elf[offset:offset + size])


def segment_notes(segment):
    """(name, type, description) of each note in the note SEGMENT."""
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
    """Whether the ELF image has the PVH entry note that QEMU boots it by."""
    return any(name == b"Xen" and kind == XEN_ELFNOTE_PHYS32_ENTRY
               for name, kind, _ in elf_notes(elf))


def is_elf_file(path):
    """Whether the file PATH is an ELF image."""
    with open(path, "rb") as f:
        return f.read(len(ELF_MAGIC)) == ELF_MAGIC
