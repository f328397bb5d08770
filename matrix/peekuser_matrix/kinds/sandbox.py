"""Sandboxes and container runtimes on this host: each runs the cell
runner inside it, which runs the probe there, so that what is recorded is
the probe's own status and its orphan's fate, never the sandbox's exit
status (firejail gives the status of the last process it saw end).  A
sandbox that enters a root of its own enters the run's guest root: /init,
/bin/true and the programs; an OCI runtime runs a bundle of that root per
cell, made with the runtime's own spec."""

import dataclasses
import json
import os
import pwd

from .. import roots, shared

ROOT = "{root}"        # in a command: the run's guest root
MACHINE = "{machine}"  # a name of the run's own, for what names its sandboxes
NUMBER = r"\d+\.\d+(?:\.\d+)?"


@dataclasses.dataclass(frozen=True)
class Entry:
    name: str
    package: str
    command: tuple          # put in front of the cell runner
    version: tuple          # prints the version
    pattern: str = NUMBER   # of the version in what it prints
    root_only: bool = False
    note: str = ""          # said beside its answers
    kvm_only: bool = False  # asked with --kvm alone
    in_roots: bool = False  # asked in each suite's root as well
    setuid: bool = False    # must be set-user-id: in a suite's root, as root alone


SANDBOXES = [
    Entry("bwrap --unshare-all", "bubblewrap",
          ("bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", ROOT, "/",
           "--dev", "/dev", "--proc", "/proc"), ("bwrap", "--version"), in_roots=True),
    Entry("unshare -r -p -f -m", "util-linux", ("unshare", "-r", "-p", "-f", "-m"),
          ("unshare", "--version"), in_roots=True),
    # firejail's profiles give the sandbox a /tmp of its own, which would
    # hide the matrix's programs where they are in /tmp (a build, a CI
    # job's clone): that one command of the profile is left out, and the
    # rows say so.
    Entry("firejail", "firejail", ("firejail", "--quiet", "--ignore=private-tmp", "--"),
          ("firejail", "--version"), note="with --ignore=private-tmp", in_roots=True,
          setuid=True),
    Entry("firejail --noprofile", "firejail", ("firejail", "--quiet", "--noprofile", "--"),
          ("firejail", "--version"), in_roots=True, setuid=True),
    Entry("firejail --seccomp.drop=ptrace", "firejail",
          ("firejail", "--quiet", "--ignore=private-tmp", "--seccomp.drop=ptrace", "--"),
          ("firejail", "--version"), note="with --ignore=private-tmp", in_roots=True,
          setuid=True),
    Entry("ch-run", "charliecloud-runtime", ("ch-run", ROOT, "--"), ("ch-run", "--version")),
    # gVisor on its default platform, and on each the build offers (KVM
    # needs hardware virtualisation); --rootless serves root and an
    # ordinary user alike.  Its versions are dates: 0.0~20221219.
    Entry("runsc", "runsc", ("runsc", "--rootless", "--network=none", "do"),
          ("runsc", "--version"), r"\d+\.\d+~\d+", in_roots=True),
    Entry("runsc --platform=ptrace", "runsc",
          ("runsc", "--rootless", "--network=none", "--platform=ptrace", "do"),
          ("runsc", "--version"), r"\d+\.\d+~\d+", in_roots=True),
    Entry("runsc --platform=kvm", "runsc",
          ("runsc", "--rootless", "--network=none", "--platform=kvm", "do"),
          ("runsc", "--version"), r"\d+\.\d+~\d+", kvm_only=True, in_roots=True),
    # nspawn registers nothing and keeps to the matrix's own unit, so that
    # it needs no systemd as this host's init.
    Entry("systemd-nspawn", "systemd-container",
          ("systemd-nspawn", "--quiet", "--register=no", "--keep-unit",
           f"--machine={MACHINE}", "-D", ROOT), ("systemd-nspawn", "--version"), r"\d+",
          root_only=True),
    Entry("systemd-nspawn --system-call-filter=~ptrace", "systemd-container",
          ("systemd-nspawn", "--quiet", "--register=no", "--keep-unit",
           f"--machine={MACHINE}", "--system-call-filter=~ptrace", "-D", ROOT),
          ("systemd-nspawn", "--version"), r"\d+", root_only=True),
]

