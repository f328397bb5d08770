"""The matrix's cache under faults, each made real on a private copy of a
warm cache: a SIGKILL at each stage of a run, every kind of damaged
entry, package lists apt cannot read, a stop during the list update.
Each case checks that nothing is left running, that nothing half-made is
used or left behind, and that the next run is right."""

import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from peekuser_matrix import cache
from peekuser_matrix.kinds import vm

from . import fixtures
from .faults import matrix


def seed():
    """A warm cache of the tests' own beside the built matrix, made the
    first time (a cold run of the default matrix, without layers)."""
    folder = os.path.join(os.path.dirname(matrix()), "matrix-faults-seed")
    seeded = os.path.join(folder, "peekuser-probe")
    with seed_held(seeded):
        done = subprocess.run([matrix(), "--no-layers", "--no-tracers", "--no-sandboxes",
                               "--no-suites"],
                              capture_output=True, text=True,
                              env=dict(os.environ, XDG_CACHE_HOME=folder), timeout=600,
                              check=False)
    if done.returncode != 0:
        raise AssertionError(f"the seed cache could not be made:\n{done.stdout}{done.stderr}")
    return seeded


def copy_seed(seeded, copy):
    """COPY, a private copy of the seed cache SEEDED (hard links: the
    matrix replaces what it changes, and so do these tests)."""
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    with seed_held(seeded):
        subprocess.run(["cp", "-al", seeded, copy], check=True)


def seed_held(seeded):
    """Holds the seed cache SEEDED against the other test modules that run
    the matrix on it or copy it at once (CTest runs them side by side): a
    copy taken while a run was under way held that run's folders."""
    return cache.locked(seeded + ".lock")


class SeededCache(unittest.TestCase):
    """A private copy (hard links) of the seed cache, and a TMPDIR, in a
    scratch folder of the test's own."""

    @classmethod
    def setUpClass(cls):
        cls.seed = seed()

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.tmp = os.path.join(self.folder, "tmp")
        self.root = os.path.join(self.folder, "cache", "peekuser-probe")
        os.makedirs(self.tmp)
        copy_seed(self.seed, self.root)
        self.env = dict(os.environ, XDG_CACHE_HOME=os.path.dirname(self.root), TMPDIR=self.tmp)


