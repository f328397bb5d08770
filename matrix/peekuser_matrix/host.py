"""The host, and the layers that run Linux programs on it.  Each cell runs
the host's static probe, under the layer's command if there is one, through
the cell runner (the guests' init), which reports what became of the probe
and of the child it left behind."""

import os
import re
import shlex
import shutil
import subprocess

from . import cell, initramfs

# The layers asked by default: name, Debian package, the command put in
# front of the probe's path (by flavour, or None for both), and the
# command that prints the layer's version.
LAYERS = [
    ("qemu-user", "qemu-user",
     {"i386": ["qemu-i386"], "native": ["qemu-x86_64"]}, ["qemu-x86_64", "--version"]),
    ("proot", "proot", {None: ["proot"]}, ["proot", "--version"]),
    # valgrind's translation layer alone: the default tool, memcheck,
    # reports false alarms about the static C library on the probe's
    # standard error.  -q keeps valgrind's banner off it.
    ("valgrind --tool=none", "valgrind",
     {None: ["valgrind", "-q", "--tool=none"]}, ["valgrind", "--version"]),
]


def platforms(ctx):
    found = [host_platform(ctx)]
    if not ctx.opts.no_layers:
        found += [layer_platform(ctx, *layer) for layer in LAYERS]
    for given in ctx.opts.under:
        command = shlex.split(given)
        found.append(_layer(ctx, given, {None: command}))
    return found


def host_platform(ctx):
    uname = os.uname()
    return cell.Platform(name=f"linux {uname.release} (this host)", kind="host",
                         kernel=uname.release, arch=uname.machine,
                         run=lambda: run_cells(ctx, {None: []}))


def layer_platform(ctx, name, package, commands, version_command):
    missing = sorted({c[0] for c in commands.values()
                      if shutil.which(c[0]) is None})
    if missing:
        platform = _layer(ctx, name, commands)
        platform.problem = (f"{', '.join(missing)} missing: "
                            f"install Debian's {package}")
        return platform
    return _layer(ctx, f"{name.split()[0]} {version(version_command)}"
                  f"{name[len(name.split()[0]):]}", commands)


def _layer(ctx, name, commands):
    uname = os.uname()
    return cell.Platform(name=name, kind="layer", kernel=uname.release,
                         arch=uname.machine,
                         run=lambda: run_cells(ctx, commands))


def version(command):
    """The first version number that COMMAND prints, or "?"."""
    try:
        done = subprocess.run(command, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=10, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    found = re.search(r"\d+\.\d+(?:\.\d+)?", done.stdout + done.stderr)
    return found.group(0) if found else "?"


def run_cells(ctx, commands):
    """Each flavour's answer under the layer's command for it."""
    answers = {}
    for flavour in cell.FLAVOURS:
        prefix = commands.get(flavour, commands.get(None))
        probe = os.path.join(ctx.guests, initramfs.PROBES[flavour])
        runner = os.path.join(ctx.guests, "matrix-init-x86_64")
        try:
            code, out, err = cell.run([runner, flavour, *prefix, probe], ctx.opts.timeout)
        except cell.Trouble as e:
            answers[flavour] = cell.Answer(problem=str(e))
            continue
        found = cell.parse_records(out.decode(errors="replace"))
        answer = found.get(flavour)
        if answer is None:
            answer = cell.Answer(problem=f"the cell runner failed (status {code}): "
                                 + err.decode(errors="replace").strip())
        elif answer.noexec and prefix:
            # The layer itself could not start: that is no answer.
            answer = cell.Answer(problem=f"cannot start {prefix[0]}: {answer.noexec}")
        answers[flavour] = answer
    return answers
