"""Layers that run Linux programs: on this host, each runs the host's
static probes under its command, through the cell runner; in a guest of
another architecture, QEMU's user mode runs the x86 probes, as x86
programs run on arm64 machines."""

import concurrent.futures
import dataclasses
import os
import re
import shlex

from .. import arch, channels, debian, errors, initramfs, interface, qemu, records, roots
from ..channels import Tool
from ..debian import Entry
from ..tools import tool_platform, versioned

# The layers asked by default: QEMU's user mode is left out of the suites'
# roots, being most of their size (470 MB in Debian unstable), and asked as
# they ship it by FETCHED_LAYERS.
LAYERS = [
    Tool("qemu-user", "qemu-user", ("qemu-x86_64", "--version"),
         under={"i386": ["qemu-i386"], "native": ["qemu-x86_64"]}),
    Tool("proot", "proot", ("proot", "--version"), under={None: ["proot"]}, in_roots=True),
    # proot without its seccomp acceleration, which proot 5.4 takes for
    # working where Debian's build lacks it.
    Tool("proot PROOT_NO_SECCOMP=1", "proot", ("proot", "--version"), under={None: ["proot"]},
         env=(("PROOT_NO_SECCOMP", "1"),), in_roots=True),
    # valgrind's translation layer alone: the default tool, memcheck,
    # reports false alarms about the static C library on the probe's
    # standard error.  -q keeps valgrind's banner off it.  Even --version
    # starts a tool, and the suites' roots hold that one alone.
    Tool("valgrind --tool=none", "valgrind", ("valgrind", "--tool=none", "--version"),
         under={None: ["valgrind", "-q", "--tool=none"]}, in_roots=True),
]


@dataclasses.dataclass(frozen=True)
class GuestLayer:
    """A layer that runs the x86 probes in a guest of another architecture,
    as x86 programs run on arm64 machines: NAME, from PACKAGE (an Entry of
    the guest's architecture), in a guest of KERNEL (an Entry).  FILES maps
    the name of each file kept of the package to its path there (a regular
    expression), and LAYERS each flavour to the file that its programs run
    under.  FLAVOURS gives the build of each flavour's programs (see
    initramfs), LIBRARIES the packages (Entries) of the further files that
    the layer loads, each with their paths in the guest mapped to their
    paths in it, and APPEND further kernel arguments: the variables that
    it sets are init's, and so the layer's."""
    name: str
    package: Entry
    kernel: Entry
    files: dict
    layers: dict
    flavours: dict = dataclasses.field(default_factory=lambda: initramfs.HOST_FLAVOURS)
    libraries: tuple = ()
    append: str = ""
    options: str = ""   # said after the name: what sets the row apart from its tool's others
    note: str = ""
    estimate: float = 0.0
    cpus: int = 1       # the guest's: its init runs as many programs at once
    apart: bool = False  # each flavour asked in a guest of its own, the guests at once


# The arm64 C library's files that box64 loads: its dynamic loader, the
# libraries it is linked with, and those it opens to stand in for an x86
# program's own.
ARM64_LIBRARIES = "(usr/)?lib/aarch64-linux-gnu/"
ARM64_LIBC = {"lib/ld-linux-aarch64.so.1": ARM64_LIBRARIES + r"ld-linux-aarch64\.so\.1",
              **{f"lib/aarch64-linux-gnu/{name}": ARM64_LIBRARIES + re.escape(name)
                 for name in ("libc.so.6", "libm.so.6", "libresolv.so.2", "libpthread.so.0",
                              "libdl.so.2", "librt.so.1", "libutil.so.1")}}

# QEMU's user mode: the emulator that runs each flavour's programs, and
# where Debian 12's qemu-user-static ships each.
QEMU_FLAVOURS = {"i386": "qemu-i386", "native": "qemu-x86_64"}
QEMU_USER = {"qemu-i386": r"usr/bin/qemu-i386-static",
             "qemu-x86_64": r"usr/bin/qemu-x86_64-static"}
BOX64_NOTE = ("box64 answers the peek itself, from a table of its own: the arm64 kernel, "
              "which has no PTRACE_PEEKUSER, never sees it")


