import errno
import fcntl
import functools
import gzip
import hashlib
import io
import json
import lzma
import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import threading
import time
import unittest
from unittest import mock

from peekuser_matrix import cache, debian, debs, errors, processes, stanzas
from peekuser_matrix.progress import Progress

from . import fakes, fixtures

# What apt-cache show prints, trimmed: Debian 12 (the kernel's package holds
# the image) and Debian 14 (it leaves it to a linux-binary-* package).
APT = {
    "linux-image-amd64/bookworm": """\
        Package: linux-image-amd64
        Source: linux-signed-amd64 (6.1.176+1)
        Version: 6.1.176-1
        Depends: linux-image-6.1.0-50-amd64 (= 6.1.176-1)
        Description: Linux for 64-bit PCs (meta-package)
        """,
    "linux-image-6.1.0-50-amd64/bookworm": """\
        Package: linux-image-6.1.0-50-amd64
        Version: 6.1.176-1
        Depends: kmod, linux-base (>= 4.3~),
         initramfs-tools (>= 0.120+deb8u2) | linux-initramfs-tool
        Recommends: firmware-linux-free, apparmor
        Size: 70305560
        """,
    "linux-image-amd64/sid": """\
        Package: linux-image-amd64
        Version: 7.2.13-1
        Depends: linux-base-amd64 (= 7.2.13-1), linux-image-7.2.13+deb14-amd64 (= 7.2.13-1)
        """,
    "linux-image-7.2.13+deb14-amd64/sid": """\
        Package: linux-image-7.2.13+deb14-amd64
        Version: 7.2.13-1
        Depends: dracut | initramfs-tools (>= 0.120+deb8u2) | linux-initramfs-tool,
         linux-base-7.2.13+deb14-amd64 (= 7.2.13-1),
         linux-binary-7.2.13+deb14-amd64 (= 7.2.13-1), linux-modules-7.2.13+deb14-amd64 (= 7.2.13-1)
        """,
    "linux-binary-7.2.13+deb14-amd64/sid": """\
        Package: linux-binary-7.2.13+deb14-amd64
        Version: 7.2.13-1
        Depends: linux-base-7.2.13+deb14-amd64 (= 7.2.13-1)
        Size: 14252084
        """,
}


def show(suite):
    def answer(name):
        return stanzas.parse_stanza(textwrap.dedent(APT[f"{name}/{suite}"]))
    return answer


class ImageHolder(unittest.TestCase):
    def test_both_layouts(self):
        for suite, holder, size in [
                ("bookworm", "linux-image-6.1.0-50-amd64", "70305560"),
                ("sid", "linux-binary-7.2.13+deb14-amd64", "14252084")]:
            with self.subTest(suite):
                stanza = stanzas.image_holder(show(suite), "linux-image-amd64")
                self.assertEqual((stanza["Package"], stanza["Size"]), (holder, size))

    def test_a_loop_of_dependencies_ends(self):
        def looping(name):
            return {"Package": name, "Depends": "linux-image-1-amd64"}
        with self.assertRaises(errors.Unavailable):
            stanzas.image_holder(looping, "linux-image-amd64")

    def test_libc_needed(self):
        stanza = stanzas.parse_stanza("Package: user-mode-linux\n"
                                      "Depends: libc6 (>= 2.38), libc6-dev | x\n")
        self.assertEqual(stanzas.libc_needed(stanza), "2.38")
        self.assertLess(stanzas.version_key("2.36"), stanzas.version_key("2.38"))
        self.assertLess(stanzas.version_key("2.9"), stanzas.version_key("2.36"))

    def test_a_stanza_s_fields_go_on_past_a_blank_or_a_tab_and_its_comments_are_left_out(self):
        stanza = stanzas.parse_stanza("# Note: a comment\nPackage: box64\n"
                                      "Description: an emulator\n of x86_64\n\tfor arm64\n"
                                      "Version : 0.3.4\n")
        self.assertEqual(stanza, {"Package": "box64", "Version": "0.3.4",
                                  "Description": "an emulator\nof x86_64\nfor arm64"})


class OfflineCache(unittest.TestCase):
    def test_the_cache_serves_what_it_checked_and_says_why_it_cannot(self):
        with tempfile.TemporaryDirectory() as root, open(os.devnull, "w") as quiet:
            archive = debian.Archive(root, True, Progress(quiet), "apt", [])
            holder = {"Package": "linux-image-6.1.0-50-686", "Version": "6.1.176-1"}
            cache.write_json(os.path.join(root, "resolved", "bookworm_linux-image-686_i386.json"),
                             {"lists": None, "stanza": holder})
            image = os.path.join(root, "images", "linux-image-6.1.0-50-686_6.1.176-1_i386")
            vmlinuz = os.path.join(image, "vmlinuz")
            cache.write_file(vmlinuz, b"kernel")
            members = {"vmlinuz": "boot/vmlinuz-.*"}
            self.assertEqual(archive.resolve(debian.Entry("bookworm", "linux-image-686", "i386")),
                             holder)
            lead = "^the cache's linux-image-6.1.0-50-686 6.1.176-1 cannot be used "
            offline = r", and fetching is off \(--offline\)$"
            with self.assertRaisesRegex(errors.Unavailable,
                                        lead + r"\(no checksum of vmlinuz\)" + offline):
                archive.fetch(holder, "i386", members)
            cache.record_sum(vmlinuz)
            self.assertEqual(archive.fetch(holder, "i386", members), (image, "cached"))
            for case, change in (("damaged", b"kernal"), ("cut short", b"kern")):
                with self.subTest(case):
                    with open(vmlinuz, "wb") as f:
                        f.write(change)
                    with self.assertRaisesRegex(errors.Unavailable,
                                                lead + r"\(vmlinuz was damaged\)" + offline):
                        archive.fetch(holder, "i386", members)
            with self.assertRaisesRegex(errors.Unavailable, lead + r"\(no bzImage\)" + offline):
                archive.fetch(holder, "i386", {"bzImage": "boot/bzImage"})
            other = dict(holder, Version="6.1.177-1")
            with self.assertRaisesRegex(errors.Unavailable, "^linux-image-6.1.0-50-686 6.1.177-1 "
                                                            "is not in the cache" + offline):
                archive.fetch(other, "i386", members)

    def test_what_resolve_kept_is_checked_too(self):
        with tempfile.TemporaryDirectory() as root, open(os.devnull, "w") as quiet:
            archive = debian.Archive(root, True, Progress(quiet), "apt", [])
            key = os.path.join(root, "resolved", "bookworm_linux-image-686_i386.json")
            entry = debian.Entry("bookworm", "linux-image-686", "i386")
            for kept in ([1, 2], {"stanza": "x"}, {"stanza": {"Package": 1}}, "garbage"):
                with self.subTest(kept=kept):
                    cache.write_json(key, kept)
                    fake = fakes.FakeProcesses(lambda command: (100, b"", b""))
                    with mock.patch.object(processes, "current", fake), \
                            self.assertRaisesRegex(errors.Unavailable, "^apt knows no "):
                        archive.resolve(entry)


