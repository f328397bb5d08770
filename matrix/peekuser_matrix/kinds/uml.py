"""User-mode Linux: Debian's builds of the Linux kernel as a program of
this host, each run with the matrix's x86_64 initramfs in its own suite's
root (see roots), with that suite's C library.  Without the roots, a build
whose C library this host lacks is left out, with the reason."""

import dataclasses
import os
from typing import Optional

from .. import debian, errors, initramfs, interface, kernel, qemu, records, roots, stanzas
from ..debian import Entry

DEBIAN = tuple(Entry(suite, "user-mode-linux", "amd64")
               for suite in ("bullseye", "bookworm", "trixie", "sid"))
BINARY = r"usr/bin/linux\.uml"


# UML's COMMAND_LINE_SIZE is 4096, and it joins its arguments with blanks
# and adds words of its own (root=98:0 console=tty0); past that it stops
# with "Too many command line arguments".  The longest line of arguments
# that every Debian build took, measured: 4086 bytes in Debian 11's, 4073
# in 12's and 13's, 4101 in unstable's.
LINE_SIZE = 4073

# UML forks helpers of its own, which the parent death signal that the
# process runner gives UML's first process does not reach: a SIGKILL of
# the matrix left two linux.uml processes running for good, as root and as
# an ordinary user alike.  So each instance runs as the init of a PID
# namespace of its own, all of whose processes die with it, and which
# dies with unshare (--kill-child), which dies with the matrix; an
# ordinary user makes it in a user namespace of their own, keeping their
# user id.  Measured so, nothing was left either way.
PID_NAMESPACE = ("unshare", "--pid", "--fork", "--kill-child")


class Uml(interface.Kind):
    name = "uml"
    summary = "user-mode Linux"
    seconds = 1.0
    debian = DEBIAN
    packages = roots.PACKAGES

    def platforms(self, ctx):
        """Each build's platforms, one with each of --append's kernel
        arguments too; BadInput where they make a line of arguments longer
        than UML takes."""
        if "x86_64" not in ctx.arches:
            return []
        for entry in DEBIAN:
            for append in ctx.append:
                check_line(ctx, append, entry.suite in ctx.suites)
        return [build_platform(ctx, entry, append) for entry in DEBIAN
                for append in ("", *ctx.append)]


def check_line(ctx, append, in_root):
    """Refuses APPEND, as BadInput, where UML's arguments with it, IN_ROOT
    or on this host, would be longer than LINE_SIZE."""
    name = initramfs.image_name("x86_64", interface.TOKEN_TAG)
    guest = f"{roots.WORK}/{name}" if in_root else os.path.join(ctx.work, name)
    length = len(" ".join(arguments(guest, append)).encode())
    if length > LINE_SIZE:
        raise errors.BadInput(f"--append {qemu.shown(append)}: makes user-mode Linux's "
                              f"arguments {length} bytes long, longer than the {LINE_SIZE} "
                              "that it takes")


def build_platform(ctx, entry, append=""):
    """Debian's build that ENTRY names, named at first by its package,
    booted with the further kernel arguments APPEND, which its name ends
    with, and which are its settings.  It is named by the version in its
    banner, read from the build itself: a name that no command's success
    decides.  It runs in its own suite's root, with that suite's C
    library; without the suites' roots, on this host, if its C library
    serves."""
    label = debian.SUITES[entry.suite]
    settings = f" {append}" if append else ""

    def prepare(platform):
        archive = ctx.debian.archive(entry.arch)
        stanza = archive.resolve(entry)
        where, came = archive.fetch(stanza, entry.arch, {"linux.uml": BINARY})
        binary = os.path.join(where, "linux.uml")
        platform.kernel = build_version(binary)
        platform.name = f"uml {platform.kernel} ({label}){settings}"
        root = None
        if entry.suite in ctx.suites:
            root = ctx.roots.root(entry.suite)
        else:
            needed, have = stanzas.libc_needed(stanza), stanzas.host_libc()
            if needed and have and stanzas.version_key(have) < stanzas.version_key(needed):
                platform.left_out = f"needs glibc {needed}, this host has {have}"
                return
        platform.note = ", ".join(filter(None, (came, root and f"in the {label} root" + (
            "" if root.note == "cached" else f", {root.note}"))))
        platform.run = lambda: Instance(binary, append, root).ask(ctx)

    return interface.Platform(name=f"{entry.package} ({label}){settings}", kind=Uml.name,
                              arch="x86_64", prepare=prepare, users=interface.GUEST_USERS,
                              suite=entry.suite, settings=tuple(append.split()),
                              channel=interface.UML)


