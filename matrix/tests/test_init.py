"""The built cell runner, run as a sandbox runs it (several cells in
one start), and as a guest's init: the first process of a process
namespace of bwrap's, in a root of the guest's programs, with its token
in /boot-token (as user-mode Linux gives it one).  It sees this host's
CPUs, and so runs its programs as many at once as there are."""

import os
import re
import subprocess
import tempfile
import unittest

from peekuser_matrix import initramfs

from . import fixtures
from .test_seccomp import guests

TOKEN = "0123456789abcdef"


def records(text):
    """The cells' records in TEXT, by cell, in their order."""
    return {m.group(1): m.group(0)
            for m in re.finditer(r"^PEEKUSER-(?:RESULT|NOEXEC) (\S+) .* END$", text, re.M)}


class AsInit(unittest.TestCase):
    def test_programs_run_at_once_say_what_each_says_alone_with_its_child_s_fate(self):
        fixtures.need("bwrap", "bubblewrap")
        fixtures.need_user_namespace()
        if (os.cpu_count() or 1) < 2:
            self.skipTest("one CPU: the init runs its programs one at a time")
        with tempfile.TemporaryDirectory() as folder:
            root = initramfs.guest_root(guests(), os.path.join(folder, "root"))
            with open(os.path.join(root, "boot-token"), "w", encoding="ascii") as f:
                f.write(TOKEN)
            enter = ["bwrap", "--unshare-user", "--unshare-pid", "--bind", root, "/",
                     "--dev", "/dev", "--proc", "/proc"]
            done = subprocess.run([*enter, "--as-pid-1", "/init"], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=120, check=False)
            said = done.stdout
            self.assertIn(f"\nPEEKUSER-BOOTED {TOKEN}\n", said, done.stderr)
            self.assertTrue(said.endswith("PEEKUSER-DONE\n"), said)
            found = records(said)
            # Every program, as root and as nobody, in the order of one at a
            # time (x32's where this kernel executes them, or not).
            cells = [f"{flavour}:{asker}:{user}" for user in ("root", "nobody")
                     for flavour in ("i386", "native", "x32")
                     for asker in ("sibling", "control")]
            self.assertEqual(list(found), [c for c in cells if c in found])
            self.assertEqual(set(cells) - set(found), {c for c in cells if c.startswith("x32")}
                             - set(found))
            # Each as root says what it says run alone by the cell runner,
            # which is a child subreaper, what became of its child too.
            for cell in [c for c in found if c.endswith(":root")]:
                flavour, asker, _ = cell.split(":")
                program = initramfs.in_guest(asker, flavour)
                alone = subprocess.run([*enter, "/init", cell, program],
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                       timeout=60, check=False)
                with self.subTest(cell):
                    self.assertEqual(found[cell], records(alone.stdout)[cell])
                    if asker == "sibling" and "RESULT" in found[cell]:
                        # The probe's child, left behind, was told of.
                        self.assertNotEqual(found[cell].split()[3], "-", found[cell])


class Cells(unittest.TestCase):
    def test_cells_in_one_start_say_what_each_says_alone_in_their_order(self):
        init = os.path.join(guests(), "matrix-init-x86_64")
        cells = [(f"{flavour}:{asker}:root", initramfs.host_program(guests(), asker, flavour))
                 for flavour in ("i386", "native") for asker in ("sibling", "control")]
        done = subprocess.run([init, "--cells", *(w for cell in cells for w in cell)],
                              capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        found = records(done.stdout)
        self.assertEqual(list(found), [label for label, _ in cells])
        for label, program in cells:
            alone = subprocess.run([init, label, program], capture_output=True, text=True,
                                   timeout=60, check=False)
            self.assertEqual(found[label], records(alone.stdout)[label])
        # Each cell names its program: a cell without one is refused.
        odd = subprocess.run([init, "--cells", *cells[0], cells[1][0]], capture_output=True,
                             text=True, timeout=60, check=False)
        self.assertEqual((odd.returncode, odd.stdout), (2, ""))
        self.assertIn("--cells FLAVOUR:ASKER:USER PROGRAM", odd.stderr)


if __name__ == "__main__":
    unittest.main()
