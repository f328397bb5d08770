import io
import json
import os
import tarfile
from unittest import mock

from peekuser_matrix import debian, roots, shared
from peekuser_matrix.kinds import layer, sandbox

from . import fakes

MIRROR = ("file:///srv/mirror", "/usr/share/keyrings/debian-archive-keyring.gpg")
PACKAGES = ("proot", "strace")


def status(versions):
    """A dpkg status file of the packages VERSIONS names."""
    return "".join(f"Package: {name}\nStatus: install ok installed\nVersion: {version}\n\n"
                   for name, version in versions.items()).encode()


class Archive:
    """Stands in for the matrix's apt state: its lists say VERSIONS of
    each suite's packages (name: version), updated at STAMP."""

    def __init__(self, versions, stamp=1.0, offline=""):
        self.versions, self.stamp, self.offline = versions, stamp, offline

    def ensure_lists(self):
        pass

    def lists_stamp(self):
        return self.stamp

    def suite_versions(self, suite):
        return {name: {version} for name, version in self.versions.items()}

    def ships(self, package, suite):
        return package in self.versions

    def mirror(self):
        return MIRROR


class Roots(fakes.KindTest):
    def setUp(self):
        super().setUp()
        self.made = {"proot": "5.4.0-3", "strace": "7.2+ds-1", "libc6": "2.42-1"}

    def mmdebstrap(self, command):
        """What mmdebstrap does: a tar of a root whose dpkg status holds
        the packages self.made names."""
        if command[0] != "mmdebstrap":
            return 0, b"", b""
        with tarfile.open(command[-2], "w") as tar:
            for name, data in (("var/lib/dpkg/status", status(self.made)),
                               ("usr/bin/proot", b"proot")):
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            device = tarfile.TarInfo("dev/null")
            device.type = tarfile.CHRTYPE
            tar.addfile(device)
        return 0, b"", b""

    def roots(self, archive):
        return roots.Roots(self.cache, archive, self.context(layer.KIND).progress, PACKAGES)

    def root(self, archive, suite="sid", euid=0):
        with mock.patch.object(os, "geteuid", lambda: euid):
            return self.roots(archive).root(suite)

    @staticmethod
    def append(path):
        with open(path, "a", encoding="utf-8") as f:
            f.write("\n")

    @staticmethod
    def rewrite(path, **fields):
        with open(path, encoding="utf-8") as f:
            found = json.load(f)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(dict(found, **fields), f)

    def test_made_once_then_found_in_the_cache(self):
        fake = self.fake(self.mmdebstrap)
        archive = Archive(self.made)
        root = self.root(archive)
        [make] = fake.commands
        uri, keyring = MIRROR
        self.assertEqual(make[:-2], [
            "mmdebstrap", "--quiet", "--variant=essential", "--mode=root", "--format=tar",
            "--aptopt=Acquire::Check-Valid-Until \"false\"", "--include=proot,strace", "sid"])
        self.assertEqual(make[-1], f"deb [signed-by={keyring} check-valid-until=no] {uri} sid main")
        self.assertEqual((root.path, root.versions, root.note[:8]),
                         (os.path.join(self.cache, "roots", "sid"), self.made, "made in "))
        # Its mount points are made; no device node is unpacked.
        for path in ("peekuser/guests", "peekuser/work", "peekuser/binaries", "usr/bin/proot"):
            self.assertTrue(os.path.exists(os.path.join(root.path, path)), path)
        self.assertFalse(os.path.exists(os.path.join(root.path, "dev", "null")))
        again = self.fake(self.mmdebstrap)
        self.assertEqual((self.root(archive).note, again.commands), ("cached", []))

    def test_made_anew_only_when_one_of_its_packages_changed(self):
        self.fake(self.mmdebstrap)
        self.root(Archive(self.made, stamp=1.0))
        # The lists were updated, but hold the root's versions still.
        fake = self.fake(self.mmdebstrap)
        self.assertEqual(self.root(Archive(self.made, stamp=2.0)).note, "cached")
        self.assertEqual(fake.commands, [])
        newer = dict(self.made, proot="5.4.0-4")
        root = self.root(Archive(newer, stamp=3.0))
        self.assertRegex(root.note, r"^made in \d+ s anew \(proot changed\)$")
        self.assertEqual(len(fake.commands), 1)
        # Offline, the root serves whatever the lists say.
        self.assertEqual(self.root(Archive({}, stamp=4.0, offline="fetching is off")).note,
                         "cached")

    def test_a_half_made_or_damaged_root_is_never_used(self):
        self.fake(self.mmdebstrap)
        archive = Archive(self.made)
        where = self.root(archive).path
        manifest = where + ".json"
        damages = {
            "its manifest lost, as when killed before it was written":
                lambda: os.unlink(manifest),
            "its status changed": lambda: self.append(os.path.join(where, roots.STATUS)),
            "other packages asked": lambda: self.rewrite(manifest, asked=["proot"]),
            "a mount point gone": lambda: os.rmdir(os.path.join(where, "peekuser", "work")),
        }
        for case, damage in damages.items():
            with self.subTest(case):
                damage()
                fake = self.fake(self.mmdebstrap)
                self.assertNotEqual(self.root(archive).note, "cached")
                self.assertEqual([c[0] for c in fake.commands], ["mmdebstrap"])

    def test_what_cannot_be_made_is_the_rows_trouble(self):
        lacking = "mmdebstrap missing: install Debian's mmdebstrap"
        with_subids = [("u", 100000, 65536), ("g", 100000, 65536)]
        cases = [  # euid, commands on PATH, subordinate ids, offline -> the trouble
            (0, set(), with_subids, "", lacking),
            (1000, {"mmdebstrap", "newuidmap"}, [], "",
             f"mmdebstrap --mode=unshare needs subordinate ids for {shared.host_user()} in "
             "/etc/subuid and /etc/subgid: add them with usermod --add-subuids 100000-165535 "
             f"--add-subgids 100000-165535 {shared.host_user()}"),
            (1000, {"mmdebstrap"}, with_subids, "", "newuidmap missing: install Debian's uidmap"),
            (0, None, with_subids, "fetching is off",
             "no usable Debian unstable root in the cache (none yet), and fetching is off"),
        ]
        for euid, present, subids, offline, trouble in cases:
            with self.subTest(trouble), mock.patch.object(shared, "subordinate_ids",
                                                          lambda subids=subids: subids):
                fake = self.fake(self.mmdebstrap, present)
                with self.assertRaises(shared.Trouble) as raised:
                    self.root(Archive(self.made, offline=offline), euid=euid)
                self.assertEqual(str(raised.exception), trouble)
                self.assertEqual(fake.commands, [])

    def test_nothing_is_unpacked_outside_the_root(self):
        outside = os.path.join(self.folder, "outside")
        os.makedirs(outside)
        cases = {"through a link": [("lib", tarfile.SYMTYPE, outside),
                                    ("lib/x", tarfile.REGTYPE, "")],
                 "by a hard link": [("x", tarfile.LNKTYPE, "../../outside/y")]}
        for number, (case, members) in enumerate(cases.items()):
            with self.subTest(case):
                tar = os.path.join(self.folder, f"{number}.tar")
                with tarfile.open(tar, "w") as archive:
                    for name, kind, target in members:
                        info = tarfile.TarInfo(name)
                        info.type, info.linkname = kind, target
                        archive.addfile(info, io.BytesIO(b""))
                root = os.path.join(self.folder, f"root-{number}")
                os.makedirs(root)
                with self.assertRaisesRegex(shared.Trouble, "would lie outside it"):
                    roots.unpack(tar, root)
                self.assertEqual(os.listdir(outside), [])
        # What a root's own links point to, absolute or not, is theirs.
        tar = os.path.join(self.folder, "good.tar")
        with tarfile.open(tar, "w") as archive:
            for name, kind, target in [("usr/lib", tarfile.DIRTYPE, ""),
                                       ("lib", tarfile.SYMTYPE, "usr/lib"),
                                       ("etc/localtime", tarfile.SYMTYPE,
                                        "/usr/share/zoneinfo/UTC"),
                                       ("lib/a", tarfile.REGTYPE, "")]:
                info = tarfile.TarInfo(name)
                info.type, info.linkname = kind, target
                info.mode = 0o4755
                archive.addfile(info, io.BytesIO(b""))
        root = os.path.join(self.folder, "good")
        os.makedirs(root)
        roots.unpack(tar, root)
        self.assertTrue(os.path.isfile(os.path.join(root, "usr", "lib", "a")))
        self.assertEqual(os.stat(os.path.join(root, "usr", "lib", "a")).st_mode & 0o7777, 0o755)

    def test_an_ordinary_user_s_root_is_made_in_a_user_namespace(self):
        fake = self.fake(self.mmdebstrap)
        with mock.patch.object(shared, "subordinate_ids", lambda: [("u", 1, 2), ("g", 1, 2)]):
            self.root(Archive(self.made), euid=1000)
        self.assertIn("--mode=unshare", fake.commands[0])


