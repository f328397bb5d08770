"""The cache folder as the matrix takes it: its own user's, made 0700, and
refused where another user could change it, on real folders; what a run
clears away of what killed runs left, with real locks."""

import fcntl
import glob
import json
import os
import pwd
import stat
import subprocess
import tempfile
import time
import threading
import unittest
from unittest import mock

from peekuser_matrix import cache, errors, processes

from . import fixtures

NOBODY = pwd.getpwnam("nobody").pw_uid
ROOT = os.geteuid() == 0
ME = pwd.getpwuid(os.geteuid()).pw_name


def _unknown_uid():
    """A user id that no user has."""
    for uid in range(54321, 60000):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    raise AssertionError("every user id is taken")


UNKNOWN = _unknown_uid()
MATRIX = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Folder(unittest.TestCase):
    def test_the_cache_is_peekuser_probe_in_the_user_s_cache_folder_as_an_absolute_path(self):
        cases = [  # HOME, XDG_CACHE_HOME (None: unset) -> the cache
            ("/home/ann", None, "/home/ann/.cache/peekuser-probe"),
            ("/home/ann", "", "/home/ann/.cache/peekuser-probe"),
            ("/home/ann", "/var/cache/ann", "/var/cache/ann/peekuser-probe"),
            # apt would take a relative one as relative to its own folders.
            ("/home/ann", "cache/", os.path.join(os.getcwd(), "cache", "peekuser-probe")),
            ("/home/bob/", "/x/../y", "/y/peekuser-probe"),
        ]
        for home, xdg, found in cases:
            with self.subTest(home=home, xdg=xdg):
                with mock.patch.dict(os.environ, {"HOME": home}):
                    os.environ.pop("XDG_CACHE_HOME", None)
                    if xdg is not None:
                        os.environ["XDG_CACHE_HOME"] = xdg
                    self.assertEqual(cache.folder(), found)


