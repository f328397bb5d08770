"""The suites' roots as a careless user, a hostile one and a flaky CI
machine treat them, each case on a private copy of a warm cache: package
lists that moved, roots damaged in place, a TMPDIR that is long or not
there, a stop or a SIGKILL while roots are made, a full disk.  Each case
checks what the rows say, that nothing is left running or mounted, and
that nothing mmdebstrap made is left behind."""

import glob
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from peekuser_matrix import debian, interface, roots
from peekuser_matrix.kinds import found as found_kinds

from . import fixtures
from .faults import matrix
from .faults_cache import SeededCache

# The matrix's runs here: the tracers, the kind quickest to ask in every
# suite's root, and Debian's kernels.
RUN = ("--no-layers", "--no-sandboxes")


def need_roots():
    """Skips where no root can be made, or fails in CI."""
    fixtures.need("mmdebstrap", "mmdebstrap")
    fixtures.need("bwrap", "bubblewrap")
    if os.geteuid() != 0 and not interface.subordinate_ids():
        reason = "no subordinate ids for this user: usermod --add-subuids and --add-subgids"
        if os.environ.get("CI"):
            raise AssertionError(reason)
        raise unittest.SkipTest(reason)


def seed():
    """A warm cache with every suite's root, beside the built matrix, made
    the first time, and again once the kinds ask other packages of the
    roots."""
    folder = os.path.join(os.path.dirname(matrix()), "matrix-roots-seed")
    cache = os.path.join(folder, "peekuser-probe")
    manifests = [os.path.join(cache, "roots", f"{suite}.json") for suite in debian.SUITES]
    asked = sorted({package for kind in found_kinds() for package in kind.in_roots})
    if all("files" in (read_json(path) or {}) and read_json(path).get("asked") == asked
           and read_json(path).get("making") == roots.MAKING for path in manifests):
        return cache
    shutil.rmtree(folder, ignore_errors=True)
    done = subprocess.run([matrix(), *RUN], capture_output=True, text=True,
                          env=dict(os.environ, XDG_CACHE_HOME=folder), timeout=900, check=False)
    if done.returncode != 0 or not all(os.path.exists(path) for path in manifests):
        raise AssertionError(f"the seed cache could not be made:\n{done.stdout}{done.stderr}")
    return cache


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class Roots(SeededCache):
    @classmethod
    def setUpClass(cls):
        need_roots()
        cls.seed = seed()

    def setUp(self):
        super().setUp()
        self.scratch = os.path.join(self.tmp, f"peekuser-matrix-roots-{os.geteuid()}")

    def run_matrix(self, *args, env=None):
        return subprocess.run([matrix(), *args], env=env or self.env, capture_output=True,
                              text=True, timeout=900, check=False)

    def cells(self, *args, env=None):
        """The run, and its records of the suites' rows, by platform and
        cell."""
        out = os.path.join(self.folder, "cells.jsonl")
        done = self.run_matrix("--json", out, *args, env=env)
        with open(out, encoding="utf-8") as f:
            records = [json.loads(line) for line in f]
        return done, {(r["platform"], r["flavour"], r["asker"]): r for r in records
                      if r["suite"] and r["kind"] in ("tracer", "layer", "sandbox")}

    def notes(self, cells):
        """The notes of the suites' rows, by suite."""
        found = {}
        for r in cells.values():
            found.setdefault(r["suite"], set()).add(r["note"])
        return found

    @staticmethod
    def replace(path, data=b"", link=None):
        """PATH anew, a file of its own (the seed shares its inode): DATA,
        or a link to LINK."""
        os.unlink(path)
        if link:
            os.symlink(link, path)
        else:
            with open(path, "wb") as f:
                f.write(data)

    def manifest(self, suite):
        return read_json(os.path.join(self.root, "roots", f"{suite}.json"))

    def running(self):
        """The command lines of the processes that run for this test's
        matrix: their environment names its folder."""
        return fixtures.command_lines_naming(self.folder)

    def nothing_running(self):
        fixtures.until_none_naming(self, self.folder)

    def mounted(self):
        with open("/proc/self/mounts", encoding="utf-8") as f:
            return [line for line in f if self.folder in line]

    def left_behind(self):
        """What was made while making a root and should be gone."""
        found = glob.glob(os.path.join(self.scratch, "*"))
        found += glob.glob(os.path.join(self.root, "roots", "making", "*"))
        found += glob.glob(os.path.join(self.root, "roots", ".part-*"))
        found += glob.glob(os.path.join(self.root, "tmp", "*"))
        return found

    # --- the cases ------------------------------------------------------------

    def test_gdb_s_python_in_each_root_starts_from_modules_compiled_as_it_was_made(self):
        # What gdb's Python imports as gdb starts, as the matrix runs it (the
        # root read-only), that has no compiled module beside it.
        uncompiled = [
            "python import sys; started = [m.__file__ for m in list(sys.modules.values()) "
            "if str(getattr(m, '__file__', None)).endswith('.py')]",
            "python import importlib.util, os; print(len(started), sorted(f for f in started "
            "if not os.path.isfile(importlib.util.cache_from_source(f))))"]
        for suite in debian.SUITES:
            with self.subTest(suite):
                done = subprocess.run(
                    ["bwrap", "--ro-bind", os.path.join(self.seed, "roots", suite), "/",
                     "--dev", "/dev", "--proc", "/proc", "--", "gdb", "-nx", "-batch",
                     *(w for line in uncompiled for w in ("-ex", line))],
                    capture_output=True, text=True, timeout=120, check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                count, left = done.stdout.split(" ", 1)
                self.assertGreater(int(count), 10)
                self.assertEqual(left.strip(), "[]")

    def test_the_roots_outlive_a_move_of_the_package_lists(self):
        # As a restored CI cache, or the daily update, leaves them: of now.
        updated = os.path.join(self.root, "apt", "updated")
        self.replace(updated)
        done, cells = self.cells(*RUN)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.notes(cells), {suite: {""} for suite in debian.SUITES})
        for suite in debian.SUITES:
            self.assertEqual(self.manifest(suite)["lists"], os.stat(updated).st_mtime)

    def test_a_root_damaged_in_place_is_made_anew_and_says_why(self):
        roots = os.path.join(self.root, "roots")
        true = next(p for p in self.manifest("bullseye")["files"] if p.endswith("bin/true"))
        damages = {  # suite: what is done to its root, why it is made anew
            "bullseye": (lambda where: os.unlink(os.path.join(where, true)), f"no {true}"),
            "bookworm": (lambda where: self.replace(os.path.join(where, "usr/bin/strace")),
                         "usr/bin/strace changed"),
            "trixie": (lambda where: self.replace(os.path.join(where, "usr/bin/gdb"),
                                                  link="true"), "usr/bin/gdb changed"),
        }
        for suite, (damage, _) in damages.items():
            damage(os.path.join(roots, suite))
        done, cells = self.cells(*RUN)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        notes = self.notes(cells)
        for suite, (_, why) in damages.items():
            with self.subTest(suite):
                [note] = notes[suite]
                self.assertRegex(note, rf"^the root made in \d+ s anew \({why}\)$")
        self.assertEqual(notes["sid"], {""})
        self.assertEqual({r["verdict"] for r in cells.values()}, {"same"})
        done, cells = self.cells(*RUN)
        self.assertEqual(self.notes(cells), {suite: {""} for suite in debian.SUITES})
        self.assertEqual(self.left_behind(), [])

    def test_a_tmpdir_long_or_missing_changes_no_answer_in_a_root(self):
        _, reference = self.cells("--no-tracers", env=dict(self.env, TMPDIR="/tmp"))
        long = os.path.join(self.tmp, "a-temporary-folder-of-a-rather-long-name" * 3)
        os.makedirs(long)
        for tmpdir in (long, os.path.join(self.folder, "not-there")):
            with self.subTest(tmpdir=tmpdir):
                done, cells = self.cells("--no-tracers", env=dict(self.env, TMPDIR=tmpdir))
                both = set(reference) & set(cells)
                self.assertTrue(both)
                # Each cell that changed, with what it says, if any did.
                self.assertEqual({k: (reference[k]["verdict"], cells[k]["verdict"],
                                      cells[k]["note"], cells[k]["stderr"][-300:])
                                  for k in both
                                  if cells[k]["verdict"] != reference[k]["verdict"]}, {})
                self.assertNotIn("differs", {r["verdict"] for r in cells.values()})
                left_out = [line for line in done.stdout.splitlines()
                            if line.startswith("left out:") and "(Debian" in line]
                self.assertEqual([line for line in left_out if "ead-only" in line], [])
                self.assertEqual(self.left_behind(), [])

    def test_a_stop_or_a_kill_while_a_root_is_made_leaves_nothing(self):
        def dpkg_at_work():
            return len(glob.glob(os.path.join(self.scratch, "*", "mmdebstrap.*", "var", "lib",
                                              "dpkg", "info", "*.list"))) > 20

        for signum in (signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=signum):
                self.setUp()
                shutil.rmtree(os.path.join(self.root, "roots", "sid"))
                with subprocess.Popen([matrix(), *RUN], env=self.env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT) as stopped:
                    deadline = time.monotonic() + 300
                    while not dpkg_at_work():
                        if stopped.poll() is not None or time.monotonic() > deadline:
                            self.fail("mmdebstrap never got to dpkg: "
                                      + stopped.communicate()[0].decode())
                        time.sleep(0.05)
                    stopped.send_signal(signum)
                    said = stopped.communicate(timeout=120)[0].decode()
                self.assertEqual(stopped.returncode, 128 + signum if signum != signal.SIGKILL
                                 else -signum, said)
                self.nothing_running()
                self.assertEqual(self.mounted(), [])
                if signum == signal.SIGKILL:
                    # What the kill left, the next run sweeps.
                    done = self.run_matrix("--offline", *RUN)
                    self.assertIn("no usable Debian unstable root in the cache (none yet)",
                                  done.stdout)
                self.assertEqual(self.left_behind(), [])

    def test_a_full_disk_is_said_as_such(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system for mmdebstrap's scratch needs root")
        shutil.rmtree(os.path.join(self.root, "roots", "sid"))
        out = os.path.join(self.folder, "cells.jsonl")
        done = subprocess.run(
            ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=40m none "$TMPDIR" && '
             'exec "$@"', "sh", matrix(), "--json", out, *RUN],
            env=self.env, capture_output=True, text=True, timeout=900, check=False)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        with open(out, encoding="utf-8") as f:
            notes = {r["note"] for r in map(json.loads, f) if r["suite"] == "sid"
                     and r["kind"] == "tracer"}
        self.assertEqual(notes, {f"no space left on {self.scratch}: mmdebstrap could not make "
                                 f"the Debian unstable root"})
        self.nothing_running()


if __name__ == "__main__":
    unittest.main()
