"""Booting a guest in QEMU's system emulators, for the kinds whose
platforms are virtual machines: the command, Debian's kernel images, and
the PVH entry.  An amd64 kernel with a PVH entry is booted through its ELF
image, which skips the firmware and the decompression in the guest; the
guest is the matrix's initramfs, its console a serial port."""

import dataclasses
import os
import re

from . import arch, cache, errors, initramfs, kernel, states, tools

# Where a Debian kernel package keeps its image: /boot, or, from Debian 14
# on, the modules folder; vmlinux where it is an ELF image (ppc64el).
IMAGE = r"(boot/vmlinu[xz]-.*|usr/lib/modules/[^/]+/vmlinu[xz])"


@dataclasses.dataclass(frozen=True)
class Kernel:
    """A kernel ready to boot: its architecture and version, what QEMU
    boots, and the note on how (and whether it came from the cache)."""
    arch: str
    version: str
    image: str
    note: str


def command(name, image, guest, kvm, append="", cpus=1):
    """The QEMU command that boots IMAGE, a kernel of the architecture
    NAME, with the initramfs GUEST, its console on standard output, the
    further kernel arguments APPEND, and CPUS processors (whose init then
    runs as many programs at once); KVM serves x86 alone."""
    found = arch.ARCHES[name]
    kvm = kvm and found.x86
    line = [found.emulator, "-nodefaults", "-no-user-config", "-display", "none",
            "-no-reboot", "-m", "256", *found.machine, "-kernel", image,
            "-initrd", guest, "-append", kernel_line(name, append), "-serial", "stdio"]
    line += ["-smp", str(cpus)] if cpus > 1 else []
    line += ["-accel", "kvm", "-cpu", "host"] if kvm else ["-accel", "tcg"]
    return line


def kernel_line(name, append=""):
    """The command line of a kernel of the architecture NAME, with the
    further kernel arguments APPEND.  The crypto self-tests are most of an
    emulated x86 boot's time in the kernel, and test nothing the matrix
    asks."""
    return (f"console={arch.ARCHES[name].console} quiet panic=-1 cryptomgr.notests"
            f"{' ' + append if append else ''}")


def check_line(name, append, size, what):
    """Refuses APPEND, as BadInput, where the command line it makes for a
    kernel of the architecture NAME is longer than SIZE, the most that
    WHAT takes: such a kernel hangs or cuts it short, and says nothing."""
    length = len(kernel_line(name, append).encode())
    if length > size:
        raise errors.BadInput(f"--append {shown(append)}: makes a kernel command line of "
                              f"{length} bytes, longer than the {size} that {what} takes")


def shown(append):
    """APPEND as a message shows it: its start, when it is long."""
    return repr(append if len(append) <= 40 else append[:40] + "...")


def boot(ctx, name, image, guest=None, append="", rounds=None, cpus=1):
    """Boots one guest (by default, the matrix's for the architecture NAME)
    with the further kernel arguments APPEND, or resumes it where it was
    saved (see states), with CPUS processors, and returns its answers by
    cell, or, if it is asked in ROUNDS, those of each round (see
    records.round_answers).  It is given the run's token, and its rounds,
    on its console once it says it is ready (see records.orders)."""
    found = arch.ARCHES[name]
    lacking = tools.missing([found.emulator], found.package)
    if lacking:
        raise errors.Trouble(lacking)
    guest = guest or ctx.initramfs(name)
    return states.ask(ctx, name, command(name, image, guest, ctx.kvm, append, cpus), image,
                      guest, rounds)


