import gzip
import lzma
import os
import subprocess
import tempfile
import textwrap
import unittest
from unittest import mock

from peekuser_matrix import cache, debian, errors, processes, stanzas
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


class AptCommands(unittest.TestCase):
    """What the matrix asks of apt, in an apt state of its own, with a fake
    in place of the process runner."""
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

    def archive(self, answer):
        fake = fakes.FakeProcesses(answer)
        patcher = mock.patch.object(processes, "current", fake)
        patcher.start()
        self.addCleanup(patcher.stop)
        sources = debian.Sources(self.root, False, self.progress, [
            self.AMD64, debian.Entry("sid", "linux-image-686", "i386"),
            debian.Entry("sid", "linux-image-arm64", "arm64")])
        return sources.archive("amd64"), fake

    @staticmethod
    def apt(command):
        if command[:2] == ["apt-cache", "show"]:
            package, _, arch_and_suite = command[2].partition(":")
            key = f"{package}/{arch_and_suite.partition('/')[2]}"
            return (0, textwrap.dedent(APT[key]).encode(), b"") if key in APT else (100, b"", b"")
        return 0, b"", b""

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

    def test_the_other_architectures_have_a_state_of_their_own(self):
        sources = debian.Sources(self.root, True, self.progress, [
            self.AMD64, debian.Entry("sid", "linux-image-arm64", "arm64")])
        self.assertEqual([(os.path.basename(sources.archive(a).apt), sources.archive(a).wanted)
                          for a in ("i386", "amd64", "arm64")],
                         [("apt", [self.AMD64]), ("apt", [self.AMD64]),
                          ("apt-foreign", [debian.Entry("sid", "linux-image-arm64", "arm64")])])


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


class SystemMirror(unittest.TestCase):
    def mirror(self, files):
        with tempfile.TemporaryDirectory() as etc:
            os.makedirs(os.path.join(etc, "sources.list.d"))
            for name, text in files.items():
                with open(os.path.join(etc, name), "w", encoding="utf-8") as f:
                    f.write(textwrap.dedent(text))
            return debian.system_mirror(etc)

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
