import contextlib
import dataclasses
import fcntl
import io
import json
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import threading
import unittest
from unittest import mock

from peekuser_matrix import (errors, initramfs, interface, processes, records, runtimes,
                             sandbox_state, seccomp)
from peekuser_matrix.kinds import sandbox

from . import fakes, fixtures
from .fakes import REFUSAL

VERSIONS = {"bwrap": b"bubblewrap 0.8.0\n", "unshare": b"unshare from util-linux 2.38.1\n",
            "firejail": b"firejail version 0.9.72\n\nCompile time support:\n",
            "ch-run": b"0.31\n", "runsc": b"runsc version 0.0~20221219.0\nspec: 1.0.2-dev\n",
            "systemd-nspawn": b"systemd 252 (252.39-1~deb12u2)\n+PAM +AUDIT\n",
            "runc": b"runc version 1.1.5+ds1\ncommit: 1.1.5+ds1-1+deb12u1\n",
            "crun": b"crun version 1.8.1\ncommit: f8a096be060b22ccd3d5f3ebe44108517fbf6c30\n",
            "lxc-execute": b"5.0.2\n", "podman": b"podman version 4.3.1\n",
            "minijail": b"2026.05.18+git20261016.8787d1a-2",
            "systemd-run": b"systemd 252 (252.39-1~deb12u2)\n+PAM +AUDIT\n"}
SPEC = {"process": {"terminal": True, "args": ["sh"],
                    "capabilities": {"bounding": ["CAP_KILL", "CAP_AUDIT_WRITE"]}},
        "root": {"path": "rootfs"}, "linux": {"namespaces": [{"type": "pid"}],
                                              "seccomp": {"defaultAction": "SCMP_ACT_ALLOW"}}}
# Under a sandbox that ends with a status of its own.
answering = fakes.answering(VERSIONS, status=1, stderr=b"Parent is shutting down, bye...\n")


