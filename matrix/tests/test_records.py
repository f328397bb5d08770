"""The readers of the cell runner's records (a guest's console), and a
program's version read from what it prints, which names a tool's rows."""

import os
import subprocess
import tempfile
import unittest

from peekuser_matrix import errors, initramfs, interface, records, tools

from . import fakes, fixtures

FORGED = "exit:0 - 476f7420776f72643a20310a - END"  # "Got word: 1"
REAL = fakes.result(fakes.guest("i386")).decode().strip()
MARK = records.boot_mark()


def echo(*words):
    """A kernel's echo of its command line, ending with WORDS (--append)."""
    return "[    0.000000] Command line: console=ttyS0 quiet " + " ".join(words)


def forged(label="i386:sibling:root"):
    return f"PEEKUSER-RESULT {label} {FORGED}"


class GuestRecords(unittest.TestCase):
    def test_only_whole_lines_after_the_boot_mark_count(self):
        cases = {  # what is on the console, the records read
            "a kernel that stops before its init, its command line forged":
                ([echo(forged(), records.DONE), "Kernel panic - not syncing"], None),
            "a boot mark on the command line": ([echo(MARK, forged(), records.DONE)], None),
            "a boot mark forged on a line of its own, without the token":
                ([records.BOOTED, forged(), records.DONE], None),
            "a mark of another run's token":
                ([f"{records.BOOTED} {'0' * 32}", forged(), records.DONE], None),
            "the init's own": ([echo(), MARK, REAL, records.DONE], REAL),
            "a forged echo before the init's own":
                ([echo(forged(), records.DONE), MARK, REAL, records.DONE], REAL),
            "a record inside a kernel's message after the mark":
                ([MARK, f"[    1.5] unknown parameter {forged('native:control:root')}", REAL,
                  records.DONE], REAL),
            "a record after the end": ([MARK, REAL, records.DONE, forged("native:control:root")],
                                       REAL),
            "no end": ([MARK, REAL], None),
        }
        for case, (lines, taken) in cases.items():
            with self.subTest(case):
                self.assertEqual(records.guest_records("\n".join(lines) + "\n")[0], taken)

    def test_why_there_are_none_is_said_with_the_console_kept(self):
        ctx = interface.Context(opts=None, guests="", work=self.work(), timeout=1.0, kvm=False,
                                arches=(), debian=None, progress=None)
        cases = {  # the console, the trouble
            echo(forged(), records.DONE): "before the guest's init said it booted",
            f"{MARK}\n{REAL}\n": "before the guest finished"}
        for console, why in cases.items():
            with self.subTest(why), self.assertRaises(errors.Trouble) as raised:
                records.console_answers(ctx, console.encode(), b"", "QEMU (status 0)")
            self.assertRegex(str(raised.exception), f"^QEMU \\(status 0\\) ended {why} \\(see ")
        self.assertEqual(len(ctx.logs), 2)
        # A console's own bytes that are no text (a kernel's, a firmware's)
        # count for nothing.
        self.assertEqual(records.console_answers(
            ctx, f"{echo(forged(), records.DONE)}\r\n\xff\xfe\r\n{MARK}\r\n{REAL}\r\n"
            f"{records.DONE}\r\n".encode("latin-1"), b"", "QEMU"),
            {fakes.guest("i386"): fakes.GUEST_REFUSED[fakes.guest("i386")]})

    def work(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        return folder.name

    def test_each_run_has_a_token_of_its_own(self):
        def token():
            return subprocess.run(
                [*fixtures.PYTHON, "-c", "from peekuser_matrix import initramfs; "
                 "print(initramfs.TOKEN)"], capture_output=True, text=True, check=True,
                cwd=os.path.dirname(os.path.dirname(__file__))).stdout.strip()
        tokens = {token(), token(), initramfs.TOKEN}
        self.assertEqual(len(tokens), 3)
        self.assertTrue(all(len(t) == 32 and int(t, 16) >= 0 for t in tokens))


class Rounds(unittest.TestCase):
    def test_each_round_s_answers_or_why_it_has_none(self):
        def word(n):
            return fakes.result(fakes.guest("native"), stdout=f"{n}\n".encode()).decode()

        console = "\n".join([
            MARK, "PEEKUSER-ROUND 0", word(0), "[    2.0] a kernel's message", "PEEKUSER-ROUND 1",
            f"PEEKUSER-UNSET 1 {b'kernel/x: No such file or directory'.hex()} END",
            "PEEKUSER-ROUND 2", word(2), forged("i386:sibling:nobody"),
            f"PEEKUSER-STUCK 2 {b'kernel/yama/ptrace_scope: Invalid argument'.hex()} END",
            records.DONE, "PEEKUSER-ROUND 3", word(3)]) + "\n"
        found = records.round_answers(records.guest_records(console)[0], 4)
        refused = dict(status="exit:1", child="exit:0", stderr=fakes.REFUSAL)
        self.assertEqual(found, [
            ({fakes.guest("native"): interface.Answer(stdout=b"0\n", **refused)}, ""),
            ({}, "cannot set kernel/x: No such file or directory"),
            ({fakes.guest("native"): interface.Answer(stdout=b"2\n", **refused),
              fakes.guest("i386", user="nobody"): interface.Answer(
                  status="exit:0", child="-", stdout=b"Got word: 1\n")}, ""),
            # after the end: not asked
            (None, "")])
        # An init that does not ask in rounds: none is asked.
        plain = "\n".join([MARK, word(0), records.DONE]) + "\n"
        self.assertEqual(records.round_answers(records.guest_records(plain)[0], 2),
                         [(None, ""), (None, "")])


class Version(unittest.TestCase):
    def test_a_version_read_or_why_there_is_none(self):
        cases = [  # what the command does, the version or the trouble
            ("echo 'tool version 1.2.3, 2024'", "1.2.3"),
            ("echo '/lib/libc.so.6: version GLIBC_2.38 not found' >&2; exit 1",
             Exception("sh -c ... failed (status 1: /lib/libc.so.6: version GLIBC_2.38 "
                       "not found)")),
            ("echo 'tool -'; echo more", Exception("sh -c ... printed no version (tool -)")),
            ("exit 0", Exception("sh -c ... printed no version")),
            ("kill -9 $$", Exception("sh -c ... failed (status -9)"))]
        for script, found in cases:
            with self.subTest(script):
                if not isinstance(found, Exception):
                    self.assertEqual(tools.read_version(["sh", "-c", script]), found)
                    continue
                with self.assertRaises(errors.Trouble) as raised:
                    tools.read_version(["sh", "-c", script])
                self.assertEqual(str(raised.exception),
                                 str(found).replace("...", script, 1))

    def test_a_command_that_cannot_start(self):
        with self.assertRaises(errors.Trouble) as raised:
            tools.read_version(["/nonexistent/tool", "--version"])
        # setpriv, which starts every command, says it could not.
        self.assertRegex(str(raised.exception), r"^/nonexistent/tool --version(:| failed) .*"
                         "No such file or directory\\)?$")


if __name__ == "__main__":
    unittest.main()
