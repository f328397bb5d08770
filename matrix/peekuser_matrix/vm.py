"""Kernels booted in QEMU virtual machines: Debian's, and any bzImage the
user names.  The guest is the matrix's initramfs, its console a serial
port.  An amd64 kernel with a PVH entry is booted through its ELF image,
which skips the firmware and the decompression in the guest."""

import os
import shutil

from . import cache, cell, debian, kernel

QEMU = {"i386": "qemu-system-i386", "x86_64": "qemu-system-x86_64"}
PACKAGE = "qemu-system-x86"
# Where a Debian kernel package keeps its image: /boot, or, from Debian 14
# on, the modules folder.
IMAGE = r"(boot/vmlinuz-.*|usr/lib/modules/[^/]+/vmlinuz)"


def platforms(ctx):
    found = []
    if not ctx.opts.no_debian:
        found += [debian_platform(ctx, suite, package, arch)
                  for kind, suite, package, arch in debian.WANTED if kind == "vm"]
    for n, (arch, path) in enumerate(ctx.opts.kernel, start=1):
        found.append(given_platform(ctx, arch, path, os.path.join(ctx.work, f"kernel-{n}")))
    return found


def debian_platform(ctx, suite, package, debian_arch):
    label = debian.SUITES[suite]

    def prepare(platform):
        stanza = ctx.archive.resolve(suite, package, debian_arch)
        where, fetched = ctx.archive.fetch(stanza, debian_arch, IMAGE, "vmlinuz")
        image = os.path.join(where, "vmlinuz")
        arch, version = kernel.read_bzimage_info(image)
        platform.name = f"linux {version} ({label})"
        platform.kernel, platform.arch = version, arch
        image, how = boot_image(image, where, arch)
        platform.note = how if fetched else f"cached, {how}"
        platform.run = lambda: boot(ctx, arch, image)

    return cell.Platform(name=f"{package} ({label})", kind="vm", prepare=prepare)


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


def boot(ctx, arch, image):
    """Boots one guest and returns its answers by flavour."""
    if shutil.which(QEMU[arch]) is None:
        raise cell.Trouble(f"{QEMU[arch]} missing: install Debian's {PACKAGE}")
    initramfs = ctx.initramfs["i386" if arch == "i386" else "x86_64"]
    command = [QEMU[arch], "-nodefaults", "-no-user-config", "-display", "none",
               "-no-reboot", "-m", "256", "-kernel", image, "-initrd", initramfs,
               "-append", "console=ttyS0 quiet panic=-1", "-serial", "stdio"]
    command += ["-accel", "kvm", "-cpu", "host"] if ctx.opts.kvm else ["-accel", "tcg"]
    code, out, err, _ = cell.run(command, ctx.opts.timeout)
    return guest_answers(ctx, out, err, f"QEMU (status {code})")


def guest_answers(ctx, out, err, what):
    """The answers a guest's console gives, or Trouble with the console
    kept in the run's folder."""
    console = out.decode(errors="replace").replace("\r", "")
    if "PEEKUSER-DONE" in console:
        return cell.parse_records(console)
    log = ctx.keep_log(console + err.decode(errors="replace"))
    raise cell.Trouble(f"{what} ended before the guest finished (see {log})")
