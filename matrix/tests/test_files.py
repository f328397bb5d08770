"""The matrix's own files, on real files and folders: each output checked
before the run and written whole at the end (or as it is, for a device, a
pipe or a descriptor), never through a link that another user can have
made; the run's folder, gone at the end unless kept, and those of killed
runs cleared by the next run; which folders are this user's alone; and the
progress line on a terminal, in a pipe, and on a standard error that fails."""

import contextlib
import errno
import fcntl
import os
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import sys
import struct
import tempfile
import termios
import threading
import tty
import unittest
from unittest import mock

from peekuser_matrix import errors, files
from peekuser_matrix.progress import Progress

from . import fixtures

ROOT = os.geteuid() == 0
# Other users' ids, that only root can give a link or a folder: nobody, and
# a system user with a small id.
OTHERS = [entry.pw_uid for entry in pwd.getpwall()
          if entry.pw_name in ("nobody", "daemon") and entry.pw_uid != os.geteuid()]
NOT_ROOT = "a file of another user's needs root to make: run as root"
REFUSAL = ("a link to a device or pipe that another user can have made: "
           "name the device or pipe itself")
MATRIX = os.path.dirname(os.path.dirname(os.path.abspath(files.__file__)))
# The outputs name devices through links of the test's own, or through
# descriptors, never as /dev/null itself: where the matrix took one for a
# regular file, it would replace the link, not root's device.


def umask():
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


def descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def read_all(fd):
    """What the pipe or fifo FD holds now, without waiting for more."""
    os.set_blocking(fd, False)
    data = b""
    with contextlib.suppress(BlockingIOError):
        while chunk := os.read(fd, 1 << 16):
            data += chunk
    return data