def build_version(binary):
    """The version of Linux that the build BINARY is, by its banner."""
    found = kernel.file_banner(binary)
    if found is None:
        raise errors.Trouble(f"{binary}: no Linux banner in it, to give its version")
    return found


def inside(binary):
    """Where a root shows the build BINARY (see binds)."""
    return f"{roots.BINARIES}/{os.path.basename(binary)}"


def image(ctx):
    """The run's initramfs for user-mode Linux, which holds the run's
    token: its init is given no orders on its console."""
    return ctx.initramfs("x86_64", token=True)


def guest_inside(ctx):
    """Where a root shows the run's initramfs (see binds)."""
    return f"{roots.WORK}/{os.path.basename(image(ctx))}"


def binds(ctx, binary):
    """What a root binds for the build BINARY: its folder, and the run's
    initramfs."""
    return [(os.path.dirname(binary), roots.BINARIES),
            (image(ctx), guest_inside(ctx))]


# What a build's boot would spend most of its time on, and nothing the
# matrix asks needs: Debian's builds pick their RAID-6 functions at boot by
# timing each, in raid6_select_algo, or raid6_init from Linux 7 on (Debian
# 11's build timed eight of them, 1.4 s of its 2.6 s boot; 12's 0.9 s of
# 1.6 s, unstable's 0.85 s of 1.0 s).
SKIPPED_INITCALLS = "initcall_blacklist=raid6_select_algo,raid6_init"


def arguments(guest, append=""):
    """UML's kernel arguments with the initramfs GUEST, the further ones
    APPEND last, which UML joins again with blanks."""
    return ["mem=128M", f"initrd={guest}", "con=null", "con0=fd:0,fd:1", "quiet",
            SKIPPED_INITCALLS, *append.split()]


def command(ctx, binary, append="", root=None):
    """UML's command line, in ROOT if given, with the paths it shows."""
    guest = image(ctx)
    if root:
        binary, guest = inside(binary), guest_inside(ctx)
    return [binary, *arguments(guest, append)]


def pid_namespace():
    """What runs a UML instance in a PID namespace of its own (see
    PID_NAMESPACE)."""
    if os.geteuid() == 0:
        return list(PID_NAMESPACE)
    return [PID_NAMESPACE[0], "--user", "--map-current-user", *PID_NAMESPACE[1:]]


@dataclasses.dataclass(frozen=True)
class Instance:
    """A channel: an instance of user-mode Linux, the build BINARY with the
    further kernel arguments APPEND, run on this host or in ROOT (a
    suite's), in a PID namespace of its own.  Its init is the cell runner,
    and its records come on its console."""
    binary: str
    append: str = ""
    root: Optional[roots.Root] = None

    def ask(self, ctx):
        """Each cell's answer, in one boot of the run's x86_64 initramfs."""
        # UML keeps its memory in a file under TMPDIR, and its pid and
        # control socket in ~/.uml: both in the run's own folder, or a
        # root's /tmp.
        home = "/tmp" if self.root else ctx.work
        env = dict(os.environ, TMPDIR=home, HOME=home)
        line = command(ctx, self.binary, self.append, self.root)
        if self.root:
            line = [*self.root.enter(ctx, binds(ctx, self.binary)), *line]
        return records.run_guest(ctx, [*pid_namespace(), *line], "user-mode Linux", env=env)


KIND = Uml()