# The OCI runtimes: name, package, runtime, whether with the containers'
# default seccomp profile.
RUNTIMES = [("runc", "runc", False), ("runc", "runc", True),
            ("crun", "crun", False), ("crun", "crun", True)]
# The default seccomp profile of Podman and the other container engines,
# from Debian's package.
PROFILE = "/usr/share/containers/seccomp.json"
PROFILE_PACKAGE = "golang-github-containers-common"
# crun refuses a host whose cgroups are hybrid (v1 controllers, and v2
# mounted at unified): a mount namespace of its own hides that mount.
HIDE_CGROUP2 = ("sh", "-c", '[ ! -d /sys/fs/cgroup/unified ] || '
                'mount -t tmpfs none /sys/fs/cgroup/unified && exec "$0" "$@"')
# What a sandbox needs in its environment: ch-run refuses to start without
# USER, which a CI job or a service may not have.
ENVIRONMENT = {"ch-run": lambda: {"USER": pwd.getpwuid(os.getuid()).pw_name}}


class Sandbox(shared.Kind):
    name = "sandbox"
    place = 4
    packages = tuple(shared.Package(package, shared.OPTIONAL, (command,))
                     for package, command in {
                         **{e.package: e.command[0] for e in SANDBOXES},
                         **{package: runtime for runtime, package, _ in RUNTIMES}}.items())
    packages += (shared.Package("lxc", shared.OPTIONAL, ("lxc-execute",)),
                 shared.Package("podman", shared.OPTIONAL, ("podman",)),
                 shared.Package(PROFILE_PACKAGE, shared.OPTIONAL)) + roots.PACKAGES
    # firejail warns without /etc/login.defs, its own package from Debian 13 on.
    in_roots = tuple(sorted({e.package for e in SANDBOXES if e.in_roots})) + ("login.defs",)

    def add_options(self, parser):
        parser.add_argument("--no-sandboxes", action="store_true",
                            help="leave out the sandboxes and container runtimes")

    def platforms(self, ctx):
        if ctx.opts.no_sandboxes:
            return []
        return ([sandbox_platform(ctx, n, e) for n, e in enumerate(SANDBOXES)
                 if ctx.kvm or not e.kvm_only]
                + [suite_sandbox(ctx, suite, e) for suite in ctx.suites for e in SANDBOXES
                   if e.in_roots and (ctx.kvm or not e.kvm_only)]
                + [runtime_platform(ctx, *r) for r in RUNTIMES] + [lxc_platform(ctx)]
                + [podman_platform(ctx)])


def sandbox_platform(ctx, number, entry):
    """A sandbox, named with its version, or a row that names its package
    when it is missing, or that says it needs root."""
    extra = ENVIRONMENT.get(entry.command[0])
    env = {**extra(), **os.environ} if extra else None

    def run():
        machine = f"peekuser-matrix-{os.getpid()}-{number}"
        # nspawn holds the root it enters locked: each has one of its own.
        root = ctx.guest_root(f"root-{number}" if entry.root_only else "root")
        around = [root if w == ROOT else w.replace(MACHINE, machine) for w in entry.command]
        return shared.ask_on_host(ctx, {None: []}, around=around, in_root=ROOT in entry.command,
                                  env=env)

    platform = shared.host_platform(entry.name, Sandbox.name, run, entry.note)
    if not cannot_ask(entry.command[0], entry.package, entry.root_only, platform):
        platform.name = shared.versioned(entry.name,
                                         shared.version(entry.version, entry.pattern, env))
    return platform


