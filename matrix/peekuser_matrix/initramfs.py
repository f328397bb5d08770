"""The guests' initramfs: a newc (cpio) archive of the matrix's own static
programs, an init, a /bin/true, and both flavours of the probe and of its
control."""

import os
import secrets

# What asks the peek, by its name in the records: the probe, from a sibling
# of the tracer thread, or its control, from the tracer thread itself.  The
# guests' program of each, and the folder it has in a guest.
PROGRAMS = {"sibling": "probe", "control": "control"}
FOLDERS = {"sibling": "probes", "control": "controls"}
# Every program of the guests, by name, and the source it is built from
# (from the project's top): the build makes each for every architecture
# whose toolchain it has, as matrix-NAME-ARCH (see program), and reads
# this list to do so (python3 -m peekuser_matrix.initramfs).
SOURCES = {"init": "matrix/guests/init.cpp", "true": "matrix/guests/true.cpp",
           "probe": "src/peekuser-probe.cpp", "control": "matrix/guests/control.cpp"}

# Both flavours go into every guest, the native one built for the guest's
# architecture: a kernel that cannot execute one says so, and that cell is
# then not applicable.  On this host the native flavour is x86_64.
HOST_FLAVOURS = {"i386": "i386", "native": "x86_64"}
# The askers' programs are also built for x86_64 linked dynamically, as the
# programs users run are (as matrix-NAME-x86_64-dynamic): for a layer that
# stands in for a program's C library (box64), whose guest carries them.
DYNAMIC = "x86_64-dynamic"
DYNAMIC_FLAVOURS = {"i386": "i386", "native": DYNAMIC}


# The run's boot token: made anew by each run of the matrix (one process),
# and never on a command line.  A user-mode Linux guest finds it in its
# archive (TOKEN_FILE); a QEMU guest, which may be saved once booted and
# resumed by later runs, is given it on its console once ready (see
# records.orders).  A guest's init gives it in its boot mark (see
# records.boot_mark), which the kernel's echo of its command line, that
# --append fills, therefore cannot give.
TOKEN = secrets.token_hex(16)
TOKEN_FILE = "boot-token"


def native(arch):
    """The native flavour's architecture in a guest whose init is built for
    ARCH: an i386 kernel's guest carries the x86_64 probe."""
    return "x86_64" if arch == "i386" else arch


def in_guest(asker, flavour):
    """The path in a guest (or a guest root) of ASKER's FLAVOUR program."""
    return f"/{FOLDERS[asker]}/{flavour}"


def host_program(guests, asker, flavour):
    """The path in GUESTS of the program of ASKER that is this host's
    FLAVOUR."""
    return program(guests, PROGRAMS[asker], HOST_FLAVOURS[flavour])


def program(guests, name, arch):
    """The path in GUESTS of the guests' program NAME (init, true, probe)
    built for ARCH."""
    return os.path.join(guests, f"matrix-{name}-{arch}")


def host_programs(guests):
    """The paths in GUESTS of every program built for this host."""
    return ([program(guests, name, arch) for name in SOURCES for arch in HOST_FLAVOURS.values()]
            + [program(guests, name, DYNAMIC) for name in PROGRAMS.values()])


# The askers' programs are also built for x32 (as matrix-NAME-x32), which
# a guest of x86_64 carries where its kernel is booted to execute them.
X32 = "x32"
X32_FLAVOURS = {**HOST_FLAVOURS, "x32": X32}


def missing(arch, guests, names=SOURCES):
    """Why GUESTS has no programs for ARCH (of those NAMES), or None."""
    if all(os.path.isfile(program(guests, name, arch)) for name in names):
        return None
    try:
        with open(os.path.join(guests, f"MISSING-{arch}"), encoding="utf-8") as f:
            return (f"no {arch} guests in this build, which lacked their toolchain: "
                    f"apt-get install {f.read().strip()}")
    except FileNotFoundError:
        return f"no {arch} guests in {guests}"


