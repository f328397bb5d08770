import fcntl
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
from unittest import mock

from peekuser_matrix import errors, interface, processes, root_files, root_making, roots
from peekuser_matrix.kinds import layer, sandbox, tracer

from . import fakes, fixtures

MIRROR = ("file:///srv/mirror", "/usr/share/keyrings/debian-archive-keyring.gpg")
PACKAGES = ("gdb", "proot", "strace")


def status(versions):
    """A dpkg status file of the packages VERSIONS names."""
    return "".join(f"Package: {name}\nStatus: install ok installed\nVersion: {version}\n\n"
                   for name, version in versions.items()).encode()


class Archive:
    """Stands in for the matrix's apt state: its lists say VERSIONS of
    each suite's packages (name: version), updated at STAMP."""

    def __init__(self, versions, stamp=1.0, offline="", depends=None):
        self.versions, self.stamp, self.offline = versions, stamp, offline
        self.ensured = 0  # how often the lists were brought up to date
        # What each package of the lists depends on, by name.
        self.depends = depends or {}

    def ensure_lists(self):
        self.ensured += 1

    def lists_stamp(self):
        return self.stamp

    def suite_versions(self, suite):
        return {name: {version} for name, version in self.versions.items()}

    def ships(self, package, suite):
        return package in self.versions

    def show(self, package, debian_arch, suite):
        if package not in self.depends:
            raise errors.Unavailable(f"apt knows no {package}:{debian_arch} in {suite}")
        return {"Package": package, "Depends": self.depends[package]}

    def mirror(self):
        return MIRROR


def root_tar(path, made, leave_out=()):
    """A tar at PATH of a root as mmdebstrap makes it, merged /usr and all:
    the dpkg status of the packages MADE names, the files that dpkg lists
    of PACKAGES (gdb's by the path through /bin), what dpkg and debconf
    keep of installing them, and a device node; less the members named in
    LEAVE_OUT."""
    members = [("usr", tarfile.DIRTYPE, ""), ("usr/bin", tarfile.DIRTYPE, ""),
               ("bin", tarfile.SYMTYPE, "usr/bin"),
               ("var/lib/dpkg/status", tarfile.REGTYPE, status(made)),
               ("var/lib/dpkg/info/strace.list", tarfile.REGTYPE, b"/.\n/usr\n/usr/bin\n"
                                                                  b"/usr/bin/strace\n"),
               ("var/lib/dpkg/info/proot.list", tarfile.REGTYPE, b"/usr/bin/proot\n"),
               ("var/lib/dpkg/info/gdb:amd64.list", tarfile.REGTYPE, b"/bin/gdb\n"),
               # What only installing reads, named as mmdebstrap's tar names
               # its members, and not.
               ("./var/lib/dpkg/info/strace.md5sums", tarfile.REGTYPE, b"0 usr/bin/strace\n"),
               ("var/lib/dpkg/info/strace.postinst", tarfile.REGTYPE, b"#!/bin/sh\n"),
               ("var/cache/debconf", tarfile.DIRTYPE, ""),
               ("./var/cache/debconf/templates.dat", tarfile.REGTYPE, b"Name: x\n"),
               ("dev/null", tarfile.CHRTYPE, "")]
    members += [(f"usr/bin/{name}", tarfile.REGTYPE, f"{name}\n".encode())
                for name in ("true", "strace", "proot", "gdb")]
    with tarfile.open(path, "w") as tar:
        for name, kind, data in members:
            if name in leave_out:
                continue
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.mtime = kind, 0o755, 1700000000
            if kind == tarfile.SYMTYPE:
                info.linkname = data
            elif kind == tarfile.REGTYPE:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def subordinate_ids_mapped():
    """Whether this user can be root of a user namespace of its subordinate
    ids, as an ordinary user's mmdebstrap is."""
    return os.geteuid() != 0 and subprocess.run(
        ["unshare", *root_making.NAMESPACE_ROOT, "true"], capture_output=True,
        check=False).returncode == 0


