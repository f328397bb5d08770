"""Layers that run Linux programs: on this host, each runs the host's
static probes under its command, through the cell runner; in a guest of
another architecture, QEMU's user mode runs the x86 probes, as x86
programs run on arm64 machines."""

import os
import re
import shlex

from .. import arch, channels, debian, errors, initramfs, interface, qemu, records, roots
from ..channels import Tool
from ..debian import Entry
from ..tools import tool_platform

# The layers asked by default: QEMU's user mode is left out of the suites'
# roots, being most of their size (470 MB in Debian unstable).
LAYERS = [
    Tool("qemu-user", "qemu-user", ("qemu-x86_64", "--version"),
         under={"i386": ["qemu-i386"], "native": ["qemu-x86_64"]}),
    Tool("proot", "proot", ("proot", "--version"), under={None: ["proot"]}, in_roots=True),
    # valgrind's translation layer alone: the default tool, memcheck,
    # reports false alarms about the static C library on the probe's
    # standard error.  -q keeps valgrind's banner off it.
    Tool("valgrind --tool=none", "valgrind", ("valgrind", "--version"),
         under={None: ["valgrind", "-q", "--tool=none"]}, in_roots=True),
]

# QEMU's user mode in a guest of another architecture: the package of its
# static emulators for that architecture, the kernel it runs on, and the
# emulator of each flavour, with its path in the package.  The emulators
# are the guest's layers, and the x86 programs its programs.
GUEST_LAYERS = [
    (Entry("bookworm", "qemu-user-static", "arm64"),
     Entry("bookworm", "linux-image-arm64", "arm64")),
]
QEMU_USER = {"i386": ("qemu-i386", r"usr/bin/qemu-i386-static"),
             "native": ("qemu-x86_64", r"usr/bin/qemu-x86_64-static")}


class Layer(interface.Kind):
    name = "layer"
    summary = ("layers that run Linux programs (QEMU's user mode, proot, valgrind, or any "
               "command)")
    packages = channels.packages(LAYERS) + roots.PACKAGES
    debian = tuple(entry for pair in GUEST_LAYERS for entry in pair)
    in_roots = channels.root_packages(LAYERS)
    tools = LAYERS

    def add_options(self, parser):
        parser.add_argument("--under", action="append", default=[],
                            metavar="'COMMAND ARGS'",
                            help="add a layer of your own: the command, split as "
                                 "a shell would, is put in front of the probe's path")
        parser.add_argument("--no-layers", action="store_true",
                            help="leave out the default layers (qemu-user, proot, "
                                 "valgrind)")

    def check(self, opts):
        opts.under = [(given, given_layer(given)) for given in opts.under]

    def platforms(self, ctx):
        found = [] if ctx.opts.no_layers else channels.rows(
            ctx, self.name, self.tools, lambda tool, channel: channel.ask(ctx, tool.under))
        found += [layer_platform(ctx, given, {None: command}, command[0])
                  for given, command in ctx.opts.under]
        found += [guest_layer(ctx, *pair) for pair in GUEST_LAYERS
                  if arch.by_debian(pair[0].arch).name in ctx.arches]
        return found


def given_layer(given):
    """The command that --under GIVEN names, or BadInput."""
    try:
        command = shlex.split(given)
    except ValueError as e:
        raise errors.BadInput(f"--under {given!r}: {e}") from None
    if not command:
        raise errors.BadInput("--under needs a command")
    return command


def layer_platform(ctx, name, commands, tool=None):
    """A layer on this host, the probes run under COMMANDS (see
    records.ask_on_host), of TOOL: by default NAME's first word."""
    return tool_platform(name, Layer.name, lambda: records.ask_on_host(ctx, commands),
                         tool=tool)


def guest_layer(ctx, package, kernel):
    """QEMU's user mode from PACKAGE, in a guest of KERNEL's, a Debian
    kernel of another architecture."""
    label = debian.SUITES[package.suite]

    def prepare(platform):
        found = qemu.debian_kernel(ctx, kernel)
        archive = ctx.debian.archive(package.arch)
        stanza = archive.resolve(package)
        where, _ = archive.fetch(stanza, package.arch, dict(QEMU_USER.values()))
        upstream = re.sub(r"^\d+:|[+~-].*$", "", stanza["Version"])
        platform.name = f"qemu-user {upstream} on linux {found.version} ({label})"
        platform.kernel, platform.arch, platform.note = found.version, found.arch, found.note
        layers = {flavour: os.path.join(where, name) for flavour, (name, _) in QEMU_USER.items()}
        platform.run = lambda: qemu.Guest(found.arch, found.image).ask(
            ctx, layers=layers, flavours=initramfs.HOST_FLAVOURS, tag="qemu-user")

    # QEMU's user mode starts each program slowly in an emulated guest.
    return interface.Platform(name=f"{package.package} ({label}, {package.arch})",
                              kind=Layer.name, arch=package.arch, prepare=prepare,
                              users=interface.GUEST_USERS, estimate=15.0, tool="qemu-user")


KIND = Layer()