def newc(entries):
    """An initramfs (cpio newc archive) of (path, mode, data) entries."""
    out = bytearray()

    def add(ino, name, mode, data):
        name_bytes = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0,
                  len(name_bytes), 0]
        out.extend(b"070701" + b"".join(b"%08x" % f for f in fields))
        out.extend(name_bytes)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (name, mode, data) in enumerate(entries, start=1):
        add(ino, name, mode, data)
    add(0, "TRAILER!!!", 0, b"")
    return bytes(out)


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def guest_entries(arch, guests, flavours=None, layers=None, files=None):
    """The (path, mode, data) entries of a guest whose init is built for
    ARCH.  FLAVOURS gives the build of each flavour's programs (by default
    i386, and ARCH's native one); LAYERS, by flavour, the paths of programs
    that each program runs under; FILES, the path of each further file by
    its path in the guest."""

    flavours = flavours or {"i386": "i386", "native": native(arch)}
    entries = [("dev", 0o40755, b""), ("bin", 0o40755, b""),
               *((folder, 0o40755, b"") for folder in FOLDERS.values()),
               ("layers", 0o40755, b""),
               ("init", 0o100755, contents(program(guests, "init", arch))),
               ("bin/true", 0o100755, contents(program(guests, "true", arch)))]
    entries += [(in_guest(asker, flavour)[1:], 0o100755,
                 contents(program(guests, name, of)))
                for asker, name in PROGRAMS.items() for flavour, of in flavours.items()]
    entries += layer_entries(layers or {})
    entries += file_entries(files or {}, {name for name, _, _ in entries})
    return entries


def layer_entries(layers):
    """The entries in /layers of LAYERS (see guest_entries): a program that
    two flavours run under is in the archive once, which a guest's memory
    may not hold twice, and the other flavour's is a link to it."""
    entries, first = [], {}
    for flavour, path in layers.items():
        if path in first:
            entries.append((f"layers/{flavour}", 0o120777, first[path].encode()))
        else:
            first[path] = flavour
            entries.append((f"layers/{flavour}", 0o100755, contents(path)))
    return entries


def file_entries(files, present):
    """The entries of FILES (see guest_entries), each after the folders on
    its way that PRESENT, the paths already in the archive, lacks."""
    entries = []
    for name, path in files.items():
        parts = name.split("/")
        for depth in range(1, len(parts)):
            folder = "/".join(parts[:depth])
            if folder not in present:
                present.add(folder)
                entries.append((folder, 0o40755, b""))
        entries.append((name, 0o100755, contents(path)))
    return entries


def image_name(arch, tag=""):
    """The file name of the initramfs of a guest whose init is built for
    ARCH (see guest_image)."""
    return f"guest-{arch}{'-' + tag if tag else ''}.cpio"


def guest_image(arch, guests, work, flavours=None, layers=None, files=None, tag="",
                token=False):
    """Writes the initramfs of a guest (see guest_entries) into WORK, with
    the run's boot token if TOKEN, and returns its path."""
    path = os.path.join(work, image_name(arch, tag))
    entries = guest_entries(arch, guests, flavours, layers, files)
    if token:
        entries.append((TOKEN_FILE, 0o100400, TOKEN.encode()))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    with open(fd, "wb") as f:
        f.write(newc(entries))
    return path


# What a sandbox that enters a root of its own asks of it, beside the
# guest's own: mount points, and the files it binds from the host.
ROOT_EXTRAS = [("proc", 0o40755, b""), ("sys", 0o40755, b""), ("tmp", 0o41777, b""),
               ("usr", 0o40755, b""), ("etc", 0o40755, b""), ("etc/passwd", 0o100644, b""),
               ("etc/group", 0o100644, b""), ("etc/hosts", 0o100644, b""),
               ("etc/resolv.conf", 0o100644, b""), ("etc/os-release", 0o100644, b"")]


def guest_root(guests, folder):
    """Makes FOLDER the root of a guest of this host (x86_64), for the
    sandboxes that enter one: /init, /bin/true, and the programs of each
    asker and flavour (see in_guest)."""
    for name, mode, data in guest_entries("x86_64", guests) + ROOT_EXTRAS:
        path = os.path.join(folder, name)
        if mode & 0o40000:
            os.makedirs(path, exist_ok=True)
            os.chmod(path, mode & 0o7777)
        else:
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode & 0o7777)
    return folder


if __name__ == "__main__":
    # NAME:SOURCE of each program, and NAME:SOURCE:dynamic where it is also
    # built as DYNAMIC.
    print(" ".join(f"{name}:{source}{':dynamic' if name in PROGRAMS.values() else ''}"
                   for name, source in SOURCES.items()))
