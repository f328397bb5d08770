"""Kernels booted in QEMU virtual machines under software emulation (or
KVM): Debian's, of each architecture the run asks, in the settings that
change their answer, and any kernel image the user names; each also with
the kernel arguments of --append."""

import dataclasses
import os
import re
import stat
from typing import NamedTuple

from .. import apparmor, arch, debian, elf, errors, initramfs, interface, kernel, qemu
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
# The kernels of the further archives of each suite that has them (see
# debian.ARCHIVES), which --archives adds: DEBIAN's x86 ones, each of a
# newer kernel than its main archive's where the archive has one.
FURTHER = tuple(Entry(e.suite, e.package, e.arch, name)
                for e in DEBIAN if arch.by_debian(e.arch).x86
                for name, suites in debian.ARCHIVES.items() if e.suite in suites)


# Settings that change a kernel's answer, each a row of its own on the
# newest Debian kernel of its architecture: Yama's scopes (named as the
# kernel's command line sets them, and set at run time, in the kernel's
# one boot), the matrix's AppArmor profiles (entered at run time too, in
# the same boot; on every x86 kernel, ON_EVERY), and the 32-bit system
# calls switched off (a boot of its own).
YAMA = tuple(f"sysctl.kernel.yama.ptrace_scope={n}" for n in (1, 2, 3))
APPARMOR = tuple(f"{apparmor.SETTING}={name}" for name in apparmor.PROFILES)
# Debian's amd64 kernels execute x32 programs only when booted with this
# argument; a row of an x86_64 kernel booted with it (here, or by
# --append) asks the x32 flavour too.
X32 = "syscall.x32=y"
CONFIGURATIONS = {"i386": YAMA + APPARMOR, "amd64": YAMA + APPARMOR + ("ia32_emulation=0", X32)}
ON_EVERY = {"i386": APPARMOR, "amd64": APPARMOR}


# A kernel argument that sets a sysctl, as Linux takes them from 5.8 on:
# the setting's path under /proc/sys, with dots for its slashes, and its
# value.  A kernel's rows whose every argument is one, or names an AppArmor
# profile of the matrix's own (PROFILE), are asked in one boot, their
# settings made at run time in turn (see OneBoot).
SYSCTL = re.compile(r"sysctl\.([\w-]+(?:\.[\w-]+)+)=(\S*)")
PROFILE = re.compile(rf"({re.escape(apparmor.SETTING)})=({'|'.join(apparmor.PROFILES)})")
# Yama's scope 3 cannot be undone but by a reboot: its rows come last.
STICKY = ("kernel/yama/ptrace_scope", "3")
# What the note of a row whose settings were made at run time says.
AT_RUN_TIME = "set at run time in one boot with the kernel's other rows"


def run_time(append):
    """The settings made at run time, (path under /proc/sys, value) pairs
    of the sysctls and (apparmor.SETTING, profile), that the arguments
    APPEND are; None where one is an argument of another kind, which only
    a boot can give."""
    found = []
    for word in append.split():
        sysctl, profile = SYSCTL.fullmatch(word), PROFILE.fullmatch(word)
        if not (sysctl or profile):
            return None
        found.append((sysctl[1].replace(".", "/"), sysctl[2]) if sysctl
                     else (profile[1], profile[2]))
    return tuple(found)