class Cache(SeededCache):
    def command(self, *args):
        return [matrix(), "--no-layers", "--no-tracers", "--no-sandboxes", "--no-suites", *args]

    def run_matrix(self, *args, env=None):
        return subprocess.run(self.command(*args), env=env or self.env, capture_output=True,
                              text=True, timeout=600, check=False)

    def cells(self, *args, env=None):
        """The exit status and the records, by platform and flavour."""
        out = os.path.join(self.folder, "cells.jsonl")
        done = self.run_matrix("--json", out, *args, env=env)
        with open(out, encoding="utf-8") as f:
            return done, {(r["platform"], r["flavour"]): r for r in map(json.loads, f)}

    # --- the cache's entries ----------------------------------------------

    def stanza(self, suite, package, debian_arch):
        with open(os.path.join(self.root, "resolved", f"{suite}_{package}_{debian_arch}.json"),
                  encoding="utf-8") as f:
            return json.load(f)["stanza"]

    def image(self, suite, package, debian_arch):
        """The folder of what the metapackage PACKAGE names in SUITE."""
        stanza = self.stanza(suite, package, debian_arch)
        return os.path.join(self.root, "images", f"{stanza['Package']}_{stanza['Version']}_"
                                                 f"{debian_arch}".replace(":", "%3a"))

    @staticmethod
    def replace(path, data):
        """Writes DATA in place of PATH, a file the seed shares."""
        os.unlink(path)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)

    def leftovers(self):
        """What a run that ended, or the next one, should have cleared away."""
        found = glob.glob(os.path.join(self.root, "**", ".part-*"), recursive=True)
        found += glob.glob(os.path.join(self.root, "tmp", "*"))
        found += glob.glob(os.path.join(self.tmp, "peekuser-matrix-*"))
        for state in glob.glob(os.path.join(self.root, "apt*", "")):
            current = os.path.realpath(os.path.join(state, "lists"))
            found += [p for p in glob.glob(os.path.join(state, "lists-*"))
                      if os.path.realpath(p) != current]
        return found

    def running(self):
        """The command lines of the processes that run for this test's
        matrix: their environment names its folder."""
        return fixtures.command_lines_naming(self.folder)

    def nothing_running(self):
        fixtures.until_none_naming(self, self.folder)

    def started(self, *args):
        return subprocess.Popen(self.command(*args), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)

    def wait_for(self, what, matrix):
        """Waits until WHAT() is true while MATRIX runs."""
        while not what():
            if matrix.poll() is not None:
                self.fail(f"the matrix ended before: {matrix.stdout.read().decode()}")
            time.sleep(0.01)

    def process(self, command, *words):
        """Whether this test's matrix runs COMMAND (wherever it is) with
        the arguments WORDS first."""
        def seen(line):
            found = line.split()
            return found[:1] and (os.path.basename(found[0]), *found[1:1 + len(words)]) == (
                command, *words)
        return lambda: any(seen(line) for line in self.running())

    # --- the cases ------------------------------------------------------------

    def test_a_kill_at_each_stage_leaves_nothing_and_the_next_run_is_right(self):
        def stale_lists():
            os.unlink(os.path.join(self.root, "apt", "updated"))

        def no_image():
            shutil.rmtree(self.image("bookworm", "linux-image-686", "i386"))

        def unpacking():
            return glob.glob(os.path.join(self.root, "images", ".part-*"))

        stages = [  # the stage, what makes the run reach it, how it is seen
            ("the list update", stale_lists, self.process("apt-get", "update")),
            ("a download", no_image, self.process("apt-get", "download")),
            ("an unpack", no_image, unpacking),
            ("a boot", lambda: None, self.process("qemu-system-i386")),
        ]
        for stage, prepare, seen in stages:
            with self.subTest(stage):
                self.setUp()
                prepare()
                with self.started() as killed:
                    self.wait_for(seen, killed)
                    killed.kill()
                self.nothing_running()
                done = self.run_matrix("--check")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertNotIn("fetched again", done.stdout)
                self.assertEqual(self.leftovers(), [])
                self.nothing_running()

    def test_each_damaged_entry_is_fetched_again_or_made_anew(self):
        i386 = self.image("bookworm", "linux-image-686", "i386")
        self.replace(os.path.join(i386, "vmlinuz"), b"\0" * 4096)
        old_amd64 = self.image("bullseye", "linux-image-amd64", "amd64")
        self.replace(os.path.join(old_amd64, "vmlinuz"), None)
        amd64 = self.image("bookworm", "linux-image-amd64", "amd64")
        self.replace(os.path.join(amd64, "vmlinux"), b"\x7fELF garbage")
        trixie = self.image("trixie", "linux-image-amd64", "amd64")
        self.replace(os.path.join(trixie, "vmlinux.sum"), None)
        uml = self.image("bookworm", "user-mode-linux", "amd64")
        with open(os.path.join(uml, "linux.uml"), "rb") as f:
            self.replace(os.path.join(uml, "linux.uml"), f.read()[:-1])
        old_uml = self.image("bullseye", "user-mode-linux", "amd64")
        self.replace(os.path.join(old_uml, "linux.uml.sum"), b"[]")
        self.replace(os.path.join(self.root, "resolved", "sid_linux-image-amd64_amd64.json"),
                     b'{"stanza": 7}')
        # user-mode Linux needs no home of the user's.
        home = os.path.join(self.folder, "read-only-home")
        os.makedirs(home, mode=0o555)
        done, cells = self.cells("--check", env=dict(self.env, HOME=home))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        notes = {platform: r["note"] for (platform, _), r in cells.items()
                 if r["verdict"] == "same"}

        def note(kind, suite):
            """What the rows of one kernel say of how it came, fetched and
            checked once for them all: the same of each, but that a row of
            settings made at run time says so, and a row asked again, as
            one may be on a busy machine, why."""
            found = {n.split("; ")[0].removesuffix(f", {vm.AT_RUN_TIME}")
                     for p, n in notes.items() if p.startswith(kind) and suite in p}
            self.assertEqual(len(found), 1, found)
            return found.pop()

        self.assertEqual({case: note(*row) for case, row in {
            "i386": ("linux 6.1.0-", "-686 (Debian 12)"),
            "bullseye amd64": ("linux 5.10.0-", "-amd64 (Debian 11)"),
            "bookworm amd64": ("linux 6.1.0-", "-amd64 (Debian 12)"),
            "trixie amd64": ("linux 6.12.", "(Debian 13)"),
            "sid amd64": ("linux ", "(Debian unstable)"),
            "bookworm uml": ("uml ", "(Debian 12)"),
            "bullseye uml": ("uml ", "(Debian 11)")}.items()}, {
            "i386": "fetched again (vmlinuz was damaged), bzImage",
            "bullseye amd64": "fetched again (no vmlinuz), PVH",
            "bookworm amd64": "cached, PVH",
            "trixie amd64": "cached, PVH",
            "sid amd64": "cached, PVH",
            "bookworm uml": "fetched again (linux.uml was damaged)",
            "bullseye uml": "fetched again (no checksum of linux.uml)"})
        done, cells = self.cells("--check")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual({r["note"].split(",")[0] for r in cells.values()
                          if r["kind"] in ("vm", "uml") and r["verdict"] == "same"}, {"cached"})
        self.assertEqual(self.leftovers(), [])

    def test_package_lists_apt_cannot_read_are_said_and_made_anew(self):
        lists = os.path.join(self.root, "apt", "lists")
        for path in glob.glob(os.path.join(lists, "*Packages*")):
            self.replace(path, b"Package: \x00\x01 garbage\n")
        shutil.rmtree(os.path.join(self.root, "resolved"))
        done, cells = self.cells()
        self.assertEqual(done.returncode, 1)
        debian = [r for r in cells.values() if r["kind"] in ("vm", "uml")]
        self.assertTrue(debian)
        for r in debian:
            self.assertRegex(r["note"], "^apt cannot read the package lists: ")
        done = self.run_matrix("--check")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.leftovers(), [])

    def test_a_stop_during_the_list_update_keeps_what_was_answered(self):
        # No lists at all: the update takes long enough to be stopped.
        os.unlink(os.path.join(self.root, "apt", "lists"))
        os.unlink(os.path.join(self.root, "apt", "updated"))
        out = os.path.join(self.folder, "cells.jsonl")
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signum):
                # Every platform at once, so that the host answers while
                # the Debian ones wait for the lists, however many CPUs.
                with self.started("--json", out, "--jobs", "64") as stopped:
                    for line in stopped.stdout:
                        if line.startswith(b"answered: linux") and b"(this host)" in line:
                            break
                    self.wait_for(self.process("apt-get", "update"), stopped)
                    stopped.send_signal(signum)
                    said = stopped.communicate(timeout=60)[0].decode()
                self.assertEqual(stopped.returncode, 128 + signum, said)
                self.nothing_running()
                with open(out, encoding="utf-8") as f:
                    cells = [json.loads(line) for line in f]
                self.assertEqual({(r["kind"], r["verdict"], r["note"]) for r in cells}, {
                    ("host", "same", ""),
                    ("vm", "no answer", "stopped before it answered"),
                    ("uml", "no answer", "stopped before it answered")})
                self.assertFalse(self.process("apt-get", "download")())


if __name__ == "__main__":
    unittest.main()
