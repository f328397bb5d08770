import itertools
import os
import tempfile
import unittest

from peekuser_matrix import initramfs

from . import fakes


def read_newc(archive):
    """(name, mode, data) of each member, as the kernel reads them."""
    members, at = [], 0
    while True:
        header = archive[at:at + 110]
        assert header[:6] == b"070701", header[:6]
        fields = [int(header[6 + 8 * i:14 + 8 * i], 16) for i in range(13)]
        mode, size, namesize = fields[1], fields[6], fields[11]
        at += 110
        name = archive[at:at + namesize - 1].decode()
        assert archive[at + namesize - 1] == 0
        at = (at + namesize + 3) & ~3
        data = archive[at:at + size]
        at = (at + size + 3) & ~3
        if name == "TRAILER!!!":
            return members, at
        members.append((name, mode, data))


class Newc(unittest.TestCase):
    def test_members_read_back_at_every_alignment(self):
        entries = [("dev", 0o40755, b""), ("init", 0o100755, b"\x7fELF..."),
                   ("a", 0o100644, b"1"), ("bin/true", 0o100755, b"12"),
                   ("probes/i386", 0o100755, b"123")]
        archive = initramfs.newc(entries)
        members, end = read_newc(archive)
        self.assertEqual(members, entries)
        self.assertEqual(end, len(archive))
        self.assertEqual(len(archive) % 4, 0)

    def test_inodes_differ(self):
        archive = initramfs.newc([("a", 0o100644, b""), ("b", 0o100644, b"")])
        inodes = {archive[at + 6:at + 14] for at in (0, 112)}
        self.assertEqual(len(inodes), 2)


class GuestImages(unittest.TestCase):
    def test_each_guest_carries_its_init_and_both_flavours_of_each_asker(self):
        with tempfile.TemporaryDirectory() as guests:
            for arch in ("i386", "x86_64", "arm64"):
                for program in ("init", "true", "probe", "control"):
                    with open(os.path.join(guests, f"matrix-{program}-{arch}"), "w") as f:
                        f.write(f"{program} {arch}")
            cases = {"i386": ("i386", "x86_64"), "x86_64": ("x86_64", "x86_64"),
                     "arm64": ("arm64", "arm64")}
            for (arch, (init, native)), token in itertools.product(cases.items(), (False, True)):
                path = initramfs.guest_image(arch, guests, guests, token=token)
                with self.subTest(arch=arch, token=token), open(path, "rb") as f:
                    members, _ = read_newc(f.read())
                # Only user-mode Linux's holds the run's token: a QEMU guest
                # is saved once booted, and given it on its console.
                self.assertEqual({name: data.decode() for name, _, data in members if data}, {
                    "init": f"init {init}", "bin/true": f"true {init}",
                    "probes/i386": "probe i386", "probes/native": f"probe {native}",
                    "controls/i386": "control i386", "controls/native": f"control {native}",
                    **({"boot-token": initramfs.TOKEN} if token else {})})
                # Folders and programs are everyone's to read and run, and
                # the token is root's alone (0400).
                self.assertEqual({name: mode for name, mode, _ in members}, {
                    **dict.fromkeys(("dev", "bin", "probes", "controls", "layers"), 0o40755),
                    **dict.fromkeys(("init", "bin/true", "probes/i386", "probes/native",
                                     "controls/i386", "controls/native"), 0o100755),
                    **({"boot-token": 0o100400} if token else {})})
                # The token is the run's: no other user reads it.
                self.assertEqual(os.stat(path).st_mode & 0o077, 0)

    def test_missing_guests_say_what_to_install(self):
        with tempfile.TemporaryDirectory() as guests:
            self.assertEqual(initramfs.missing("s390x", guests), f"no s390x guests in {guests}")
            with open(os.path.join(guests, "MISSING-s390x"), "w") as f:
                f.write("clang lld libc6-dev-s390x-cross\n")
            self.assertEqual(initramfs.missing("s390x", guests),
                             "no s390x guests in this build, which lacked their "
                             "toolchain: apt-get install clang lld libc6-dev-s390x-cross")
            for program in ("init", "true", "probe"):
                open(os.path.join(guests, f"matrix-{program}-s390x"), "w").close()
            self.assertIsNotNone(initramfs.missing("s390x", guests))
            open(os.path.join(guests, "matrix-control-s390x"), "w").close()
            self.assertIsNone(initramfs.missing("s390x", guests))

    def test_further_files_come_after_their_folders_each_once(self):
        with tempfile.TemporaryDirectory() as guests:
            fakes.write_guests(guests, ("arm64", "i386"))
            extra = os.path.join(guests, "extra")
            with open(extra, "w") as f:
                f.write("extra")
            entries = initramfs.guest_entries("arm64", guests, files={
                "bin/extra": extra, "lib/a/b/one": extra, "lib/a/two": extra})
        names = [name for name, _, _ in entries]
        self.assertEqual(len(names), len(set(names)))
        added = [(name, mode) for name, mode, _ in entries][len(entries) - 6:]
        self.assertEqual(added, [("bin/extra", 0o100755), ("lib", 0o40755), ("lib/a", 0o40755),
                                 ("lib/a/b", 0o40755), ("lib/a/b/one", 0o100755),
                                 ("lib/a/two", 0o100755)])


if __name__ == "__main__":
    unittest.main()
