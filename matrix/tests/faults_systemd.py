"""systemd-run's rows where systemd is the init: the built matrix run in a
container whose init is systemd (systemd-nspawn --boot of a root made
here), as root and as an ordinary user with a manager of the user's own,
each row answered as expected and nothing of theirs left; and the rows
not asked where there is no manager to ask."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from peekuser_matrix import debian, sandbox_state

from . import fixtures
from .faults import matrix
from .faults_sandboxes import pausing_elf

# What the root holds besides apt's minimal one: systemd as its init, the
# D-Bus of the system and of a user's session, the matrix's Python, and
# pgrep.
PACKAGES = ("systemd", "systemd-sysv", "dbus", "dbus-user-session", "python3", "procps")
ROWS = ["systemd-run -p SystemCallArchitectures=native",
        "systemd-run -p SystemCallFilter=~ptrace",
        "systemd-run -p SystemCallFilter=~ptrace -p SystemCallErrorNumber=EPERM"]
# What the container's one service runs, then powering it off: the matrix
# as root, then as a user whose manager runs (lingering), then as that user
# with no runtime folder; then as root, killed mid-run, and once more.
# What each says goes to /out.
SCRIPT = """#!/bin/sh
matrix=$1
"$matrix" --only systemd-run --check --json /out/root.json > /out/root.txt 2>&1
echo $? > /out/root.status
loginctl enable-linger tester
for _ in $(seq 100); do
    [ -S /run/user/1000/systemd/private ] && [ -S /run/user/1000/bus ] && break
    sleep 0.1
done
runuser -u tester -- env XDG_RUNTIME_DIR=/run/user/1000 "$matrix" --only systemd-run \\
    --check --json /tmp/user.json > /out/user.txt 2>&1
echo $? > /out/user.status
cp /tmp/user.json /out/user.json
runuser -u tester -- env -u XDG_RUNTIME_DIR "$matrix" --only systemd-run \\
    > /out/unmanaged.txt 2>&1
echo $? > /out/unmanaged.status
systemctl list-units --all --no-legend --type=service 'run-*' > /out/units.txt
runuser -u tester -- env XDG_RUNTIME_DIR=/run/user/1000 \
    systemctl --user list-units --all --no-legend --type=service 'run-*' >> /out/units.txt
# A run killed while its service runs a probe that never ends: the next
# run's sweep ends what the service left.  The probe is waited for while
# the run lives, for two minutes at most: a loaded machine can be slow to
# start it.
native="systemd-run -p SystemCallArchitectures=native"
setsid "$matrix" --guests /hanging --only "$native" > /out/killed.txt 2>&1 &
killed=$!
for _ in $(seq 1200); do
    pgrep -f '^/hanging/matrix-probe-x86_64$' && break
    kill -0 $killed || break
    sleep 0.1
done > /out/hanging.txt 2>&1
kill -KILL -$killed
"$matrix" --only "$native" > /out/after.txt 2>&1
echo $? > /out/after.status
pgrep -f '^/hanging/' > /out/left.txt
"""
UNIT = """[Unit]
Wants=basic.target dbus.socket
After=basic.target dbus.socket
[Service]
Type=oneshot
ExecStart=/peek {matrix}
ExecStopPost=/bin/systemctl poweroff --no-block
"""


def host_suite():
    with open("/etc/os-release", encoding="utf-8") as f:
        fields = dict(line.rstrip("\n").partition("=")[::2] for line in f if "=" in line)
    return fields.get("VERSION_CODENAME", "").strip('"')


class InSystemdsContainer(unittest.TestCase):
    def setUp(self):
        built = matrix()
        if os.geteuid() != 0:
            reason = "booting systemd in a container (systemd-nspawn --boot) needs root"
            if os.environ.get("CI"):
                raise AssertionError(reason)
            self.skipTest(reason)
        fixtures.need("systemd-nspawn", "systemd-container")
        fixtures.need("mmdebstrap", "mmdebstrap")
        mirror, suite = debian.system_mirror(), host_suite()
        self.assertTrue(mirror and suite in debian.SUITES,
                        f"no Debian mirror of this host's suite {suite!r} in its apt sources")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.root, self.out = os.path.join(folder.name, "root"), os.path.join(folder.name, "out")
        os.makedirs(self.out)
        uri, keyring = mirror
        subprocess.run(["mmdebstrap", "--quiet", "--variant=minbase",
                        f"--include={','.join(PACKAGES)}",
                        "--customize-hook=chroot \"$1\" useradd --create-home tester",
                        suite, self.root, f"deb [signed-by={keyring}] {uri} {suite} main"],
                       check=True, timeout=600, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.root, "peek"), "w", encoding="utf-8") as f:
            f.write(SCRIPT)
        os.chmod(os.path.join(self.root, "peek"), 0o755)
        with open(os.path.join(self.root, "etc/systemd/system/peek.service"), "w",
                  encoding="utf-8") as f:
            f.write(UNIT.format(matrix=os.path.abspath(built)))
        self.build = os.path.dirname(os.path.abspath(built))
        hanging = os.path.join(self.root, "hanging")
        shutil.copytree(os.path.join(self.build, "libexec", "peekuser-probe", "guests"), hanging)
        with open(os.path.join(hanging, "matrix-probe-x86_64"), "wb") as f:
            f.write(pausing_elf())

    def boot(self):
        """Boots the root in a container of nspawn's, as the matrix starts
        its own, until its service powers it off."""
        with sandbox_state.state_folder() as state:
            subprocess.run([*sandbox_state.in_own_cgroups(state, "systemd-nspawn"),
                            "systemd-nspawn", "--quiet", "--register=no", "--keep-unit",
                            "-D", self.root, f"--bind-ro={self.build}",
                            f"--bind={self.out}:/out", "--boot", "systemd.unit=peek.service"],
                           check=True, timeout=300, stdout=subprocess.DEVNULL)

    def said(self, name):
        with open(os.path.join(self.out, name), encoding="utf-8") as f:
            return f.read()

    def test_each_row_answers_as_expected_of_root_s_manager_and_a_user_s(self):
        self.boot()
        for user in ("root", "user"):
            with self.subTest(user):
                self.assertEqual(self.said(f"{user}.status"), "0\n", self.said(f"{user}.txt"))
                with open(os.path.join(self.out, f"{user}.json"), encoding="utf-8") as f:
                    cells = [json.loads(line) for line in f]
                self.assertEqual(sorted({re.sub(r"^systemd-run \S+ ", "systemd-run ",
                                                c["platform"]) for c in cells}), ROWS)
                self.assertEqual(len(cells), 12)
        self.assertEqual(self.said("unmanaged.status"), "0\n")
        why = "no systemd manager of tester's own (no $XDG_RUNTIME_DIR/systemd/private)"
        self.assertEqual({line for line in self.said("unmanaged.txt").splitlines()
                          if line.startswith("left out: ")},
                         {f"left out: {row}: {why}" for row in ROWS})
        # Each service went with its run.
        self.assertEqual(self.said("units.txt"), "")
        # What a killed run's service left, the next run's sweep ended.
        self.assertRegex(self.said("hanging.txt"), r"^\d+\n$", self.said("killed.txt"))
        self.assertEqual(self.said("after.status"), "0\n", self.said("after.txt"))
        self.assertEqual(self.said("left.txt"), "")
