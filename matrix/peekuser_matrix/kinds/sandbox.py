"""Sandboxes and container runtimes on this host: each runs the cell
runner inside it, which runs the probe there, so that what is recorded is
the probe's own status and its orphan's fate, never the sandbox's exit
status (firejail gives the status of the last process it saw end).  A
sandbox that enters a root of its own enters the run's guest root: /init,
/bin/true and /probes/FLAVOUR."""

import os
import pwd

from .. import shared

ROOT = "{root}"  # in a command: the run's guest root

# Name, Debian package, the command put in front of the cell runner, the
# command that prints the sandbox's version and the pattern of that.
SANDBOXES = [
    ("bwrap --unshare-all", "bubblewrap",
     ["bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", ROOT, "/",
      "--dev", "/dev", "--proc", "/proc"], ["bwrap", "--version"]),
    ("unshare -r -p -f -m", "util-linux", ["unshare", "-r", "-p", "-f", "-m"],
     ["unshare", "--version"]),
    ("firejail", "firejail", ["firejail", "--quiet", "--"], ["firejail", "--version"]),
    ("firejail --noprofile", "firejail", ["firejail", "--quiet", "--noprofile", "--"],
     ["firejail", "--version"]),
    ("firejail --seccomp.drop=ptrace", "firejail",
     ["firejail", "--quiet", "--seccomp.drop=ptrace", "--"], ["firejail", "--version"]),
    ("ch-run", "charliecloud-runtime", ["ch-run", ROOT, "--"], ["ch-run", "--version"]),
    # gVisor on its default platform; --rootless works for root and for
    # an ordinary user alike.
    ("runsc", "runsc", ["runsc", "--rootless", "--network=none", "do"], ["runsc", "--version"]),
    ("runsc --platform=ptrace", "runsc",
     ["runsc", "--rootless", "--network=none", "--platform=ptrace", "do"],
     ["runsc", "--version"]),
]
# gVisor's versions are dates: 0.0~20221219.
VERSION = {"runsc": r"\d+\.\d+~\d+"}
# What a sandbox needs in its environment: ch-run refuses to start without
# USER, which a CI job or a service may not have.
ENVIRONMENT = {"ch-run": lambda: {"USER": pwd.getpwuid(os.getuid()).pw_name}}


class Sandbox(shared.Kind):
    name = "sandbox"
    place = 4
    packages = tuple(shared.Package(package, shared.OPTIONAL, (command[0],))
                     for package, command in {s[1]: s[2] for s in SANDBOXES}.items())

    def add_options(self, parser):
        parser.add_argument("--no-sandboxes", action="store_true",
                            help="leave out the sandboxes and container runtimes")

    def platforms(self, ctx):
        return [] if ctx.opts.no_sandboxes else [sandbox_platform(ctx, *s) for s in SANDBOXES]


def sandbox_platform(ctx, name, package, command, version_command):
    """A sandbox, named with its version, or a row that names its package
    when it is missing."""
    uname = os.uname()
    in_root = ROOT in command
    first, rest = name.split()[0], name[len(name.split()[0]):]
    extra = ENVIRONMENT.get(first)
    env = {**extra(), **os.environ} if extra else None

    def run():
        around = [ctx.guest_root() if word == ROOT else word for word in command]
        return shared.ask_on_host(ctx, {None: []}, around=around, in_root=in_root, env=env)

    platform = shared.Platform(name=name, kind=Sandbox.name, kernel=uname.release,
                               arch=uname.machine, run=run)
    if shared.processes.which(command[0]) is None:
        platform.problem = f"{command[0]} missing: install Debian's {package}"
        return platform
    found = shared.version(version_command, VERSION.get(first, r"\d+\.\d+(?:\.\d+)?"), env)
    platform.name = f"{first} {found}{rest}"
    return platform


KIND = Sandbox()