@dataclasses.dataclass(frozen=True)
class Guest:
    """A channel: a QEMU guest of the architecture ARCH, booted from IMAGE
    with the further kernel arguments APPEND, of CPUS processors.  Its
    init is the cell runner, and its records come on its console, all in
    one boot."""
    arch: str
    image: str
    append: str = ""
    cpus: int = 1

    def ask(self, ctx, layers=None, flavours=None, files=None, tag=""):
        """Each cell's answer: in the run's guest of ARCH, or, where LAYERS
        (by flavour, the programs that each probe runs under), FLAVOURS
        (the build of each flavour's programs) or FILES (further files, by
        their paths in the guest) are given, in an initramfs of their own,
        which TAG names."""
        guest = None
        if layers or flavours or files:
            guest = initramfs.guest_image(self.arch, ctx.guests, ctx.work, flavours=flavours,
                                          layers=layers, files=files, tag=tag)
        return boot(ctx, self.arch, self.image, guest, self.append, cpus=self.cpus)

    def ask_rounds(self, ctx, rounds, files=None):
        """The answers of each of ROUNDS, each the settings, (path under
        /proc/sys, value) pairs of sysctls and (apparmor.SETTING, profile),
        that the guest's init makes at run time and undoes, in one boot
        (see records.round_answers); with FILES (as ask takes them) in an
        initramfs of its own, if given."""
        guest = ctx.initramfs(self.arch, files=files) if files else None
        return boot(ctx, self.arch, self.image, guest, self.append, rounds, self.cpus)


def kernel_version(package):
    """The kernel's version in its package's name, as uname gives it."""
    return re.sub(r"^linux-(image|binary)-", "", package)


def debian_kernel(ctx, entry):
    """The kernel that ENTRY, a kernel's metapackage, names: fetched into
    the cache, or found there and checked, once a run.  A kernel's rows
    share it, and an x86_64 kernel's two images, checked, are 75 MB to
    read."""
    archive = ctx.debian.archive(entry.arch, entry.archive)
    return tools.once(("kernel", archive.root, entry),
                      lambda: _debian_kernel(ctx, entry, archive)).result()


def _debian_kernel(ctx, entry, archive):
    found = arch.by_debian(entry.arch)
    lacking = not found.x86 and initramfs.missing(found.name, ctx.guests)
    if lacking:
        raise errors.Trouble(lacking)
    stanza = archive.resolve(entry)
    where, came = archive.fetch(stanza, entry.arch, {"vmlinuz": IMAGE})
    image = os.path.join(where, "vmlinuz")
    if found.x86:
        name, version = image_info(image)
        image, how = boot_image(image, where, name)
    else:
        name, version = found.name, kernel_version(stanza["Package"])
        how = "kernel image"
    return Kernel(arch=name, version=version, image=image,
                  note=", ".join(filter(None, (came, how))))


def image_info(path):
    """The architecture and version in the header of the bzImage PATH."""
    try:
        name, version = kernel.read_bzimage_info(path)
    except errors.NotAKernel as e:
        raise errors.Trouble(f"{path}: {e}") from None
    if name is None:
        raise errors.Trouble(f"{path}: its setup header is older than boot protocol 2.12, "
                             "and does not say whether it is 32- or 64-bit")
    return name, version


def boot_image(bzimage, folder, name):
    """What QEMU boots for BZIMAGE, a kernel of the architecture NAME, and
    how: the ELF image with its PVH entry, unpacked once into FOLDER and
    checked at each use, or else the bzImage itself, with the reason.  Only
    a reason that is the file's own is kept; one that is this host's (a
    tool missing) is found anew each time.  The i386 kernels have no PVH
    entry."""
    if name != "x86_64":
        return bzimage, "bzImage"
    elf = os.path.join(folder, "vmlinux")
    no_pvh = os.path.join(folder, "no-pvh")
    if cache.damage(elf) is None:
        return elf, "PVH"
    try:
        with open(no_pvh, encoding="utf-8") as f:
            return bzimage, f"bzImage: {f.read()}"
    except FileNotFoundError:
        pass
    with open(bzimage, "rb") as f:
        data = f.read()
    try:
        cache.write_file(elf, kernel.pvh_image(data))
    except errors.NotAKernel as e:
        cache.write_file(no_pvh, f"{e}".encode())
        return bzimage, f"bzImage: {e}"
    except errors.ToolMissing as e:
        return bzimage, f"bzImage: {e}"
    cache.record_sum(elf)
    return elf, "PVH"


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
