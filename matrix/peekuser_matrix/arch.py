"""The architectures the matrix knows, each with its names in every scheme
it meets, and the QEMU machine its kernels boot in.

An architecture has one name in the matrix: the one its options take
(--arch, --kernel ARCH=), its records show and its guests' programs carry
(matrix-init-NAME).  That is the name the x86 kernels give themselves
(i386, x86_64) and Debian's for the others.  Debian's name is for its
packages and apt, QEMU's for its emulators."""

import dataclasses


@dataclasses.dataclass(frozen=True)
class Arch:
    name: str          # the matrix's own
    debian: str        # Debian's (packages, apt)
    qemu: str          # QEMU's: qemu-system-QEMU boots its kernels
    machine: tuple     # qemu-system's machine, CPU and firmware options
    console: str       # the serial console, as the kernel names it
    package: str       # Debian's package of the system emulator
    # The longest kernel command line its Linux takes, without the NUL:
    # COMMAND_LINE_SIZE less one, as the architecture's asm/setup.h has
    # it (s390's is the legacy size, which every s390 kernel takes; an
    # image's own header may allow more, see kernel.command_line_size).
    # Past it an x86 kernel hangs before it prints anything (measured
    # under QEMU 7.2: 2047 bytes boot, 2048 do not).
    command_line: int
    x86: bool = False  # the host's own family: asked by default
    # Whether a guest saved once booted resumes (see states): under QEMU
    # 7.2 a riscv64 or ppc64el guest resumed from its state never says it
    # is ready, and each run would spend a quarter of its timeout on it.
    resumes: bool = True

    @property
    def emulator(self):
        return f"qemu-system-{self.qemu}"


ARCHES = {a.name: a for a in (
    Arch("i386", "i386", "i386", (), "ttyS0", "qemu-system-x86", 2047, x86=True),
    Arch("x86_64", "amd64", "x86_64", (), "ttyS0", "qemu-system-x86", 2047, x86=True),
    # pauth-impdef: the CPU's pointer authentication by a cheap hash; the
    # architected one is most of an emulated arm64 boot (7 s, not 2 s).
    Arch("arm64", "arm64", "aarch64", ("-M", "virt", "-cpu", "max,pauth-impdef=on"),
         "ttyAMA0", "qemu-system-arm", 2047),
    Arch("armhf", "armhf", "arm", ("-M", "virt", "-cpu", "max"), "ttyAMA0",
         "qemu-system-arm", 1023),
    # OpenSBI, QEMU's default firmware; QEMU 7.2 has no "max" CPU here.
    Arch("riscv64", "riscv64", "riscv64", ("-M", "virt", "-bios", "default"), "ttyS0",
         "qemu-system-misc", 1023, resumes=False),
    # x-vof: QEMU's small Open Firmware instead of SLOF, 2 s instead of 8.
    Arch("ppc64el", "ppc64el", "ppc64", ("-M", "pseries,x-vof=on", "-cpu", "power9"),
         "hvc0", "qemu-system-ppc", 2047, resumes=False),
    Arch("s390x", "s390x", "s390x", ("-M", "s390-ccw-virtio", "-cpu", "max"),
         "ttysclp0", "qemu-system-misc", 895),
)}

# The architectures --arch adds, beyond the x86 ones asked by default.
OTHERS = tuple(name for name, a in ARCHES.items() if not a.x86)


def by_debian(name):
    """The architecture Debian calls NAME."""
    return next(a for a in ARCHES.values() if a.debian == name)
