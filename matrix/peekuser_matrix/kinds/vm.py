"""Kernels booted in QEMU virtual machines under software emulation (or
KVM): Debian's, of each architecture the run asks, and any bzImage the
user names."""

import os
import stat

from .. import arch, debian, kernel, qemu, shared
from ..debian import Entry

# Debian's kernels, by their metapackages: the x86 ones of every suite
# from Debian 11 on; of each other architecture, Debian 12's (or the first
# suite's that has one) and the newest suite's.
DEBIAN = (
    Entry("bullseye", "linux-image-686", "i386"),
    Entry("bookworm", "linux-image-686", "i386"),
    Entry("bullseye", "linux-image-amd64", "amd64"),
    Entry("bookworm", "linux-image-amd64", "amd64"),
    Entry("trixie", "linux-image-amd64", "amd64"),
    Entry("sid", "linux-image-amd64", "amd64"),
    Entry("bookworm", "linux-image-arm64", "arm64"),
    Entry("sid", "linux-image-arm64", "arm64"),
    Entry("bookworm", "linux-image-armmp", "armhf"),
    Entry("sid", "linux-image-armmp", "armhf"),
    Entry("trixie", "linux-image-riscv64", "riscv64"),
    Entry("sid", "linux-image-riscv64", "riscv64"),
    Entry("bookworm", "linux-image-powerpc64le", "ppc64el"),
    Entry("sid", "linux-image-powerpc64le", "ppc64el"),
    Entry("bookworm", "linux-image-s390x", "s390x"),
    Entry("sid", "linux-image-s390x", "s390x"),
)


def _emulators():
    """Each system emulator's package: the x86 one recommended, the
    others for --arch."""
    found = {}
    for a in arch.ARCHES.values():
        need = shared.RECOMMENDED if a.x86 else shared.OPTIONAL
        commands, _ = found.get(a.package, ((), need))
        found[a.package] = (commands + (a.emulator,), need)
    return tuple(shared.Package(name, need, commands)
                 for name, (commands, need) in found.items())


class Vm(shared.Kind):
    name = "vm"
    place = 1
    seconds = 5.0
    # zstd unpacks the newer amd64 kernels for their PVH entry.
    packages = _emulators() + (shared.Package("zstd", shared.OPTIONAL, ("zstd",)),)
    debian = DEBIAN

    def add_options(self, parser):
        parser.add_argument("--kernel", action="append", default=[],
                            metavar="[ARCH=]PATH",
                            help="add a bzImage; ARCH (i386 or x86_64) is read "
                                 "from its header when not given")

    def check(self, opts):
        opts.kernel = [given_kernel(k) for k in opts.kernel]

    def platforms(self, ctx):
        found = [debian_platform(ctx, entry) for entry in DEBIAN
                 if arch.by_debian(entry.arch).name in ctx.arches]
        for n, (name, path, version) in enumerate(ctx.opts.kernel, start=1):
            found.append(given_platform(ctx, name, path, version,
                                        os.path.join(ctx.work, f"kernel-{n}")))
        return found


def given_kernel(given):
    """The architecture, path and version of the bzImage that --kernel
    GIVEN names, read from its header, or BadInput: also for an image whose
    payload cannot boot."""
    name, path = "", given
    prefix, equals, rest = given.partition("=")
    if equals and prefix in arch.ARCHES:
        if not arch.ARCHES[prefix].x86:
            raise shared.BadInput(f"--kernel {given}: only i386 and x86_64 kernels "
                                  "can be named")
        name, path = prefix, rest
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise shared.BadInput(f"--kernel {path}: not a regular file")
        with open(path, "rb") as f:
            image = f.read()
        header_arch, version = kernel.bzimage_info(image)
    except OSError as e:
        raise shared.BadInput(f"--kernel {path}: {e.strerror}") from None
    except kernel.NotAKernel as e:
        raise shared.BadInput(f"--kernel {path}: {e}") from None
    try:
        kernel.decompress(kernel.payload(image))
    except kernel.Corrupt as e:
        raise shared.BadInput(f"--kernel {path}: {e}") from None
    except (kernel.NotAKernel, kernel.ToolMissing):
        pass  # what QEMU cannot boot as an ELF image, it boots as a bzImage
    return name or header_arch, os.path.abspath(path), version


def debian_platform(ctx, entry):
    """A Debian kernel, named at first by its metapackage."""
    other = not arch.by_debian(entry.arch).x86

    def prepare(platform):
        found = qemu.debian_kernel(ctx, entry)
        platform.name = f"linux {found.version} ({debian.SUITES[entry.suite]})"
        platform.kernel, platform.arch, platform.note = found.version, found.arch, found.note
        platform.run = lambda: qemu.boot(ctx, found.arch, found.image)

    return shared.Platform(
        name=f"{entry.package} ({debian.SUITES[entry.suite]}"
             f"{', ' + entry.arch if other else ''})",
        kind=Vm.name, arch=entry.arch if other else "-", prepare=prepare)


def given_platform(ctx, name, path, version, work):
    """A kernel the user names, of the architecture NAME, unpacked into
    WORK if it has a PVH entry."""
    def prepare(platform):
        os.makedirs(work, exist_ok=True)
        image, platform.note = qemu.boot_image(path, work, name)
        platform.run = lambda: qemu.boot(ctx, name, image)

    return shared.Platform(name=f"linux {version} ({path})", kind=Vm.name,
                           kernel=version, arch=name, prepare=prepare)


KIND = Vm()
