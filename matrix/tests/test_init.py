"""The cell runner as a guest's init: the built x86_64 init, run as the
first process of a process namespace of bwrap's, in a root of the
guest's programs, with its token in /boot-token (as user-mode Linux
gives it one).  It sees this host's CPUs, and so runs its programs as
many at once as there are."""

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


if __name__ == "__main__":
    unittest.main()