# The processors of a guest that runs a layer: under software emulation,
# an emulator in the guest starts each program in a second or more, and
# QEMU runs each processor of an arm64 guest in a thread of its own.
# box64 starts a program sooner, and its four guests, asked at once,
# would take sixteen of the host's CPUs (--arch all: 9.7 to 11.1 s with
# two each, 10.4 to 11.1 s with four).  A guest's processors do not add
# up: a flush of the guest's TLB stops every one of them, and QEMU's user
# mode, mapping and unmapping as it starts, flushes it often.  Its eight
# programs took 2.5 to 4 s in a guest of four processors, 3.5 to 3.7 s in
# one of eight, and a flavour's four 1.2 to 1.5 s in a guest of their own.
LAYER_CPUS = 4
BOX64_CPUS = 2


def box64(suite, flavours, options="", note=""):
    """box64 as SUITE ships it, in Debian unstable's arm64 guest, with its
    banner off standard error; its programs' builds are FLAVOURS."""
    return GuestLayer("box64", Entry(suite, "box64", "arm64"),
                      Entry("sid", "linux-image-arm64", "arm64"), {"box64": r"usr/bin/box64"},
                      {"i386": "box64", "native": "box64"}, flavours,
                      ((Entry(suite, "libc6", "arm64"), ARM64_LIBC),), append="BOX64_LOG=0",
                      # a boot of the arm64 guest, which box64 starts quickly
                      options=options, note=note, estimate=6.0, cpus=BOX64_CPUS)


# The layers asked in guests of other architectures: QEMU's user mode, its
# emulators' package for arm64; and box64, with the x86_64 probe linked
# dynamically, as the programs users run are, and statically, as the
# matrix's others are.  In each, the i386 probe is static, and box64 does
# not run it.
GUEST_LAYERS = [
    GuestLayer("qemu-user", Entry("bookworm", "qemu-user-static", "arm64"),
               Entry("bookworm", "linux-image-arm64", "arm64"), QEMU_USER, QEMU_FLAVOURS,
               # QEMU's user mode starts each program slowly in an emulated guest.
               estimate=15.0, cpus=LAYER_CPUS, apart=True),
    *(layer for suite in ("trixie", "sid") for layer in (
        box64(suite, initramfs.DYNAMIC_FLAVOURS, note=BOX64_NOTE),
        box64(suite, initramfs.HOST_FLAVOURS, options=", static probes"))),
]


@dataclasses.dataclass(frozen=True)
class FetchedLayer:
    """A layer that runs this host's static probes under programs taken
    from Debian's archive, as a suite ships them, without its root: NAME,
    the tool's, from PACKAGE (an Entry of amd64).  FILES maps the name of
    each file kept of the package to its path there (a regular
    expression), and LAYERS each flavour to the file its programs run
    under."""
    name: str
    package: Entry
    files: dict
    layers: dict


# Debian 13 and unstable build QEMU's user mode statically in qemu-user
# itself, under the emulators' plain names (qemu-user-static is left as a
# transitional package in Debian 13, and is gone from unstable).
QEMU_USER_STATIC = {"qemu-i386": r"usr/bin/qemu-i386", "qemu-x86_64": r"usr/bin/qemu-x86_64"}
# The layers asked on this host as a suite ships them, where adding them
# to the suite's root would make it much larger: QEMU's user mode, whose
# static emulators run on any host.
FETCHED_LAYERS = [FetchedLayer("qemu-user", Entry(suite, "qemu-user", "amd64"),
                               QEMU_USER_STATIC, QEMU_FLAVOURS)
                  for suite in ("trixie", "sid")]


class Layer(interface.Kind):
    name = "layer"
    summary = ("layers that run Linux programs (QEMU's user mode, proot, valgrind, or any "
               "command)")
    packages = channels.packages(LAYERS) + roots.PACKAGES
    debian = tuple(dict.fromkeys(
        [entry for guest in GUEST_LAYERS
         for entry in (guest.package, guest.kernel, *(e for e, _ in guest.libraries))]
        + [fetched.package for fetched in FETCHED_LAYERS]))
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
            ctx, self.name, self.tools,
            lambda tool, channel: channel.ask(ctx, tool.under, env=tool.environment))
        found += [] if ctx.opts.no_layers else [
            fetched_layer(ctx, fetched) for fetched in FETCHED_LAYERS
            if fetched.package.suite in ctx.suites]
        found += [layer_platform(ctx, given, {None: command}, command[0])
                  for given, command in ctx.opts.under]
        found += [guest_layer(ctx, guest) for guest in GUEST_LAYERS
                  if arch.by_debian(guest.package.arch).name in ctx.arches]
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
    platform = tool_platform(name, Layer.name, lambda: records.ask_on_host(ctx, commands),
                             tool=tool)
    platform.options = tuple(commands[None][1:])
    return platform