class Roots(fakes.KindTest):
    def setUp(self):
        super().setUp()
        self.made = {"proot": "5.4.0-3", "strace": "7.2+ds-1", "gdb": "18.1-3",
                     "libc6": "2.42-1"}
        self.scratches = []
        # Roots are made as root, or with subordinate ids, by a fake.
        ids = mock.patch.object(interface, "subordinate_ids",
                                lambda: [("u", 100000, 65536), ("g", 100000, 65536)])
        ids.start()
        self.addCleanup(ids.stop)
        # The system's temporary folder, where mmdebstrap's scratch is, is
        # the test's.
        tmp = mock.patch.object(tempfile, "tempdir", self.folder)
        tmp.start()
        self.addCleanup(tmp.stop)

    def mmdebstrap(self, command):
        """What mmdebstrap does: a tar of a root whose dpkg status holds
        the packages self.made names; its scratch is where TMPDIR says."""
        if "mmdebstrap" not in command:
            return 0, b"", b""
        scratch = processes.current.calls[-1].env["TMPDIR"]
        self.scratches.append(scratch)
        os.makedirs(os.path.join(scratch, "mmdebstrap.x", "usr"))
        root_tar(command[-2], self.made)
        return 0, b"", b""

    def roots(self, archive):
        return roots.Roots(self.cache, archive, self.context(layer.KIND).progress, PACKAGES)

    def root(self, archive, suite="sid"):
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

    @staticmethod
    def drop(path, field):
        with open(path, encoding="utf-8") as f:
            found = json.load(f)
        del found[field]
        with open(path, "w", encoding="utf-8") as f:
            json.dump(found, f)

    @staticmethod
    def replace(path, data=None, link=None):
        """PATH anew: a file of DATA, or a link to LINK."""
        os.unlink(path)
        if link:
            os.symlink(link, path)
        elif data is not None:
            with open(path, "wb") as f:
                f.write(data)

    def test_made_once_then_found_in_the_cache(self):
        fake = self.fake(self.mmdebstrap)
        archive = Archive(self.made)
        hooks = os.path.join(self.folder, "maybe-merged-usr")
        os.makedirs(hooks)
        with mock.patch.object(root_making, "MAYBE_MERGED_USR_HOOKS", hooks):
            root = self.root(archive)
        # mmdebstrap reads the suite's lists itself: the matrix's are not
        # waited for.
        self.assertEqual(archive.ensured, 0)
        [make] = fake.commands
        uri, keyring = MIRROR
        users, mode = (([], "root") if os.geteuid() == 0
                       else (list(root_making.NAMESPACE_ROOT), "unshare"))
        self.assertEqual(make[:-2], [
            "unshare", *users, "--mount", "--pid", "--kill-child", "--",
            "mmdebstrap", "--variant=essential", f"--mode={mode}", "--format=tar",
            "--aptopt=Acquire::Check-Valid-Until \"false\"",
            *(f"--dpkgopt=path-exclude=/usr/share/{folder}/*"
              for folder in ("doc", "man", "info", "locale", "lintian", "zoneinfo")),
            "--dpkgopt=path-exclude=/usr/lib/debug/*",
            "--dpkgopt=path-exclude=/usr/lib/python3*/test/*",
            "--dpkgopt=path-exclude=/usr/include/*",
            *(f"--dpkgopt={how}={folder}/{name}"
              for folder in ("/usr/libexec/valgrind", "/usr/lib/x86_64-linux-gnu/valgrind")
              for how, name in (("path-exclude", "*"), ("path-include", "none-*"),
                                ("path-include", "vgpreload_core-*"), ("path-include", "*.supp"))),
            *(f"--dpkgopt={how}=/usr/lib/x86_64-linux-gnu/gconv/{name}"
              for how, name in (("path-exclude", "*"), ("path-include", "gconv-modules*"),
                                ("path-include", "UTF-*"), ("path-include", "UNICODE.so"))),
            "--dpkgopt=path-exclude=/usr/bin/x86_64-linux-gnu-*",
            "--dpkgopt=path-include=/usr/bin/x86_64-linux-gnu-objdump",
            "--dpkgopt=path-exclude=/usr/lib/x86_64-linux-gnu/libgprofng.so*",
            "--dpkgopt=path-exclude=/usr/lib/x86_64-linux-gnu/gprofng/*",
            f"--customize-hook={root_making.COMPILE_GDB_PYTHON}", f"--hook-dir={hooks}",
            # Those of the packages asked that the suite has.
            "--include=?or(?exact-name(gdb),?exact-name(proot),?exact-name(strace))", "sid"])
        self.assertEqual(make[-1], f"deb [signed-by={keyring} check-valid-until=no] {uri} sid main")
        self.assertEqual((root.path, root.versions, root.note[:8]),
                         (os.path.join(self.cache, "roots", "sid"), self.made, "made in "))
        # Its mount points are made; no device node is unpacked.
        for path in ("peekuser/guests", "peekuser/work", "peekuser/binaries", "usr/bin/proot"):
            self.assertTrue(os.path.exists(os.path.join(root.path, path)), path)
        self.assertFalse(os.path.exists(os.path.join(root.path, "dev", "null")))
        # Of dpkg's and debconf's records, what says what the root holds is
        # kept; what only installing reads is not.
        self.assertEqual(sorted(os.listdir(os.path.join(root.path, "var", "lib", "dpkg", "info"))),
                         ["gdb:amd64.list", "proot.list", "strace.list"])
        self.assertTrue(os.path.isfile(os.path.join(root.path, root_files.STATUS)))
        self.assertEqual(os.listdir(os.path.join(root.path, "var", "cache", "debconf")), [])
        # mmdebstrap's scratch was a folder of the matrix's own, and is gone.
        [scratch] = self.scratches
        self.assertEqual(os.path.dirname(scratch), os.path.join(
            self.folder, f"peekuser-matrix-roots-{os.geteuid()}"))
        self.assertFalse(os.path.exists(scratch))
        self.assertEqual(os.listdir(os.path.join(self.cache, "roots", "making")), [])
        # What it runs is recorded, by the paths the links lead to.
        with open(root.path + ".json", encoding="utf-8") as f:
            self.assertEqual(sorted(json.load(f)["files"]), [
                "usr/bin/gdb", "usr/bin/proot", "usr/bin/strace", "usr/bin/true"])
        again = self.fake(self.mmdebstrap)
        self.assertEqual((self.root(archive).note, again.commands), ("cached", []))

    def test_a_suite_whose_essentials_would_bring_usrmerge_is_merged_by_mmdebstrap(self):
        # mmdebstrap's hooks, as this host has them or not: those that merge
        # /usr where the suite has usr-is-merged, deciding by mmdebstrap's
        # own lists; else those that merge it, where the matrix's lists say
        # the suite's essentials would bring usrmerge; else none.
        maybe, merged = (os.path.join(self.folder, name)
                         for name in ("maybe-merged-usr", "merged-usr"))
        cases = [  # the hooks there, init-system-helpers' Depends (None: no such
            # package) -> the hooks used, whether the matrix's lists were read
            ((maybe, merged), "perl-base (>= 5.20.1-3)", maybe, False),
            ((maybe,), "usrmerge | usr-is-merged", maybe, False),
            ((merged,), "usrmerge | usr-is-merged", merged, True),
            ((merged,), "usr-is-merged", merged, True),
            ((merged,), "perl-base (>= 5.20.1-3)", None, True),
            ((merged,), "", None, True), ((merged,), None, None, True),
            ((merged,), "not-usr-is-merged", None, True),
            ((), "usrmerge | usr-is-merged", None, True),
        ]
        for there, depends, used, read in cases:
            with self.subTest(there=there, depends=depends), \
                    mock.patch.object(root_making, "MAYBE_MERGED_USR_HOOKS", maybe), \
                    mock.patch.object(root_making, "MERGED_USR_HOOKS", merged):
                for folder in (maybe, merged):
                    shutil.rmtree(folder, ignore_errors=True)
                for folder in there:
                    os.makedirs(folder)
                shutil.rmtree(os.path.join(self.cache, "roots"), ignore_errors=True)
                fake = self.fake(self.mmdebstrap)
                archive = Archive(self.made, depends={} if depends is None else {
                    "init-system-helpers": depends})
                self.root(archive)
                [make] = [c for c in fake.commands if "mmdebstrap" in c]
                self.assertEqual([w for w in make if w.startswith("--hook-dir")],
                                 [f"--hook-dir={used}"] if used else [])
                self.assertEqual(archive.ensured > 0, read)
                if used:  # an option, before the suite and what follows it
                    self.assertLess(make.index(f"--hook-dir={used}"), make.index("sid"))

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

    def test_a_half_made_or_damaged_root_is_made_anew_and_says_why(self):
        self.fake(self.mmdebstrap)
        archive = Archive(self.made)
        where = self.root(archive).path
        manifest = where + ".json"

        def of(path):
            return os.path.join(where, path)

        damages = [  # what happened, how, why the root is made anew
            ("its manifest lost, as when killed before it was written",
             lambda: os.unlink(manifest), "its manifest is missing"),
            ("its manifest cut short", lambda: self.replace(manifest, b'{"asked": ['),
             "its manifest is damaged"),
            ("a manifest whose files are no record",
             lambda: self.rewrite(manifest, files=None), "its manifest is damaged"),
            ("a manifest whose record of a file is no list",
             lambda: self.rewrite(manifest, files={"usr/bin/proot": "file"}),
             "its manifest is damaged"),
            ("a manifest of before, that records no files",
             lambda: self.drop(manifest, "files"),
             "its manifest, of an older matrix, records none of its files"),
            ("its status changed", lambda: self.append(of(root_files.STATUS)),
             "its var/lib/dpkg/status was damaged"),
            ("other packages asked", lambda: self.rewrite(manifest, asked=["proot"]),
             "other packages asked"),
            ("made by a matrix that made roots otherwise", lambda: self.drop(manifest, "making"),
             "made otherwise, by another version of the matrix"),
            ("made as a later matrix makes them", lambda: self.rewrite(manifest, making=3),
             "made otherwise, by another version of the matrix"),
            ("a mount point gone", lambda: os.rmdir(of("peekuser/work")),
             "it has no /peekuser/work"),
            ("/bin/true deleted", lambda: os.unlink(of("usr/bin/true")), "no usr/bin/true"),
            ("strace emptied", lambda: self.replace(of("usr/bin/strace"), b""),
             "usr/bin/strace changed"),
            ("gdb a link", lambda: self.replace(of("usr/bin/gdb"), link="true"),
             "usr/bin/gdb changed"),
            ("proot no longer executable", lambda: os.chmod(of("usr/bin/proot"), 0o644),
             "usr/bin/proot changed"),
        ]
        for case, damage, why in damages:
            with self.subTest(case):
                damage()
                fake = self.fake(self.mmdebstrap)
                self.assertRegex(self.root(archive).note,
                                 rf"^made in \d+ s anew \({why}\)$")
                self.assertEqual(len([c for c in fake.commands if "mmdebstrap" in c]), 1)
                self.assertEqual(self.root(archive).note, "cached")

    def test_what_mmdebstrap_made_wrong_is_the_rows_trouble(self):
        label = "the Debian unstable root that mmdebstrap made cannot be used"

        def cut(at):
            def make(path, made):
                root_tar(path, made)
                with open(path, "r+b") as f:
                    f.truncate(at(os.path.getsize(path)))
            return make

        cases = [  # the tar mmdebstrap makes, its status and what it says; the trouble
            (cut(lambda size: size - 1536 - 100), 0, b"", f"{label}: its tar is cut short"),
            # Cut where a member ends: no member is cut, but what follows.
            (cut(lambda size: 512 * 3), 0, b"", f"{label}: its tar is cut short"),
            (lambda path, made: root_tar(path, made, leave_out=("usr/bin/strace",)), 0, b"",
             f"{label}: it has no /usr/bin/strace"),
            (None, 25, b"E: Write error - write (28: No space left on device)\n"
                       b"E: mmdebstrap failed to run\n",
             r"no space left on /\S+: mmdebstrap could not make the Debian unstable root"),
            (None, 25, b"I: something\nE: apt-get update failed\nE: mmdebstrap failed to run\n",
             "mmdebstrap could not make the Debian unstable root: apt-get update failed"),
        ]
        for make, code, said, trouble in cases:
            with self.subTest(trouble):
                def mmdebstrap(command, make=make, code=code, said=said):
                    if "mmdebstrap" in command and make:
                        make(command[-2], self.made)
                    return code, b"", said
                self.fake(mmdebstrap)
                with self.assertRaises(errors.Trouble) as raised:
                    self.root(Archive(self.made))
                self.assertRegex(str(raised.exception), f"^{trouble}$")
                self.assertFalse(os.path.exists(os.path.join(self.cache, "roots", "sid")))
                self.assertEqual(os.listdir(os.path.join(self.cache, "roots", "making")), [])

    def test_a_full_disk_is_said_as_such(self):
        fixtures.need_user_namespace()
        # A real file system of 1 MB for the cache, in a mount namespace of
        # the test's own; mmdebstrap's scratch has room.  It fills up as
        # mmdebstrap writes its tar (of 4 MB), or as the root is unpacked
        # from a tar that fitted (one file of 600 kB, twice in all).
        cases = [("tar", f"{self.cache}/tmp: mmdebstrap could not make"),
                 ("unpacked", f"{self.cache}/roots: cannot keep")]
        for fills, where in cases:
            with self.subTest(fills=fills):
                self.assertEqual(self.full_disk(fills), (
                    f"no space left on {where} the Debian unstable root\n", 0))

    def full_disk(self, fills):
        """What a Roots in a cache on a 1 MB file system says, and its exit
        status, where what FILLS it is mmdebstrap's tar or the root unpacked."""
        script = f"""
import io, os, sys, tarfile, tempfile
sys.path.insert(0, {os.path.dirname(os.path.dirname(os.path.abspath(__file__)))!r})
tempfile.tempdir = {self.folder!r}
from unittest import mock
from peekuser_matrix import errors, interface, processes, roots
from peekuser_matrix.progress import Progress
from tests import fakes, test_roots

def mmdebstrap(command):
    if "mmdebstrap" not in command:
        return 0, b"", b""
    if {fills!r} == "unpacked":
        test_roots.root_tar(command[-2], {{"proot": "5.4.0-3"}})
        with tarfile.open(command[-2], "a") as tar:
            info = tarfile.TarInfo("usr/share/big")
            info.size = 600 << 10
            tar.addfile(info, io.BytesIO(bytes(info.size)))
        return 0, b"", b""
    try:
        with open(command[-2], "wb") as f:
            f.write(bytes(4 << 20))
    except OSError as e:
        return 2, b"", f"tar: {{os.strerror(e.errno)}}\\nE: mmdebstrap failed\\n".encode()
    return 0, b"", b""

with mock.patch.object(processes, "current", fakes.FakeProcesses(mmdebstrap)):
    found = roots.Roots({self.cache!r}, test_roots.Archive({{"proot": "5.4.0-3"}}),
                        Progress(open(os.devnull, "w")), test_roots.PACKAGES)
    try:
        found.root("sid")
    except errors.Trouble as e:
        print(e)
"""
        shutil.rmtree(self.cache, ignore_errors=True)
        os.makedirs(self.cache)
        done = subprocess.run(
            ["unshare", "-r", "-m", "sh", "-c", 'mount -t tmpfs -o size=1m none "$0" && '
             'exec "$@"', self.cache, *fixtures.PYTHON, "-c", script],
            capture_output=True, text=True, check=False)
        self.assertEqual(done.stderr, "")
        return done.stdout, done.returncode

    def test_what_cannot_be_made_is_the_rows_trouble(self):
        lacking = "mmdebstrap missing: install Debian's mmdebstrap"
        with_subids = [("u", 100000, 65536), ("g", 100000, 65536)]
        advice = root_making.free_subordinate_ids()
        cases = [  # euid, commands on PATH, subordinate ids -> the trouble
            (0, set(), with_subids, lacking),
            (0, {"mmdebstrap"}, with_subids, "unshare missing: install Debian's util-linux"),
            (1000, {"mmdebstrap", "unshare", "newuidmap"}, [],
             f"mmdebstrap --mode=unshare needs subordinate ids for {interface.host_user()} in "
             f"/etc/subuid and /etc/subgid: add them with usermod --add-subuids {advice} "
             f"--add-subgids {advice} {interface.host_user()}"),
            (1000, {"mmdebstrap", "unshare"}, with_subids,
             "newuidmap missing: install Debian's uidmap"),
        ]
        for euid, present, subids, trouble in cases:
            with self.subTest(trouble), mock.patch.object(
                    interface, "subordinate_ids", lambda subids=subids: subids), \
                    mock.patch.object(os, "geteuid", lambda euid=euid: euid):
                self.fake(self.mmdebstrap, present)
                self.assertEqual(root_making.cannot_make(), trouble)
        fake = self.fake(self.mmdebstrap)
        with self.assertRaises(errors.Trouble) as raised:
            self.root(Archive(self.made, offline="fetching is off"))
        self.assertEqual(str(raised.exception), "no usable Debian unstable root in the cache "
                                                "(none yet), and fetching is off")
        self.assertEqual(fake.commands, [])

    def test_the_subordinate_ids_advised_are_free(self):
        cases = [  # /etc/subuid, /etc/subgid -> the range advised
            ("", "", "100000-165535"),
            ("alice:100000:65536\n", "alice:100000:65536\n", "165536-231071"),
            # Held in the groups' file alone, or in part.
            ("", "bob:165536:65536\nalice:100000:1\n", "231072-296607"),
            ("carol:1:99999\nbad line\n", "dave:x:y\n", "100000-165535"),
        ]
        for subuid, subgid, advised in cases:
            with self.subTest(subuid=subuid, subgid=subgid):
                files = []
                for name, text in (("subuid", subuid), ("subgid", subgid)):
                    files.append(os.path.join(self.folder, name))
                    with open(files[-1], "w", encoding="utf-8") as f:
                        f.write(text)
                self.assertEqual(root_making.free_subordinate_ids(files), advised)

    def test_the_roots_are_this_user_s_alone(self):
        folder = os.path.join(self.cache, "roots")
        os.makedirs(folder, mode=0o755)
        os.chmod(folder, 0o755)
        self.fake(self.mmdebstrap)
        self.root(Archive(self.made))
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        # mmdebstrap's scratch folder must be its own too, and others may
        # pass through it, whatever the umask.
        os.rmdir(root_making.scratch_folder())
        umask = os.umask(0o077)
        try:
            scratch = root_making.scratch_folder()
        finally:
            os.umask(umask)
        self.assertEqual(os.stat(scratch).st_mode & 0o777, 0o711)
        os.chmod(scratch, 0o777)
        os.unlink(folder + "/sid.json")
        with self.assertRaisesRegex(errors.Trouble, f"^{scratch} is not a folder of this "
                                                    "user's alone: mmdebstrap cannot work "
                                                    "there; remove it, or set TMPDIR elsewhere$"):
            self.root(Archive(self.made))
        os.chmod(scratch, 0o711)
        if os.geteuid() == 0:
            # Another user's roots are not used.
            os.chown(folder, 4242, 4242)
            fake = self.fake(self.mmdebstrap)
            with self.assertRaisesRegex(errors.Trouble, f"^{folder} is not a folder of this "
                                                        "user's: the roots cannot be kept "
                                                        "there; remove it$"):
                self.root(Archive(self.made))
            self.assertEqual(fake.commands, [])

    def left_scratch(self, name, held):
        """A scratch folder that a run left making a root, with files of a
        subordinate id's where this user has them; its lock in the roots'
        making/, held if HELD."""
        making = os.path.join(self.cache, "roots", "making")
        os.makedirs(making, exist_ok=True)
        path = os.path.join(root_making.scratch_folder(), name)
        self.addCleanup(root_making.remove_scratch, path)
        os.makedirs(os.path.join(path, "mmdebstrap.x", "var", "cache"))
        with open(os.path.join(path, "mmdebstrap.x", "var", "cache", "f"), "w"):
            pass
        os.chmod(os.path.join(path, "mmdebstrap.x", "var"), 0o700)
        if os.geteuid() == 0:
            os.chown(os.path.join(path, "mmdebstrap.x", "var"), 100000, 100000)
        elif subordinate_ids_mapped():
            subprocess.run(["unshare", *root_making.NAMESPACE_ROOT, "chown", "-R", "1:1",
                            os.path.join(path, "mmdebstrap.x", "var")], check=True)
        lock = os.path.join(making, name + ".lock")
        with open(lock, "w", encoding="utf-8") as f:
            f.write(path)
        if held:
            holder = open(lock, encoding="utf-8")
            self.addCleanup(holder.close)
            fcntl.flock(holder, fcntl.LOCK_EX)
        return path, lock

    def test_what_a_stopped_run_left_making_a_root_is_swept(self):
        making = os.path.join(self.cache, "roots", "making")
        stopped, stopped_lock = self.left_scratch("stopped", held=False)
        running, running_lock = self.left_scratch("running", held=True)
        # A lock naming what is no scratch of the matrix's is dropped, and
        # what it names left alone.
        other = os.path.join(self.folder, "not-a-scratch")
        os.makedirs(other)
        with open(os.path.join(making, "forged.lock"), "w", encoding="utf-8") as f:
            f.write(other)
        root_making.sweep_scratch(os.path.join(self.cache, "roots"),
                                  self.context(layer.KIND).progress)
        self.assertEqual([os.path.exists(p) for p in (stopped, stopped_lock, running,
                                                      running_lock, other)],
                         [False, False, True, True, True])
        self.assertEqual(sorted(os.listdir(making)), ["running.lock"])

    def test_a_run_sweeps_what_a_stopped_run_left_before_it_makes_a_root(self):
        stopped, stopped_lock = self.left_scratch("stopped", held=False)
        self.fake(self.mmdebstrap)
        self.root(Archive(self.made))
        self.assertEqual([os.path.exists(p) for p in (stopped, stopped_lock)], [False, False])
        self.assertEqual(os.listdir(os.path.join(self.cache, "roots", "making")), [])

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
                with self.assertRaisesRegex(errors.Trouble, "would lie outside it"):
                    root_making.unpack(tar, root)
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
        root_making.unpack(tar, root)
        self.assertTrue(os.path.isfile(os.path.join(root, "usr", "lib", "a")))
        self.assertEqual(os.stat(os.path.join(root, "usr", "lib", "a")).st_mode & 0o7777, 0o755)

    def test_an_ordinary_user_s_root_is_made_in_a_user_namespace_of_its_ids(self):
        with mock.patch.object(os, "geteuid", lambda: 1000):
            line = root_making.command("sid", ["strace"], "/x.tar", *MIRROR)
        self.assertEqual(line[:10], [
            "unshare", "--user", "--map-auto", "--map-root-user", "--mount", "--pid",
            "--kill-child", "--", "mmdebstrap", "--variant=essential"])
        self.assertIn("--mode=unshare", line)


