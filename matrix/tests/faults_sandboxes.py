"""The sandboxes asked as a user asks them, and killed: a SIGKILL of the
matrix while every sandbox runs a probe that never ends leaves no process
and no mount of theirs, and what it does leave (state folders, root's
cgroups) the next run sweeps; a long TMPDIR does not stop Podman."""

import contextlib
import glob
import json
import os
import pwd
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from peekuser_matrix import interface, sandbox_state

from . import fixtures
from .faults import matrix

# An x86_64 program that pauses for ever: mov eax, 34 (pause); syscall; jmp.
PAUSE = bytes([0xb8, 34, 0, 0, 0, 0x0f, 0x05, 0xeb, 0xf7])


def pausing_elf():
    """A static x86_64 ELF whose one segment runs PAUSE."""
    base, header, segment = 0x400000, 64, 56
    elf = b"\x7fELF\x02\x01\x01" + b"\0" * 9 + struct.pack(
        "<HHIQQQIHHHHHH", 2, 62, 1, base + header + segment, header, 0, 0, header, segment,
        1, 0, 0, 0)
    size = header + segment + len(PAUSE)
    return elf + struct.pack("<IIQQQQQQ", 1, 5, 0, base, base, size, size, 0x1000) + PAUSE


def cgroups(pid):
    """The cgroup of the process PID in each hierarchy, by its id and
    controllers as /proc/PID/cgroup gives them."""
    try:
        with open(f"/proc/{pid}/cgroup", encoding="utf-8") as f:
            return dict(line.rstrip("\n").rpartition(":")[::2] for line in f)
    except OSError:
        return {}


def mine(path):
    """Whether the cgroup PATH is this user's; one that a sweep removed as it
    was listed is nobody's."""
    try:
        return os.stat(path).st_uid == os.geteuid()
    except FileNotFoundError:
        return False


def sandbox_of(pid):
    """The command line's first words of what PID runs under, below the
    matrix (its sandbox, or the matrix's cell runner on this host)."""
    chain = []
    while pid > 1:
        try:
            chain.append(sandbox_state.command_line(pid).split(b" ")[:2])
            with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
                pid = int(f.read().rpartition(")")[2].split()[1])
        except (OSError, ValueError):
            break
        if chain[-1][:2] == [b"python3", b"-S"]:
            return b" ".join(chain[-2]).decode(errors="replace")
    return "?"


def zombie(pid):
    """Whether PID has ended, and is waiting for its parent to reap it."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rpartition(")")[2].split()[0] == "Z"
    except OSError:
        return True


def shared_memory():
    """An ordinary user's files in /dev/shm (root's Podman keeps its locks
    in one there of the host's, /dev/shm/libpod_lock)."""
    return {path for path in glob.glob("/dev/shm/*")
            if os.geteuid() != 0 and os.stat(path).st_uid == os.geteuid()}


def top_cgroups():
    """The cgroups at the top of each hierarchy (those of other runs that
    are running among them)."""
    return {os.path.join(hierarchy, entry.name) for hierarchy in sandbox_state.cgroup_hierarchies()
            for entry in os.scandir(hierarchy) if entry.is_dir(follow_symlinks=False)}


def nspawn_machines():
    """The folders that nspawn keeps for its machines in /run."""
    return set(glob.glob("/run/systemd/nspawn/propagate/*"))