def guest_layer(ctx, guest):
    """The layer GUEST (a GuestLayer), in a guest of its kernel."""
    package = guest.package
    label = debian.SUITES[package.suite]

    def prepare(platform):
        found = qemu.debian_kernel(ctx, guest.kernel)
        upstream, layers = layer_programs(ctx, package, guest.files, guest.layers)
        files = {}
        for library, paths in guest.libraries:
            _, there = fetched(ctx, library, {os.path.basename(p): r for p, r in paths.items()})
            files.update({p: os.path.join(there, os.path.basename(p)) for p in paths})
        platform.version = upstream
        platform.name = (f"{guest.name} {upstream} on linux "
                         f"{found.version} ({label}){guest.options}")
        platform.kernel, platform.arch = found.version, found.arch
        platform.note = ", ".join(filter(None, (found.note, guest.note)))
        tag = re.sub(r"[^a-z0-9]+", "-", f"{guest.name} {package.suite}{guest.options}")
        channel = qemu.Guest(found.arch, found.image, guest.append, guest.cpus)
        platform.run = lambda: in_guests(ctx, channel, guest, layers, files, tag)

    return interface.Platform(name=f"{package.package} ({label}, {package.arch}){guest.options}",
                              kind=Layer.name, arch=package.arch, prepare=prepare,
                              users=interface.GUEST_USERS, estimate=guest.estimate,
                              tool=guest.name, suite=package.suite,
                              options=tuple(filter(None, [guest.options.lstrip(", ")])),
                              channel=interface.GUEST)


def in_guests(ctx, channel, guest, layers, files, tag):
    """Each cell's answer from CHANNEL, a guest of GUEST's kernel whose
    initramfs (TAG) holds the flavours' LAYERS and the further FILES; or,
    where GUEST is asked apart, from a guest for each flavour, all at
    once."""
    if not guest.apart:
        return channel.ask(ctx, layers=layers, flavours=guest.flavours, files=files, tag=tag)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(guest.flavours)) as pool:
        asked = [pool.submit(channel.ask, ctx, layers={flavour: layers[flavour]},
                             flavours={flavour: build}, files=files, tag=f"{tag}-{flavour}")
                 for flavour, build in guest.flavours.items()]
    return {cell: answer for each in asked for cell, answer in each.result().items()}


def fetched_layer(ctx, layer):
    """The layer LAYER (a FetchedLayer) on this host, named by its
    package's upstream version and suite, as a suite's row is."""
    package = layer.package
    label = debian.SUITES[package.suite]

    def prepare(platform):
        upstream, layers = layer_programs(ctx, package, layer.files, layer.layers)
        platform.version = upstream
        platform.name = f"{versioned(layer.name, upstream)} ({label})"
        platform.run = lambda: records.ask_on_host(
            ctx, {flavour: [path] for flavour, path in layers.items()})

    platform = tool_platform(f"{layer.name} ({label})", Layer.name, None, tool=layer.name)
    platform.options, platform.suite, platform.prepare = (), package.suite, prepare
    return platform


def layer_programs(ctx, package, files, layers):
    """The upstream version of the package that PACKAGE (an Entry) names,
    and the path of the file that each flavour's programs run under
    (LAYERS, by its name in FILES), fetched into the cache."""
    stanza, where = fetched(ctx, package, files)
    # Of "1:7.2+dfsg-7+deb12u18", 7.2; of "0.4.3-3+dfsg-1", 0.4.3.
    upstream = re.sub(r"^\d+:|[+~-].*$", "", stanza["Version"])
    return upstream, {flavour: os.path.join(where, name) for flavour, name in layers.items()}


def fetched(ctx, entry, members):
    """The stanza of the package ENTRY names, and the folder of the files
    it keeps of it (see debian.Archive.fetch)."""
    archive = ctx.debian.archive(entry.arch)
    stanza = archive.resolve(entry)
    where, _ = archive.fetch(stanza, entry.arch, members)
    return stanza, where


KIND = Layer()