class SuitePlatforms(fakes.KindTest):
    kind = layer.KIND

    def ready_root(self, versions):
        where = os.path.join(self.cache, "roots", "sid")
        os.makedirs(os.path.join(where, "var", "lib", "dpkg"))
        with open(os.path.join(where, root_files.STATUS), "wb") as f:
            f.write(status(versions))
        return roots.Root("sid", where, versions, "cached")

    def context_with(self, kind, root, **options):
        ctx = self.context(kind, **options)
        ctx.suites = ("sid",)
        ctx.roots = mock.Mock(root=lambda suite: root)
        return ctx

    def test_a_layer_as_the_suite_ships_it_runs_in_its_root(self):
        root = self.ready_root({"proot": "5.4.0-3", "valgrind": "1:3.27.1-0.2"})
        versions = {"proot": b" PRoot | -\n", "valgrind": b"valgrind-3.27.1\n",
                    "qemu-x86_64": b""}
        # What runs in the root answers as it would on the host.
        fake = self.fake(lambda command: fakes.answering(versions)(
            command[command.index("--die-with-parent") + 2:] if command[0] == "bwrap"
            else command))
        ctx = self.context_with(layer.KIND, root)
        platforms = [p for p in layer.KIND.platforms(ctx)
                     if p.name.endswith("(Debian unstable)") and p.channel == interface.ROOT]
        self.assertEqual([p.name for p in platforms], [
            "proot (Debian unstable)", "proot PROOT_NO_SECCOMP=1 (Debian unstable)",
            "valgrind --tool=none (Debian unstable)"])
        # Each row says its suite and tool before anything runs in a root.
        self.assertEqual([(p.suite, p.tool) for p in platforms],
                         [("sid", "proot"), ("sid", "proot"), ("sid", "valgrind")])
        self.assertEqual([c for c in fake.commands if c[0] == "bwrap"], [])
        for platform in platforms:
            self.prepared(platform)
        # proot 5.4 prints no version: the package's is taken.
        self.assertEqual([p.name for p in platforms], [
            "proot 5.4.0 (Debian unstable)", "proot 5.4.0 PROOT_NO_SECCOMP=1 (Debian unstable)",
            "valgrind 3.27.1 --tool=none (Debian unstable)"])
        del fake.calls[:]
        self.assertEqual(platforms[0].run(), fakes.REFUSED)
        enter = root.enter(ctx)
        self.assertEqual(fake.commands[0], [
            *enter, f"{roots.GUESTS}/matrix-init-x86_64", f"i386:sibling:{fakes.USER}", "proot",
            f"{roots.GUESTS}/matrix-probe-i386"])
        self.assertEqual(enter[:4], ["bwrap", "--ro-bind", root.path, "/"])
        self.assertIn(ctx.guests, enter)

    def test_a_version_that_cannot_be_read_is_the_rows_problem(self):
        root = self.ready_root({"strace": "7.2+ds-1"})
        cases = [  # what strace -V does -> the row's name, its problem
            ((0, b"strace -- version 7.2\n", b""), "strace 7.2 (Debian unstable)", ""),
            ((127, b"", b"bwrap: execvp strace: No such file or directory\n"),
             "strace (Debian unstable)", "cannot read the version of strace in the Debian "
             "unstable root: strace -V failed (status 127: bwrap: execvp strace: No such file "
             "or directory)"),
            (errors.TimedOut("no answer within 10 s"), "strace (Debian unstable)",
             "cannot read the version of strace in the Debian unstable root: strace -V: no "
             "answer within 10 s"),
        ]
        for answer, name, problem in cases:
            with self.subTest(name=name, problem=problem):
                fake = self.fake(lambda command, answer=answer: answer)
                ctx = self.context_with(tracer.KIND, root)
                [platform] = [p for p in tracer.KIND.platforms(ctx)
                              if p.name == "strace (Debian unstable)"]
                self.prepared(platform)
                self.assertEqual((platform.name, platform.problem), (name, problem))
                self.assertEqual(fake.commands[0][-2:], ["strace", "-V"])

    def test_what_a_suite_lacks_or_cannot_run_is_left_out(self):
        root = self.ready_root({"firejail": "0.9.80-2"})
        self.fake(lambda command: (0, b"firejail version 0.9.80\n", b"")
                  if fakes.is_version(command) else (2, b"", b"panic\n"))
        ctx = self.context_with(sandbox.KIND, root)
        platforms = {p.name: p for p in sandbox.KIND.platforms(ctx)
                     if p.name.endswith("(Debian unstable)")}
        with mock.patch.object(os, "geteuid", lambda: 0):
            runsc = self.prepared(platforms["runsc (Debian unstable)"])
            firejail = self.prepared(platforms["firejail (Debian unstable)"])
        self.assertEqual(runsc.left_out, "Debian unstable does not ship runsc")
        self.assertEqual(firejail.left_out, "cannot run /bin/true in the Debian unstable root "
                                            "(status 2: panic, 3 times)")
        # One that says nothing is left out by its status alone; one that
        # fails now and then is asked, and one that fails otherwise each
        # time says the first failure too.
        for trials, left_out in (
                ([(2, b"", b"\n")] * 3, "(status 2, 3 times)"),
                ([(2, b"", b"\n"), (0, b"", b"")], ""),
                ([(2, b"", b"\n"), (2, b"", b"\n"), (0, b"", b"")], ""),
                ([(1, b"", b"EOF\n"), (2, b"", b""), (2, b"", b"")],
                 "(status 2, 3 times; the first time, status 1: EOF)"),
                # A Go program's panic, not the stacks that runsc writes after it.
                ([(2, b"", b"panic: ptrace set regs failed: no such process\n\ngoroutine 98 "
                   b"[running]:\nmain.main()\n")] * 3,
                 "(status 2: panic: ptrace set regs failed: no such process, 3 times)")):
            with self.subTest(trials=trials):
                left = list(trials)
                fake = self.fake(lambda command: (0, b"firejail version 0.9.80\n", b"")
                                 if fakes.is_version(command) else left.pop(0))
                with mock.patch.object(os, "geteuid", lambda: 0):
                    tried = self.prepared([p for p in sandbox.KIND.platforms(ctx)
                                           if p.name == "firejail (Debian unstable)"][0])
                self.assertEqual(tried.left_out, left_out and
                                 f"cannot run /bin/true in the Debian unstable root {left_out}")
                self.assertEqual(left, [])
                self.assertEqual(len([c for c in fake.commands if c[-1] == "/bin/true"]),
                                 len(trials))
        # A tool that must be set-user-id cannot be so in an ordinary
        # user's root.
        with mock.patch.object(os, "geteuid", lambda: 1000):
            user = self.prepared(platforms["firejail --noprofile (Debian unstable)"])
        self.assertEqual(user.left_out, "needs root")

    def test_a_sandbox_that_runs_true_and_then_no_cell_runner_is_left_out(self):
        root = self.ready_root({"firejail": "0.9.80-2"})
        panic = b"panic: ptrace set regs failed: no such process\n\ngoroutine 98 [running]:\n"
        # The runner runs every cell in one start of the sandbox; a cell it
        # gave no record of is asked alone, twice more at most.
        cases = [  # how each start ends -> what is left out, the cells answered
            ([(2, b"", panic)] * 9, "cannot run the cell runner in the Debian unstable root "
                                    "(status 2): panic: ptrace set regs failed: no such process",
             0),
            # None: the record of the first cell it names, and no more.
            ([None] + [(2, b"", panic)] * 6, "", 1),
        ]
        for runs, left_out, answered in cases:
            with self.subTest(left_out=left_out):
                left = list(runs)

                def answer(command):
                    if fakes.is_version(command):
                        return 0, b"firejail version 0.9.80\n", b""
                    if command[-1] == "/bin/true":
                        return 0, b"", b""
                    return left.pop(0) or (0, fakes.result(fakes.named_cell(command)), b"")

                self.fake(answer)
                ctx = self.context_with(sandbox.KIND, root)
                with mock.patch.object(os, "geteuid", lambda: 0):
                    [platform] = [p for p in sandbox.KIND.platforms(ctx)
                                  if p.name == "firejail (Debian unstable)"]
                    self.prepared(platform)
                    self.assertEqual(platform.left_out, "")
                    answers = platform.run()
                self.assertEqual(platform.left_out, left_out)
                self.assertEqual(len([a for a in answers.values() if not a.problem]), answered)
                self.assertEqual(left, [])

    def test_a_root_s_temporary_folder_is_its_own_whatever_tmpdir_says(self):
        fixtures.need("bwrap", "bubblewrap")
        # A root of the host's shell and its C library.
        where = os.path.join(self.folder, "root")
        for program in ("/bin/sh", os.path.realpath("/bin/sh")):
            done = subprocess.run(["ldd", program], capture_output=True, text=True, check=True)
            for path in [program] + [w for w in done.stdout.split() if w.startswith("/")]:
                os.makedirs(os.path.dirname(where + path), exist_ok=True)
                shutil.copy(path, where + path)
        for path in roots.mount_points(where) + [os.path.join(where, p) for p in (
                "dev", "proc", "sys", "tmp", "run")]:
            os.makedirs(path)
        root = roots.Root("sid", where, {}, "cached")
        ctx = self.context(layer.KIND)
        long = os.path.join(self.folder, "a-temporary-folder-with-a-rather-long-name" * 2)
        os.makedirs(long)
        for tmpdir in (long, os.path.join(self.folder, "none")):
            with self.subTest(tmpdir=tmpdir):
                done = subprocess.run(
                    [*root.enter(ctx), "/bin/sh", "-c",
                     'echo "$TMPDIR"; echo x > "${TMPDIR:-/tmp}/f" && echo written'],
                    env=dict(os.environ, TMPDIR=tmpdir), capture_output=True, text=True,
                    check=False)
                self.assertEqual((done.stdout, done.returncode), ("/tmp\nwritten\n", 0),
                                 done.stderr)

    def test_the_packages_changed_are_those_the_lists_no_longer_hold(self):
        versions = {"proot": {"5.4.0-3", "5.4.0-4"}, "strace": {"7.2+ds-1"}}
        self.assertEqual(root_files.changed_packages(
            {"proot": "5.4.0-3", "strace": "7.1-1", "gone": "1"}, versions), ["gone", "strace"])

    def test_a_path_is_followed_through_the_root_s_own_links(self):
        root = os.path.join(self.folder, "root")
        for folder in ("usr/bin", "usr/lib/tool"):
            os.makedirs(os.path.join(root, folder))
        links = {"bin": "usr/bin", "lib": "/usr/lib", "usr/bin/tool": "../lib/tool",
                 "usr/bin/up": "../..", "loop": "loop"}
        for link, target in links.items():
            os.symlink(target, os.path.join(root, link))
        cases = {  # a path as dpkg lists it -> the path it stands for in the root
            "/usr/bin/gdb": "usr/bin/gdb", "/bin/gdb": "usr/bin/gdb",
            "/lib/tool/x": "usr/lib/tool/x", "/usr/bin/tool/x": "usr/lib/tool/x",
            "/usr/bin/up/bin/gdb": "usr/bin/gdb", "/usr/./bin/../lib/x": "usr/lib/x",
            "/../../bin/gdb": "usr/bin/gdb", "/bin": "bin", "/loop/x": "loop/x"}
        for path, real in cases.items():
            with self.subTest(path):
                self.assertEqual(root_files.resolved(root, path), real)

    def test_what_a_root_leaves_out_the_last_filter_that_names_a_path_decides(self):
        cases = {  # a path as dpkg lists it -> whether the root leaves it out
            "/usr/share/doc/gdb/NEWS.gz": True, "/usr/share/locale/de/LC_MESSAGES/gdb.mo": True,
            "/usr/libexec/valgrind/memcheck-amd64-linux": True,
            "/usr/libexec/valgrind/none-amd64-linux": False,
            "/usr/libexec/valgrind/vgpreload_core-x86-linux.so": False,
            "/usr/libexec/valgrind/default.supp": False,
            "/usr/lib/x86_64-linux-gnu/valgrind/none-x86-linux": False,
            "/usr/lib/x86_64-linux-gnu/valgrind/libvex-amd64-linux.a": True,
            "/usr/lib/x86_64-linux-gnu/valgrind/64bit-core.xml": True,
            "/usr/bin/valgrind": False, "/usr/libexec/valgrind": False,
            "/usr/lib/debug/.build-id/0a/1b2c.debug": True,
            "/usr/share/gdb/python/gdb/__init__.py": False,
            "/usr/share/zoneinfo/Europe/Paris": True, "/usr/share/zoneinfo": False,
            "/usr/lib/python3.13/test/support/__init__.py": True,
            "/usr/lib/python3.13/textwrap.py": False, "/usr/lib/python3.13/test": False,
            "/usr/lib/x86_64-linux-gnu/gconv/BIG5.so": True,
            "/usr/lib/x86_64-linux-gnu/gconv/libJIS.so": True,
            "/usr/lib/x86_64-linux-gnu/gconv/ISO8859-1.so": True,
            "/usr/lib/x86_64-linux-gnu/gconv/UTF-16.so": False,
            "/usr/lib/x86_64-linux-gnu/gconv/UTF-32.so": False,
            "/usr/lib/x86_64-linux-gnu/gconv/UNICODE.so": False,
            "/usr/lib/x86_64-linux-gnu/gconv/gconv-modules": False,
            "/usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache": False,
            "/usr/lib/x86_64-linux-gnu/gconv/gconv-modules.d/gconv-modules-extra.conf": False,
            "/usr/lib/x86_64-linux-gnu/libc.so.6": False,
            "/usr/bin/x86_64-linux-gnu-ld.bfd": True, "/usr/bin/x86_64-linux-gnu-as": True,
            "/usr/bin/x86_64-linux-gnu-gp-display-html": True,
            "/usr/bin/x86_64-linux-gnu-objdump": False, "/usr/bin/objdump": False,
            "/usr/lib/x86_64-linux-gnu/libgprofng.so.0.0.0": True,
            "/usr/lib/x86_64-linux-gnu/gprofng/libgp-collector.so": True,
            "/usr/lib/x86_64-linux-gnu/libbfd-2.44-system.so": False,
            "/usr/include/valgrind/valgrind.h": True, "/usr/include/gdb/jit-reader.h": True,
        }
        for path, left in cases.items():
            with self.subTest(path):
                self.assertEqual(root_files.left_out(path), left)