class SuitePlatforms(fakes.KindTest):
    kind = layer.KIND

    def ready_root(self, versions):
        where = os.path.join(self.cache, "roots", "sid")
        os.makedirs(os.path.join(where, "var", "lib", "dpkg"))
        with open(os.path.join(where, roots.STATUS), "wb") as f:
            f.write(status(versions))
        return roots.Root("sid", where, versions, "cached")

    def context_with(self, kind, root, **options):
        ctx = self.context(kind, **options)
        ctx.suites = ("sid",)
        ctx.roots = mock.Mock(root=lambda suite: root)
        return ctx

    def test_a_layer_as_the_suite_ships_it_runs_in_its_root(self):
        root = self.ready_root({"proot": "5.4.0-3", "valgrind": "1:3.27.1-0.2"})
        versions = {"proot": b"", "valgrind": b"valgrind-3.27.1\n", "qemu-x86_64": b""}
        # What runs in the root answers as it would on the host.
        fake = self.fake(lambda command: fakes.answering(versions)(
            command[command.index("--die-with-parent") + 2:] if command[0] == "bwrap"
            else command))
        ctx = self.context_with(layer.KIND, root)
        platforms = [p for p in layer.KIND.platforms(ctx) if p.name.endswith("(Debian unstable)")]
        self.assertEqual([p.name for p in platforms],
                         ["proot (Debian unstable)", "valgrind --tool=none (Debian unstable)"])
        for platform in platforms:
            self.prepared(platform)
        # proot 5.4 prints no version: the package's is taken.
        self.assertEqual([p.name for p in platforms], [
            "proot 5.4.0 (Debian unstable)", "valgrind 3.27.1 --tool=none (Debian unstable)"])
        del fake.calls[:]
        self.assertEqual(platforms[0].run(), fakes.REFUSED)
        enter = root.enter(ctx)
        self.assertEqual(fake.commands[0], [
            *enter, f"{roots.GUESTS}/matrix-init-x86_64", f"i386:sibling:{fakes.USER}", "proot",
            f"{roots.GUESTS}/matrix-probe-i386"])
        self.assertEqual(enter[:4], ["bwrap", "--ro-bind", root.path, "/"])
        self.assertIn(ctx.guests, enter)

    def test_what_a_suite_lacks_or_cannot_run_is_left_out(self):
        root = self.ready_root({"firejail": "0.9.80-2"})
        self.fake(lambda command: (0, b"firejail version 0.9.80\n", b"")
                  if command[-1] == "--version" else (2, b"", b"panic\n"))
        ctx = self.context_with(sandbox.KIND, root)
        platforms = {p.name: p for p in sandbox.KIND.platforms(ctx)
                     if p.name.endswith("(Debian unstable)")}
        with mock.patch.object(os, "geteuid", lambda: 0):
            runsc = self.prepared(platforms["runsc (Debian unstable)"])
            firejail = self.prepared(platforms["firejail (Debian unstable)"])
        self.assertEqual(runsc.left_out, "Debian unstable does not ship runsc")
        self.assertEqual(firejail.left_out, "cannot run /bin/true in the Debian unstable root "
                                            "(status 2: panic)")
        # A tool that must be set-user-id cannot be so in an ordinary
        # user's root.
        with mock.patch.object(os, "geteuid", lambda: 1000):
            user = self.prepared(platforms["firejail --noprofile (Debian unstable)"])
        self.assertEqual(user.left_out, "needs root")

    def test_a_suite_s_versions_come_from_its_lists(self):
        folder = os.path.join(self.folder, "lists")
        os.makedirs(folder)
        name = "mirror_debian_dists_sid_main_binary-amd64_Packages"
        with open(os.path.join(folder, name), "w") as f:
            f.write("Package: proot\nVersion: 5.4.0-3\n\nPackage: proot\nVersion: 5.4.0-4\n\n"
                    "Package: strace\nArchitecture: amd64\nVersion: 7.2+ds-1\n")
        versions = debian.read_versions([os.path.join(folder, name)])
        self.assertEqual(versions, {"proot": {"5.4.0-3", "5.4.0-4"}, "strace": {"7.2+ds-1"}})
        self.assertEqual(roots.changed_packages(
            {"proot": "5.4.0-3", "strace": "7.1-1", "gone": "1"}, versions), ["gone", "strace"])
