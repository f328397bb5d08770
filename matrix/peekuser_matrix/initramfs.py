"""The guests' initramfs: a newc (cpio) archive of the matrix's own static
programs, an init, a /bin/true and both probes."""

import os

# The static programs of each guest architecture, by their place in the
# guest.  Both probes go into every guest: a kernel that cannot execute one
# says so, and that cell is then not applicable.
PROBES = {"i386": "matrix-probe-i386", "native": "matrix-probe-x86_64"}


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


def guest_image(arch, guests, work):
    """Writes the initramfs of a guest whose init is built for ARCH
    (i386 or x86_64) into WORK, and returns its path."""
    def program(name):
        with open(os.path.join(guests, name), "rb") as f:
            return f.read()

    entries = [("dev", 0o40755, b""), ("bin", 0o40755, b""),
               ("probes", 0o40755, b""),
               ("init", 0o100755, program(f"matrix-init-{arch}")),
               ("bin/true", 0o100755, program(f"matrix-true-{arch}"))]
    entries += [(f"probes/{flavour}", 0o100755, program(name))
                for flavour, name in PROBES.items()]
    path = os.path.join(work, f"guest-{arch}.cpio")
    with open(path, "wb") as f:
        f.write(newc(entries))
    return path