def suite_sandbox(ctx, suite, entry):
    """A sandbox as SUITE ships it, run in the suite's root; one that
    enters a root of its own enters the run's guest root there."""
    extra = ENVIRONMENT.get(entry.command[0])
    env = {**extra(), **os.environ} if extra else None

    inside = f"{roots.WORK}/root"
    around = [inside if w == ROOT else w for w in entry.command]

    def binds():
        return [(ctx.guest_root(), inside)] if ROOT in entry.command else []

    def ask(root):
        return root.ask(ctx, {None: []}, around=around, binds=binds(),
                        in_root=ROOT in entry.command, env=env)

    return roots.suite_platform(ctx, Sandbox.name, entry.name, entry.package, entry.version,
                                ask, suite, entry.pattern, needs_root=entry.setuid,
                                trial=lambda root: [*root.enter(ctx, binds()), *around,
                                                    "/bin/true"])


def runtime_platform(ctx, runtime, package, profiled):
    """An OCI runtime, running a bundle of the guest root per cell."""
    tag = "containers' seccomp profile" if profiled else ""

    def command(cell):
        bundle = oci_bundle(ctx, runtime, cell, profiled)
        # Its cgroups are named by the container: one name per bundle.
        line = [runtime, "--root", os.path.join(bundle, "state"), "run", "--bundle", bundle,
                f"peekuser-matrix-{os.getpid()}-{os.path.basename(bundle)}"]
        if runtime == "crun":
            line = ["unshare", "-m", *(["-r"] if os.geteuid() else []), "--", *HIDE_CGROUP2,
                    *line]
        return line, []

    name = f"{runtime} ({tag})" if tag else runtime
    platform = shared.host_platform(name, Sandbox.name, lambda: shared.ask_cells(ctx, command))
    if cannot_ask(runtime, package, False, platform):
        return platform
    if profiled and not os.path.isfile(PROFILE):
        platform.problem = f"no {PROFILE}: install Debian's {PROFILE_PACKAGE}"
        return platform
    platform.name = shared.versioned(name, shared.version([runtime, "--version"]))
    return platform


def podman_platform(ctx):
    """Podman with its default seccomp profile, running the guest root,
    with its storage, its state and its home in the run's folder.  It runs
    its containers with runc and with limits below this host's: its own
    choices, crun and higher limits, do not run on every host (crun refuses
    hybrid cgroups)."""
    folder = os.path.join(ctx.work, "podman")
    env = dict(os.environ, HOME=folder)

    def command(cell):
        os.makedirs(folder, exist_ok=True)
        return (["podman", "--root", os.path.join(folder, "storage"),
                 "--runroot", os.path.join(folder, "run"), "--tmpdir", os.path.join(folder, "tmp"),
                 "--events-backend=none", "run", "--rm", "--network=none", "--runtime", "runc",
                 "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024",
                 "--rootfs", ctx.guest_root(), *shared.in_root_command(cell)], [])

    platform = shared.host_platform("podman", Sandbox.name,
                                    lambda: shared.ask_cells(ctx, command, env),
                                    "with runc, lower limits")
    if not cannot_ask("podman", "podman", False, platform):
        platform.name = shared.versioned("podman", shared.version(["podman", "--version"]))
    return platform


