"""What makes a tool's rows: its name with the version it gives, what it
lacks on this host, and a platform of this host's kernel."""

import concurrent.futures
import contextlib
import os
import re
import threading

from . import processes
from .errors import Trouble
from .interface import HOST, Platform

# A version as most tools print it.
NUMBER = r"\d+\.\d+(?:\.\d+)?"
# The seconds a version command may take.  It is the tool's start, and in
# a suite's root just made, on a machine that makes other roots meanwhile,
# gdb's (which loads libpython) took more than 10 s.
VERSION_SECONDS = 60


def host_platform(name, kind, run, note=""):
    """A platform of the kind KIND on this host's own kernel, which RUN
    asks."""
    uname = os.uname()
    return Platform(name=name, kind=kind, kernel=uname.release, arch=uname.machine, run=run,
                    note=note, channel=HOST)


def versioned(name, version):
    """NAME, a program's name and what it is asked with, with VERSION after
    the program: "valgrind 3.19.0 --tool=none"."""
    program, rest = name.split(" ", 1) if " " in name else (name, "")
    return f"{program} {version}{' ' + rest if rest else ''}"


def options_of(name):
    """The options that a row's NAME gives its tool, after the program:
    each word, and a remark in parentheses as one, without them.  Of
    "strace -f", ("-f",); of "runc (containers' seccomp profile)",
    ("containers' seccomp profile",)."""
    rest = name.split(" ", 1)[1] if " " in name else ""
    return tuple(m.group(1) or m.group(0) for m in re.finditer(r"\(([^)]*)\)|\S+", rest))


def missing(commands, package):
    """Why a platform that runs COMMANDS, from Debian's PACKAGE, cannot be
    asked here: those of them not on PATH; or ""."""
    return _install(not_on_path(commands), package)


def _install(lacking, package):
    """What says that the commands LACKING, from Debian's PACKAGE, are
    missing; "" for none."""
    return f"{', '.join(lacking)} missing: install Debian's {package}" if lacking else ""


def not_on_path(commands):
    """Those of COMMANDS not on PATH, in order."""
    return sorted({c for c in commands if processes.current.which(c) is None})


def tool_platform(name, kind, run, note="", tool=None):
    """A row NAME of the KIND on this host, which RUN asks, of TOOL: by
    default, NAME's first word."""
    platform = host_platform(name, kind, run, note)
    platform.tool = tool or name.split(" ", 1)[0]
    platform.options = options_of(name)
    return platform


def cannot_ask(platform, commands, package, root_only=False, at_once=True):
    """Whether PLATFORM cannot be asked here, and says why: COMMANDS, from
    Debian's PACKAGE, missing (and it is not asked where this host's apt
    offers no such package: of the suites, only unstable ships minijail),
    or, where ROOT_ONLY, an ordinary user.  Whether apt offers it is found
    AT_ONCE, or else as the row is made ready, apt being read meanwhile
    beside the run's other work: where it keeps no binary cache of its
    lists, it reads them for most of a second."""
    lacking = not_on_path(commands)
    if lacking:
        if at_once:
            _say_missing(platform, lacking, package)
        else:
            _apt_names()
            platform.prepare = lambda missing: _say_missing(missing, lacking, package)
        return True
    if root_only and os.geteuid() != 0:
        platform.left_out = "needs root"
    return bool(platform.left_out)


def _say_missing(platform, lacking, package):
    """Says on PLATFORM that the commands LACKING, from Debian's PACKAGE,
    are missing: not asked where this host's apt does not offer PACKAGE,
    and otherwise its problem, which says to install it."""
    if offered(package):
        platform.problem = _install(lacking, package)
    else:
        platform.left_out = f"{', '.join(lacking)} missing, and this host's apt offers no {package}"


def offered(package):
    """Whether this host's apt knows PACKAGE; a host without apt, whose
    packages come from elsewhere, may have it."""
    names = _apt_names().result()
    return names is None or package in names


def _apt_names():
    """The future of the names of every package that this host's apt
    knows, or None, read once of each runner, in a thread of its own."""
    runner = processes.current
    return once("apt's names", lambda: _apt_packages(runner), in_thread=True)


# The process runner that what once reads was read through, and the
# future of each thing it read, by its key.
_once = [None, {}]
_once_lock = threading.Lock()


