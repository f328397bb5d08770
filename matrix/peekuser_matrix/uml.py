"""User-mode Linux: Debian's builds of the Linux kernel as a program of
this host, each run with the matrix's x86_64 initramfs.  A build whose C
library this host lacks is left out, with the reason."""

import os

from . import cell, debian, host, vm

BINARY = r"usr/bin/linux\.uml"


def platforms(ctx):
    if ctx.opts.no_debian:
        return []
    return [debian_platform(ctx, suite, package, arch)
            for kind, suite, package, arch in debian.WANTED if kind == "uml"]


def debian_platform(ctx, suite, package, debian_arch):
    label = debian.SUITES[suite]

    def prepare(platform):
        stanza = ctx.archive.resolve(suite, package, debian_arch)
        platform.name = f"uml {stanza['Version']} ({label})"
        needed, have = debian.libc_needed(stanza), debian.host_libc()
        if needed and have and debian.version_key(have) < debian.version_key(needed):
            platform.left_out = f"needs glibc {needed}, this host has {have}"
            return
        where, fetched = ctx.archive.fetch(stanza, debian_arch, {"linux.uml": BINARY})
        binary = os.path.join(where, "linux.uml")
        platform.kernel = host.version([binary, "--version"])
        platform.name = f"uml {platform.kernel} ({label})"
        platform.note = "" if fetched else "cached"
        platform.run = lambda: run(ctx, binary)

    return cell.Platform(name=f"{package} ({label})", kind="uml",
                         arch="x86_64", prepare=prepare)


def run(ctx, binary):
    # UML keeps its memory in a file under TMPDIR: the run's own folder.
    command = [binary, "mem=128M", f"initrd={ctx.initramfs('x86_64')}",
               "con=null", "con0=fd:0,fd:1", "quiet"]
    env = dict(os.environ, TMPDIR=ctx.work)
    code, out, err = cell.run(command, ctx.opts.timeout, env=env)
    return vm.guest_answers(ctx, out, err, f"user-mode Linux (status {code})")