def lxc_platform(ctx):
    """LXC's lxc-execute, in a container of the guest root: as root with
    the host's ids, for an ordinary user with the ids /etc/subuid and
    /etc/subgid give it."""
    maps = shared.subordinate_ids()

    def command(cell):
        name = f"peekuser-matrix-{os.getpid()}-{cell.flavour}-{cell.asker}"
        folder = os.path.join(ctx.work, "lxc")
        os.makedirs(folder, exist_ok=True)
        config = os.path.join(folder, f"{cell.flavour}-{cell.asker}.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(lxc_config(ctx.guest_root(), maps))
        return (["lxc-execute", "-n", name, "-P", folder, "-f", config, "--",
                 *shared.in_root_command(cell)], [])

    platform = shared.host_platform("lxc-execute", Sandbox.name,
                                    lambda: shared.ask_cells(ctx, command))
    if cannot_ask("lxc-execute", "lxc", False, platform):
        return platform
    if os.geteuid() != 0 and not maps:
        user = pwd.getpwuid(os.getuid()).pw_name
        platform.problem = (f"no subordinate ids for {user} in /etc/subuid and /etc/subgid: "
                            f"add them with usermod --add-subuids 100000-165535 "
                            f"--add-subgids 100000-165535 {user}")
        return platform
    platform.name = shared.versioned("lxc-execute", shared.version(["lxc-execute", "--version"]))
    return platform


def lxc_config(root, maps):
    lines = [f"lxc.rootfs.path = dir:{root}", "lxc.uts.name = peekuser", "lxc.net.0.type = empty"]
    lines += [f"lxc.idmap = {kind} 0 {start} {count}" for kind, start, count in maps]
    return "\n".join(lines) + "\n"


def cannot_ask(command, package, root_only, platform):
    """Says on PLATFORM why it cannot be asked here, if it cannot."""
    platform.problem = shared.missing([command], package)
    if not platform.problem and root_only and os.geteuid() != 0:
        platform.left_out = "needs root"
    return platform.problem or platform.left_out


def oci_bundle(ctx, runtime, cell, profiled):
    """A bundle whose container runs the cell runner on CELL's program in
    the run's guest root: the runtime's own spec (rootless for an ordinary
    user), with the containers' seccomp profile if PROFILED."""
    bundle = os.path.join(ctx.work, f"bundle-{runtime}{'-profiled' if profiled else ''}"
                                    f"-{cell.flavour}-{cell.asker}")
    os.makedirs(bundle, exist_ok=True)
    spec = [runtime, "spec", *(["--rootless"] if os.geteuid() else [])]
    code, _, err = shared.processes.run(spec, ctx.timeout, cwd=bundle)
    if code != 0:
        raise shared.Trouble(f"{' '.join(spec)} failed: {err.decode(errors='replace').strip()}")
    path = os.path.join(bundle, "config.json")
    with open(path, encoding="utf-8") as f:
        config = json.load(f)
    config["process"].update(terminal=False, args=shared.in_root_command(cell))
    config["root"] = {"path": ctx.guest_root(), "readonly": True}
    config.get("linux", {}).pop("seccomp", None)
    if profiled:
        with open(PROFILE, encoding="utf-8") as f:
            caps = set(config["process"].get("capabilities", {}).get("bounding", []))
            config["linux"]["seccomp"] = oci_seccomp(json.load(f), caps)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(config, f)
    return bundle


def oci_seccomp(profile, caps):
    """The OCI form of a container engine's seccomp profile, for a container
    with the capabilities CAPS on this host (x86_64): the rules that its
    capabilities and architecture include and do not exclude."""
    arches = next([a["architecture"], *a.get("subArchitectures", [])]
                  for a in profile["archMap"] if a["architecture"] == "SCMP_ARCH_X86_64")
    rules = []
    for rule in profile["syscalls"]:
        includes, excludes = rule.get("includes") or {}, rule.get("excludes") or {}
        if not set(includes.get("caps", [])) <= caps or set(excludes.get("caps", [])) & caps:
            continue
        if includes.get("arches") and not {"amd64", "x86_64"} & set(includes["arches"]):
            continue
        rules.append({k: rule[k] for k in ("names", "action", "args", "errnoRet")
                      if rule.get(k) not in (None, [])})
    found = {"defaultAction": profile["defaultAction"], "architectures": arches,
             "syscalls": rules}
    if profile.get("defaultErrnoRet") is not None:
        found["defaultErrnoRet"] = profile["defaultErrnoRet"]
    return found


KIND = Sandbox()
