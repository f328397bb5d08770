"""The cache folder as the matrix takes it: its own user's, made 0700, and
refused where another user could change it, on real folders; what a run
clears away of what killed runs left, with real locks."""

import fcntl
import os
import pwd
import stat
import tempfile
import unittest

from peekuser_matrix import cache, errors

NOBODY = pwd.getpwnam("nobody").pw_uid
ROOT = os.geteuid() == 0
ME = pwd.getpwuid(os.geteuid()).pw_name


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


if __name__ == "__main__":
    unittest.main()
