"""User-mode Linux: Debian's builds of the Linux kernel as a program of
this host, each run with the matrix's x86_64 initramfs in its own suite's
root (see roots), with that suite's C library.  Without the roots, a build
whose C library this host lacks is left out, with the reason."""

import os

from .. import debian, roots, shared
from ..debian import Entry

DEBIAN = tuple(Entry(suite, "user-mode-linux", "amd64")
               for suite in ("bullseye", "bookworm", "trixie", "sid"))
BINARY = r"usr/bin/linux\.uml"


class Uml(shared.Kind):
    name = "uml"
    place = 2
    seconds = 1.0
    debian = DEBIAN
    packages = roots.PACKAGES

    def platforms(self, ctx):
        if "x86_64" not in ctx.arches:
            return []
        return [build_platform(ctx, entry, append) for entry in DEBIAN
                for append in ("", *ctx.append)]


def build_platform(ctx, entry, append=""):
    """Debian's build that ENTRY names, named at first by its package,
    booted with the further kernel arguments APPEND, which its name ends
    with.  It runs in its own suite's root, with that suite's C library;
    without the suites' roots, on this host, if its C library serves."""
    label = debian.SUITES[entry.suite]
    settings = f" {append}" if append else ""

    def prepare(platform):
        archive = ctx.debian.archive(entry.arch)
        stanza = archive.resolve(entry)
        platform.name = f"uml {stanza['Version']} ({label}){settings}"
        root = None
        if entry.suite in ctx.suites:
            root = ctx.roots.root(entry.suite)
        else:
            needed, have = debian.libc_needed(stanza), debian.host_libc()
            if needed and have and debian.version_key(have) < debian.version_key(needed):
                platform.left_out = f"needs glibc {needed}, this host has {have}"
                return
        where, came = archive.fetch(stanza, entry.arch, {"linux.uml": BINARY})
        binary = os.path.join(where, "linux.uml")
        platform.kernel = shared.version(
            [*root.enter(ctx, binds(ctx, binary)), inside(binary), "--version"] if root else
            [binary, "--version"])
        platform.name = f"uml {platform.kernel} ({label}){settings}"
        platform.note = ", ".join(filter(None, (came, root and f"in the {label} root" + (
            "" if root.note == "cached" else f", {root.note}"))))
        platform.run = lambda: run(ctx, binary, append, root)

    return shared.Platform(name=f"{entry.package} ({label}){settings}", kind=Uml.name,
                           arch="x86_64", prepare=prepare, users=shared.GUEST_USERS)


def inside(binary):
    """Where a root shows the build BINARY (see binds)."""
    return f"{roots.BINARIES}/{os.path.basename(binary)}"


def guest_inside(ctx):
    """Where a root shows the run's initramfs (see binds)."""
    return f"{roots.WORK}/{os.path.basename(ctx.initramfs('x86_64'))}"


def binds(ctx, binary):
    """What a root binds for the build BINARY: its folder, and the run's
    initramfs."""
    return [(os.path.dirname(binary), roots.BINARIES),
            (ctx.initramfs("x86_64"), guest_inside(ctx))]


def command(ctx, binary, append="", root=None):
    """UML's command line: its kernel's arguments, the further ones APPEND
    last, which UML joins again with blanks; in ROOT, if given, with the
    paths it shows."""
    guest = ctx.initramfs("x86_64")
    if root:
        binary, guest = inside(binary), guest_inside(ctx)
    return [binary, "mem=128M", f"initrd={guest}", "con=null", "con0=fd:0,fd:1", "quiet",
            *append.split()]


def run(ctx, binary, append="", root=None):
    # UML keeps its memory in a file under TMPDIR, and its pid and control
    # socket in ~/.uml: both in the run's own folder, or a root's /tmp.
    home = "/tmp" if root else ctx.work
    env = dict(os.environ, TMPDIR=home, HOME=home)
    line = command(ctx, binary, append, root)
    if root:
        line = [*root.enter(ctx, binds(ctx, binary)), *line]
    code, out, err = shared.processes.run(line, ctx.timeout, env=env)
    return shared.console_answers(ctx, out, err, f"user-mode Linux (status {code})")


KIND = Uml()
