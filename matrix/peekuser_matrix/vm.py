"""Kernels booted in QEMU virtual machines under software emulation:
Debian's, and any bzImage the user names.  The guest is the matrix's
initramfs, its console a serial port.  An amd64 kernel with a PVH entry is
booted through its ELF image, which skips the firmware and the
decompression in the guest."""

import dataclasses
import os
import re
import shutil

from . import cache, cell, debian, initramfs, kernel


@dataclasses.dataclass(frozen=True)
class Machine:
    qemu: str          # the system emulator
    options: tuple     # its machine, CPU and firmware
    console: str       # the serial console, as the guest's kernel names it
    package: str       # Debian's package of the emulator


# The machine each architecture's kernel boots in, by the architecture's
# name (the x86 ones as the kernel names them, the others as Debian does).
MACHINES = {
    "i386": Machine("qemu-system-i386", (), "ttyS0", "qemu-system-x86"),
    "x86_64": Machine("qemu-system-x86_64", (), "ttyS0", "qemu-system-x86"),
    # pauth-impdef: the CPU's pointer authentication by a cheap hash; the
    # architected one is most of an emulated arm64 boot (7 s, not 2 s).
    "arm64": Machine("qemu-system-aarch64", ("-M", "virt", "-cpu", "max,pauth-impdef=on"),
                     "ttyAMA0", "qemu-system-arm"),
    "armhf": Machine("qemu-system-arm", ("-M", "virt", "-cpu", "max"), "ttyAMA0",
                     "qemu-system-arm"),
    # OpenSBI, QEMU's default firmware; QEMU 7.2 has no "max" CPU here.
    "riscv64": Machine("qemu-system-riscv64", ("-M", "virt", "-bios", "default"), "ttyS0",
                       "qemu-system-misc"),
    # x-vof: QEMU's small Open Firmware instead of SLOF, 2 s instead of 8.
    "ppc64el": Machine("qemu-system-ppc64", ("-M", "pseries,x-vof=on", "-cpu", "power9"),
                       "hvc0", "qemu-system-ppc"),
    "s390x": Machine("qemu-system-s390x", ("-M", "s390-ccw-virtio", "-cpu", "max"),
                     "ttysclp0", "qemu-system-misc"),
}
X86 = ("i386", "x86_64")
FOREIGN_ARCHES = tuple(arch for arch in MACHINES if arch not in X86)

# Where a Debian kernel package keeps its image: /boot, or, from Debian 14
# on, the modules folder; vmlinux where it is an ELF image (ppc64el).
IMAGE = r"(boot/vmlinu[xz]-.*|usr/lib/modules/[^/]+/vmlinu[xz])"


def platforms(ctx):
    found = []
    if not ctx.opts.no_debian:
        found += [debian_platform(ctx, ctx.archive, entry)
                  for entry in debian.WANTED if entry[0] == "vm"]
    found += [debian_platform(ctx, ctx.foreign, entry)
              for entry in debian.FOREIGN if entry[0] == "vm" and entry[3] in ctx.opts.arch]
    found += [qemu_user_platform(ctx, entry) for entry in debian.FOREIGN
              if entry[0] == "qemu-user" and entry[3] in ctx.opts.arch]
    for n, (arch, path) in enumerate(ctx.opts.kernel, start=1):
        found.append(given_platform(ctx, arch, path, os.path.join(ctx.work, f"kernel-{n}")))
    return found


def kernel_version(package):
    """The kernel's version in its package's name, as uname gives it."""
    return re.sub(r"^linux-(image|binary)-", "", package)


def foreign(debian_arch):
    """Whether Debian's architecture DEBIAN_ARCH is other than x86."""
    return debian_arch not in ("i386", "amd64")


def debian_kernel(ctx, archive, suite, package, debian_arch, platform):
    """Fetches the kernel PACKAGE names in SUITE and names PLATFORM after
    it; returns the kernel's architecture and what QEMU boots."""
    lacking = foreign(debian_arch) and initramfs.missing(debian_arch, ctx.guests)
    if lacking:
        raise cell.Trouble(lacking)
    stanza = archive.resolve(suite, package, debian_arch)
    where, fetched = archive.fetch(stanza, debian_arch, {"vmlinuz": IMAGE})
    image = os.path.join(where, "vmlinuz")
    if foreign(debian_arch):
        arch, version = debian_arch, kernel_version(stanza["Package"])
        how = "kernel image"
    else:
        arch, version = kernel.read_bzimage_info(image)
        image, how = boot_image(image, where, arch)
    platform.name = f"linux {version} ({debian.SUITES[suite]})"
    platform.kernel, platform.arch = version, arch
    platform.note = how if fetched else f"cached, {how}"
    return arch, image


def debian_platform(ctx, archive, entry):
    _, suite, package, debian_arch = entry

    def prepare(platform):
        arch, image = debian_kernel(ctx, archive, suite, package, debian_arch, platform)
        platform.run = lambda: boot(ctx, arch, image)

    other = foreign(debian_arch)
    return cell.Platform(
        name=f"{package} ({debian.SUITES[suite]}{', ' + debian_arch if other else ''})",
        kind="vm", arch=debian_arch if other else "-", prepare=prepare)