@contextlib.contextmanager
def file_size_limit(size):
    """Files written meanwhile may grow to SIZE bytes: a write past it fails
    with EFBIG (SIGXFSZ, which would kill the process, ignored as Python
    ignores it)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    if hard != resource.RLIM_INFINITY and hard < size:
        raise unittest.SkipTest(f"the file size limit is below {size} bytes")
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, previous)


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="test-files-")
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def file(self, name, text, mode=0o644):
        path = self.path(name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def text(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def listing(self, folder=None):
        return sorted(os.listdir(folder or self.folder))

    def subfolder(self, name, mode, owner=None):
        """A folder of MODE here, of OWNER's (this user's by default), made
        searchable and removable again at the end."""
        path = self.path(name)
        os.mkdir(path)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner, -1)
        self.addCleanup(os.chmod, path, 0o700)
        return path

    def fifo_reader(self, name="fifo"):
        """A fifo here, and a reader of it that stays to the end."""
        path = self.path(name)
        os.mkfifo(path)
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        return path, reader

    def pipe(self):
        read, write = os.pipe()
        self.addCleanup(os.close, write)
        self.addCleanup(os.close, read)
        return read, write


class CheckOutput(Folder):
    def test_an_output_that_cannot_be_written_is_refused_with_its_reason(self):
        regular = self.file("regular", "the old table\n")
        os.symlink("loop-b", self.path("loop-a"))
        os.symlink("loop-a", self.path("loop-b"))
        os.mkfifo(self.path("fifo"))  # which no one reads
        cases = [  # the option, its file, why it is refused
            ("junit", self.path("missing", "cells.xml"), "No such file or directory"),
            ("html", os.path.join(regular, "cells.html"), "Not a directory"),
            ("json", self.path("x" * 300), "File name too long"),
            ("json", self.path("loop-a"), "Too many levels of symbolic links"),
            ("junit", self.path("fifo"), "No such device or address"),
        ]
        before, open_before = self.listing(), descriptors()
        for option, path, reason in cases:
            with self.subTest(path=path[-40:]):
                with self.assertRaises(errors.BadInput) as refused:
                    files.check_output(option, path)
                self.assertEqual(str(refused.exception), f"--{option} {path}: {reason}")
                self.assertEqual(self.listing(), before)
                self.assertEqual(descriptors(), open_before)
        self.assertEqual(self.text(regular), "the old table\n")
        with self.assertRaises(errors.BadInput) as refused:
            files.check_output("html", "")
        self.assertEqual(str(refused.exception), "--html needs a file name")

    def test_a_folder_is_refused_as_an_output_and_left_as_it_was(self):
        folder = self.subfolder("folder", 0o755)
        with self.assertRaises(errors.BadInput) as refused:
            files.check_output("json", folder)
        self.assertTrue(str(refused.exception).startswith(f"--json {folder}: "),
                        refused.exception)
        self.assertEqual((self.listing(), self.listing(folder)), (["folder"], []))

    def test_a_folder_is_refused_as_an_output_as_a_directory(self):
        with self.assertRaises(errors.BadInput) as refused:
            files.check_output("json", self.folder)
        self.assertEqual(str(refused.exception), f"--json {self.folder}: Is a directory")

    def test_a_folder_this_user_cannot_write_or_search_is_refused(self):
        if ROOT:
            self.skipTest("root writes and searches any folder: run as an ordinary user")
        read_only = self.subfolder("read-only", 0o555)
        closed = self.subfolder("closed", 0o000)
        for path in (os.path.join(read_only, "cells.json"), os.path.join(closed, "cells.json")):
            with self.subTest(path=path):
                with self.assertRaises(errors.BadInput) as refused:
                    files.check_output("json", path)
                self.assertEqual(str(refused.exception), f"--json {path}: Permission denied")
        os.chmod(read_only, 0o755)
        old = os.path.join(read_only, "cells.json")
        with open(old, "w", encoding="utf-8") as f:
            f.write("the old table\n")
        os.chmod(read_only, 0o555)
        with self.assertRaises(PermissionError):
            files.write_output(old, "the new table\n")
        self.assertEqual((self.listing(read_only), self.text(old)),
                         (["cells.json"], "the old table\n"))

    def test_an_output_that_can_be_written_is_accepted_and_left_as_it_was(self):
        regular = self.file("regular", "the old table\n")
        read_only = self.file("read-only", "the old page\n", 0o444)
        fifo, reader = self.fifo_reader()
        os.symlink("/dev/null", self.path("null"))
        os.symlink("/dev/full", self.path("full"))
        _, write = self.pipe()
        cases = [
            self.path("new.json"), regular, read_only, fifo, self.path("null"),
            self.path("full"), f"/proc/self/fd/{write}",
        ]
        before = self.listing()
        inodes = [os.stat(p).st_ino for p in (regular, read_only)]
        open_before = descriptors()
        for path in cases:
            with self.subTest(path=path):
                files.check_output("json", path)
                self.assertEqual(self.listing(), before)
                self.assertEqual(descriptors(), open_before)
        self.assertEqual([os.stat(p).st_ino for p in (regular, read_only)], inodes)
        self.assertEqual((self.text(regular), self.text(read_only)),
                         ("the old table\n", "the old page\n"))
        self.assertEqual(read_all(reader), b"")  # the fifo opened, nothing written


class WriteOutput(Folder):
    def test_an_output_is_written_whole_beside_the_old_one_and_renamed_over_it(self):
        cases = [  # the old file's mode (None: there is none), the umask, the mode written
            (None, 0o022, 0o644), (None, 0o077, 0o600), (None, 0o002, 0o664),
            (0o600, 0o022, 0o600), (0o755, 0o077, 0o755), (0o444, 0o022, 0o444),
        ]
        self.addCleanup(os.umask, umask())
        text = "{\"verdict\": \"same\", \"platform\": \"qemu-user 7.2 \u2013 \u00e9\"}\n"
        for n, (old_mode, mask, mode) in enumerate(cases):
            with self.subTest(old_mode=old_mode and oct(old_mode), umask=oct(mask)):
                name = f"cells-{n}.json"
                old = None
                if old_mode is not None:
                    # A reader of the old file goes on reading it whole.
                    self.file(name, "the old table, longer than the new\n" * 4, old_mode)
                    old = os.open(self.path(name), os.O_RDONLY)
                    self.addCleanup(os.close, old)
                os.umask(mask)
                files.write_output(self.path(name), text)
                self.assertEqual(umask(), mask)
                with open(self.path(name), "rb") as f:
                    self.assertEqual(f.read(), text.encode("utf-8"))
                self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), mode)
                self.assertEqual(self.listing(), [f"cells-{i}.json" for i in range(n + 1)])
                if old is not None:
                    self.assertEqual(os.pread(old, 1000, 0),
                                     b"the old table, longer than the new\n" * 4)

    def test_a_failed_write_leaves_the_old_file_as_it_was_and_nothing_beside_it(self):
        old = self.file("cells.json", "the old table\n")
        os.mkdir(self.path("folder"))
        gone, broken = os.pipe()
        os.close(gone)  # a reader that has gone, as after | head -1
        self.addCleanup(os.close, broken)
        os.symlink("/dev/full", self.path("full"))
        full = os.open("/dev/full", os.O_WRONLY)
        self.addCleanup(os.close, full)
        cases = [  # the output, the error
            (old, errno.EFBIG), (self.path("new.json"), errno.EFBIG),
            (self.path("folder"), errno.EISDIR),
            (self.path("missing", "cells.json"), errno.ENOENT),
            (self.path("full"), errno.ENOSPC), (f"/proc/self/fd/{full}", errno.ENOSPC),
            (f"/proc/self/fd/{broken}", errno.EPIPE),
        ]
        before = self.listing()
        for path, error in cases:
            with self.subTest(path=path):
                with file_size_limit(4096), self.assertRaises(OSError) as failed:
                    files.write_output(path, "a cell of the new table\n" * 1000)
                self.assertEqual(failed.exception.errno, error)
                self.assertEqual(self.listing(), before)
                self.assertEqual(self.text(old), "the old table\n")
                self.assertEqual(self.listing(self.path("folder")), [])

    @contextlib.contextmanager
    def standard_output(self, fd):
        """This process's standard output on FD meanwhile: the matrix's
        --json /dev/stdout > FILE."""
        sys.stdout.flush()
        saved = os.dup(1)
        try:
            os.dup2(fd, 1)
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)

    def test_a_device_a_pipe_or_a_descriptor_is_written_as_it_is(self):
        fifo, reader = self.fifo_reader()
        read, write = self.pipe()
        os.symlink(fifo, self.path("link"))
        os.symlink("/dev/null", self.path("null"))
        # Standard output as /dev/stdout leads to it, through a link to the
        # descriptor's; /dev/stdout itself where no fault can replace it.
        os.symlink("/proc/self/fd/1", self.path("stdout"))
        table = self.file("table", "the table\n")
        behind = os.open(table, os.O_WRONLY)  # at its start, as a shell's > leaves it
        self.addCleanup(os.close, behind)
        thread = threading.get_native_id()
        cases = [  # the output, where its text goes
            (fifo, reader), (self.path("link"), reader), (f"/proc/self/fd/{write}", read),
            (self.path("null"), None),
            # A regular file behind a descriptor: after what it holds.
            (f"/proc/self/fd/{behind}", table),
            (f"/proc/{os.getpid()}/task/{thread}/fd/{behind}", table),
            (self.path("stdout"), table),
        ] + [("/dev/stdout", table)] * (not ROOT)
        before = self.listing()
        inode = os.stat(table).st_ino
        for n, (path, where) in enumerate(cases):
            with self.subTest(path=path):
                text = f"cells {n}\n"
                with (self.standard_output(behind) if path.endswith("stdout")
                      else contextlib.nullcontext()):
                    files.write_output(path, text)
                if where == table:
                    self.assertEqual(self.text(table), "the table\n" + text)
                    self.file("table", "the table\n")
                elif where is not None:
                    self.assertEqual(read_all(where), text.encode())
                self.assertEqual(self.listing(), before)
                self.assertEqual(os.stat(table).st_ino, inode)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertEqual(os.readlink(self.path("link")), fifo)
        self.assertEqual(os.readlink(self.path("null")), "/dev/null")


class Links(Folder):
    def test_a_link_to_a_device_or_pipe_is_followed_only_where_no_one_else_can_have_made_it(self):
        cases = [  # the folder's mode and owner, the link's owner (None: this user), refused
            (0o777, None, None, True),  # anyone may have put it there
            (0o775, None, None, True),  # the folder's group may have
            (0o757, None, None, True),
            (0o1777, None, None, False),  # sticky: only its owner can change it
            (0o755, None, None, False),
            (0o700, None, None, False),
        ]
        for other in OTHERS:
            cases += [(0o1777, None, other, True), (0o755, None, other, True),
                      (0o755, other, None, True)]  # the folder's owner may change it
        fifo, reader = self.fifo_reader()
        for n, (mode, folder_owner, link_owner, refused) in enumerate(cases):
            with self.subTest(mode=oct(mode), folder_owner=folder_owner, link_owner=link_owner):
                if (folder_owner, link_owner) != (None, None) and not ROOT:
                    self.skipTest(NOT_ROOT)
                shared = self.subfolder(f"shared-{n}", mode, folder_owner)
                for target, arrives in (("/dev/null", b""), (fifo, b"cells\n")):
                    link = os.path.join(shared, "cells.json")
                    os.symlink(target, link)
                    if link_owner is not None:
                        os.lchown(link, link_owner, -1)
                    self.written(link, refused, reader, b"" if refused else arrives)
                    os.unlink(link)

    def written(self, link, refused, reader, arrives):
        """Checks and writes the output LINK: refused, what it leads to left
        as it was, or accepted and written; ARRIVES is what READER reads."""
        if refused:
            with self.assertRaises(errors.BadInput) as said:
                files.check_output("junit", link)
            self.assertEqual(str(said.exception), f"--junit {link}: {REFUSAL}")
            with self.assertRaises(OSError) as failed:
                files.write_output(link, "cells\n")
            self.assertEqual((failed.exception.errno, failed.exception.strerror),
                             (errno.EPERM, REFUSAL))
        else:
            files.check_output("junit", link)
            files.write_output(link, "cells\n")
        self.assertEqual(read_all(reader), arrives)
        self.assertTrue(os.path.islink(link))

    def test_every_link_on_the_way_is_checked(self):
        fifo, reader = self.fifo_reader()
        shared = self.subfolder("shared", 0o777)
        sticky = self.subfolder("sticky", 0o1777)
        os.symlink(fifo, os.path.join(shared, "fifo"))
        os.symlink(fifo, os.path.join(sticky, "fifo"))
        os.symlink("shared/fifo", self.path("through-shared"))
        os.symlink(os.path.join(sticky, "fifo"), self.path("through-sticky"))
        # A long chain of this user's own links: the 40 Linux follows.
        previous = fifo
        for n in range(40):
            os.symlink(previous, self.path(f"chain-{n}"))
            previous = self.path(f"chain-{n}")
        for link, refused in [(self.path("through-shared"), True),
                              (self.path("through-sticky"), False), (previous, False)]:
            with self.subTest(link=link):
                self.written(link, refused, reader, b"" if refused else b"cells\n")

    def test_a_link_to_a_regular_file_is_replaced_not_followed(self):
        shared = self.subfolder("shared", 0o1777 if ROOT else 0o777)
        target = self.file("mine.json", "the old table\n")
        link = os.path.join(shared, "cells.json")
        os.symlink(target, link)
        for other in OTHERS[:1] if ROOT else ():
            os.lchown(link, other, -1)
        files.check_output("json", link)
        files.write_output(link, "the new table\n")
        self.assertFalse(os.path.islink(link))
        self.assertEqual((self.text(link), self.text(target)),
                         ("the new table\n", "the old table\n"))
        self.assertEqual(self.listing(shared), ["cells.json"])


class Names(Folder):
    def test_two_names_of_one_file_existing_or_not_are_the_same_file(self):
        report = self.file("report.json", "cells\n")
        other = self.file("other.json", "cells\n")
        os.link(report, self.path("hard.json"))
        os.symlink("report.json", self.path("soft.json"))
        os.symlink("new.json", self.path("dangling.json"))
        cases = [  # two paths, whether they are one file
            (report, report, True), (report, self.path(".", "report.json"), True),
            (report, self.path("hard.json"), True), (self.path("soft.json"), report, True),
            (report, other, False),
            (self.path("new.json"), self.path("sub", "..", "new.json"), True),
            (self.path("dangling.json"), self.path("new.json"), True),
            (self.path("new.json"), self.path("newer.json"), False),
            (report, self.path("new.json"), False),
        ]
        for a, b, same in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual(files.same_file(a, b), same)
                self.assertEqual(files.same_file(b, a), same)


class Folders(Folder):
    def test_a_folder_is_this_user_s_alone_when_no_one_else_may_write_it(self):
        cases = [  # the folder's mode, its owner, whether it is this user's alone
            (0o700, None, True), (0o755, None, True), (0o711, None, True),
            (0o775, None, False), (0o757, None, False), (0o1777, None, False),
        ] + [(0o700, other, False) for other in OTHERS]
        for n, (mode, owner, alone) in enumerate(cases):
            with self.subTest(mode=oct(mode), owner=owner):
                if owner is not None and not ROOT:
                    self.skipTest(NOT_ROOT)
                folder = self.subfolder(f"folder-{n}", mode, owner)
                self.assertEqual(files.mine_alone(folder), alone)
        mine = self.subfolder("mine", 0o700)
        os.symlink(mine, self.path("link"))
        self.file("regular", "")
        for path in (self.path("link"), self.path("regular"), self.path("missing")):
            with self.subTest(path=path):
                self.assertEqual(files.mine_alone(path), False)

    def test_a_folder_is_safe_when_only_this_user_or_root_can_change_what_it_holds(self):
        cases = [  # the folder's mode, its owner, whether it is safe
            (0o700, None, True), (0o755, None, True), (0o1777, None, True),
            (0o1770, None, True), (0o775, None, False), (0o757, None, False),
            (0o777, None, False),
        ] + [(mode, other, False) for other in OTHERS for mode in (0o755, 0o1777)]
        for n, (mode, owner, safe) in enumerate(cases):
            with self.subTest(mode=oct(mode), owner=owner):
                if owner is not None and not ROOT:
                    self.skipTest(NOT_ROOT)
                folder = self.subfolder(f"folder-{n}", mode, owner)
                self.assertEqual(files.safe_folder(os.stat(folder)), safe)
        self.assertEqual(files.safe_folder(os.stat("/")), True)  # root's own


class RunFolder(Folder):
    def setUp(self):
        super().setUp()
        os.chmod(self.folder, 0o755)
        # The run's folders go in TMPDIR, this folder here.
        patch = mock.patch.object(tempfile, "tempdir", self.folder)
        patch.start()
        self.addCleanup(patch.stop)

    def locked(self, work):
        """Whether a run holds WORK's lock."""
        with open(os.path.join(work, ".running"), encoding="utf-8") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                return True
            return False

    def test_the_run_s_folder_is_made_in_tmpdir_held_while_it_lives_and_gone_at_the_end(self):
        for fails in (False, True):
            with self.subTest(fails=fails):
                with contextlib.suppress(RuntimeError), files.run_folder() as work:
                    self.assertEqual(os.path.dirname(work), self.folder)
                    self.assertTrue(os.path.basename(work).startswith("peekuser-matrix-"), work)
                    found = os.stat(work)
                    self.assertEqual((found.st_uid, stat.S_IMODE(found.st_mode)),
                                     (os.geteuid(), 0o711))
                    self.assertEqual(self.listing(work), [".running"])
                    self.assertTrue(self.locked(work))
                    self.assertFalse(files.kept(work))
                    self.file(os.path.join(work, "console"), "a guest's console\n")
                    if fails:
                        raise RuntimeError("the run failed")
                self.assertEqual(self.listing(), [])
                self.assertFalse(os.path.exists(work))

    def test_a_kept_folder_stays_with_the_consoles_alone_and_no_lock(self):
        with files.run_folder() as work:
            self.file(os.path.join(work, "console-1.log"), "a guest's console\n")
            self.file(os.path.join(work, "console-2.log"), "another's\n")
            # What the run made for itself goes: a root, an archive, a link.
            os.makedirs(os.path.join(work, "root", "etc"))
            self.file(os.path.join(work, "root", "etc", "passwd"), "root:x:0:0::/:\n")
            self.file(os.path.join(work, "guest-i386.cpio"), "archive")
            os.symlink(self.folder, os.path.join(work, "link"))
            files.keep(work)
            files.keep(work)  # again, as a second guest does
            self.assertTrue(files.kept(work))
        self.assertEqual(self.listing(), [os.path.basename(work)])
        self.assertEqual(self.listing(work), [".kept", "console-1.log", "console-2.log"])
        self.assertTrue(files.kept(work))
        self.assertEqual(self.text(os.path.join(work, "console-1.log")), "a guest's console\n")
        with files.run_folder() as later:  # the next run leaves it to the user
            pass
        self.assertEqual(self.listing(), [os.path.basename(work)])
        self.assertFalse(os.path.exists(later))

    def test_the_folders_of_killed_runs_go_with_the_next_run_and_no_other(self):
        with files.run_folder() as kept:
            files.keep(kept)
        unlocked = self.subfolder("peekuser-run-1", 0o711)  # not a run's folder
        self.file(os.path.join(unlocked, ".running"), "")
        # One that a killed run of an earlier matrix left, named as every run
        # names its own.
        earlier = self.path("peekuser-matrix-1a2b3c4d")
        os.mkdir(earlier, 0o711)
        self.file(os.path.join(earlier, ".running"), "")
        self.file("peekuser-matrix-file", "")
        with files.run_folder() as live:
            killed = self.killed_run()
            self.assertTrue(os.path.exists(os.path.join(killed, ".running")))
            self.assertFalse(self.locked(killed))
            with files.run_folder() as work:
                self.assertEqual(self.listing(), sorted(
                    os.path.basename(p) for p in (kept, unlocked, live, work,
                                                  "peekuser-matrix-file")))
            self.assertTrue(self.locked(live))
        self.assertEqual(self.listing(), sorted([os.path.basename(kept), "peekuser-run-1",
                                                 "peekuser-matrix-file"]))
        self.assertFalse(os.path.exists(earlier))

    def test_another_user_s_killed_run_is_left_to_them(self):
        if not ROOT:
            self.skipTest(NOT_ROOT)
        theirs = self.subfolder("peekuser-matrix-theirs", 0o711, OTHERS[0])
        self.file(os.path.join(theirs, ".running"), "")
        with files.run_folder() as work:
            pass
        self.assertFalse(os.path.exists(work))
        self.assertEqual(self.listing(), ["peekuser-matrix-theirs"])
        self.assertEqual(self.listing(theirs), [".running"])

    def killed_run(self):
        """The folder of a run that was killed: a process that made it and
        then got SIGKILL."""
        run = ("import sys\nfrom peekuser_matrix import files\n"
               "with files.run_folder() as work:\n"
               "    print(work, flush=True)\n    sys.stdin.read()\n")
        env = dict(os.environ, TMPDIR=self.folder, PYTHONPATH=MATRIX)
        with subprocess.Popen([*fixtures.PYTHON, "-c", run], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) as child:
            try:
                work = child.stdout.readline().strip()
            finally:
                child.kill()
                child.wait()
        self.assertEqual(os.path.dirname(work), self.folder)
        return work