class Killed(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.home = os.path.join(self.folder, "home")
        os.makedirs(self.home)
        # The state folders go in a runtime folder of the test's own, short
        # as the sandboxes need it: other runs on this machine neither
        # sweep them nor leave theirs there.
        runtime = tempfile.TemporaryDirectory(dir="/tmp", prefix="k")
        self.addCleanup(runtime.cleanup)
        self.runtime = runtime.name
        patcher = mock.patch.dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.env = dict(os.environ, XDG_CACHE_HOME=self.folder, TMPDIR=self.folder,
                        HOME=self.home)

    def command(self, *args, guests=None):
        built = matrix()
        line = [built, "--no-debian", "--no-layers", "--no-tracers", "--jobs", "30", *args]
        return line + (["--guests", guests] if guests else [])

    def hanging_guests(self):
        """The built guests, with a native probe that never ends."""
        built = os.path.join(os.path.dirname(os.path.abspath(matrix())), "libexec",
                             "peekuser-probe", "guests")
        guests = os.path.join(self.folder, "guests")
        shutil.copytree(built, guests)
        with open(os.path.join(guests, "matrix-probe-x86_64"), "wb") as f:
            f.write(pausing_elf())
        return guests

    def left(self):
        """What the runs left: this user's processes whose command line or
        environment names the scratch folder or a state folder, or whose
        pid a state folder keeps (rootless Podman's pause process), mounts
        below either, state folders, the cgroups named for one, and files
        in HOME; those of other runs that are running are theirs."""
        states = [state for state in sandbox_state.state_folders()
                  if state.startswith(self.runtime + "/") and not sandbox_state.held(state)]
        places = [self.folder + "/", *(state + "/" for state in states)]
        pids = {int(pid) for pid in os.listdir("/proc") if pid.isdigit()
                and int(pid) != os.getpid() and sandbox_state.process_of(int(pid))
                and any((self.folder + "/").encode() in said(int(pid))
                        for said in (sandbox_state.command_line, sandbox_state.environ))}
        processes = sorted(sandbox_state.command_line(pid).decode(errors="replace") for pid in
                           pids.union(*map(sandbox_state.leftovers, states)) if not zombie(pid))
        mounts = [point for point, _, _ in sandbox_state.mount_table()
                  if any(point.startswith(place) for place in places)]
        cgroups = [path for path in sandbox_state.our_cgroups(sandbox_state.abandoned)
                   if mine(path)]
        return {"processes": processes, "mounts": mounts, "state folders": states,
                "cgroups": cgroups, "home": sorted(os.listdir(self.home))}

    @staticmethod
    def others_cgroups():
        return set(sandbox_state.our_cgroups(lambda token: not sandbox_state.abandoned(token)))

    def pausing(self):
        """The pids of the probes that pause, each in its sandbox."""
        return [int(pid) for pid in os.listdir("/proc") if pid.isdigit()
                and sandbox_state.process_of(int(pid))
                and sandbox_state.command_line(int(pid)).split(b" ")[0].endswith(
                    (b"/probes/native", b"matrix-probe-x86_64"))]

    def foreign_cgroups(self):
        """The cgroups of the pausing probes that are neither this test's
        own nor below one named for a state folder, which the sweep would
        not find: (pid, hierarchy, path)."""
        own = cgroups("self")
        return [(pid, hierarchy, path) for pid in self.pausing()
                for hierarchy, path in cgroups(pid).items()
                if path != own.get(hierarchy)
                and not sandbox_state.CGROUP.search(path.split("/")[1])]

    def test_a_killed_run_leaves_nothing_running_and_the_next_sweeps_the_rest(self):
        fixtures.need("runc", "runc")
        fixtures.need("podman", "podman")
        out = os.path.join(self.folder, "first.json")
        before = top_cgroups() | nspawn_machines() | shared_memory()
        first = subprocess.run(self.command("--json", out), env=self.env, capture_output=True,
                               text=True, timeout=300, check=False)
        self.assertIn(first.returncode, (0, 1), first.stderr)
        # An ordinary run leaves nothing: no pause process, no /tmp/podman-run-UID,
        # no cgroup (nspawn's payload and supervisor, LXC's lxc.pivot), no
        # folder of an nspawn machine's, no lock of Podman's in /dev/shm.
        self.assertEqual(self.left(), {"processes": [], "mounts": [], "state folders": [],
                                       "cgroups": [], "home": []})
        # Other matrices' cgroups (as CTest runs them beside this test): of
        # a state folder held before the look, or made during it and held
        # after it.
        running = self.others_cgroups()
        now = top_cgroups() | nspawn_machines() | shared_memory()
        self.assertEqual(now - before - running - self.others_cgroups(), set())
        self.assertFalse(os.path.exists(f"/tmp/podman-run-{os.geteuid()}")
                         and os.stat(f"/tmp/podman-run-{os.geteuid()}").st_mtime
                         > time.time() - 300)
        with open(out, encoding="utf-8") as f:
            cells = [json.loads(line) for line in f]
        answering = {c["platform"] for c in cells
                     if c["kind"] == "sandbox" and c["verdict"] not in ("no answer", "not asked")
                     and not c["platform"].startswith("runsc")}
        # LXC answers as root, and as an ordinary user with subordinate ids.
        if shutil.which("lxc-execute") and (os.geteuid() == 0 or interface.subordinate_ids()):
            self.assertEqual([(c["verdict"], c["note"]) for c in cells
                              if c["tool"] == "lxc-execute" and c["verdict"] == "no answer"], [])
            self.assertEqual(len([c for c in cells if c["tool"] == "lxc-execute"]), 4)
        # Each sandbox asks its i386 cells before the native probe pauses:
        # on a busy machine that takes minutes, so the deadline is long
        # (it is only waited out where a sandbox never gets there).
        with subprocess.Popen(self.command("--timeout", "600", guests=self.hanging_guests()),
                              env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) as run:
            deadline = time.monotonic() + 450
            while len(self.pausing()) < len(answering) and time.monotonic() < deadline:
                time.sleep(0.2)
            pausing = self.pausing()
            if len(pausing) < len(answering):
                run.terminate()  # the matrix stops, not at its timeout
                self.fail(f"{len(pausing)} probes pause, under "
                          f"{sorted(map(sandbox_of, pausing))}, of {sorted(answering)}")
            foreign = self.foreign_cgroups()
            run.send_signal(signal.SIGKILL)
        self.assertEqual(foreign, [])
        deadline = time.monotonic() + 20
        while self.left()["processes"] and time.monotonic() < deadline:
            time.sleep(0.2)
        left = self.left()
        self.assertEqual((left["processes"], left["mounts"], left["home"],
                          nspawn_machines() - before), ([], [], [], set()))
        self.assertTrue(left["state folders"])
        again = subprocess.run(self.command(), env=self.env, capture_output=True, text=True,
                               timeout=300, check=False)
        self.assertIn(again.returncode, (0, 1), again.stderr)
        self.assertEqual(self.left(), {"processes": [], "mounts": [], "state folders": [],
                                       "cgroups": [], "home": []})
        self.assertEqual(glob.glob(os.path.join(self.folder, "peekuser-matrix-*")), [])


def subordinate_user():
    """An ordinary user to whom /etc/subuid and /etc/subgid give
    subordinate ids, or None."""
    found = []
    for path in ("/etc/subuid", "/etc/subgid"):
        try:
            with open(path, encoding="utf-8") as f:
                found.append({line.split(":")[0] for line in f if line.count(":") == 2})
        except OSError:
            return None
    for name in sorted(found[0] & found[1]):
        with contextlib.suppress(KeyError):
            user = pwd.getpwuid(int(name)) if name.isdigit() else pwd.getpwnam(name)
            if user.pw_uid != 0:
                return user
    return None


class KilledAsAnOrdinaryUser(unittest.TestCase):
    """Root runs Killed as an ordinary user with subordinate ids, whose
    Podman has a pause process of its own and whose LXC maps them."""

    def test_a_killed_run_of_an_ordinary_user_s_leaves_nothing_running(self):
        if os.geteuid() != 0:
            self.skipTest("as an ordinary user, Killed is this test")
        fixtures.need("setpriv", "util-linux")
        user = subordinate_user()
        if user is None:
            self.skipTest("no ordinary user has subordinate ids: add them to one with "
                          "usermod --add-subuids 100000-165535 --add-subgids 100000-165535 USER")
        with tempfile.TemporaryDirectory() as folder:
            os.chown(folder, user.pw_uid, user.pw_gid)
            env = {"PATH": os.environ.get("PATH", os.defpath), "HOME": folder, "TMPDIR": folder,
                   "USER": user.pw_name, "PEEKUSER_MATRIX": os.path.abspath(matrix()),
                   "PYTHONDONTWRITEBYTECODE": "1",
                   **{k: os.environ[k] for k in ("CI",) if k in os.environ}}
            done = subprocess.run(
                ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                 "--init-groups", "--", sys.executable, "-m", "unittest",
                 f"{__name__}.Killed"], env=env, cwd=os.path.dirname(os.path.dirname(
                     os.path.abspath(__file__))), capture_output=True, text=True, timeout=900,
                check=False)
        self.assertEqual((done.returncode, done.stderr.splitlines()[-1:]), (0, ["OK"]),
                         done.stderr)


class LongTmpdir(unittest.TestCase):
    def test_podman_answers_whatever_tmpdir_is(self):
        fixtures.need("podman", "podman")
        with tempfile.TemporaryDirectory() as folder:
            long = os.path.join(folder, "a-temporary-folder-whose-path-is-long" * 2)
            os.makedirs(long)
            out = os.path.join(folder, "cells.json")
            done = subprocess.run(
                [matrix(), "--no-debian", "--no-layers", "--no-tracers", "--json", out],
                env=dict(os.environ, XDG_CACHE_HOME=folder, TMPDIR=long),
                capture_output=True, text=True, timeout=300, check=False)
            self.assertIn(done.returncode, (0, 1), done.stderr)
            with open(out, encoding="utf-8") as f:
                podman = [(c["verdict"], c["note"]) for c in map(json.loads, f)
                          if c["platform"].startswith("podman")]
        self.assertEqual(len(podman), 4)
        self.assertNotIn("no answer", [verdict for verdict, _ in podman], podman)