def once(key, read, in_thread=False):
    """The future of what READ() gives, read once of each process runner
    for KEY, by whichever asks first: IN_THREAD, in a thread of its own,
    or else by the one that asks, whom the others wait for."""
    with _once_lock:
        if _once[0] is not processes.current:
            _once[:] = [processes.current, {}]
        future = _once[1].get(key)
        mine = future is None
        if mine:
            future = _once[1][key] = concurrent.futures.Future()
    if mine:
        def fill():
            try:
                future.set_result(read())
            except BaseException as e:  # Trouble, Stopped: whoever waits says so
                future.set_exception(e)
        if in_thread:
            threading.Thread(target=fill, daemon=True).start()
        else:
            fill()
    return future


def _apt_packages(runner):
    """The names of every package that this host's apt knows, read
    through RUNNER, or None."""
    if runner.which("apt-cache") is None:
        return None
    try:
        code, out, _ = runner.run(["apt-cache", "pkgnames"], timeout=VERSION_SECONDS)
    except Trouble:
        return None
    # An apt that knows no package at all has no lists yet.
    names = frozenset(out.decode(errors="replace").split())
    return names if code == 0 and names else None


def name_by_version(platform, version):
    """Names PLATFORM with VERSION, the future of the version its tool
    prints (see reading_version).  A version that cannot be read leaves
    the name as it is and is the row's problem."""
    try:
        platform.version = version.result()
    except Trouble as e:
        platform.problem = f"cannot read the version of {platform.tool}: {e}"
        return
    platform.name = versioned(platform.name, platform.version)


def read_version(command, pattern=NUMBER, env=None, enter=(), packaged=None):
    """What _read_version gives, read once of each runner: the rows of one
    tool's options each read the same version, which in a suite's root
    is a start of bwrap and of the tool."""
    return _version(command, pattern, env, enter, packaged).result()


def reading_version(command, pattern=NUMBER, made_env=None):
    """The future of the version that COMMAND prints (PATTERN), as
    read_version reads it, but in a thread of its own: a kind's rows on
    this host start each tool's at once, 20 ms or more each.  MADE_ENV,
    if given, is a context that yields the environment to read it in,
    entered only where it is not read yet: a sandbox's, with a state
    folder of its own, whose path makes no other version.  Such a one is
    read by the thread that asks: each sweeps /proc as its folder goes,
    and side by side they took longer than one after another."""
    return _version(command, pattern, made_env=made_env, in_thread=not made_env)


def _version(command, pattern, env=None, enter=(), packaged=None, made_env=None,
             in_thread=False):
    key = ("version", tuple(command), pattern,
           tuple(sorted(env.items())) if env else None, tuple(enter), packaged, bool(made_env))

    def read():
        with made_env() if made_env else contextlib.nullcontext(env) as used:
            return _read_version(command, pattern, used, enter, packaged)
    return once(key, read, in_thread=in_thread)


def failed(shown, code, said):
    """What says that the command SHOWN ended with the status CODE, having
    said SAID (its output, as text): its last line, where it said any."""
    lines = said.strip().splitlines()
    return f"{shown} failed (status {code}" + (f": {lines[-1]}" if lines else "") + ")"


def _read_version(command, pattern=NUMBER, env=None, enter=(), packaged=None):
    """The first version (PATTERN) that COMMAND prints, run in the
    environment ENV if given, and through the command ENTER (a root's) if
    given.  A command that ran and prints no version of its own is of the
    version PACKAGED, its package's, if given: proot 5.4 prints "-" where
    its version goes.  Otherwise Trouble says why there is none: the
    command could not run, it failed (a failing command may print numbers
    that are no version of it, as a loader's "GLIBC_2.38 not found"), or it
    printed none.  No row is named by a version that was not read."""
    shown = " ".join(command)
    try:
        code, out, err = processes.current.run([*enter, *command], timeout=VERSION_SECONDS,
                                               env=env)
    except Trouble as e:
        raise Trouble(f"{shown}: {e}") from None
    text = (out + err).decode(errors="replace")
    said = text.strip().splitlines()
    if code != 0:
        raise Trouble(failed(shown, code, text))
    found = re.search(pattern, text)
    if found:
        return found.group(0)
    if packaged:
        return packaged
    raise Trouble(f"{shown} printed no version" + (f" ({said[0]})" if said else ""))
