"""The matrix's outputs, run as a user runs it, when standard output fails
and when an output's path is a link: the files are written whatever
becomes of standard output, and a device is written only where the user
named it, not through a link that another user can have made."""

import json
import os
import pwd
import subprocess
import tempfile
import unittest

from . import faults


class Outputs(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        os.chmod(self.folder.name, 0o755)
        self.env = dict(os.environ, XDG_CACHE_HOME=self.folder.name, TMPDIR=self.folder.name)
        self.out = os.path.join(self.folder.name, "cells.jsonl")

    def matrix(self, *args, **how):
        command = [faults.matrix(), "--no-debian", "--no-layers", "--no-tracers",
                   "--no-sandboxes", *args]
        how.setdefault("stdout", subprocess.PIPE)
        return subprocess.run(command, env=self.env, stderr=subprocess.PIPE, text=True,
                              timeout=120, check=False, **how)

    def cells(self):
        with open(self.out, encoding="utf-8") as f:
            return [json.loads(line)["verdict"] for line in f]

    def test_the_outputs_are_written_whatever_becomes_of_standard_output(self):
        read, broken = os.pipe()
        os.close(read)  # a reader that has gone, as after | head -1
        self.addCleanup(os.close, broken)
        full = open("/dev/full", "wb")  # pylint: disable=consider-using-with
        self.addCleanup(full.close)
        cases = [  # how standard output is, what is said of it
            ({"stdout": broken}, "Broken pipe"),
            ({"stdout": subprocess.DEVNULL, "preexec_fn": lambda: os.close(1)},
             "standard output is closed"),
            ({"stdout": full}, "No space left on device"),
        ]
        for how, said in cases:
            with self.subTest(said=said):
                done = self.matrix("--json", self.out, **how)
                self.assertEqual(done.returncode, 1, done.stderr)
                last = done.stderr.splitlines()[-1]
                self.assertTrue(last.startswith("matrix: the table could not be written")
                                and last.endswith(said), last)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(self.cells(), ["same"] * 4)
                os.unlink(self.out)
        self.assertEqual([n for n in os.listdir(self.folder.name)
                          if n.startswith(("peekuser-matrix-", "."))], [])

    def test_a_device_is_written_where_it_is_named_not_through_another_s_link(self):
        shared = os.path.join(self.folder.name, "shared")
        os.mkdir(shared)
        fifo = os.path.join(self.folder.name, "fifo")
        os.mkfifo(fifo)
        refusal = "a link to a device or pipe that another user can have made: " \
                  "name the device or pipe itself"
        cases = [  # the folder's mode, the link's owner, its target: refused
            (0o1777, "another", "/dev/full", True),
            (0o1777, "another", "/dev/null", True),
            (0o1777, "another", fifo, True),
            (0o777, "me", "/dev/null", True),
            (0o1777, "me", "/dev/null", False),
            (0o755, "me", "/dev/null", False),
        ]
        for mode, owner, target, refused in cases:
            with self.subTest(mode=oct(mode), owner=owner, target=target):
                if owner == "another" and os.geteuid() != 0:
                    self.skipTest("a link of another user's needs root to make: run as root")
                os.chmod(shared, mode)
                link = os.path.join(shared, "cells.jsonl")
                os.symlink(target, link)
                if owner == "another":
                    os.lchown(link, pwd.getpwnam("nobody").pw_uid, -1)
                done = self.matrix("--json", link)
                os.unlink(link)
                if refused:
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (2, "", f"matrix: --json {link}: {refusal}\n"))
                else:
                    self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_link_put_in_an_output_s_place_during_the_run_is_refused_at_the_end(self):
        # As root, another user's link in a sticky folder; as any user, a
        # link of one's own in a folder that others can write.
        shared = os.path.join(self.folder.name, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777 if os.geteuid() == 0 else 0o777)
        out = os.path.join(shared, "cells.jsonl")
        with subprocess.Popen([faults.matrix(), "--no-debian", "--no-layers", "--no-tracers",
                               "--no-sandboxes", "--under", "sh -c 'sleep 100'", "--json", out],
                              env=self.env, text=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as matrix:
            for line in matrix.stderr:
                if line.startswith("answered: linux"):
                    break
            os.symlink("/dev/full", out)
            if os.geteuid() == 0:
                os.lchown(out, pwd.getpwnam("nobody").pw_uid, -1)
            matrix.terminate()
            _, err = faults.ended(matrix)
        self.assertEqual(matrix.returncode, 143, err)
        self.assertEqual(err.splitlines()[-2:], [
            f"matrix: --json {out}: a link to a device or pipe that another user can have "
            "made: name the device or pipe itself", "matrix: stopped by signal 15"])
        self.assertEqual(os.readlink(out), "/dev/full")

    def test_standard_output_and_a_fifo_named_as_they_are_are_written(self):
        done = self.matrix("--json", "/dev/stdout")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual([json.loads(line)["verdict"] for line in lines if line[:1] == "{"],
                         ["same"] * 4)
        self.assertEqual(len([line for line in lines if line.startswith("platform ")]), 1)
        fifo = os.path.join(self.folder.name, "fifo")
        os.mkfifo(fifo)
        # A reader that stays while the matrix opens the fifo twice: to check
        # it, and to write.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        done = self.matrix("--json", fifo)
        read = os.read(reader, 1 << 16).decode()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([json.loads(line)["verdict"] for line in read.splitlines()],
                         ["same"] * 4)


if __name__ == "__main__":
    unittest.main()