class Sandboxes(fakes.KindTest):
    kind = sandbox.KIND

    def platforms(self, **options):
        """The sandboxes, as root sees them."""
        with mock.patch.object(os, "geteuid", lambda: 0):
            return super().platforms(**options)

    def test_each_runs_the_cell_runner_inside_and_is_named_by_its_version(self):
        fake = self.fake(answering)
        # nspawn's cgroups, made in a scratch hierarchy.
        hierarchy = os.path.join(self.folder, "cgroup")
        os.makedirs(hierarchy)
        for name in ("systemd_hierarchies", "cgroup_hierarchies"):
            patcher = mock.patch.object(sandbox_state, name, lambda: [hierarchy])
            patcher.start()
            self.addCleanup(patcher.stop)
        self.systemd(os.path.join(sandbox.RUN, "dbus", "system_bus_socket"))
        platforms = self.platforms()[:len(sandbox.SANDBOXES) - 1]
        self.assertEqual([(p.name, p.kind, p.problem) for p in platforms], [
            (name, "sandbox", "") for name in (
                "bwrap 0.8.0 --unshare-all", "bwrap 0.8.0 --seccomp (every x86 ABI)",
                "bwrap 0.8.0 --seccomp (native only)",
                "minijail0 2026.05.18+git20261016 -S (every call but ptrace)",
                "unshare 2.38.1 -r -p -f -m",
                "firejail 0.9.72",
                "firejail 0.9.72 --noprofile", "firejail 0.9.72 --seccomp.drop=ptrace",
                "firejail 0.9.72 --allow-debuggers", "ch-run 0.31", "runsc 0.0~20221219",
                "runsc 0.0~20221219 --platform=ptrace",
                "systemd-nspawn 252", "systemd-nspawn 252 --system-call-filter=~ptrace",
                "systemd-run 252 -p SystemCallFilter=~ptrace",
                "systemd-run 252 -p SystemCallFilter=~ptrace -p SystemCallErrorNumber=EPERM",
                "systemd-run 252 -p SystemCallArchitectures=native")])
        # The rows of runsc's options read its version once, in a state
        # folder that goes with the reading.
        versions = [c.env for c in fake.calls if c.command == ["runsc", "--version"]]
        self.assertEqual(len(versions), 1)
        self.assertTrue(os.path.basename(versions[0]["TMPDIR"]).startswith(
            sandbox_state.STATE_PREFIX))
        self.assertFalse(os.path.exists(versions[0]["TMPDIR"]))
        del fake.calls[:]
        # As root, as the rows were made.
        with mock.patch.object(os, "geteuid", lambda: 0):
            for platform in platforms:
                # The sandbox's own status counts for nothing: the record is the probe's.
                self.assertEqual(platform.run(), fakes.REFUSED)
        init = os.path.join(self.guests, "matrix-init-x86_64")
        root = os.path.join(self.work, "root")
        # Each sandbox is started once, its runner running every cell in turn.
        cells = interface.cells((fakes.USER,))
        host = [init, records.CELLS, *(w for c in cells for w in (
            c.label, initramfs.host_program(self.guests, c.asker, c.flavour)))]
        inside = ["/init", records.CELLS, *(w for c in cells for w in (
            c.label, initramfs.in_guest(c.asker, c.flavour)))]
        wrap = list(sandbox_state.IN_CGROUPS)
        nspawned = [c[len(wrap)] for c in fake.commands if c[:len(wrap)] == wrap]
        services = [w.partition("=")[2].partition("=")[2].removesuffix("/")
                    for c in fake.commands if c[0] == "systemd-run" for w in c
                    if w.startswith("--setenv=")]
        self.assertEqual(fakes.fds_named(fake.calls), [
            ["bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", root, "/",
             "--dev", "/dev", "--proc", "/proc", *inside],
            *(["bwrap", "--unshare-all", "--die-with-parent", "--seccomp", processes.FD,
               "--ro-bind", root, "/", "--dev", "/dev", "--proc", "/proc", *inside]
              for _ in seccomp.FILTERS),
            ["minijail0", "-n", "-S", f"/dev/fd/{processes.FD}", "--", *host],
            ["unshare", "-r", "-p", "-f", "-m", *host],
            ["firejail", "--quiet", "--ignore=private-tmp", "--", *host],
            ["firejail", "--quiet", "--noprofile", "--", *host],
            ["firejail", "--quiet", "--ignore=private-tmp", "--seccomp.drop=ptrace", "--", *host],
            ["firejail", "--quiet", "--ignore=private-tmp", "--allow-debuggers", "--", *host],
            ["ch-run", root, "--", *inside],
            ["runsc", "--rootless", "--network=none", "--ignore-cgroups", "--panic-log=/dev/stderr",
             "do", *host],
            ["runsc", "--rootless", "--network=none", "--ignore-cgroups", "--panic-log=/dev/stderr",
             "--platform=ptrace", "do", *host],
            [*sandbox_state.IN_CGROUPS, nspawned[0], "--", "systemd-nspawn", "--quiet",
             "--register=no", "--keep-unit", f"--machine=peekuser-matrix-{os.getpid()}-13",
             "-D", os.path.join(self.work, "root-13"), *inside],
            [*sandbox_state.IN_CGROUPS, nspawned[1], "--", "systemd-nspawn", "--quiet",
             "--register=no", "--keep-unit", f"--machine=peekuser-matrix-{os.getpid()}-14",
             "--system-call-filter=~ptrace", "-D", os.path.join(self.work, "root-14"),
             *inside],
            *(["systemd-run", "--system", "--wait", "--pipe", "--quiet", "--collect", "-p",
               "RuntimeMaxSec=7s", f"--setenv=PEEKUSER_MATRIX_STATE={state}/", *properties,
               "--", *host] for state, properties in zip(services, (
                   ["-p", "SystemCallFilter=~ptrace"],
                   ["-p", "SystemCallFilter=~ptrace", "-p", "SystemCallErrorNumber=EPERM"],
                   ["-p", "SystemCallArchitectures=native"])))])
        # Each service's environment names a state folder of its own, which
        # goes with the platform: a sweep of the folder finds what the
        # service left running, though it is no process of the matrix's.
        self.assertEqual(len(set(services)), 3)
        for state in services:
            self.assertTrue(os.path.basename(state).startswith(sandbox_state.STATE_PREFIX))
            self.assertFalse(os.path.exists(state))
        # minijail0 reads its policy from the descriptor it names.
        minijail = next(c for c in fake.calls if c.command[0] == "minijail0")
        self.assertEqual(list(minijail.passed.values()), [fakes.MINIJAIL_POLICY.encode()])
        self.assertEqual(minijail.command[minijail.command.index("-S") + 1],
                         f"/dev/fd/{next(iter(minijail.passed))}")
        # nspawn starts in a cgroup of its platform's state folder, which
        # goes with it.
        self.assertEqual([os.path.dirname(os.path.dirname(p)) for p in nspawned],
                         [hierarchy, hierarchy])
        self.assertTrue(all(sandbox_state.CGROUP.match(os.path.basename(os.path.dirname(p)))
                            and p.endswith("-systemd-nspawn/cgroup.procs") for p in nspawned))
        self.assertNotEqual(*nspawned)
        self.assertEqual(os.listdir(hierarchy), [])
        ch_run = next(c for c in fake.calls if c.command[0] == "ch-run")
        self.assertTrue(ch_run.env["USER"])
        # gVisor and Charliecloud keep what they keep in TMPDIR in a state
        # folder of their own, whatever TMPDIR the matrix was given.
        for program in ("runsc", "ch-run"):
            call = next(c for c in fake.calls if c.command[0] == program)
            self.assertTrue(os.path.basename(call.env["TMPDIR"]).startswith(
                sandbox_state.STATE_PREFIX), program)
            self.assertFalse(os.path.exists(call.env["TMPDIR"]), program)
        self.assertEqual({p.tool for p in platforms},
                         {"bwrap", "minijail0", "unshare", "firejail", "ch-run", "runsc",
                          "systemd-nspawn", "systemd-run"})

    def test_the_root_holds_the_guest_s_programs(self):
        self.fake(answering)
        ctx = self.context(sandbox.KIND)
        root = ctx.guest_root()
        found = {}
        for name in ("init", "bin/true", "probes/i386", "probes/native", "controls/i386",
                     "controls/native"):
            with open(os.path.join(root, name), encoding="utf-8") as f:
                found[name] = f.read()
        self.assertEqual(found, {"init": "init x86_64", "bin/true": "true x86_64",
                                 "probes/i386": "probe i386", "probes/native": "probe x86_64",
                                 "controls/i386": "control i386",
                                 "controls/native": "control x86_64"})
        self.assertTrue(os.access(os.path.join(root, "init"), os.X_OK))
        # Where a sandbox that enters it mounts its own or binds the host's:
        # a /tmp that anyone may write, as a system's is.
        modes = {name: stat.S_IMODE(os.lstat(os.path.join(root, name)).st_mode)
                 for name in ("proc", "sys", "tmp", "usr", "etc", "dev")}
        self.assertEqual(modes, {"proc": 0o755, "sys": 0o755, "tmp": 0o1777, "usr": 0o755,
                                 "etc": 0o755, "dev": 0o755})
        self.assertEqual(sorted(os.listdir(os.path.join(root, "etc"))),
                         ["group", "hosts", "os-release", "passwd", "resolv.conf"])
        self.assertEqual(ctx.guest_root(), root)

    def test_gvisor_s_kvm_platform_with_kvm_alone(self):
        self.fake(answering)
        for kvm in (False, True):
            with self.subTest(kvm=kvm):
                names = [p.name for p in self.platforms(kvm=kvm)]
                self.assertEqual("runsc 0.0~20221219 --platform=kvm" in names, kvm)
        fake = self.fake(answering)
        self.platform("runsc 0.0~20221219 --platform=kvm", kvm=True).run()
        self.assertIn(["runsc", "--rootless", "--network=none", "--ignore-cgroups",
                       "--panic-log=/dev/stderr", "--platform=kvm", "do",
                       os.path.join(self.guests, "matrix-init-x86_64"), records.CELLS,
                       f"i386:sibling:{fakes.USER}",
                       os.path.join(self.guests, "matrix-probe-i386")],
                      [c[:11] for c in fake.commands])

    def test_lxc_maps_an_ordinary_user_s_subordinate_ids(self):
        fake = self.fake(answering)
        subids = {"/etc/subuid": "other:200000:65536\ntester:100000:65536\n",
                  "/etc/subgid": "1000:300000:1000\n"}

        def reading(path, *args, **kwargs):
            if path in subids:
                return io.StringIO(subids[path])
            return opened(path, *args, **kwargs)

        opened = open
        user = pwd.struct_passwd(("tester", "x", 1000, 1000, "", "/home/tester", "/bin/sh"))
        with mock.patch.object(os, "geteuid", lambda: 1000), \
                mock.patch.object(pwd, "getpwuid", lambda uid: user), \
                mock.patch("builtins.open", reading):
            platform = sandbox.KIND.platforms(self.context(sandbox.KIND))[-2]
            self.assertEqual((platform.name, platform.problem), ("lxc-execute 5.0.2", ""))
            del fake.calls[:]
            configs = []

            def reading_config(command):
                with open(command[6], encoding="utf-8") as f:
                    configs.append(f.read())
                modes.append(tuple(stat.S_IMODE(os.stat(path).st_mode)
                                   for path in (command[4], command[6])))
                return answering(command)

            modes = []

            fake.answer = reading_config
            platform.run()
            fake.answer = answering
        # Its containers and runtime folder are in a state folder of its
        # own, which goes at the end, not in the user's home.
        state = fake.commands[0][4]
        token = os.path.basename(state).removeprefix(sandbox_state.STATE_PREFIX)
        self.assertEqual(fake.commands[0], [
            "lxc-execute", "-n", f"peekuser-matrix-{token}-i386-sibling", "-P", state, "-f",
            os.path.join(state, "i386-sibling.conf"), "--", "/init", "i386:sibling:tester",
            "/probes/i386"])
        self.assertEqual((fake.calls[0].env["HOME"], fake.calls[0].env["XDG_RUNTIME_DIR"]),
                         (state, state))
        self.assertFalse(os.path.exists(state))
        self.assertEqual(configs[0], f"lxc.rootfs.path = dir:{self.work}/root\n"
                         "lxc.uts.name = peekuser\nlxc.net.0.type = empty\n"
                         f"lxc.cgroup.dir.monitor.pivot = peekuser-matrix-{token}-lxc-pivot\n"
                         f"lxc.idmap = u 0 {os.getuid()} 1\nlxc.idmap = g 0 {os.getgid()} 1\n"
                         "lxc.idmap = u 1 100000 65535\nlxc.idmap = g 1 300000 999\n")
        # The container's root is the user, whose state folder and
        # configurations are the user's alone.
        self.assertEqual(set(modes), {(0o700, 0o600)})
        # Its monitor's last cgroup is one that goes with the state folder.
        self.assertTrue(sandbox_state.CGROUP.search(f"peekuser-matrix-{token}-lxc-pivot"))
        # The ids it advises are the first that no user holds.
        subids["/etc/subgid"] = "other:300000:1000\n"
        subids["/etc/subuid"] = "other:100000:65536\n"
        with mock.patch.object(os, "geteuid", lambda: 1000), \
                mock.patch.object(pwd, "getpwuid", lambda uid: user), \
                mock.patch("builtins.open", reading):
            platform = sandbox.KIND.platforms(self.context(sandbox.KIND))[-2]
        self.assertEqual(platform.problem, (
            "no subordinate ids for tester in /etc/subuid and /etc/subgid: add them with "
            "usermod --add-subuids 165536-231071 --add-subgids 165536-231071 tester"))

    def test_podman_keeps_its_state_in_a_short_folder_of_its_own(self):
        for euid in (0, 1000):
            with self.subTest(euid=euid):
                configs = []
                # Its four cells are under way at once, each in a container.
                under_way = threading.Barrier(4, timeout=10)

                def podman(command):
                    # Its configuration, as Podman reads it from its home.
                    if "--root" in command:
                        under_way.wait()
                        home = command[command.index("--root") + 1].removesuffix("/storage")
                        with open(os.path.join(home, ".config", "containers",
                                               "containers.conf"), encoding="utf-8") as f:
                            configs.append(f.read())
                    return answering(command)

                fake = self.fake(podman)
                watchdogs = []

                @contextlib.contextmanager
                def watchdog(command):
                    watchdogs.append(command)
                    yield mock.Mock(stdout=io.BytesIO(b"watching\n"), pid=-1)

                fake.stream = watchdog
                with mock.patch.object(os, "geteuid", lambda: euid), \
                        mock.patch.object(processes, "kill_tree") as killed:
                    platform = sandbox.KIND.platforms(self.context(sandbox.KIND))[-1]
                    self.assertEqual((platform.name, platform.note, platform.tool),
                                     ("podman 4.3.1", "with runc, lower limits", "podman"))
                    del fake.calls[:]
                    self.assertEqual(platform.run()[fakes.cell("i386")], interface.Answer(
                        status="exit:1", child="exit:0", stderr=REFUSAL))
                line = next(c for c in fake.commands if c[-1] == "/probes/i386")
                state = line[line.index("--root") + 1].removesuffix("/storage")
                # Podman refuses a run root longer than 50 characters.
                self.assertLessEqual(len(os.path.join(state, "run")), 50)
                token = os.path.basename(state).removeprefix(sandbox_state.STATE_PREFIX)
                alone = list(runtimes.ALONE) if euid == 0 else []
                cgroup = [f"--cgroup-parent=/peekuser-matrix-{token}-podman"] if euid == 0 else []
                self.assertEqual(line, [
                    *alone, "podman", "--root", f"{state}/storage", "--runroot", f"{state}/run",
                    "--tmpdir", f"{state}/tmp", "--events-backend=none", "run", "--rm",
                    "--network=none", "--runtime", "runc", "--ulimit", "nofile=1024:1024",
                    "--ulimit", "nproc=1024:1024", *cgroup, "--rootfs",
                    os.path.join(self.work, "root"), "/init", f"i386:sibling:{fakes.USER}",
                    "/probes/i386"])
                self.assertEqual((fake.calls[0].env["HOME"], fake.calls[0].env["XDG_RUNTIME_DIR"]),
                                 (state, state))
                self.assertFalse(os.path.exists(state))
                # Its locks in files of its state folder, not in /dev/shm.
                self.assertEqual(set(configs), {'[engine]\nlock_type = "file"\n'})
                # An ordinary user's pause process is watched while it runs.
                self.assertEqual(watchdogs, [] if euid == 0 else [
                    [*runtimes.PAUSE_WATCHDOG, f"{state}/tmp/pause.pid"]])
                self.assertEqual(killed.call_args_list, [] if euid == 0 else [mock.call(-1)])

    def test_root_s_lxc_keeps_its_state_folder_to_itself(self):
        fake = self.fake(answering)
        platform = next(p for p in self.platforms() if p.tool == "lxc-execute")
        modes = []

        def stating(command):
            modes.append(stat.S_IMODE(os.stat(command[4]).st_mode))
            return answering(command)

        fake.answer = stating
        with mock.patch.object(os, "geteuid", lambda: 0):
            platform.run()
        self.assertEqual(modes, [0o700] * 4)

    def test_nspawn_needs_root(self):
        self.fake(answering)
        with mock.patch.object(os, "geteuid", lambda: 1000):
            platforms = sandbox.KIND.platforms(self.context(sandbox.KIND))
        self.assertEqual([p.name for p in platforms if p.left_out == "needs root"],
                         ["systemd-nspawn", "systemd-nspawn --system-call-filter=~ptrace"])

    def test_an_oci_runtime_runs_a_bundle_of_the_guest_root(self):
        fake = self.fake()

        def oci(command):
            if fakes.is_version(command):
                return answering(command)
            if command[1] == "spec":
                with open(os.path.join(fake.calls[-1].cwd, "config.json"), "w") as f:
                    json.dump(SPEC, f)
                return 0, b"", b""
            bundle = command[command.index("--bundle") + 1]
            with open(os.path.join(bundle, "config.json"), encoding="utf-8") as f:
                configs[os.path.basename(bundle)] = json.load(f)
            return 1, fakes.result(configs[os.path.basename(bundle)]["process"]["args"][1]), b""

        configs = {}

        fake.answer = oci
        profile = {"defaultAction": "SCMP_ACT_ERRNO", "defaultErrnoRet": 38,
                   "archMap": [{"architecture": "SCMP_ARCH_X86_64",
                                "subArchitectures": ["SCMP_ARCH_X86", "SCMP_ARCH_X32"]}],
                   "syscalls": [
                       {"names": ["ptrace"], "action": "SCMP_ACT_ALLOW", "args": [],
                        "includes": {}, "excludes": {}},
                       {"names": ["mount"], "action": "SCMP_ACT_ALLOW", "args": [],
                        "includes": {"caps": ["CAP_SYS_ADMIN"]}, "excludes": {}},
                       {"names": ["kill"], "action": "SCMP_ACT_ALLOW", "args": None,
                        "includes": {"caps": ["CAP_KILL"]}, "excludes": {}},
                       {"names": ["arch_prctl"], "action": "SCMP_ACT_ALLOW", "args": [],
                        "includes": {"arches": ["s390x"]}, "excludes": {}},
                       {"names": ["personality"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1,
                        "includes": {}, "excludes": {"caps": ["CAP_KILL"]}}]}
        path = os.path.join(self.folder, "seccomp.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        # As root: the bundles' spec is not rootless, crun needs no user namespace.
        profiled = [dataclasses.replace(t, files=((path, "a package"),)) if t.files else t
                    for t in sandbox.RUNTIMES]
        with mock.patch.object(sandbox.KIND, "tools", sandbox.SANDBOXES + profiled), \
                mock.patch.object(os, "geteuid", lambda: 0):
            platforms = [p for p in self.platforms() if p.name.startswith(("runc", "crun"))]
            self.assertEqual([p.name for p in platforms], [
                "runc 1.1.5", "runc 1.1.5 (containers' seccomp profile)",
                "crun 1.8.1", "crun 1.8.1 (containers' seccomp profile)"])
            del fake.calls[:]
            for platform in platforms:
                self.assertEqual(platform.run()[fakes.cell("native")], interface.Answer(
                    status="exit:1", child="exit:0", stderr=REFUSAL))
        runs = [c for c in fake.commands if "run" in c]
        # Each bundle is in its platform's state folder, which goes with it.
        states = [os.path.dirname(c[c.index("--bundle") + 1]) for c in runs]
        self.assertEqual([os.path.basename(s).startswith(sandbox_state.STATE_PREFIX)
                          for s in states], [True] * len(runs))
        self.assertEqual(len(set(states)), len(platforms))
        self.assertFalse(any(map(os.path.exists, states)))
        bundle = os.path.join(states[2], "bundle-runc-native-sibling")
        self.assertEqual(runs[2], ["runc", "--root", os.path.join(bundle, "state"), "run",
                                   "--bundle", bundle,
                                   f"peekuser-matrix-{os.getpid()}-bundle-runc-native-sibling"])
        crun = os.path.join(states[13], "bundle-crun-profiled-i386-control")
        self.assertEqual(runs[13][:3] + runs[13][-7:], [
            "unshare", "-m", "--", "crun", "--root", os.path.join(crun, "state"), "run",
            "--bundle", crun, f"peekuser-matrix-{os.getpid()}-bundle-crun-profiled-i386-control"])
        config = configs["bundle-crun-profiled-i386-control"]
        self.assertEqual((config["process"]["terminal"], config["process"]["args"],
                          config["root"]),
                         (False, ["/init", f"i386:control:{fakes.USER}", "/controls/i386"],
                          {"path": os.path.join(self.work, "root"), "readonly": True}))
        self.assertEqual(config["linux"]["seccomp"], {
            "defaultAction": "SCMP_ACT_ERRNO", "defaultErrnoRet": 38,
            "architectures": ["SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"],
            "syscalls": [{"names": ["ptrace"], "action": "SCMP_ACT_ALLOW"},
                         {"names": ["kill"], "action": "SCMP_ACT_ALLOW"}]})
        self.assertNotIn("seccomp", configs["bundle-runc-native-sibling"]["linux"])
        self.assertEqual(len(runs), 4 * len(platforms))
        # Root's container has its cgroups named for its state folder; an
        # ordinary user's is rootless, with none of the matrix's naming.
        token = os.path.basename(states[2]).removeprefix(sandbox_state.STATE_PREFIX)
        self.assertEqual(configs["bundle-runc-native-sibling"]["linux"]["cgroupsPath"],
                         f"/peekuser-matrix-{token}-bundle-runc-native-sibling")
        self.assertEqual([c for c in fake.commands if c[1:2] == ["spec"]][:1], [["runc", "spec"]])
        configs.clear()
        del fake.calls[:]
        with mock.patch.object(os, "geteuid", lambda: 1000):
            self.platform("runc").run()
        self.assertEqual([c for c in fake.commands if c[1:2] == ["spec"]][:1],
                         [["runc", "spec", "--rootless"]])
        self.assertEqual([c.get("cgroupsPath") for c in
                          (config["linux"] for config in configs.values())], [None] * 4)

    def test_a_missing_sandbox_names_its_package(self):
        packages = {"bwrap": "bubblewrap", "unshare": "util-linux", "firejail": "firejail",
                    "ch-run": "charliecloud-runtime", "runsc": "runsc",
                    "systemd-nspawn": "systemd-container", "runc": "runc", "crun": "crun",
                    "lxc-execute": "lxc", "podman": "podman", "minijail0": "minijail",
                    "systemd-run": "systemd"}
        self.systemd(os.path.join(sandbox.RUN, "dbus", "system_bus_socket"))
        self.check_missing(packages, answering)

    def test_systemd_run_asks_the_user_s_manager_where_there_is_one(self):
        runtime = os.path.join(self.folder, "user")
        private, bus = (os.path.join(runtime, "systemd", "private"),
                        os.path.join(runtime, "bus"))
        system_bus = os.path.join(self.folder, "run", "dbus", "system_bus_socket")
        no_init = f"this host's init is no systemd (no {self.folder}/run/systemd/system)"
        no_manager = "no systemd manager of tester's own (no $XDG_RUNTIME_DIR/systemd/private)"
        cases = [  # as root or not, with systemd as init, its sockets and the
            # environment: why not asked, or ""
            (True, False, [], {}, no_init),
            (True, True, [], {}, f"no D-Bus at {system_bus}, which systemd-run --wait needs"),
            (True, True, [system_bus], {}, ""),
            (False, True, [system_bus], {}, no_manager),
            (False, True, [private], {}, no_manager),
            (False, True, [bus], {"XDG_RUNTIME_DIR": runtime}, no_manager),
            (False, True, [private], {"XDG_RUNTIME_DIR": runtime},
             f"no D-Bus at {bus}, which systemd-run --wait needs"),
            (False, True, [private, bus], {"XDG_RUNTIME_DIR": runtime}, ""),
            (False, True, [private],
             {"XDG_RUNTIME_DIR": runtime, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/elsewhere"},
             "")]
        user = pwd.struct_passwd(("tester", "x", 1000, 1000, "", "/home/tester", "/bin/sh"))
        for root, init, sockets, env, why in cases:
            with self.subTest(root=root, init=init, sockets=sockets, env=env), \
                    mock.patch.object(os, "geteuid", lambda: 0 if root else 1000), \
                    mock.patch.object(pwd, "getpwuid", lambda uid: user), \
                    mock.patch.dict(os.environ, env):
                for folder in (sandbox.RUN, runtime):
                    shutil.rmtree(folder, ignore_errors=True)
                if init:
                    self.systemd(*sockets)
                fake = self.fake(answering)
                rows = [p for p in sandbox.KIND.platforms(self.context(sandbox.KIND))
                        if p.tool == "systemd-run"]
                self.assertEqual([p.left_out for p in rows], [why] * 3)
                self.assertEqual([p.problem for p in rows], [""] * 3)
                if why:  # nothing is run, not even for a version
                    self.assertNotIn("systemd-run", [c[0] for c in fake.commands])
                    continue
                rows[0].run()
                self.assertEqual(fake.commands[-1][:2],
                                 ["systemd-run", "--system" if root else "--user"])

    def test_a_sandbox_that_runs_nothing_is_no_answer(self):
        self.fake(lambda command: (0, VERSIONS["firejail"], b"") if fakes.is_version(command)
                  else (1, b"", b"Error: cannot establish communication with the parent\n"))
        self.assertEqual(self.platform("firejail").run()[fakes.cell("native")], interface.Answer(
            problem="the cell runner failed (status 1): Error: cannot establish communication "
                    "with the parent"))

    def test_left_out(self):
        self.fake(answering)
        self.assertEqual(self.platforms(no_sandboxes=True), [])

    def test_an_oci_runtime_s_second_try_starts_from_a_clean_bundle(self):
        # The runtime's spec refuses a bundle that has a config.json, as
        # runc's and crun's do; the first native run crashes.
        fake = self.fake()
        crashed = []

        def oci(command):
            if fakes.is_version(command):
                return answering(command)
            if command[1] == "spec":
                path = os.path.join(fake.calls[-1].cwd, "config.json")
                if os.path.exists(path):
                    return 1, b"", b"File config.json exists. Remove it first\n"
                with open(path, "w") as f:
                    json.dump(SPEC, f)
                return 0, b"", b""
            bundle = command[command.index("--bundle") + 1]
            if bundle.endswith("native-sibling") and not crashed:
                crashed.append(bundle)
                return 2, b"", b"panic: runtime error\n"
            with open(os.path.join(bundle, "config.json"), encoding="utf-8") as f:
                return 1, fakes.result(json.load(f)["process"]["args"][1]), b""

        fake.answer = oci
        with mock.patch.object(os, "geteuid", lambda: 0):
            platform = next(p for p in self.platforms() if p.name == "runc 1.1.5")
            answer = platform.run()[fakes.cell("native")]
        self.assertEqual(answer, interface.Answer(
            status="exit:1", child="exit:0", stderr=REFUSAL,
            retried="the cell runner failed (status 2): panic: runtime error"))

    def test_a_version_that_cannot_be_read_is_the_row_s_problem(self):
        cases = {"said no number": (0, b"runc version unknown\n", b""),
                 "failed": errors.Trouble("cannot start runc: Permission denied")}
        reasons = {"said no number": "runc --version printed no version "
                                     "(runc version unknown)",
                   "failed": "runc --version: cannot start runc: Permission denied"}
        for case, said in cases.items():
            with self.subTest(case):
                self.fake(lambda command, said=said: said if command[0] == "runc"
                          else answering(command))
                platform = next(p for p in self.platforms() if p.tool == "runc")
                self.assertEqual((platform.name, platform.problem),
                                 ("runc", f"cannot read the version of runc: {reasons[case]}"))


# Starts the command in its arguments, prints its pid and then copies the
# first line it prints, and sleeps until it is killed.
PARENT = ("import subprocess, sys, time\n"
          "child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)\n"
          "print(child.pid, flush=True)\n"
          "sys.stdout.buffer.write(child.stdout.readline()); sys.stdout.flush()\n"
          "time.sleep(1000)")


def gone(pid):
    """Whether the process PID has ended (reaped, or a zombie)."""
    fields = fixtures.stat_fields(pid)
    return fields is None or fields[0] == "Z"


class PauseWatchdog(unittest.TestCase):
    def test_the_kernel_has_it_kill_the_pause_process_when_its_parent_dies(self):
        # A process named catatonit (what Podman's pause process runs) is
        # killed; another whose pid the file names is not.
        for name, fate in (("catatonit", -9), ("not-catatonit", None)):
            with self.subTest(name=name), tempfile.TemporaryDirectory() as folder:
                program = os.path.join(folder, name)
                shutil.copy(shutil.which("sleep"), program)
                with subprocess.Popen([program, "1000"]) as pause:
                    with open(os.path.join(folder, "pause.pid"), "w", encoding="ascii") as f:
                        f.write(f"{pause.pid}\n")
                    with subprocess.Popen([*fixtures.PYTHON, "-c", PARENT, *runtimes.PAUSE_WATCHDOG,
                                           os.path.join(folder, "pause.pid")],
                                          stdout=subprocess.PIPE) as parent:
                        watchdog = int(parent.stdout.readline())
                        self.assertEqual(parent.stdout.readline(), b"watching\n")
                        # The one to be killed is not while the parent lives
                        # (the other's end below says it never was).
                        with contextlib.suppress(subprocess.TimeoutExpired):
                            pause.wait(0.2 if fate else 0)
                        self.assertIsNone(pause.returncode)
                        parent.kill()
                    # Once the watchdog has ended, what it did is done: a
                    # kill sent, or none.
                    fixtures.until(lambda: gone(watchdog), "the watchdog ended")
                    with contextlib.suppress(subprocess.TimeoutExpired):
                        pause.wait(10 if fate else 0)
                    ended = pause.poll()
                    pause.kill()
                self.assertEqual(ended, fate)


class StateFolder(unittest.TestCase):
    def test_it_is_made_in_this_user_s_own_short_runtime_folder_or_else_in_tmp(self):
        with tempfile.TemporaryDirectory(dir="/tmp", prefix="r") as runtime:
            shared = os.path.join(runtime, "shared")
            long = os.path.join(runtime, "x" * sandbox_state.SHORT)
            for folder, mode in ((runtime, 0o700), (shared, 0o777), (long, 0o700)):
                os.makedirs(folder, exist_ok=True)
                os.chmod(folder, mode)
            cases = {  # XDG_RUNTIME_DIR: where state folders are made
                runtime: [runtime, "/tmp"], shared: ["/tmp"], long: ["/tmp"],
                os.path.join(runtime, "none"): ["/tmp"], "": ["/tmp"]}
            for given, bases in cases.items():
                with self.subTest(given), mock.patch.dict(os.environ, XDG_RUNTIME_DIR=given):
                    self.assertEqual(sandbox_state.state_bases(), bases)

    def test_a_cgroup_whose_folder_is_elsewhere_is_removed_only_when_empty(self):
        # Another matrix, with state folders this one does not see, runs
        # a sandbox in one: it is left to that matrix.
        with tempfile.TemporaryDirectory() as hierarchy, \
                subprocess.Popen(["sleep", "1000"]) as other:
            self.addCleanup(other.kill)
            busy, empty = (os.path.join(hierarchy, f"{sandbox_state.CGROUP_PREFIX}{name}-runc")
                           for name in ("busy_001", "empty_01"))
            os.makedirs(empty)
            os.makedirs(os.path.join(busy, "payload"))
            with open(os.path.join(busy, "payload", "cgroup.procs"), "w", encoding="ascii") as f:
                f.write(f"{other.pid}\n")
            with mock.patch.object(sandbox_state, "cgroup_hierarchies", lambda: [hierarchy]):
                sandbox_state.sweep()
            alive = other.poll() is None
            other.kill()
            self.assertEqual((os.path.exists(busy), os.path.exists(empty), alive),
                             (True, False, True))

    def test_a_folder_that_lost_its_lock_is_swept_once_it_is_stale(self):
        # What a sandbox that outlived its platform made again, without the
        # lock: swept once stale, with what is in it; a new one is kept.
        with tempfile.TemporaryDirectory(dir="/tmp", prefix="r") as runtime, \
                mock.patch.dict(os.environ, XDG_RUNTIME_DIR=runtime):
            os.chmod(runtime, 0o700)
            stale, fresh = (os.path.join(runtime, f"{sandbox_state.STATE_PREFIX}{name}")
                            for name in ("stale_01", "fresh_01"))
            for folder in (stale, fresh):
                os.makedirs(os.path.join(folder, "bundle", "state"), mode=0o700)
            os.utime(stale, (0, 0))
            sandbox_state.sweep()
            self.assertEqual((os.path.exists(stale), os.path.exists(fresh)), (False, True))
            shutil.rmtree(fresh)

    def test_what_no_run_of_this_user_s_made_is_left_however_stale(self):
        # Named as a state folder, but not as mkdtemp names one, or another
        # user may write it, or it is a link: none is this run's to clear.
        with tempfile.TemporaryDirectory(dir="/tmp", prefix="r") as runtime, \
                mock.patch.dict(os.environ, XDG_RUNTIME_DIR=runtime):
            os.chmod(runtime, 0o700)
            elsewhere = os.path.join(runtime, "elsewhere")
            os.makedirs(os.path.join(elsewhere, "bundle"))
            named = {name: os.path.join(runtime, sandbox_state.STATE_PREFIX + name)
                     for name in ("mine_001", "NOT_MINE", "shared01", "linked01", "others01")}
            for name, folder in named.items():
                if name == "linked01":
                    os.symlink(elsewhere, folder)
                    continue
                os.makedirs(os.path.join(folder, "bundle"), mode=0o700)
                if name == "shared01":
                    os.chmod(folder, 0o770)
                if name == "others01" and os.geteuid() == 0:
                    os.chown(folder, 65534, 65534)
                os.utime(folder, (0, 0))
            sandbox_state.sweep()
            left = {name for name, folder in named.items() if os.path.lexists(folder)}
            others = {"others01"} if os.geteuid() == 0 else set()
            self.assertEqual(left, {"NOT_MINE", "shared01", "linked01"} | others)
            self.assertTrue(os.path.isdir(os.path.join(elsewhere, "bundle")))

    def test_a_sweep_as_a_state_folder_is_made_leaves_it(self):
        # Another platform's sweep, as this one takes its lock.
        real, swept = fcntl.flock, []

        def flock(file, how):
            if not swept and how == fcntl.LOCK_EX:
                swept.append(file.name)
                sandbox_state.sweep()
            return real(file, how)

        with mock.patch.object(sandbox_state.fcntl, "flock", flock), \
                sandbox_state.state_folder() as state:
            self.assertEqual(len(swept), 1)
            self.assertEqual(sorted(os.listdir(state)), [sandbox_state.STATE_LOCK])
        self.assertFalse(os.path.exists(state))

    def test_a_folder_another_sweep_cleared_as_this_one_took_its_lock_is_left(self):
        # The lock file was opened, then the run that held it cleared the
        # folder and let go: the lock taken then is of a folder that is
        # gone, and no longer this run's to clear.
        with tempfile.TemporaryDirectory(dir="/tmp", prefix="r") as runtime, \
                mock.patch.dict(os.environ, XDG_RUNTIME_DIR=runtime):
            os.chmod(runtime, 0o700)
            folder = os.path.join(runtime, f"{sandbox_state.STATE_PREFIX}gone_001")
            os.makedirs(folder, mode=0o700)
            open(os.path.join(folder, sandbox_state.STATE_LOCK), "w").close()
            real = fcntl.flock

            def flock(file, how):
                if how & fcntl.LOCK_NB and os.path.exists(folder):
                    sandbox_state.clear(folder)  # the other run's
                return real(file, how)

            with mock.patch.object(sandbox_state.fcntl, "flock", flock):
                sandbox_state.sweep()
            self.assertFalse(os.path.exists(folder))

    def test_what_names_it_goes_with_it(self):
        # A process that a sandbox left, which names the state folder in
        # its command line (conmon) or its environment (runc init), is
        # killed when the folder goes; one that names neither is not.
        for where in ("command line", "environment", "neither"):
            with self.subTest(where=where):
                with sandbox_state.state_folder() as state:
                    path = os.path.join(state, "container")
                    line = [*fixtures.PYTHON, "-c", "import time; time.sleep(1000)",
                            path if where == "command line" else "elsewhere"]
                    env = dict(os.environ, STATE=path if where == "environment" else "")
                    left = subprocess.Popen(line, env=env, start_new_session=True)
                    self.addCleanup(left.kill)
                    # Until its exec it has this process's command line and
                    # environment; what a sandbox left has long run its own.
                    fixtures.until(lambda: b"time.sleep" in sandbox_state.command_line(left.pid),
                                   "the program ran")
                # Its kill, if any, was sent before the folder went.
                with contextlib.suppress(subprocess.TimeoutExpired):
                    left.wait(5 if where != "neither" else 0)
                self.assertEqual((left.poll(), os.path.exists(state)),
                                 (None if where == "neither" else -9, False))
                left.kill()
                left.wait()

    def test_the_pause_process_whose_pid_it_keeps_goes_with_it_if_it_is_catatonit(self):
        # Rootless Podman's pause process names no path: its pid is in a
        # pause.pid below the folder.  A pid there that is now another
        # program's is not killed.
        for name, fate in (("catatonit", -9), ("not-catatonit", None)):
            with self.subTest(name=name), tempfile.TemporaryDirectory() as programs:
                program = os.path.join(programs, name)
                shutil.copy(shutil.which("sleep"), program)
                with sandbox_state.state_folder() as state:
                    pause = subprocess.Popen([program, "1000"], start_new_session=True)
                    self.addCleanup(pause.kill)
                    os.makedirs(os.path.join(state, "tmp", "podman"))
                    with open(os.path.join(state, "tmp", "podman", "pause.pid"), "w",
                              encoding="ascii") as f:
                        f.write(f"{pause.pid}\n")
                    fixtures.until(lambda: sandbox_state.process_of(pause.pid, name[:15]),
                                   "the program ran")
                with contextlib.suppress(subprocess.TimeoutExpired):
                    pause.wait(5 if fate else 0)
                self.assertEqual(pause.poll(), fate)
                pause.kill()
                pause.wait()

    def test_the_kernel_s_threads_and_others_processes_are_none_of_this_user_s(self):
        # A kernel thread (PF_KTHREAD among the flags of its stat) runs no
        # program; a child does.  Another user's process (as root, a child
        # run as nobody; otherwise root's) is not this user's.
        def kernel_thread(pid):
            fields = fixtures.stat_fields(pid)
            return fields is not None and int(fields[6]) & 0x00200000

        def owner(pid):
            with contextlib.suppress(OSError):
                return os.stat(f"/proc/{pid}").st_uid
            return os.geteuid()  # ended

        other = {"user": 65534} if os.geteuid() == 0 else {}
        with subprocess.Popen(["sleep", "1000"]) as child, \
                subprocess.Popen(["sleep", "1000"], **other) as others:
            self.addCleanup(child.kill)
            self.addCleanup(others.kill)
            found = set(sandbox_state.own_processes())
            threads = {int(n) for n in os.listdir("/proc") if n.isdigit() and kernel_thread(n)}
            not_mine = {pid for pid in found if owner(pid) != os.geteuid()}
            child.kill()
            others.kill()
        self.assertEqual((found & threads, not_mine, child.pid in found,
                          others.pid in found), (set(), set(), True, not other))


# Mounts as /proc/self/mountinfo gives them: optional fields before the
# "-", a blank in a mount point as \040.
MOUNTINFO = """\
22 1 0:21 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755
23 22 0:22 / /sys/fs/cgroup/unified rw,nosuid,relatime shared:10 - cgroup2 cgroup2 rw,nsdelegate
24 22 0:23 / /sys/fs/cgroup/systemd rw,relatime shared:11 - cgroup cgroup rw,xattr,name=systemd
25 22 0:24 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory
40 1 0:30 / /tmp/state\\040folder/run rw shared:20 master:3 - tmpfs none rw,size=64k
"""


class Mounts(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.mountinfo = os.path.join(folder.name, "mountinfo")
        with open(self.mountinfo, "w", encoding="utf-8") as f:
            f.write(MOUNTINFO)

    def test_each_mount_s_point_type_and_options(self):
        self.assertEqual(sandbox_state.mount_table(self.mountinfo), [
            ("/sys/fs/cgroup", "tmpfs", {"ro", "mode=755"}),
            ("/sys/fs/cgroup/unified", "cgroup2", {"rw", "nsdelegate"}),
            ("/sys/fs/cgroup/systemd", "cgroup", {"rw", "xattr", "name=systemd"}),
            ("/sys/fs/cgroup/memory", "cgroup", {"rw", "memory"}),
            ("/tmp/state folder/run", "tmpfs", {"rw", "size=64k"})])

    def test_the_hierarchies_and_what_is_below_a_folder(self):
        table = sandbox_state.mount_table(self.mountinfo)
        with mock.patch.object(sandbox_state, "mount_table", lambda: table):
            self.assertEqual(sandbox_state.cgroup_hierarchies(), [
                "/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup/memory"])
            # systemd keeps its cgroups in the unified one, or the one named systemd.
            self.assertEqual(sandbox_state.systemd_hierarchies(),
                             ["/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"])
            self.assertEqual(sandbox_state.mounts_below("/tmp/state folder"),
                             ["/tmp/state folder/run"])
            self.assertEqual(sandbox_state.mounts_below("/tmp/state"), [])

    def test_this_process_s_own_mounts_are_read(self):
        self.assertIn(("/proc", "proc"), [(point, kind) for point, kind, _ in
                                          sandbox_state.mount_table()])


class Alone(unittest.TestCase):
    def test_root_s_podman_runs_alone_in_a_namespace_that_dies_with_it(self):
        # Its first process is pid 1 of a PID namespace of its own, whose
        # /proc shows that namespace's processes alone, and every process
        # in it ends when what runs it is killed.
        prefix = []
        if os.geteuid() != 0:
            fixtures.need_user_namespace()
            prefix = ["unshare", "--user", "--map-root-user"]
        script = 'sleep 1000 & echo $$ $(ls /proc | grep -c "^[0-9]"); wait'
        with subprocess.Popen([*prefix, *runtimes.ALONE, "sh", "-c", script],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as started:
            try:
                said = started.stdout.readline().split()
                inside = fixtures.descendants(started.pid)
                self.addCleanup(fixtures.kill_living, inside)
            finally:
                started.kill()  # before the block's end waits for it, whatever failed
            started.wait()
        # sh, its sleep, and the subshell, ls and grep it runs, at most.
        self.assertEqual(said[0], b"1")
        self.assertLessEqual(int(said[1]), 5)
        fixtures.until(lambda: all(fixtures.parent_of(pid) is None for pid in inside),
                       "the namespace's processes ended")