# QEMU's user mode inside a guest of another architecture, as x86 programs
# run on arm64 machines: its static emulators, from Debian's package for
# that architecture, are the guest's layers, and the x86 probes its probes.
QEMU_USER = {"i386": ("qemu-i386", r"usr/bin/qemu-i386-static"),
             "native": ("qemu-x86_64", r"usr/bin/qemu-x86_64-static")}


def qemu_user_platform(ctx, entry):
    _, suite, package, debian_arch = entry
    meta = next(p for kind, s, p, a in debian.FOREIGN
                if kind == "vm" and s == suite and a == debian_arch)

    def prepare(platform):
        arch, image = debian_kernel(ctx, ctx.foreign, suite, meta, debian_arch, platform)
        stanza = ctx.foreign.resolve(suite, package, debian_arch)
        where, _ = ctx.foreign.fetch(stanza, debian_arch, dict(QEMU_USER.values()))
        upstream = re.sub(r"^\d+:|[+~-].*$", "", stanza["Version"])
        platform.name = f"qemu-user {upstream} on {platform.name}"
        layers = {flavour: os.path.join(where, name) for flavour, (name, _) in QEMU_USER.items()}
        guest = initramfs.guest_image(arch, ctx.guests, ctx.work, probes=initramfs.PROBES,
                                      layers=layers, tag="qemu-user")
        platform.run = lambda: boot(ctx, arch, image, guest)

    return cell.Platform(name=f"{package} ({debian.SUITES[suite]}, {debian_arch})",
                         kind="layer", arch=debian_arch, prepare=prepare)


def given_platform(ctx, arch, path, work):
    """A kernel the user names, unpacked into WORK if it has a PVH entry;
    its header was read when the options were."""
    found_arch, version = kernel.read_bzimage_info(path)
    arch = arch or found_arch

    def prepare(platform):
        os.makedirs(work, exist_ok=True)
        image, platform.note = boot_image(path, work, arch)
        platform.run = lambda: boot(ctx, arch, image)

    return cell.Platform(name=f"linux {version} ({path})", kind="vm",
                         kernel=version, arch=arch, prepare=prepare)


def boot_image(bzimage, folder, arch):
    """What QEMU boots for BZIMAGE, and how: the ELF image with its PVH
    entry, unpacked once into FOLDER, or else the bzImage itself, with the
    reason.  The i386 kernels have no PVH entry."""
    if arch != "x86_64":
        return bzimage, "bzImage"
    elf = os.path.join(folder, "vmlinux")
    no_pvh = os.path.join(folder, "no-pvh")
    if not os.path.exists(elf) and not os.path.exists(no_pvh):
        with open(bzimage, "rb") as f:
            data = f.read()
        try:
            cache.write_file(elf, kernel.pvh_image(data))
        except kernel.NotAKernel as e:
            cache.write_file(no_pvh, f"{e}".encode())
    if os.path.exists(elf):
        return elf, "PVH"
    with open(no_pvh, encoding="utf-8") as f:
        return bzimage, f"bzImage: {f.read()}"


def kvm_problem():
    """Why KVM cannot be used here, or None."""
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
    except OSError as e:
        return f"/dev/kvm cannot be opened: {e.strerror}"
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        flags = set(f.read().split())
    if not flags & {"vmx", "svm"}:
        return "the CPU has no hardware virtualisation (no vmx or svm flag)"
    return None


def command(arch, image, guest, kvm):
    """The QEMU command that boots IMAGE, a kernel of ARCH, with the
    initramfs GUEST, its console on standard output; KVM serves x86 only."""
    machine = MACHINES[arch]
    kvm = kvm and arch in X86
    found = [machine.qemu, "-nodefaults", "-no-user-config", "-display", "none",
             "-no-reboot", "-m", "256", *machine.options, "-kernel", image,
             "-initrd", guest, "-append", f"console={machine.console} quiet panic=-1",
             "-serial", "stdio"]
    found += ["-accel", "kvm", "-cpu", "host"] if kvm else ["-accel", "tcg"]
    return found


def boot(ctx, arch, image, guest=None):
    """Boots one guest (by default, the matrix's for ARCH) and returns its
    answers by flavour."""
    machine = MACHINES[arch]
    if shutil.which(machine.qemu) is None:
        raise cell.Trouble(f"{machine.qemu} missing: install Debian's {machine.package}")
    guest = guest or ctx.initramfs(arch)
    code, out, err = cell.run(command(arch, image, guest, ctx.opts.kvm), ctx.opts.timeout)
    return guest_answers(ctx, out, err, f"QEMU (status {code})")


def guest_answers(ctx, out, err, what):
    """The answers a guest's console gives, or Trouble with the console
    kept in the run's folder."""
    console = out.decode(errors="replace").replace("\r", "")
    if "PEEKUSER-DONE" in console:
        return cell.parse_records(console)
    log = ctx.keep_log(console + err.decode(errors="replace"))
    raise cell.Trouble(f"{what} ended before the guest finished (see {log})")