class AptState(unittest.TestCase):
    """An apt state of the matrix's own in a scratch cache, whose mirror is
    the system's, and a fake in place of the process runner."""
    AMD64 = debian.Entry("bookworm", "linux-image-amd64", "amd64")

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.root = folder.name
        quiet = open(os.devnull, "w", encoding="utf-8")
        self.addCleanup(quiet.close)
        self.progress = Progress(quiet)
        mirror = mock.patch.object(debian, "system_mirror",
                                   lambda: ("file:/srv/mirror/debian", "/k.gpg"))
        mirror.start()
        self.addCleanup(mirror.stop)


class AptCommands(AptState):
    """What the matrix asks of apt, in an apt state of its own, with a fake
    in place of the process runner."""

    def archive(self, answer, root=None):
        """The amd64 archive of a new run, in the cache ROOT (by default
        the test's), whose commands ANSWER answers; the run's Sources are
        self.sources."""
        fake = fakes.FakeProcesses(answer)
        patcher = mock.patch.object(processes, "current", fake)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.sources = debian.Sources(root or self.root, False, self.progress, [
            self.AMD64, debian.Entry("sid", "linux-image-686", "i386"),
            debian.Entry("sid", "linux-image-arm64", "arm64")])
        return self.sources.archive("amd64"), fake

    @staticmethod
    def apt(command):
        if command[:2] == ["apt-cache", "show"]:
            package, _, arch_and_suite = command[-1].partition(":")
            key = f"{package}/{arch_and_suite.partition('/')[2]}"
            return (0, textwrap.dedent(APT[key]).encode(), b"") if key in APT else (100, b"", b"")
        return 0, b"", b""

    def test_apt_s_binary_cache_is_the_run_s_alone(self):
        fake = fakes.FakeProcesses(self.apt)
        patcher = mock.patch.object(processes, "current", fake)
        patcher.start()
        self.addCleanup(patcher.stop)
        scratch = os.path.join(self.root, "run", "scratch")
        old = os.path.join(self.root, "apt", "pkgcache.bin")
        cache.write_file(old, b"kept by an older matrix")
        archive = debian.Sources(self.root, False, self.progress, [self.AMD64],
                                 scratch=scratch).archive("amd64")
        archive.resolve(self.AMD64)
        where = ["-o", f"Dir::Cache::pkgcache={scratch}/apt.bin"]
        self.assertEqual([c[:2] + c[2:4] for c in fake.commands], [
            ["apt-get", "update", *where], ["apt-cache", "show", *where],
            ["apt-cache", "show", *where]])
        self.assertTrue(os.path.isdir(scratch))
        self.assertFalse(os.path.exists(old))

    def test_the_lists_once_then_the_holder_of_the_image(self):
        archive, fake = self.archive(self.apt)
        stanza = archive.resolve(self.AMD64)
        self.assertEqual(stanza["Package"], "linux-image-6.1.0-50-amd64")
        apt = os.path.join(self.root, "apt")
        lists = os.path.join(apt, os.readlink(os.path.join(apt, "lists")))
        self.assertEqual(fake.commands, [
            ["apt-get", "update", "-q", "-o", f"Dir::State::Lists={lists}"],
            ["apt-cache", "show", "linux-image-amd64:amd64/bookworm"],
            ["apt-cache", "show", "linux-image-6.1.0-50-amd64:amd64/bookworm"]])
        self.assertEqual({(c.env["APT_CONFIG"], c.env["LC_ALL"]) for c in fake.calls},
                         {(os.path.join(apt, "apt.conf"), "C")})
        with open(os.path.join(apt, "etc", "sources.list"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "".join(
                f"deb [arch={arch} signed-by=/k.gpg check-valid-until=no] "
                f"file:/srv/mirror/debian {suite} main\n"
                for suite, arch in (("bookworm", "amd64"), ("sid", "i386"))))
        del fake.calls[:]
        self.assertEqual(archive.resolve(self.AMD64), stanza)
        self.assertEqual(fake.commands, [])

    def test_a_failed_update_leaves_the_lists_and_is_said(self):
        def apt(command):
            if command[:2] == ["apt-get", "update"]:
                with open(os.path.join(command[-1].partition("=")[2], "half"), "w"):
                    pass
                return 100, b"", b"W: Failed to fetch file:/srv/mirror/debian/x  File not found\n"
            return 100, b"", b""
        archive, _ = self.archive(apt)
        apt_state = os.path.join(self.root, "apt")
        with self.assertRaises(errors.Unavailable) as raised:
            archive.resolve(self.AMD64)
        self.assertEqual(str(raised.exception),
                         "apt knows no linux-image-amd64:amd64 in bookworm, and apt-get update "
                         "failed: File not found")
        self.assertEqual(os.listdir(os.path.join(apt_state, "lists")), ["partial"])
        self.assertEqual(sorted(n for n in os.listdir(apt_state) if n.startswith("lists")),
                         sorted(["lists", os.readlink(os.path.join(apt_state, "lists"))]))
        self.assertFalse(os.path.exists(os.path.join(apt_state, "updated")))

    def test_a_failed_update_is_shown_and_said_with_apt_s_last_error(self):
        cases = {  # what apt-get update says -> why the run is offline
            "an error": ((100, b"", b"Err:1 file:/srv/mirror/debian bookworm Release\n"
                                    b"E: The repository 'file:/srv/mirror/debian bookworm "
                                    b"Release' does not have a Release file.\n"),
                         "The repository 'file:/srv/mirror/debian bookworm Release' does not "
                         "have a Release file."),
            "a list not fetched": ((0, b"", b"W: Failed to fetch file:/srv/mirror/debian/dists/"
                                            b"sid/InRelease  File not found\n"),
                                   "File not found"),
            "a status alone": ((100, b"", b"\n"), "no reason given"),
        }
        for case, (said, why) in cases.items():
            with self.subTest(case):
                shown = Terminal()
                self.progress = Progress(shown)
                archive, _ = self.archive(
                    lambda command, said=said: said if command[1] == "update" else (100, b"", b""),
                    tempfile.mkdtemp(dir=self.root))
                with self.assertRaises(errors.Unavailable) as refused:
                    archive.resolve(self.AMD64)
                self.assertEqual(str(refused.exception), "apt knows no linux-image-amd64:amd64 "
                                 f"in bookworm, and apt-get update failed: {why}")
                # (A terminal of 80 columns shows the step on two lines.)
                self.assertEqual(shown.getvalue().replace("\n    ", " "),
                                 "\r\033[Kupdating the package lists"
                                 f"\r\033[Koffline: apt-get update failed: {why}\n")

    def test_lists_apt_cannot_read_are_said_and_made_anew(self):
        def apt(command):
            if command[:2] == ["apt-cache", "show"]:
                return 100, b"", (b"E: Problem parsing dependency 21\n"
                                  b"E: The package lists or status file could not be parsed "
                                  b"or opened.\n")
            return 0, b"", b""
        archive, fake = self.archive(apt)
        with self.assertRaisesRegex(errors.Unavailable, "^apt cannot read the package lists: "
                                                        "Problem parsing dependency 21$"):
            archive.resolve(self.AMD64)
        # The next run updates them, into an empty folder.
        archive, fake = self.archive(apt)
        with self.assertRaises(errors.Unavailable):
            archive.resolve(self.AMD64)
        self.assertEqual(fake.commands[0][:3], ["apt-get", "update", "-q"])

    def test_a_failed_download(self):
        archive, fake = self.archive(lambda command: (100, b"", b"E: Unable to fetch\n"))
        stanza = {"Package": "linux-image-6.1.0-50-amd64", "Version": "6.1.176-1", "Size": "9"}
        with self.assertRaisesRegex(errors.Unavailable, "^cannot download linux-image-6.1.0-50-"
                                                        "amd64 6.1.176-1: E: Unable to fetch$"):
            archive.fetch(stanza, "amd64", {"vmlinuz": "boot/vmlinuz-.*"})
        self.assertEqual(fake.commands[-1], ["apt-get", "download", "-q",
                                             "linux-image-6.1.0-50-amd64:amd64=6.1.176-1"])
        self.assertEqual(os.path.dirname(fake.calls[-1].cwd), os.path.join(self.root, "tmp"))

    def updating(self, seen):
        """What apt answers, where an update notes in SEEN what its lists
        folder held as it began (each name, with the inode of Packages),
        then replaces Packages and leaves its lock there, as apt does."""
        def answer(command):
            if command[:2] != ["apt-get", "update"]:
                return self.apt(command)
            lists = command[-1].partition("=")[2]
            packages = os.path.join(lists, "Packages")
            seen.append((sorted(os.listdir(lists)),
                         os.stat(packages).st_ino if os.path.exists(packages) else None))
            with open(os.path.join(lists, "lock"), "w"):
                pass
            with open(packages + ".new", "wb") as f:
                f.write(b"Package: linux-image-amd64\n")
            os.replace(packages + ".new", packages)
            return 0, b"", b""
        return answer

    def test_the_lists_are_updated_once_a_day_into_a_copy_of_the_last(self):
        apt = os.path.join(self.root, "apt")
        seen = []
        shown = Terminal()
        self.progress = Progress(shown)
        archive, fake = self.archive(self.updating(seen))
        self.assertEqual(self.sources.used(), [])
        stanza = archive.resolve(self.AMD64)
        self.assertEqual(self.sources.used(), [archive])
        self.assertEqual(shown.getvalue(), "\r\033[Kupdating the package lists"
                                           "\r\033[Kupdated the package lists\n")
        self.assertEqual(seen, [(["partial"], None)])
        first = os.path.realpath(os.path.join(apt, "lists"))
        packages = os.stat(os.path.join(first, "Packages")).st_ino
        updated = os.path.join(apt, "updated")
        show = [["apt-cache", "show", "linux-image-amd64:amd64/bookworm"],
                ["apt-cache", "show", "linux-image-6.1.0-50-amd64:amd64/bookworm"]]
        # A later run on the same lists asks apt nothing at all.
        archive, fake = self.archive(self.updating(seen))
        self.assertEqual(archive.resolve(self.AMD64), stanza)
        self.assertEqual(fake.commands, [])
        day = 24 * 3600
        for age, update in ((day - 60, False), (day + 10, True)):
            with self.subTest(age=age):
                os.utime(updated, (time.time() - age,) * 2)
                archive, fake = self.archive(self.updating(seen))
                self.assertEqual(archive.resolve(self.AMD64), stanza)
                if not update:
                    self.assertEqual([c for c in fake.commands if c[0] != "apt-cache"], [])
                    continue
                # A day on, the lists are updated, and what they hold is
                # asked anew.
                self.assertEqual([c[:3] for c in fake.commands[:1]] + fake.commands[1:],
                                 [["apt-get", "update", "-q"]] + show)
                # Apt began from links to the last lists, without their lock.
                self.assertEqual(seen[-1], (["Packages", "partial"], packages))
                self.assertNotEqual(os.path.realpath(os.path.join(apt, "lists")), first)
                self.assertFalse(os.path.exists(first))
                self.assertEqual(sorted(n for n in os.listdir(apt) if n.startswith("lists")),
                                 sorted(["lists", os.readlink(os.path.join(apt, "lists"))]))
        # Lists apt could not read are made anew from nothing, at once.
        cache.write_file(os.path.join(apt, debian.DAMAGED), b"")
        archive, fake = self.archive(self.updating(seen))
        archive.ensure_lists()
        self.assertEqual([c[:3] for c in fake.commands], [["apt-get", "update", "-q"]])
        self.assertEqual(seen[-1], (["partial"], None))
        self.assertFalse(os.path.exists(os.path.join(apt, debian.DAMAGED)))

    def test_the_lists_of_another_mirror_are_fetched_at_once(self):
        # The system now names another mirror: the day-old lists are of
        # the last one, and updated on the next run however new they are.
        seen = []
        self.archive(self.updating(seen))[0].ensure_lists()
        archive, fake = self.archive(self.updating(seen))
        archive.ensure_lists()
        self.assertEqual(fake.commands, [])
        with mock.patch.object(debian, "system_mirror",
                               lambda: ("file:/srv/other/debian", "/k.gpg")):
            archive, fake = self.archive(self.updating(seen))
            archive.ensure_lists()
        self.assertEqual([c[:3] for c in fake.commands], [["apt-get", "update", "-q"]])

    def test_the_lists_of_an_older_cache_are_taken_over(self):
        # A cache of before kept its lists in a folder, not through a link.
        lists = os.path.join(self.root, "apt", "lists")
        os.makedirs(lists)
        with open(os.path.join(lists, "Packages"), "wb") as f:
            f.write(b"Package: old\n")
        packages = os.stat(os.path.join(lists, "Packages")).st_ino
        seen = []
        archive, _ = self.archive(self.updating(seen))
        archive.resolve(self.AMD64)
        self.assertEqual(seen, [(["Packages", "partial"], packages)])
        self.assertTrue(os.path.islink(lists))
        apt = os.path.dirname(lists)
        self.assertEqual(sorted(n for n in os.listdir(apt) if n.startswith("lists")),
                         sorted(["lists", os.readlink(lists)]))

    def test_what_first_goes_wrong_with_the_lists_is_every_caller_s_trouble(self):
        file = os.path.join(self.root, "file")
        with open(file, "w"):
            pass
        cases = {  # what the update raises, the cache -> what every caller is told
            "apt-get cannot start": (errors.Trouble("cannot start apt-get: No such file or "
                                                    "directory"), None,
                                     "cannot start apt-get: No such file or directory"),
            "the disk is full": (OSError(errno.ENOSPC, "No space left on device"), None,
                                 "error: No space left on device"),
            "the cache is a file": (None, file, f"{file}/apt: Not a directory"),
        }
        for case, (raised, root, trouble) in cases.items():
            with self.subTest(case):
                root = root or tempfile.mkdtemp(dir=self.root)
                archive, fake = self.archive(
                    lambda command, raised=raised: raised or (0, b"", b""), root)
                for ask in (lambda: archive.resolve(self.AMD64), archive.ensure_lists,
                            lambda: archive.resolve(self.AMD64)):
                    with self.assertRaises(errors.Unavailable) as refused:
                        ask()
                    self.assertEqual(str(refused.exception), trouble)
                self.assertEqual([c[:3] for c in fake.commands],
                                 [["apt-get", "update", "-q"]] if raised else [])

    def test_without_a_mirror_only_the_cache_serves(self):
        archive, fake = self.archive(lambda command: (100, b"", b""))
        none = " and no Debian archive in the system's apt sources"
        with mock.patch.object(debian, "system_mirror", lambda: None):
            with self.assertRaises(errors.Unavailable) as refused:
                archive.resolve(self.AMD64)
            self.assertEqual(str(refused.exception),
                             "apt knows no linux-image-amd64:amd64 in bookworm," + none)
            stanza = {"Package": "linux-image-6.1.0-50-amd64", "Version": "6.1.176-1"}
            with self.assertRaises(errors.Unavailable) as refused:
                archive.fetch(stanza, "amd64", {"vmlinuz": "boot/vmlinuz-.*"})
            self.assertEqual(str(refused.exception),
                             "linux-image-6.1.0-50-amd64 6.1.176-1 is not in the cache," + none)
        self.assertEqual(fake.commands, [["apt-cache", "show",
                                          "linux-image-amd64:amd64/bookworm"]])

    def test_whether_a_suite_ships_a_package(self):
        parsing = b"E: Problem parsing dependency 21\nE: The package lists or status file\n"
        cases = {  # what apt-cache show answers -> whether the suite ships it
            "its stanza": ((0, b"Package: strace\nVersion: 6.1-0.1\n", b""), True),
            "its stanza, not all UTF-8": ((0, b"Package: strace\nDescription: caf\xe9\n", b""),
                                          True),
            "none": ((100, b"", b"N: Unable to locate package strace\nE: No packages found\n"),
                     False),
            "nothing": ((0, b"\n", b""), False),
            "lists it cannot read": ((100, b"", parsing), None),
            # A full disk is no damage of the lists.
            "its cache it cannot write": (
                (100, b"", b"E: Write error - write (28: No space left on device)\n"), "full"),
        }
        for case, (said, ships) in cases.items():
            with self.subTest(case):
                archive, fake = self.archive(lambda command, said=said: said,
                                             tempfile.mkdtemp(dir=self.root))
                if ships is None:
                    with self.assertRaisesRegex(errors.UnreadableLists,
                                                "^apt cannot read the package lists: Problem "
                                                "parsing dependency 21$"):
                        archive.ships("strace", "bookworm")
                elif ships == "full":
                    with self.assertRaises(errors.Trouble) as full:
                        archive.ships("strace", "bookworm")
                    self.assertNotIsInstance(full.exception, errors.Unavailable)
                    self.assertEqual(str(full.exception), "apt cannot write its cache of the "
                                     "package lists: Write error - write (28: No space left on "
                                     "device)")
                else:
                    self.assertIs(archive.ships("strace", "bookworm"), ships)
                self.assertEqual(fake.commands, [["apt-cache", "show", "strace:amd64/bookworm"]])
                self.assertEqual(os.path.exists(os.path.join(archive.apt, debian.DAMAGED)),
                                 ships is None)

    def test_a_package_apt_does_not_know_is_said_and_nothing_is_kept(self):
        archive, _ = self.archive(self.apt)
        with self.assertRaises(errors.Unavailable) as refused:
            archive.resolve(debian.Entry("bookworm", "linux-image-rt-amd64", "amd64"))
        self.assertEqual(str(refused.exception),
                         "apt knows no linux-image-rt-amd64:amd64 in bookworm")
        self.assertFalse(os.path.exists(os.path.join(self.root, "resolved")))

    def test_what_was_resolved_serves_when_apt_can_no_longer_say(self):
        archive, _ = self.archive(self.apt)
        stanza = archive.resolve(self.AMD64)
        key = os.path.join(self.root, "resolved", "bookworm_linux-image-amd64_amd64.json")
        kept = cache.read_json(key)
        self.assertEqual(kept, {"lists": archive.lists_stamp(), "stanza": stanza})
        updated = os.path.join(self.root, "apt", "updated")
        os.utime(updated, (os.stat(updated).st_mtime - 2 * 24 * 3600,) * 2)
        archive, fake = self.archive(
            lambda command: (0, b"", b"") if command[1] == "update" else (100, b"", b""))
        self.assertEqual(archive.resolve(self.AMD64), stanza)
        self.assertEqual([c[:3] for c in fake.commands],
                         [["apt-get", "update", "-q"],
                          ["apt-cache", "show", "linux-image-amd64:amd64/bookworm"]])
        self.assertEqual(cache.read_json(key), kept)

    def test_apt_reads_the_state_of_the_matrix_s_own_and_nothing_of_the_system_s(self):
        fixtures.need("apt-config", "apt")
        archive, _ = self.archive(self.apt)
        archive.ensure_lists()
        apt = os.path.join(self.root, "apt")
        done = subprocess.run(["apt-config", "dump"], capture_output=True, text=True, check=True,
                              env=dict(os.environ, APT_CONFIG=os.path.join(apt, "apt.conf")))
        said = {}
        for line in done.stdout.splitlines():
            key, _, value = line.partition(" ")
            value = value.removesuffix(";").strip('"')
            if key.endswith("::"):  # one of a list's values
                kept = said.get(key[:-2])
                said[key[:-2]] = (kept if isinstance(kept, list) else []) + [value]
            else:
                said[key] = value
        self.assertEqual({key: said.get(key) for key in (
            "Dir::Etc", "Dir::Etc::sourcelist", "Dir::State", "Dir::State::lists",
            "Dir::State::status", "Dir::Cache", "Dir::Cache::archives", "Dir::Cache::srcpkgcache",
            "APT::Architecture", "APT::Architectures", "Acquire::Languages",
            "Acquire::GzipIndexes", "Acquire::CompressionTypes::Order", "Acquire::PDiffs",
            "Debug::NoLocking")}, {
            "Dir::Etc": f"{apt}/etc", "Dir::Etc::sourcelist": f"{apt}/etc/sources.list",
            "Dir::State": apt, "Dir::State::lists": f"{apt}/lists",
            "Dir::State::status": f"{apt}/status", "Dir::Cache": apt,
            "Dir::Cache::archives": f"{apt}/archives", "Dir::Cache::srcpkgcache": "",
            # The x86 state's architectures, whose suites the default matrix asks.
            "APT::Architecture": "amd64", "APT::Architectures": ["amd64", "i386"],
            "Acquire::Languages": ["none"], "Acquire::GzipIndexes": "true",
            "Acquire::CompressionTypes::Order": ["gz"], "Acquire::PDiffs": "false",
            "Debug::NoLocking": "true"})
        # As root, apt downloads as root, into a cache that is root's own.
        self.assertEqual(said.get("APT::Sandbox::User") == "root", os.geteuid() == 0)
        for sub in ("archives/partial", "etc/apt.conf.d", "etc/preferences.d",
                    "etc/sources.list.d"):
            self.assertTrue(os.path.isdir(os.path.join(apt, sub)), sub)
        with open(os.path.join(apt, "status"), "rb") as f:
            self.assertEqual(f.read(), b"")

    def test_the_other_architectures_have_a_state_of_their_own(self):
        sources = debian.Sources(self.root, True, self.progress, [
            self.AMD64, debian.Entry("sid", "linux-image-arm64", "arm64")])
        self.assertEqual([(os.path.basename(sources.archive(a).apt), sources.archive(a).wanted)
                          for a in ("i386", "amd64", "arm64")],
                         [("apt", [self.AMD64]), ("apt", [self.AMD64]),
                          ("apt-foreign", [debian.Entry("sid", "linux-image-arm64", "arm64")])])


# The reader of the system's apt sources, which AptState puts a fake in
# place of.
SYSTEM_MIRROR = debian.system_mirror


class FurtherArchives(AptState):
    """The security and backports archives of each suite, each through an
    apt state of its own, its mirror the one that the system's apt
    sources (a scratch folder's) name for it."""
    ENTRIES = [
        AptState.AMD64,
        debian.Entry("bookworm", "linux-image-amd64", "amd64", "security"),
        debian.Entry("bullseye", "linux-image-686", "i386", "security"),
        debian.Entry("bookworm", "linux-image-686", "i386", "backports"),
        debian.Entry("bookworm", "linux-image-amd64", "amd64", "backports"),
    ]

    def sources(self, files):
        """The Sources of ENTRIES, whose commands a fake answers as
        AptCommands.apt does, the system's apt sources FILES."""
        etc = os.path.join(self.root, "etc")
        write_etc(etc, files)
        mirror = mock.patch.object(debian, "system_mirror",
                                   functools.partial(SYSTEM_MIRROR, etc))
        mirror.start()
        self.addCleanup(mirror.stop)
        self.fake = fakes.FakeProcesses(AptCommands.apt)
        patcher = mock.patch.object(processes, "current", self.fake)
        patcher.start()
        self.addCleanup(patcher.stop)
        return debian.Sources(os.path.join(self.root, "cache"), False, self.progress,
                              self.ENTRIES)

    @staticmethod
    def sources_list(archive):
        with open(os.path.join(archive.apt, "etc", "sources.list"), encoding="utf-8") as f:
            return f.read()

    def test_each_archive_s_sources_list(self):
        sources = self.sources(DEBIAN_12)
        for name in ("", "security", "backports"):
            sources.archive("amd64", name).ensure_lists()
        line = "deb [arch={} signed-by={} check-valid-until=no] file:/srv/mirror/{} {} main\n"
        main = "/usr/share/keyrings/debian-archive-keyring.gpg"
        self.assertEqual({name: self.sources_list(sources.archive("i386", name))
                          for name in ("", "security", "backports")}, {
            # The main archive's state is the one the default matrix reads.
            "": line.format("amd64", main, "debian", "bookworm"),
            "security": line.format("i386", "/k.gpg", "debian-security", "bullseye-security")
            + line.format("amd64", "/k.gpg", "debian-security", "bookworm-security"),
            # Named nowhere in the system's sources: on the main mirror.
            "backports": line.format("amd64,i386", main, "debian", "bookworm-backports")})
        self.assertEqual([(os.path.basename(sources.archive("amd64", name).apt),
                           sources.archive("amd64", name).wanted)
                          for name in ("", "security", "backports")],
                         [("apt", self.ENTRIES[:1]), ("apt-security", self.ENTRIES[1:3]),
                          ("apt-backports", self.ENTRIES[3:])])
        self.assertEqual([(c.command[:2], c.env["APT_CONFIG"]) for c in self.fake.calls],
                         [(["apt-get", "update"], os.path.join(sources.archive(
                             "amd64", name).apt, "apt.conf"))
                          for name in ("", "security", "backports")])

    def test_a_package_of_an_archive_is_asked_of_its_suite_there(self):
        sources = self.sources(DEBIAN_12)
        archive = sources.archive("amd64", "security")
        with self.assertRaises(errors.Unavailable) as refused:
            archive.resolve(self.ENTRIES[1])
        self.assertEqual(str(refused.exception),
                         "apt knows no linux-image-amd64:amd64 in bookworm-security")
        self.assertEqual(self.fake.commands[1:],
                         [["apt-cache", "show", "linux-image-amd64:amd64/bookworm-security"]])
        self.assertIs(archive.ships("linux-image-686", "bullseye-security", "i386"), False)
        self.assertEqual(self.fake.commands[-1],
                         ["apt-cache", "show", "linux-image-686:i386/bullseye-security"])

    def test_an_archive_the_system_names_nowhere(self):
        only_main = {"sources.list": "deb file:/srv/mirror/debian bookworm main\n"}
        sources = self.sources(only_main)
        sources.archive("amd64", "backports").ensure_lists()
        security = sources.archive("amd64", "security")
        with self.assertRaises(errors.Unavailable) as refused:
            security.resolve(self.ENTRIES[1])
        self.assertEqual(str(refused.exception),
                         "apt knows no linux-image-amd64:amd64 in bookworm-security, and "
                         "no Debian security archive in the system's apt sources")
        self.assertEqual(security.offline,
                         "no Debian security archive in the system's apt sources")
        self.assertEqual(self.fake.commands[0][:2], ["apt-get", "update"])
        self.assertEqual(len([c for c in self.fake.commands if c[:2] == ["apt-get", "update"]]),
                         1)


def make_deb(folder, name, files, links=()):
    """A real .deb, FOLDER/NAME, of FILES (path: bytes) and the symbolic
    LINKS (path, target), made by dpkg-deb as a package's are."""
    fixtures.need("dpkg-deb", "dpkg")
    tree = tempfile.mkdtemp(dir=folder)
    control = os.path.join(tree, "DEBIAN")
    os.makedirs(control)
    os.chmod(control, 0o755)
    with open(os.path.join(control, "control"), "w", encoding="utf-8") as f:
        f.write("Package: linux-image-test\nVersion: 1\nArchitecture: all\n"
                "Maintainer: A Tester <tester@localhost>\nDescription: files to keep\n")
    for path, data in files.items():
        os.makedirs(os.path.join(tree, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(tree, path), "wb") as f:
            f.write(data)
    for path, target in links:
        os.symlink(target, os.path.join(tree, path))
    deb = os.path.join(folder, name)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", tree, deb],
                   check=True, capture_output=True)
    shutil.rmtree(tree)
    return deb


def sum_of(data):
    """The size and SHA-256 of DATA, as a kept file's .sum says them."""
    return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


class DebMembers(unittest.TestCase):
    """The files kept of a real .deb, read by dpkg-deb through the real
    process runner."""
    FILES = {"boot/vmlinuz-6.1.0-50-amd64": b"fifty",
             "boot/vmlinuz-6.1.0-51-amd64": b"fifty-one",
             "boot/config-6.1.0-50-amd64": b"CONFIG_X=y\n",
             "usr/lib/modules/6.1.0-50-amd64/vmlinuz": b"modules' own"}

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.out = os.path.join(self.folder, "out")
        os.mkdir(self.out)

    def kept(self):
        found = {}
        for name in os.listdir(self.out):
            with open(os.path.join(self.out, name), "rb") as f:
                found[name] = f.read()
        return found

    def test_each_name_is_the_first_file_whose_path_matches_it(self):
        deb = make_deb(self.folder, "linux.deb", self.FILES,
                       [("boot/vmlinuz", "vmlinuz-6.1.0-51-amd64")])
        debs.unpack(deb, {"vmlinuz": r"(boot/vmlinu[xz]-.*|usr/lib/modules/[^/]+/vmlinu[xz])",
                          "config": r"boot/config-.*",
                          # The modules' folder comes first and matches too,
                          # but is no file.
                          "modules": r"usr/lib/modules/[^/]+(/vmlinuz)?"}, self.out)
        files = {"vmlinuz": b"fifty", "config": b"CONFIG_X=y\n", "modules": b"modules' own"}
        kept = self.kept()
        self.assertEqual({name: data for name, data in kept.items()
                          if not name.endswith(".sum")}, files)
        for name, data in files.items():
            with self.subTest(name):
                self.assertEqual(json.loads(kept[name + ".sum"]), sum_of(data))
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.out, name)).st_mode),
                                 0o755)
                self.assertIsNone(cache.damage(os.path.join(self.out, name)))
        self.assertEqual(len(kept), 2 * len(files))

    def test_what_the_deb_lacks_is_refused(self):
        deb = make_deb(self.folder, "linux-image-6.1.0-50-amd64_6.1.176-1_amd64.deb",
                       self.FILES, [("boot/vmlinuz", "vmlinuz-6.1.0-51-amd64")])
        cases = {  # members -> what is missing
            "a file it has not": ({"vmlinuz": "boot/vmlinuz-.*", "initrd": "boot/initrd.img-.*"},
                                  "boot/initrd.img-.*"),
            "two, in the order asked": ({"x": "boot/x", "vmlinuz": "boot/vmlinuz-.*",
                                         "a": "boot/a"}, "boot/x, boot/a"),
            "a link alone": ({"vmlinuz": "boot/vmlinuz"}, "boot/vmlinuz"),
            "a folder alone": ({"modules": "usr/lib/modules/.*-amd64"},
                               "usr/lib/modules/.*-amd64"),
            "the start of a path": ({"config": "boot/config"}, "boot/config"),
            "the end of a path": ({"vmlinuz": "vmlinuz-6.1.0-50-amd64"},
                                  "vmlinuz-6.1.0-50-amd64"),
        }
        for case, (members, missing) in cases.items():
            with self.subTest(case):
                with self.assertRaises(errors.Unavailable) as refused:
                    debs.unpack(deb, members, self.out)
                self.assertEqual(str(refused.exception),
                                 f"no {missing} in linux-image-6.1.0-50-amd64_6.1.176-1_amd64.deb")

    def test_a_deb_that_dpkg_deb_cannot_read_to_its_end_is_refused(self):
        # Cut within the end of its data, after every file: dpkg-deb fails.
        whole = make_deb(self.folder, "whole.deb", self.FILES)
        cut = os.path.join(self.folder, "cut.deb")
        with open(whole, "rb") as f, open(cut, "wb") as out:
            out.write(f.read()[:-100])
        with self.assertRaises(errors.Unavailable) as refused:
            debs.unpack(cut, {"vmlinuz": "boot/vmlinuz-.*"}, self.out)
        self.assertEqual(str(refused.exception), "no readable data in cut.deb")
        # No .deb at all, and one cut short within its files.
        for name, data in (("garbage.deb", b"x"), ("empty.deb", b"")):
            with self.subTest(name):
                with open(os.path.join(self.folder, name), "wb") as out:
                    out.write(data)
                with self.assertRaises(errors.Unavailable) as refused:
                    debs.unpack(os.path.join(self.folder, name), {"v": "boot/vmlinuz-.*"},
                                self.out)
                self.assertEqual(str(refused.exception), f"no readable data in {name}")
        with open(whole, "rb") as f, open(cut, "wb") as out:
            out.write(f.read()[:os.path.getsize(whole) // 2])
        with self.assertRaises(errors.Unavailable) as refused:
            debs.unpack(cut, {"vmlinuz": "boot/vmlinuz-.*"}, self.out)
        self.assertEqual(str(refused.exception), "no readable data in cut.deb")
        debs.unpack(whole, {"vmlinuz": "boot/vmlinuz-.*"}, self.out)
        self.assertEqual(self.kept()["vmlinuz"], b"fifty")


class Terminal(io.StringIO):
    """A standard error that is a terminal, to which the matrix shows its
    passing status too."""

    def isatty(self):
        return True


class Downloading(fakes.FakeProcesses):
    """The fake, whose apt-get download leaves the real .deb DEB in its
    folder, as apt names it, with PART bytes of it there while it runs;
    other commands are ANSWER's.  dpkg-deb, which reads the .deb, runs for
    real."""
    stopping = False

    def __init__(self, deb, answer=None, part=1_200_000, done=(0, b"", b"")):
        super().__init__(answer)
        self.deb, self.part, self.done, self.streamed = deb, part, done, []

    def run(self, command, timeout=None, env=None, cwd=None, data=None,
            while_running=None):
        if command[:2] != ["apt-get", "download"]:
            return super().run(command, timeout, env, cwd, data, while_running)
        self.calls.append(fakes.Call(list(command), timeout, env, cwd))
        partial = os.path.join(cwd, "partial")
        with open(partial, "wb") as f:
            f.write(bytes(self.part))
        while_running()
        os.unlink(partial)
        package, _, version = command[-1].partition("=")
        name, _, debian_arch = package.partition(":")
        if self.deb:
            shutil.copy(self.deb, os.path.join(
                cwd, f"{name}_{version.replace(':', '%3a')}_{debian_arch}.deb"))
        return self.done

    def stream(self, command):
        self.streamed.append(list(command))
        return processes.Processes().stream(command)


class Downloads(AptState):
    """What is kept of a download: the files asked for, with their sums,
    and where they came from; never the .deb, nor anything half made."""
    STANZA = {"Package": "linux-image-6.1.0-50-amd64", "Version": "6.1.176-1",
              "Size": "70305560"}
    NAME = "linux-image-6.1.0-50-amd64_6.1.176-1_amd64"
    MEMBERS = {"vmlinuz": "boot/vmlinuz-.*"}

    def setUp(self):
        super().setUp()
        # The .debs apt would download lie outside the cache.
        self.debs = os.path.join(self.root, "debs")
        os.mkdir(self.debs)
        self.root = os.path.join(self.root, "cache")

    def archive(self, files, **how):
        """The amd64 archive of a new run, whose downloads are a .deb of
        FILES (path: bytes), or none; what it shows is self.shown."""
        fake = Downloading(files and make_deb(self.debs, "any.deb", files), **how)
        patcher = mock.patch.object(processes, "current", fake)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.shown = Terminal()
        sources = debian.Sources(self.root, False, Progress(self.shown), [self.AMD64])
        return sources.archive("amd64"), fake

    def cached(self):
        """Every file in the cache, by its path there."""
        return sorted(os.path.relpath(os.path.join(top, name), self.root)
                      for top, _, names in os.walk(self.root) for name in names)

    def test_a_download_keeps_what_was_asked_for_and_serves_it_from_then_on(self):
        archive, fake = self.archive({"boot/vmlinuz-6.1.0-50-amd64": b"kernel",
                                      "boot/config-6.1.0-50-amd64": b"CONFIG_X=y\n"})
        where = os.path.join(self.root, "images", self.NAME)
        self.assertEqual(archive.fetch(self.STANZA, "amd64", self.MEMBERS), (where, ""))
        self.assertEqual(fake.commands, [["apt-get", "download", "-q",
                                          "linux-image-6.1.0-50-amd64:amd64=6.1.176-1"]])
        self.assertEqual([(c[:2], os.path.basename(c[2])) for c in fake.streamed],
                         [(["dpkg-deb", "--fsys-tarfile"], self.NAME + ".deb")])
        self.assertEqual(self.cached(), [f"images/{self.NAME}/source.json",
                                         f"images/{self.NAME}/vmlinuz",
                                         f"images/{self.NAME}/vmlinuz.sum",
                                         f"locks/{self.NAME}.lock"])
        self.assertEqual(os.listdir(os.path.join(self.root, "tmp")), [])
        self.assertEqual(cache.read_json(os.path.join(where, "source.json")), {
            "package": "linux-image-6.1.0-50-amd64", "version": "6.1.176-1", "arch": "amd64"})
        with open(os.path.join(where, "vmlinuz"), "rb") as f:
            self.assertEqual(f.read(), b"kernel")
        self.assertEqual(cache.read_json(os.path.join(where, "vmlinuz.sum")), sum_of(b"kernel"))
        self.assertEqual(self.shown.getvalue(),
                         "\r\033[Kfetching linux-image-6.1.0-50-amd64: 1.2 of 70.3 MB"
                         "\r\033[Kfetched linux-image-6.1.0-50-amd64 6.1.176-1 (70.3 MB)\n")
        self.assertEqual(archive.fetch(self.STANZA, "amd64", self.MEMBERS), (where, "cached"))
        self.assertEqual(len(fake.commands), 1)
        vmlinuz = os.path.join(where, "vmlinuz")
        for why, damage in (("vmlinuz was damaged", lambda: cache.write_file(vmlinuz, b"kernal")),
                            ("no checksum of vmlinuz", lambda: os.unlink(vmlinuz + ".sum")),
                            ("no vmlinuz", lambda: os.unlink(vmlinuz))):
            with self.subTest(why):
                damage()
                self.assertEqual(archive.fetch(self.STANZA, "amd64", self.MEMBERS),
                                 (where, f"fetched again ({why})"))
                self.assertEqual(fake.commands[-1][-1],
                                 "linux-image-6.1.0-50-amd64:amd64=6.1.176-1")
                self.assertIsNone(cache.damage(vmlinuz))
                self.assertEqual(sorted(os.listdir(where)),
                                 ["source.json", "vmlinuz", "vmlinuz.sum"])
        self.assertEqual(len(fake.commands), 4)
        epoch = dict(self.STANZA, Package="qemu-system-x86", Version="1:7.2+dfsg-7")
        where, came = archive.fetch(epoch, "amd64", {"vmlinuz": "boot/vmlinuz-.*"})
        self.assertEqual((os.path.basename(where), came),
                         ("qemu-system-x86_1%3a7.2+dfsg-7_amd64", ""))
        self.assertEqual(fake.commands[-1][-1], "qemu-system-x86:amd64=1:7.2+dfsg-7")

    def test_a_download_without_what_was_asked_for_leaves_nothing(self):
        archive, _ = self.archive({"boot/config-6.1.0-50-amd64": b"CONFIG_X=y\n"})
        with self.assertRaises(errors.Unavailable) as refused:
            archive.fetch(self.STANZA, "amd64", self.MEMBERS)
        self.assertEqual(str(refused.exception), f"no boot/vmlinuz-.* in {self.NAME}.deb")
        self.assertEqual(self.cached(), [f"locks/{self.NAME}.lock"])
        self.assertNotIn("fetched", self.shown.getvalue())

    def test_a_download_apt_did_not_finish_is_refused(self):
        cases = {  # the .deb left, what apt-get download gave -> why
            "its status alone": (
                {"boot/vmlinuz-6.1.0-50-amd64": b"kernel"},
                (100, b"", b"E: Failed to fetch file:/srv/mirror/debian/pool/x.deb  Hash Sum "
                           b"mismatch\n"),
                "E: Failed to fetch file:/srv/mirror/debian/pool/x.deb  Hash Sum mismatch"),
            "no .deb": (None, (0, b"", b""), "no reason given"),
        }
        for case, (files, done, why) in cases.items():
            with self.subTest(case):
                archive, fake = self.archive(files, done=done)
                with self.assertRaises(errors.Unavailable) as refused:
                    archive.fetch(self.STANZA, "amd64", self.MEMBERS)
                self.assertEqual(str(refused.exception),
                                 f"cannot download linux-image-6.1.0-50-amd64 6.1.176-1: {why}")
                self.assertEqual(fake.streamed, [])
                self.assertEqual(self.cached(), [f"locks/{self.NAME}.lock"])

    def test_what_another_matrix_fetched_meanwhile_is_taken(self):
        archive, fake = self.archive({"boot/vmlinuz-6.1.0-50-amd64": b"kernel"})
        lock = os.path.join(self.root, "locks", self.NAME + ".lock")
        where = os.path.join(self.root, "images", self.NAME)
        os.makedirs(os.path.dirname(lock))
        found = []
        with open(lock, "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            fetching = threading.Thread(target=lambda: found.append(
                archive.fetch(self.STANZA, "amd64", self.MEMBERS)))
            fetching.start()
            self.addCleanup(fetching.join)
            # Once the fetch waits for the lock, the other matrix's copy
            # comes into place.
            fixtures.until(lambda: sum(
                os.path.realpath(f"/proc/self/fd/{fd}") == os.path.realpath(lock)
                for fd in os.listdir("/proc/self/fd") if os.path.exists(f"/proc/self/fd/{fd}"))
                >= 2, "waited for the lock")
            cache.write_file(os.path.join(where, "vmlinuz"), b"theirs")
            cache.record_sum(os.path.join(where, "vmlinuz"))
        fetching.join()
        self.assertEqual(found, [(where, "cached")])
        self.assertEqual(fake.commands, [])


class PackageLists(unittest.TestCase):
    """The suites' lists as apt keeps them, read through apt itself."""
    LIST = (b"Package: proot\nVersion: 5.4.0-3\n\nPackage: proot\nVersion: 5.4.0-4\n\n"
            b"Package: strace\nArchitecture: amd64\nVersion: 7.2+ds-1\nDescription: x\n"
            b" Package: not-a-package\n")
    NAME = "mirror_debian_dists_sid_main_binary-amd64_Packages"

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def written(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_apt_keeps_the_lists_it_fetches_as_zstd(self):
        fixtures.need("apt-get", "apt")
        # A mirror of one suite, its Release unsigned and trusted; it names
        # the list as apt looks it up, and its gzip, which apt fetches.
        mirror = os.path.join(self.folder, "mirror")
        dists = os.path.join(mirror, "dists", "sid")
        os.makedirs(os.path.join(dists, "main", "binary-amd64"))
        packed = gzip.compress(self.LIST)
        self.written(os.path.join(dists, "main", "binary-amd64", "Packages.gz"), packed)
        self.written(os.path.join(dists, "Release"), (
            "Suite: sid\nCodename: sid\nArchitectures: amd64\nComponents: main\n"
            f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S UTC', time.gmtime())}\nSHA256:\n"
            + "".join(f" {hashlib.sha256(data).hexdigest()} {len(data)} "
                      f"main/binary-amd64/{name}\n"
                      for name, data in (("Packages", self.LIST), ("Packages.gz", packed)))
        ).encode())
        state = os.path.join(self.folder, "apt")
        for sub in ("etc", "lists/partial", "archives/partial"):
            os.makedirs(os.path.join(state, sub))
        self.written(os.path.join(state, "status"), b"")
        self.written(os.path.join(state, "etc", "sources.list"),
                     f"deb [trusted=yes] file:{mirror} sid main\n".encode())
        conf = self.written(os.path.join(state, "apt.conf"), stanzas.apt_config(
            state, ["amd64"], os.geteuid() == 0).encode())
        done = subprocess.run(["apt-get", "update", "-q"], capture_output=True, check=False,
                              env=dict(os.environ, APT_CONFIG=conf))
        self.assertEqual(done.returncode, 0, done.stderr)
        kept = [n for n in os.listdir(os.path.join(state, "lists")) if "_Packages" in n]
        self.assertEqual([n.rpartition("_")[2] for n in kept], ["Packages.zst"])
        path = os.path.join(state, "lists", kept[0])
        with open(path, "rb") as f:
            self.assertEqual(f.read(4), b"\x28\xb5\x2f\xfd")  # zstd's magic
        self.assertEqual(stanzas.read_versions([path]), {
            "proot": {"5.4.0-3", "5.4.0-4"}, "strace": {"7.2+ds-1"}})

    def test_every_compression_apt_keeps_them_in(self):
        fixtures.need("lz4", "lz4")
        # apt compresses its lists with the lz4 command by default.
        lz4 = subprocess.run(["lz4", "-1", "-q", "-c"], input=self.LIST, capture_output=True,
                             check=True).stdout
        for suffix, data in (("", self.LIST), (".gz", gzip.compress(self.LIST)),
                             (".lz4", lz4), (".xz", lzma.compress(self.LIST))):
            with self.subTest(suffix or "plain"):
                path = self.written(self.NAME + suffix, data)
                self.assertEqual(stanzas.read_versions([path]), {
                    "proot": {"5.4.0-3", "5.4.0-4"}, "strace": {"7.2+ds-1"}})

    def test_a_list_apt_cannot_read_is_said_and_made_anew(self):
        fixtures.need("lz4", "lz4")
        with open(os.devnull, "w", encoding="utf-8") as quiet:
            archive = debian.Archive(self.folder, False, Progress(quiet), "apt", [])
        lists = os.path.join(archive.apt, "lists")
        os.makedirs(lists)
        lz4 = subprocess.run(["lz4", "-1", "-q", "-c"], input=self.LIST, capture_output=True,
                             check=True).stdout
        self.written(os.path.join(lists, self.NAME + ".lz4"), lz4)
        self.assertEqual(archive.suite_versions("sid")["strace"], {"7.2+ds-1"})
        self.assertEqual(archive.suite_versions("bookworm"), {})
        self.written(os.path.join(lists, self.NAME + ".lz4"), lz4[:20])
        with self.assertRaisesRegex(errors.UnreadableLists,
                                    "^apt cannot read the package list .*: E: LZ4F: "):
            archive.suite_versions("sid")
        self.assertTrue(os.path.exists(os.path.join(archive.apt, debian.DAMAGED)))


def write_etc(etc, files):
    """Writes FILES (a path under ETC: its text) as the system's apt
    sources in the folder ETC."""
    os.makedirs(os.path.join(etc, "sources.list.d"), exist_ok=True)
    for name, text in files.items():
        with open(os.path.join(etc, name), "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))


# The system's apt sources as Debian 12 installs them: the main archive
# and, at a mirror of its own, the security archive.
DEBIAN_12 = {"sources.list.d/debian.sources": """\
    Types: deb
    URIs: file:/srv/mirror/debian
    Suites: bookworm bookworm-updates
    Components: main
    Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

    Types: deb
    URIs: file:/srv/mirror/debian-security/
    Suites: bookworm-security
    Components: main
    Signed-By: /k.gpg
    """}


class SystemMirror(unittest.TestCase):
    def mirror(self, files, archive=""):
        with tempfile.TemporaryDirectory() as etc:
            write_etc(etc, files)
            return debian.system_mirror(etc, archive)

    def test_each_archive_s_mirror(self):
        backports = "deb file:/srv/backports/debian bullseye-backports main\n"
        cases = [  # the system's sources, the archive -> its mirror
            (DEBIAN_12, "", ("file:/srv/mirror/debian", debian.KEYRING)),
            (DEBIAN_12, "security", ("file:/srv/mirror/debian-security", "/k.gpg")),
            (DEBIAN_12, "backports", None),
            ({**DEBIAN_12, "sources.list": backports}, "backports",
             ("file:/srv/backports/debian", debian.KEYRING)),
            # A suite of another distribution's, or no suite's, is not Debian's.
            ({"sources.list": "deb file:/srv/o/ubuntu noble-security main\n"
                              "deb file:/srv/o/debian -security main\n"}, "security", None),
        ]
        for files, archive, mirror in cases:
            with self.subTest(archive=archive, files=sorted(files)):
                self.assertEqual(self.mirror(files, archive), mirror)

    def test_deb822_and_one_line_sources(self):
        others = "deb [arch=amd64] file:/srv/others/apt cloud-sdk main\n"
        cases = {
            "deb822": {"sources.list.d/a.list": others,
                       "sources.list.d/debian.sources": """\
                Types: deb
                # a comment
                URIs: file:/srv/mirror/debian/
                Suites: bookworm bookworm-updates
                Components: main
                Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
                """},
            "one line": {"sources.list": (
                "# deb file:/srv/old/debian bookworm main\n" + others +
                "deb [signed-by=/k.gpg arch=amd64] file:/srv/mirror/debian bookworm main\n")},
            # A suite without components, after a line too short to name one.
            "one line, its fewest words": {"sources.list": (
                "deb file:/srv/half\ndeb file:/srv/mirror/debian/ bookworm\n")},
        }
        keyrings = {"deb822": debian.KEYRING, "one line": "/k.gpg",
                    "one line, its fewest words": debian.KEYRING}
        for name, files in cases.items():
            with self.subTest(name):
                self.assertEqual(self.mirror(files),
                                 ("file:/srv/mirror/debian", keyrings[name]))

    def test_none(self):
        source_only = "deb-src file:/srv/m/debian bookworm main\n"
        self.assertIsNone(self.mirror({"sources.list": source_only}))


if __name__ == "__main__":
    unittest.main()
