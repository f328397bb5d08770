"""Crafted kernel images for the tests."""

import contextlib
import lzma
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest
import zlib

SETUP_SECTS = 1

# The Python that the tests start, as the launcher starts the matrix's:
# without site's packages, of which the matrix needs none, and whose
# startup files cost each start tens of milliseconds where Python comes
# from pyenv.
PYTHON = (sys.executable, "-S")


def elf_with_notes(notes, is64=True):
    """A minimal ELF image whose one PT_NOTE segment holds NOTES, a list of
    (name, type, description)."""
    segment = b""
    for name, kind, desc in notes:
        name += b"\0"
        segment += struct.pack("<III", len(name), len(desc), kind)
        segment += name + b"\0" * (-len(name) % 4)
        segment += desc + b"\0" * (-len(desc) % 4)
    if is64:
        header_size, phentsize = 64, 56
        header = b"\x7fELF\x02\x01\x01" + b"\0" * 9 + struct.pack(
            "<HHIQQQIHHHHHH", 2, 62, 1, 0, header_size, 0, 0, header_size,
            phentsize, 1, 0, 0, 0)
        phdr = struct.pack("<IIQQQQQQ", 4, 4, header_size + phentsize, 0, 0,
                           len(segment), len(segment), 4)
    else:
        header_size, phentsize = 52, 32
        header = b"\x7fELF\x01\x01\x01" + b"\0" * 9 + struct.pack(
            "<HHIIIIIHHHHHH", 2, 3, 1, 0, header_size, 0, 0, header_size,
            phentsize, 1, 0, 0, 0)
        phdr = struct.pack("<IIIIIIII", 4, header_size + phentsize, 0, 0,
                           len(segment), len(segment), 4, 4)
    return header + phdr + segment


PVH_NOTE = (b"Xen", 18, struct.pack("<I", 0x1000000))


def xz(data):
    return lzma.compress(data, format=lzma.FORMAT_XZ) + struct.pack("<I", len(data))


def gzip(data):
    packer = zlib.compressobj(wbits=31)
    return packer.compress(data) + packer.flush() + struct.pack("<I", len(data))


def zstd(data):
    return subprocess.run(["zstd", "-c", "-q"], input=data, capture_output=True,
                          check=True).stdout + struct.pack("<I", len(data))


def need(command, package):
    """Skips the test where COMMAND is missing, or fails in CI."""
    if shutil.which(command) is None:
        reason = f"{command} is missing: apt-get install {package}"
        if os.environ.get("CI"):
            raise AssertionError(reason)
        raise unittest.SkipTest(reason)


def bzimage(protocol=0x20F, xloadflags=1, version=b"6.1.0-test (builder@host) #1",
            payload=b"", code=b"\xeb\xfe"):
    """A bzImage with a real setup header, the version string, and PAYLOAD
    as its compressed kernel; its real-mode code is CODE (by default a jump
    to itself, so that a machine booting it hangs)."""
    setup = bytearray(512 * (SETUP_SECTS + 1))
    setup[0x1F1] = SETUP_SECTS
    setup[0x1FE:0x200] = b"\x55\xaa"
    setup[0x200:0x200 + len(code)] = code
    setup[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", setup, 0x206, protocol)
    struct.pack_into("<H", setup, 0x20E, 0x300 - 0x200)
    setup[0x211] = 1  # LOADED_HIGH
    struct.pack_into("<I", setup, 0x22C, 0x37FFFFFF)  # initrd_addr_max
    struct.pack_into("<H", setup, 0x236, xloadflags)
    struct.pack_into("<I", setup, 0x238, 2048)  # cmdline_size
    struct.pack_into("<II", setup, 0x248, 0, len(payload))
    setup[0x300:0x300 + len(version) + 1] = version + b"\0"
    body = payload + b"\0" * (-len(payload) % 512 or 512)
    return bytes(setup) + body


def need_user_namespace():
    """Skips the test where this user cannot make a user namespace, or
    fails in CI."""
    done = subprocess.run(["unshare", "-r", "true"], capture_output=True, check=False)
    if done.returncode != 0:
        reason = ("no user namespace for this user: sysctl kernel.unprivileged_userns_clone=1 "
                  f"({done.stderr.decode(errors='replace').strip()})")
        if os.environ.get("CI"):
            raise AssertionError(reason)
        raise unittest.SkipTest(reason)


def processes_naming(folder):
    """The processes whose environment names FOLDER (a test's own, which
    the matrix it runs passes on to all it starts): by pid, the parent's
    pid, the state letter and the command line."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if folder.encode() not in f.read():
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
            with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
                state, parent = f.read().rpartition(")")[2].split()[:2]
        except (OSError, ValueError):
            continue
        found[int(pid)] = (int(parent), state, line)
    return found


def command_lines_naming(folder):
    """The command lines of the processes whose environment names FOLDER."""
    return [line for _, _, line in processes_naming(folder).values()]


def until(condition, what):
    """Waits for CONDITION() to hold, failing after ten seconds that WHAT
    never happened."""
    for _ in range(1000):
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError(f"never {what}")


def until_none_naming(test, folder):
    """Fails TEST unless, within five seconds, no process's environment
    names FOLDER."""
    for _ in range(50):
        if not processes_naming(folder):
            return
        time.sleep(0.1)
    test.fail(f"left running: {command_lines_naming(folder)}")


def stat_fields(pid):
    """The fields of the process PID's stat after its name, its state
    first, or None once it has ended."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):  # ended before, or as it was read
        return None


def parent_of(pid):
    """The parent's pid of the process PID, or None once it is gone."""
    fields = stat_fields(pid)
    return None if fields is None or fields[0] == "Z" else int(fields[1])


def descendants(pid):
    """The living processes below the process PID."""
    below, found = {pid}, []
    for _ in range(4):
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) not in below and parent_of(int(entry)) in below:
                below.add(int(entry))
                found.append(int(entry))
    return found


def kill_living(pids):
    """Kills those of PIDS that still live: what a namespace that did not
    die with its first process left."""
    for pid in pids:
        if parent_of(pid) is not None:
            with contextlib.suppress(ProcessLookupError):  # it ended meanwhile
                os.kill(pid, signal.SIGKILL)