class ProgressLine(unittest.TestCase):
    def terminal(self, columns=80):
        """A terminal's stream, as the matrix's standard error, COLUMNS
        wide, and the descriptor that reads what it shows."""
        master, slave = os.openpty()
        tty.setraw(slave)  # as written: no newline made a carriage return too
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.addCleanup(os.close, master)
        return self.stream(slave), master

    def pipe(self):
        read, write = os.pipe()
        self.addCleanup(os.close, read)
        return self.stream(write), read

    def stream(self, fd):
        """A text stream on FD, closed at the end even where what it still
        holds cannot be written."""
        stream = open(fd, "w", encoding="utf-8")  # pylint: disable=consider-using-with
        self.addCleanup(self.close, stream)
        return stream

    @staticmethod
    def close(stream):
        with contextlib.suppress(OSError):
            stream.close()

    def said(self, stream, reader):
        """What went to STREAM: all that reached READER before a mark
        written after it."""
        os.write(stream.fileno(), b"#")
        data = b""
        while not data.endswith(b"#"):
            data += os.read(reader, 1 << 16)
        return data[:-1].decode()

    def test_a_terminal_shows_the_state_over_the_last_and_a_pipe_only_the_steps(self):
        cases = [  # what the matrix says, what a terminal shows, what goes into a pipe
            ([("step", "fetched linux-image-6.1")], "fetched linux-image-6.1\n",
             "fetched linux-image-6.1\n"),
            ([("status", "1 of 9 done"), ("status", "2 of 9 done"), ("step", "answered: vm"),
              ("done",)],
             "\r\033[K1 of 9 done\r\033[K2 of 9 done\r\033[Kanswered: vm\n", "answered: vm\n"),
            ([("status", "fetching"), ("done",), ("done",), ("step", "fetched")],
             "\r\033[Kfetching\r\033[Kfetched\n", "fetched\n"),
            # One line of the terminal, less its last column: cleared whole.
            ([("status", "x" * 300)], "\r\033[K" + "x" * 78 + "…", ""),
            ([("status", "x" * 80)], "\r\033[K" + "x" * 78 + "…", ""),
            ([("status", "x" * 79)], "\r\033[K" + "x" * 79, ""),
            # A step broken to the terminal's width; whole into a pipe.
            ([("step", "left out: runsc (Debian 11): " + "word " * 12 + "x" * 90)],
             "left out: runsc (Debian 11): " + "word " * 9 + "word\n    word word " + "x" * 66
             + "\n    " + "x" * 24 + "\n",
             "left out: runsc (Debian 11): " + "word " * 12 + "x" * 90 + "\n"),
            # Where the run stands, and the work said last while it lasts.
            ([("standing", "0 of 9 done", "waiting for vm"), ("status", "fetching linux: 1 MB"),
              ("standing", "0 of 9 done", "waiting for vm"),
              ("standing", "0 of 9 done", "waiting for vm"), ("step", "fetched linux"),
              ("standing", "1 of 9 done", "waiting for vm")],
             "\r\033[K0 of 9 done; waiting for vm\r\033[Kfetching linux: 1 MB"
             "\r\033[K0 of 9 done; fetching linux: 1 MB\r\033[Kfetched linux\n"
             "\r\033[K1 of 9 done; waiting for vm", "fetched linux\n"),
            ([("status", "9 of 9 done"), ("done",)], "\r\033[K9 of 9 done\r\033[K", ""),
            ([("done",), ("step", "a"), ("step", "b")], "a\nb\n", "a\nb\n"),
        ]
        for calls, shown, piped in cases:
            for sink, expected in ((self.terminal, shown), (self.pipe, piped)):
                with self.subTest(calls=calls[:2], sink=sink.__name__):
                    stream, reader = sink()
                    progress = Progress(stream)
                    for name, *args in calls:
                        getattr(progress, name)(*args)
                    self.assertEqual(self.said(stream, reader), expected)

    def test_a_status_is_cut_to_the_width_the_terminal_says(self):
        # A terminal that says no width (0 columns) is taken as 80 wide.
        for columns, shown in ((40, "x" * 38 + "…"), (120, "x" * 118 + "…"),
                               (0, "x" * 78 + "…")):
            with self.subTest(columns=columns):
                stream, reader = self.terminal(columns)
                Progress(stream).status("x" * 300)
                self.assertEqual(self.said(stream, reader), "\r\033[K" + shown)

    def test_standard_error_is_written_by_default(self):
        for sink, shown in ((self.terminal, "\r\033[Kupdating\r\033[Kupdated\n"),
                            (self.pipe, "updated\n")):
            with self.subTest(sink=sink.__name__):
                stream, reader = sink()
                with mock.patch.object(sys, "stderr", stream):
                    progress = Progress()
                progress.status("updating")
                progress.step("updated")
                self.assertEqual(self.said(stream, reader), shown)

    def test_a_standard_error_that_fails_is_said_no_more_and_the_run_goes_on(self):
        gone, closed = os.pipe()
        os.close(gone)  # a reader that has gone
        terminal, master = self.terminal()
        streams = [("a reader that has gone", self.stream(closed)),
                   ("a full disk", self.stream(os.open("/dev/full", os.O_WRONLY))),
                   ("a terminal that hung up", terminal)]
        for what, stream in streams:
            with self.subTest(what):
                progress = Progress(stream)
                progress.status("fetching")
                if stream is terminal:
                    null = os.open("/dev/null", os.O_RDONLY)
                    os.dup2(null, master)  # its other end gone: its writes fail (EIO)
                    os.close(null)
                progress.status("fetching more")
                progress.step("fetched")
                progress.step("answered")
                progress.done()
                with self.assertRaises(OSError):  # as the stream itself does
                    stream.write("answered\n")
                    stream.flush()
        # Python's stderr is None where the matrix starts with descriptor 2 closed.
        with mock.patch.object(sys, "stderr", None):
            progress = Progress()
        progress.status("fetching")
        progress.step("fetched")
        progress.done()

    def test_a_stream_that_failed_once_is_not_written_again(self):
        stream, reader = self.pipe()
        os.set_blocking(stream.fileno(), False)
        for size in (1 << 16, 1):  # a full pipe
            with contextlib.suppress(BlockingIOError):
                while True:
                    os.write(stream.fileno(), b"." * size)
        progress = Progress(stream)
        progress.step("answered: vm")  # which the full pipe refuses
        self.assertEqual(set(read_all(reader)), {ord(".")})
        progress.step("answered: layer")
        os.set_blocking(reader, True)
        self.assertEqual(self.said(stream, reader), "")


if __name__ == "__main__":
    unittest.main()