class OwnFolder(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.base = os.path.join(os.path.realpath(self.scratch.name), "home")
        os.mkdir(self.base, 0o755)
        os.chmod(self.base, 0o755)
        self.path = os.path.join(self.base, "peekuser-probe")

    def refused(self, path=None):
        with self.assertRaises(errors.BadInput) as refused:
            cache.own_folder(path or self.path)
        return str(refused.exception)

    def test_a_new_cache_and_the_folders_above_it_are_made_for_this_user_alone(self):
        path = os.path.join(self.base, "cache", "peekuser-probe")
        self.assertEqual(cache.own_folder(path), path)
        for made in (path, os.path.dirname(path)):
            found = os.stat(made)
            self.assertEqual((found.st_uid, stat.S_IMODE(found.st_mode)), (os.geteuid(), 0o700))
        self.assertEqual(cache.own_folder(path), path)

    def test_a_cache_that_others_can_write_is_refused(self):
        for mode in (0o777, 0o770, 0o1777, 0o702):
            with self.subTest(mode=oct(mode)):
                os.makedirs(self.path, exist_ok=True)
                os.chmod(self.path, mode)
                self.assertEqual(self.refused(), (
                    f"the cache {self.path} can be written by others: chmod go-w {self.path}, "
                    "or use a cache of your own through XDG_CACHE_HOME"))
        os.chmod(self.path, 0o755)
        self.assertEqual(cache.own_folder(self.path), self.path)

    def test_a_cache_of_another_user_s_is_refused(self):
        if ROOT:
            os.mkdir(self.path, 0o700)
            os.chown(self.path, NOBODY, -1)
            owner = "nobody"
        else:
            # A folder of root's, through a link of this user's own.
            os.symlink("/", self.path)
            owner = "root"
        self.assertEqual(self.refused(), (
            f"the cache {self.path} belongs to {owner}, not to {ME}: use a cache of your own "
            "through XDG_CACHE_HOME"))

    def test_a_folder_above_that_others_can_change_is_refused_unless_sticky(self):
        cases = [(0o777, "others can write"), (0o775, "others can write"), (0o1777, None),
                 (0o755, None)]
        if ROOT:
            cases.append((0o755, "nobody owns"))
        for mode, why in cases:
            with self.subTest(mode=oct(mode), why=why):
                os.chmod(self.base, mode)
                os.chown(self.base, NOBODY if why == "nobody owns" else os.geteuid(), -1)
                if why is None:
                    self.assertEqual(cache.own_folder(self.path), self.path)
                else:
                    self.assertEqual(self.refused(), (
                        f"the cache {self.path} lies in {self.base}, which {why}: use a cache "
                        "of your own through XDG_CACHE_HOME"))

    def test_another_owner_is_named_or_said_by_number(self):
        if not ROOT:
            self.skipTest("only root can give a folder to another user")
        # First a folder above of a user other than root, with a name.
        os.chown(self.base, 1, -1)
        self.assertEqual(self.refused(), (
            f"the cache {self.path} lies in {self.base}, which {pwd.getpwuid(1).pw_name} owns: "
            "use a cache of your own through XDG_CACHE_HOME"))
        os.chown(self.base, 0, -1)
        os.mkdir(self.path, 0o700)
        os.chown(self.path, UNKNOWN, -1)
        self.assertEqual(self.refused(), (
            f"the cache {self.path} belongs to user {UNKNOWN}, not to {ME}: use a cache of "
            "your own through XDG_CACHE_HOME"))
        os.rmdir(self.path)
        os.chown(self.base, UNKNOWN, -1)
        self.assertEqual(self.refused(), (
            f"the cache {self.path} lies in {self.base}, which user {UNKNOWN} owns: use a "
            "cache of your own through XDG_CACHE_HOME"))

    def test_a_cache_that_cannot_be_made_is_left_to_the_run_to_say(self):
        # Nothing can be made in /proc, by root either.
        path = "/proc/peekuser-probe-none/cache"
        self.assertEqual(cache.own_folder(path), path)
        self.assertFalse(os.path.exists(os.path.dirname(path)))
        with cache.in_use(path) as unusable:
            self.assertEqual(unusable, "/proc/peekuser-probe-none: No such file or directory")

    def test_the_folder_is_taken_as_it_really_is(self):
        os.mkdir(self.path, 0o700)
        link = os.path.join(self.scratch.name, "link")
        os.symlink(self.path, link)
        self.assertEqual(cache.own_folder(os.path.join(link)), self.path)


class Leftovers(unittest.TestCase):
    """What a killed run left, and the registration of another run, held
    by the test as a run that lives, or dies, holds it."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = scratch.name
        self.left = [os.path.join(self.root, "tmp", "tmpkilled"),
                     os.path.join(self.root, "images", ".part-linux")]
        for path in self.left:
            os.makedirs(path)
        os.makedirs(os.path.join(self.root, "runs"))
        self.other = open(os.path.join(self.root, "runs", "other.lock"), "w")
        self.addCleanup(self.other.close)
        fcntl.flock(self.other, fcntl.LOCK_EX)

    def there(self):
        return [os.path.exists(path) for path in self.left]

    def test_a_run_that_starts_as_a_killed_one_dies_clears_its_leftovers_as_it_ends(self):
        with cache.in_use(self.root) as unusable:
            self.assertIsNone(unusable)
            self.assertEqual(self.there(), [True, True])
            self.other.close()  # the killed run is gone
        self.assertEqual(self.there(), [False, False])
        self.assertEqual(os.listdir(os.path.join(self.root, "runs")), ["clean-up"])

    def test_what_another_living_run_uses_is_left_alone(self):
        with cache.in_use(self.root):
            pass
        self.assertEqual(self.there(), [True, True])
        self.other.close()
        with cache.in_use(self.root):
            self.assertEqual(self.there(), [False, False])

    def test_a_run_that_lives_is_seen_by_another_run_s_process(self):
        self.other.close()  # the killed run is gone
        with cache.in_use(self.root):
            # What this run is making, and a second run, a process of its
            # own, that starts and ends meanwhile.
            for path in self.left:
                os.makedirs(path)
            done = subprocess.run(
                [*fixtures.PYTHON, "-c", "import sys\nfrom peekuser_matrix import cache\n"
                 "with cache.in_use(sys.argv[1]) as unusable:\n    print(unusable)\n",
                 self.root], cwd=MATRIX, capture_output=True, text=True, check=False,
                env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "None\n", ""))
            self.assertEqual(self.there(), [True, True])
            self.assertEqual(len(glob.glob(os.path.join(self.root, "runs", "*.lock"))), 1)
        self.assertEqual(self.there(), [False, False])


def descriptors_on(path):
    """How many of this process's descriptors are open on PATH."""
    found = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            found += os.readlink(f"/proc/self/fd/{fd}") == path
        except FileNotFoundError:
            pass
    return found


class Locks(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.lock = os.path.join(os.path.realpath(scratch.name), "locks", "x.lock")

    def held(self):
        """The lock, held as another matrix holds it."""
        os.makedirs(os.path.dirname(self.lock), exist_ok=True)
        other = open(self.lock, "a")
        self.addCleanup(other.close)
        fcntl.flock(other, fcntl.LOCK_EX)
        return other

    def test_the_lock_is_held_while_the_block_runs(self):
        with cache.locked(self.lock):
            with open(self.lock, "a") as other, self.assertRaises(BlockingIOError):
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with open(self.lock, "a") as other:
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_a_lock_another_matrix_holds_is_waited_for(self):
        other = self.held()
        released, inside = [], []

        def take():
            with cache.locked(self.lock):
                inside.append(bool(released))
        taking = threading.Thread(target=take)
        taking.start()
        self.addCleanup(taking.join)
        fixtures.until(lambda: descriptors_on(self.lock) >= 2, "waited for the lock")
        released.append(True)
        other.close()
        taking.join()
        self.assertEqual(inside, [True])

    def test_waiting_ends_when_the_matrix_is_stopped(self):
        self.held()
        stopped = processes.Processes()
        stopped.stop_all()
        with mock.patch.object(processes, "current", stopped), \
                self.assertRaises(errors.Stopped):
            with cache.locked(self.lock):
                self.fail("the lock was taken")


class Sweep(unittest.TestCase):
    """What a run alone clears away: what killed runs left half made, and
    the package lists updates replaced; never what is in use, nor what
    lies inside a suite's root."""

    def test_what_is_cleared_and_what_is_kept(self):
        with tempfile.TemporaryDirectory() as root:
            image = os.path.join(root, "images", "linux_6.1_amd64")
            cleared = ["tmp/tmpkilled/x.deb", "tmp/left", ".part-resolved", "resolved/.part-x.json",
                       "images/.part-abc/vmlinuz", "images/linux_6.1_amd64/.part-vmlinux",
                       "apt/lists-old/Packages", "apt/lists-abc-old/Packages",
                       "apt-foreign/lists-killed/partial/x"]
            kept = ["images/linux_6.1_amd64/vmlinuz", "apt/lists-new/Packages",
                    "apt-foreign/lists-new/Packages", "roots/bookworm/etc/.part-x",
                    "resolved/bookworm_linux-image-amd64_amd64.json"]
            for path in cleared + kept:
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w"):
                    pass
            for state in ("apt", "apt-foreign"):
                os.symlink("lists-new", os.path.join(root, state, "lists"))
            # A link left half made is taken away, not what it leads to.
            os.symlink(image, os.path.join(root, ".part-link"))
            # A saved guest goes, with what is kept beside it, once no run
            # has resumed it for the days the cache keeps one.
            unused, used = (os.path.join(root, "states", name) for name in ("a" * 32, "b" * 32))
            os.makedirs(os.path.dirname(used))
            for path in (unused, used):
                for end in ("", ".json", ".lock"):
                    with open(path + end, "w"):
                        pass
                    os.utime(path + end, (0, 0))
            os.utime(used, (time.time() - (cache.STATES_KEPT_DAYS - 1) * 86400,) * 2)
            kept += [f"states/{'b' * 32}{end}" for end in ("", ".json", ".lock")]
            with cache.in_use(root) as unusable:
                self.assertIsNone(unusable)
            found = sorted(os.path.relpath(os.path.join(top, name), root)
                           for top, folders, names in os.walk(root)
                           for name in names + [f for f in folders
                                                if os.path.islink(os.path.join(top, f))])
            self.assertEqual(found, sorted(kept + ["apt/lists", "apt-foreign/lists",
                                                   "runs/clean-up"]))
            self.assertEqual(sorted(os.listdir(os.path.join(root, "images"))),
                             ["linux_6.1_amd64"])
            self.assertEqual(os.listdir(os.path.join(root, "tmp")), [])


class Files(unittest.TestCase):
    """Each kept file, written whole or not at all, and checked against its
    size and SHA-256; each folder made whole or not at all."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = scratch.name
        self.path = os.path.join(self.root, "images", "linux", "vmlinuz")

    def test_blocks_of_zeros_are_holes_that_read_back_as_zeros(self):
        block = cache.BLOCK
        cases = {  # the data, whether it takes less room than its size
            "zeros between": (b"x" + bytes(4 * block) + b"y" * block, True),
            "zeros at the end, cut": (b"x" * block + bytes(3 * block + 100), True),
            "all zeros": (bytes(2 * block), True),
            "zeros, but never a whole aligned block": (b"x" + bytes(block - 1) + b"y", False),
            "none": (b"kernel", False), "empty": (b"", False)}
        for case, (data, holed) in cases.items():
            with self.subTest(case):
                cache.write_file(self.path, data)
                with open(self.path, "rb") as f:
                    self.assertEqual(f.read(), data)
                taken = os.stat(self.path).st_blocks * 512
                if holed:
                    self.assertLess(taken, len(data))

    def test_a_write_that_fails_leaves_nothing_half_made(self):
        # A folder in its place, which the rename cannot replace.
        os.makedirs(os.path.join(self.path, "inside"))
        with self.assertRaises(IsADirectoryError):
            cache.write_file(self.path, b"kernel")
        self.assertEqual(os.listdir(os.path.dirname(self.path)), ["vmlinuz"])
        self.assertEqual(os.listdir(self.path), ["inside"])

    def test_what_damage_says_of_a_kept_file(self):
        data = b"kernel"
        cases = {  # how the kept file was left -> what damage says
            "as it was": (lambda: None, None),
            "changed": (lambda: self.write(b"kernal"), "vmlinuz was damaged"),
            "cut short": (lambda: self.write(b"kern"), "vmlinuz was damaged"),
            "grown": (lambda: self.write(b"kernel\0"), "vmlinuz was damaged"),
            "its sum of another size": (lambda: self.write_sum(dict(self.sum, size=7)),
                                        "vmlinuz was damaged"),
            "without its sum": (lambda: os.unlink(self.path + ".sum"), "no checksum of vmlinuz"),
            "its sum unreadable": (lambda: self.write_sum("{"), "no checksum of vmlinuz"),
            "its sum not a record": (lambda: self.write_sum([self.sum]),
                                     "no checksum of vmlinuz"),
            "gone": (lambda: os.unlink(self.path), "no vmlinuz"),
            "a folder": (lambda: (os.unlink(self.path), os.mkdir(self.path)), "no vmlinuz"),
            # A file that cannot be read, by root either: reading /proc/self/mem
            # at its start fails.
            "unreadable": (lambda: (os.unlink(self.path), os.symlink("/proc/self/mem", self.path),
                                    self.write_sum(dict(self.sum, size=0))),
                           "vmlinuz: Input/output error"),
        }
        for case, (change, said) in cases.items():
            with self.subTest(case):
                if os.path.isdir(self.path):
                    os.rmdir(self.path)
                elif os.path.lexists(self.path):
                    os.unlink(self.path)
                cache.write_file(self.path, data)
                cache.record_sum(self.path)
                with open(self.path + ".sum", encoding="utf-8") as f:
                    self.sum = json.load(f)
                change()
                self.assertEqual(cache.damage(self.path), said)

    def write(self, data):
        with open(self.path, "wb") as f:
            f.write(data)

    def write_sum(self, value):
        with open(self.path + ".sum", "w", encoding="utf-8") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))

    def test_a_new_folder_is_made_whole_or_not_at_all(self):
        def theirs(where):
            os.mkdir(where)
            with open(os.path.join(where, "vmlinuz"), "wb") as f:
                f.write(b"theirs")

        def a_file(where):
            with open(where, "wb") as f:
                f.write(b"theirs")

        def failing(where):
            raise ValueError("made badly")
        cases = {  # what happens as the folder is made -> what is raised, what is there
            "made": (None, None, b"ours"),
            "failed": (failing, ValueError, None),
            "another matrix's copy came first": (theirs, None, b"theirs"),
            "a file in the way": (a_file, NotADirectoryError, "a file"),
        }
        for case, (meanwhile, raised, there) in cases.items():
            with self.subTest(case):
                where = os.path.join(self.root, case, "linux")
                try:
                    with cache.new_folder(where) as part:
                        with open(os.path.join(part, "vmlinuz"), "wb") as f:
                            f.write(b"ours")
                        if meanwhile:
                            meanwhile(where)
                except Exception as e:
                    self.assertIs(type(e), raised)
                else:
                    self.assertIsNone(raised)
                # Nothing half made is left beside it.
                self.assertEqual(os.listdir(os.path.dirname(where)),
                                 [] if there is None else ["linux"])
                if there == "a file":
                    self.assertTrue(os.path.isfile(where))
                elif there is not None:
                    self.assertEqual(os.listdir(where), ["vmlinuz"])
                    with open(os.path.join(where, "vmlinuz"), "rb") as f:
                        self.assertEqual(f.read(), there)

    def test_a_folder_removed_is_gone_at_once_with_nothing_left(self):
        where = os.path.dirname(self.path)
        cache.write_file(self.path, b"kernel")
        cache.remove_folder(where)
        self.assertEqual(os.listdir(os.path.dirname(where)), [])

    def test_a_removal_cut_short_is_gone_at_once_and_its_rest_swept(self):
        # Killed as it removed: the folder is already out of use, and what
        # is left of it is the next run's sweep's.
        where = os.path.dirname(self.path)
        cache.write_file(self.path, b"kernel")
        with mock.patch.object(cache.shutil, "rmtree", side_effect=KeyboardInterrupt), \
                self.assertRaises(KeyboardInterrupt):
            cache.remove_folder(where)
        self.assertFalse(os.path.exists(where))
        cache.sweep(self.root)
        self.assertEqual(os.listdir(os.path.dirname(where)), [])


if __name__ == "__main__":
    unittest.main()