class OneBoot:
    """The rows of one kernel that are asked in one boot: the first as
    booted, then each row's sysctl settings, made at run time and undone
    after it, in turn.  Each row's prepare gives the kernel (see
    debian_platform).  A row that the boot did not reach, after settings
    that could not be undone, is asked in a boot of its own."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.guest = None

    def ask(self, platforms):
        rounds = sorted(((run_time(" ".join(p.settings)), p) for p in platforms),
                        key=lambda pair: STICKY in pair[0])
        files = None
        if any(confined(settings) for settings, _ in rounds):
            try:
                files = apparmor.guest_files(self.ctx)
            except errors.Trouble as e:
                for settings, platform in rounds:
                    if confined(settings):
                        platform.problem = str(e)
                rounds = [(settings, p) for settings, p in rounds if not confined(settings)]
        found = self.guest.ask_rounds(self.ctx, [settings for settings, _ in rounds], files)
        for (_, platform), (answers, problem) in zip(rounds, found):
            if answers is None:
                platform.answers = platform.run()
                continue
            platform.answers, platform.problem = answers, problem
            if platform.settings and not platform.note.endswith(AT_RUN_TIME):
                platform.note += f", {AT_RUN_TIME}"


# The kernels that take longer to boot than most: the i386 ones have no
# PVH entry, and decompress themselves in the emulated guest.
SLOWER = {"i386": 7.0}


def newest(debian_arch):
    """The newest of DEBIAN's kernels of the architecture Debian calls
    DEBIAN_ARCH: the last listed."""
    return [entry for entry in DEBIAN if entry.arch == debian_arch][-1]


def _emulators():
    """Each system emulator's package: the x86 one recommended, the
    others for --arch."""
    found = {}
    for a in arch.ARCHES.values():
        need = interface.RECOMMENDED if a.x86 else interface.OPTIONAL
        commands, _ = found.get(a.package, ((), need))
        found[a.package] = (commands + (a.emulator,), need)
    return tuple(interface.Package(name, need, commands)
                 for name, (commands, need) in found.items())


class Vm(interface.Kind):
    name = "vm"
    summary = "Debian's kernels in QEMU virtual machines"
    seconds = 5.0
    # zstd unpacks the newer amd64 kernels for their PVH entry.
    # apparmor compiles the profiles; its parser is in the system's folders,
    # not on an ordinary user's PATH (see apparmor.parser).
    packages = _emulators() + (interface.Package("zstd", interface.OPTIONAL, ("zstd",)),
                               interface.Package(apparmor.PACKAGE, interface.OPTIONAL))
    debian = DEBIAN + FURTHER

    def add_options(self, parser):
        parser.add_argument("--kernel", action="append", default=[],
                            metavar="[ARCH=]PATH",
                            help=f"add a kernel image of ARCH ({', '.join(arch.ARCHES)}), "
                                 "read from its header when not given; an s390x image "
                                 "must be named")
        parser.add_argument("--archives", metavar="LIST", default=(),
                            type=interface.words_of(tuple(debian.ARCHIVES)),
                            help="add the x86 kernels of each suite's "
                                 f"{' and '.join(debian.ARCHIVES)} archives beside its "
                                 "main one's, where they differ: a comma-separated list of "
                                 f"{', '.join(debian.ARCHIVES)}, or all; not by default, as "
                                 "each kernel is a boot of its own")

    def check(self, opts):
        opts.kernel = [given_kernel(k) for k in opts.kernel]

    def platforms(self, ctx):
        """The platforms, each a kernel with the further arguments of a row
        of its own; BadInput where --append makes a command line longer
        than a kernel of the run takes."""
        found = []
        for entry in DEBIAN:
            name = arch.by_debian(entry.arch).name
            if name not in ctx.arches:
                continue
            settings = (CONFIGURATIONS.get(entry.arch, ()) if entry == newest(entry.arch)
                        else ON_EVERY.get(entry.arch, ()))
            for append in ctx.append:
                qemu.check_line(name, append, arch.ARCHES[name].command_line,
                                f"Linux on {name}")
            # (An --append that is one of the settings is that row.)
            found += one_boot(ctx, [debian_platform(ctx, entry, append)
                                    for append in dict.fromkeys(("", *settings, *ctx.append))])
            for further in further_kernels(entry, ctx.opts.archives):
                found += one_boot(ctx, [debian_platform(ctx, further, append)
                                        for append in ("", *ctx.append)])
        for n, given in enumerate(ctx.opts.kernel, start=1):
            for append in ctx.append:
                qemu.check_line(given.arch, append, given.line_size, given.path)
            found += one_boot(ctx, [
                given_platform(ctx, given, os.path.join(ctx.work, f"kernel-{n}"), append)
                for append in ("", *ctx.append)])
        return found


def further_kernels(entry, archives):
    """The kernels of FURTHER that ENTRY's package is in the further
    ARCHIVES (--archives) of its suite."""
    return [f for f in FURTHER
            if f.archive in archives and dataclasses.replace(f, archive="") == entry]


def confined(settings):
    """Whether the run-time SETTINGS name an AppArmor profile."""
    return any(path == apparmor.SETTING for path, _ in settings)


def one_boot(ctx, platforms):
    """PLATFORMS, the rows of one kernel, with those whose arguments are
    all made at run time in one batch (see OneBoot)."""
    batch = OneBoot(ctx)
    for platform in platforms:
        if run_time(" ".join(platform.settings)) is not None:
            platform.batch = batch
    return platforms


class Given(NamedTuple):
    """A kernel image that --kernel names: its architecture, path and
    version, and the longest command line it takes."""
    arch: str
    path: str
    version: str
    line_size: int


def given_kernel(given):
    """The kernel that --kernel GIVEN names, as ARCH=PATH or, where the
    image's format says its architecture, PATH alone: a Given.  What is no
    kernel of that architecture, or cannot boot, is BadInput before
    anything runs."""
    named, path = None, given
    prefix, equals, rest = given.partition("=")
    if equals and prefix in arch.ARCHES:
        named, path = prefix, rest
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise errors.BadInput(f"--kernel {path}: not a regular file")
        with open(path, "rb") as f:
            image = f.read()
        name, version = kernel.identify(image, named)
    except OSError as e:
        raise errors.BadInput(f"--kernel {path}: {e.strerror}") from None
    except (errors.NotAKernel, errors.ToolMissing) as e:
        raise errors.BadInput(f"--kernel {given}: {e}") from None
    return Given(name, os.path.abspath(path), version, kernel.command_line_size(image, name))


def debian_platform(ctx, entry, append=""):
    """A Debian kernel, named at first by its metapackage, booted with the
    further kernel arguments APPEND, which its name ends with, and which
    are its settings."""
    other = not arch.by_debian(entry.arch).x86
    settings = f" {append}" if append else ""

    def prepare(platform):
        platform.left_out = entry.archive and no_newer(ctx, entry)
        if platform.left_out:
            return
        found = qemu.debian_kernel(ctx, entry)
        platform.name = f"linux {found.version} ({label(entry)}){settings}"
        platform.kernel, platform.arch, platform.note = found.version, found.arch, found.note
        asked_in(ctx, platform, qemu.Guest(found.arch, found.image, append))
        if platform.batch:
            platform.batch.guest = qemu.Guest(found.arch, found.image)

    return interface.Platform(
        name=f"{entry.package} ({label(entry)}"
             f"{', ' + entry.arch if other else ''}){settings}",
        kind=Vm.name, arch=entry.arch if other else "-", prepare=prepare,
        users=interface.GUEST_USERS, estimate=SLOWER.get(entry.arch, 0.0),
        suite=entry.suite, settings=tuple(append.split()), channel=interface.GUEST)


def asked_in(ctx, platform, guest):
    """Makes PLATFORM asked in GUEST: with the x32 flavour too, where its
    kernel is x86_64's and booted to execute x32 programs (Trouble where
    this build has none)."""
    settings = run_time(guest.append)
    if settings and confined(settings):
        # A profile is no kernel argument: a row that names one is asked
        # in a boot of its own as a round of one.
        platform.run = lambda: alone(ctx, guest, settings)
        return
    if guest.arch != "x86_64" or X32 not in guest.append.split():
        platform.run = lambda: guest.ask(ctx)
        return
    lacking = initramfs.missing(initramfs.X32, ctx.guests, initramfs.PROGRAMS.values())
    if lacking:
        raise errors.Trouble(lacking)
    platform.flavours = interface.FLAVOURS
    platform.run = lambda: qemu.boot(ctx, guest.arch, guest.image, ctx.initramfs(
        guest.arch, flavours=initramfs.X32_FLAVOURS), guest.append)


def alone(ctx, guest, settings):
    """The answers of GUEST's kernel, booted as it is, in one round of the
    run-time SETTINGS, which name an AppArmor profile; Trouble where they
    cannot be made."""
    [(answers, problem)] = qemu.Guest(guest.arch, guest.image).ask_rounds(
        ctx, [settings], apparmor.guest_files(ctx))
    if problem:
        raise errors.Trouble(problem)
    return answers or {}


def label(entry):
    """How a row names the suite and archive of ENTRY: "Debian 12", or,
    of a further archive, "Debian 12 security"."""
    return " ".join(filter(None, (debian.SUITES[entry.suite], entry.archive)))


def no_newer(ctx, entry):
    """Why the kernel that ENTRY names in a further archive of its suite
    is not asked, or "": where the lists say the archive has no such
    package, or its kernel is the suite's main archive's."""
    archive = ctx.debian.archive(entry.arch, entry.archive)
    try:
        stanza = archive.resolve(entry)
    except errors.Unavailable:
        if archive.offline or archive.ships(entry.package, entry.dist, entry.arch):
            raise
        return f"{label(entry)} has no {entry.package}"
    main = dataclasses.replace(entry, archive="")
    held = ctx.debian.archive(entry.arch).resolve(main)
    if (stanza["Package"], stanza["Version"]) != (held["Package"], held["Version"]):
        return ""
    return f"the kernel of {label(main)}'s main archive, {held['Package']} {held['Version']}"


def given_platform(ctx, given, work, append=""):
    """A kernel the user names (a Given), booted with the further kernel
    arguments APPEND, which its name ends with, and which are its
    settings.  An x86 bzImage boots as qemu.boot_image says (an x86_64 one
    through its PVH entry, unpacked into WORK), an x86 ELF image through
    its own PVH entry note; another architecture's image boots as it is,
    if this build has that architecture's guests."""
    name, path = given.arch, given.path

    def prepare(platform):
        if not arch.ARCHES[name].x86:
            lacking = initramfs.missing(name, ctx.guests)
            if lacking:
                raise errors.Trouble(lacking)
            image, platform.note = path, "kernel image"
        elif elf.is_elf_file(path):
            image, platform.note = path, "PVH"
        else:
            os.makedirs(work, exist_ok=True)
            image, platform.note = qemu.boot_image(path, work, name)
        asked_in(ctx, platform, qemu.Guest(name, image, append))
        if platform.batch:
            platform.batch.guest = qemu.Guest(name, image)

    platform_name = f"linux {given.version} ({path}){' ' + append if append else ''}"
    return interface.Platform(name=platform_name,
                              kind=Vm.name, kernel=given.version, arch=name, prepare=prepare,
                              users=interface.GUEST_USERS, settings=tuple(append.split()),
                              channel=interface.GUEST)


KIND = Vm()
