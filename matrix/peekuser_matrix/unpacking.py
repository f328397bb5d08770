"""A kernel's compressed payload, or an image compressed whole: xz and gzip
unpacked here a piece at a time, zstd by Debian's zstd; no stream is
unpacked past LARGEST, and one that would go further is refused."""

import lzma
import zlib

from . import processes
from .errors import Corrupt, NotAKernel, ToolMissing

# What a compressed stream begins with, and so a file compressed whole.
XZ_MAGIC, GZIP_MAGIC, ZSTD_MAGIC = b"\xfd7zXZ\0", b"\x1f\x8b", b"\x28\xb5\x2f\xfd"


WRAPPERS = {GZIP_MAGIC: "gzip", XZ_MAGIC: "xz", ZSTD_MAGIC: "zstd"}


# No kernel image unpacks to more: a stream that does is refused, not
# unpacked to its end.  Unpacked a piece at a time.
LARGEST = 256 << 20


PIECE = 1 << 20


def decompress(data):
    """The kernel's ELF image from its compressed payload, whole.  The
    build appends the uncompressed size to the stream, so the decoders are
    told where their stream ends, or stop by themselves.  One that unpacks
    to more than LARGEST is refused, having been unpacked that far."""
    found = unpacked(data, LARGEST + 1)
    if len(found) > LARGEST:
        raise Corrupt(TOO_LARGE)
    return found


TOO_LARGE = f"its payload unpacks to more than {LARGEST >> 20} MiB, more than any kernel"


def unpacked(data, size):
    """The compressed DATA (as decompress takes it) unpacked no further
    than SIZE bytes, or to its end if it is shorter: a piece at a time, so
    that a stream that would unpack to far more is not."""
    if data.startswith(ZSTD_MAGIC):
        return zstd(data, size)
    if not data.startswith((XZ_MAGIC, GZIP_MAGIC)):
        raise NotAKernel(f"its payload's compression ({compression(data)}) is not supported")
    found = bytearray()
    for piece in pieces(data):
        found += piece
        if len(found) >= size:
            del found[size:]
            break
    return bytes(found)


def check_whole(data):
    """Refuses the compressed DATA (as decompress takes it) where it cannot
    be unpacked to its end, or unpacks to more than LARGEST, keeping
    nothing of it."""
    if data.startswith(ZSTD_MAGIC):
        zstd_check(data)
        return
    if not data.startswith((XZ_MAGIC, GZIP_MAGIC)):
        raise NotAKernel(f"its payload's compression ({compression(data)}) is not supported")
    total = 0
    for piece in pieces(data):
        total += len(piece)
        if total > LARGEST:
            raise Corrupt(TOO_LARGE)


def compression(data):
    """The name of the compression that DATA starts with, as the kernel's
    build may use it, or its first bytes."""
    known = {b"BZh": "bzip2", b"\x5d\x00\x00": "lzma", b"\x89LZO": "lzo",
             b"\x02\x21\x4c\x18": "lz4"}
    return next((n for magic, n in known.items() if data.startswith(magic)),
                bytes(data[:4]).hex())


def pieces(data):
    """The xz or gzip stream DATA unpacked, a PIECE at a time; Corrupt
    where it cannot be read or is cut short."""
    try:
        if bytes(data[:len(XZ_MAGIC)]) == XZ_MAGIC:
            yield from xz_pieces(lzma.LZMADecompressor(format=lzma.FORMAT_XZ), data)
        else:
            yield from gzip_pieces(zlib.decompressobj(wbits=31), data)
    except (lzma.LZMAError, zlib.error) as e:
        raise Corrupt(f"its payload cannot be unpacked: {e}") from None


def xz_pieces(decoder, data):
    piece = decoder.decompress(data, PIECE)
    while True:
        if piece:
            yield piece
        if decoder.eof:
            return
        if decoder.needs_input:
            raise Corrupt(CUT_SHORT)
        piece = decoder.decompress(b"", PIECE)


def gzip_pieces(decoder, data):
    rest = data
    while True:
        piece = decoder.decompress(rest, PIECE)
        rest = decoder.unconsumed_tail
        if piece:
            yield piece
        if decoder.eof:
            return
        if not (rest or piece):
            raise Corrupt(CUT_SHORT)


CUT_SHORT = "its payload is cut short"


def zstd(data, size):
    """The zstd stream DATA, checked whole, then unpacked by Debian's zstd
    no further than SIZE bytes (head ends it there); the size the build
    appends is cut off."""
    zstd_check(data)
    _, out, _ = processes.current.run(["sh", "-c", 'zstd -d -c -q | head -c "$0"', str(size)],
                                      data=data[:-4])
    return out


def zstd_check(data):
    """Refuses the zstd stream DATA where zstd cannot read it to its end;
    zstd's test unpacks it without keeping any."""
    if processes.current.which("zstd") is None:
        raise ToolMissing("its zstd payload needs Debian's zstd")
    code, _, err = processes.current.run(["zstd", "-t", "-q"], data=data[:-4])
    if code != 0:
        raise Corrupt("zstd cannot read its payload: " + err.decode(errors="replace").strip())
