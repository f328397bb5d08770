"""QEMU guests saved once booted and resumed by later runs: the commands,
what the monitor is asked, what the cache keeps, and when a kept state is
not resumed.  The guests and the compressor are the fake's."""

import os
from unittest import mock

from peekuser_matrix import cache, cli, errors, initramfs, interface, processes, qemu, records

from . import fakes

VERSION = b"QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)\n"
FAILED = (1, b"", b"qemu-system-x86_64: load of migration failed: Invalid argument\n")


class SavedGuests(fakes.KindTest):
    def setUp(self):
        super().setUp()
        self.states = os.path.join(self.cache, cache.STATES)
        self.image = os.path.join(self.folder, "vmlinux")
        with open(self.image, "wb") as f:
            f.write(b"an x86_64 kernel")
        # What QEMU gives: Linux's refusal, or what a test puts here by the
        # start of its command; zstd "compresses" by copying.
        self.consoles = {}
        self.version = VERSION

    def answer(self, command):
        if command[-1] == "--version":
            return 0, self.version, b""
        if command[0] == "zstd" and "-o" in command:
            # As if compressed: what it read of the descriptor it is given.
            call = next(call for call in processes.current.calls if call.command == command)
            with open(command[command.index("-o") + 1], "wb") as f:
                f.write(b"".join(call.passed.values()))
            return 0, b"", b""
        if command[0] == "zstd":
            with open(command[-1], "rb") as f:
                return 0, f.read(), b""
        kind = "resume" if "-incoming" in command else "boot"
        return self.consoles.get(kind, (0, fakes.refused_console(), b""))

    def run_once(self, arch="x86_64", rounds=None, **context):
        """A boot of the guest of ARCH through the fake, with the run's
        states folder; its answers, and the fake."""
        fake = self.fake(self.answer)
        ctx = self.context(interface.Kind(), **context)
        ctx.states = self.states
        return qemu.boot(ctx, arch, self.image, rounds=rounds), fake

    def test_the_guests_of_one_run_read_its_initramfs_and_the_emulator_s_version_once(self):
        fake = self.fake(self.answer)
        ctx = self.context(interface.Kind())
        ctx.states = self.states
        guest = ctx.initramfs("x86_64")
        with mock.patch.object(cache, "checksum", wraps=cache.checksum) as checked:
            for append in ("", "nokaslr", "a=1"):
                self.assertEqual(qemu.boot(ctx, "x86_64", self.image, append=append),
                                 fakes.GUEST_REFUSED)
        self.assertEqual([c.args[0] for c in checked.call_args_list].count(guest), 1)
        self.assertEqual(fake.commands.count(["qemu-system-x86_64", "--version"]), 1)
        self.assertEqual(len(self.qemu_calls(fake)), 3)

    def qemu_calls(self, fake):
        """The guests that FAKE ran: its QEMU commands, but for the version's."""
        return [call for call in fake.calls
                if call.command[0].startswith("qemu-system") and call.command[-1] != "--version"]

    def test_a_guest_is_saved_once_ready_and_resumed_by_the_next_run(self):
        answers, fake = self.run_once()
        self.assertEqual(answers, fakes.GUEST_REFUSED)
        [booted] = self.qemu_calls(fake)
        line = qemu.command("x86_64", self.image, os.path.join(self.work, "guest-x86_64.cpio"),
                            False)
        [fd] = booted.passed
        self.assertEqual(booted.command, [*line, "-chardev", f"socket,id=qmp,fd={fd}", "-mon",
                                          "chardev=qmp,mode=control"])
        self.assertIsNone(booted.passed[fd])  # the monitor's socket
        # Saved before it was given its orders, which hold the run's token.
        self.assertEqual(fake.monitored, [["qmp_capabilities", "getfd", "migrate",
                                           "query-migrate", "cont"]])
        self.assertEqual(booted.written, records.orders())
        self.assertTrue(booted.answered.endswith(f"\n{records.READY}\r\n".encode()))
        [kept] = [name for name in os.listdir(self.states) if len(name) == 32]
        with open(os.path.join(self.states, kept), "rb") as f:
            self.assertEqual(f.read(), fake.monitor_state)
        # Compressed as it comes, from a pipe into the states folder: nothing
        # of it is written in the run's folder.
        [compress] = [call for call in fake.calls if call.command[0] == "zstd"]
        [fd] = compress.passed
        self.assertEqual(compress.command[:4], ["zstd", "-q", "-f", "-o"])
        self.assertEqual(os.path.dirname(compress.command[4]), self.states)
        self.assertEqual(compress.command[5:], [f"/dev/fd/{fd}"])
        self.assertEqual(compress.passed[fd], fake.monitor_state)
        self.assertEqual(os.listdir(self.work), ["guest-x86_64.cpio"])
        self.assertEqual(sorted(name for name in os.listdir(self.states) if len(name) > 32),
                         [f"{kept}.json", f"{kept}.lock"])

        word = fakes.result(fakes.guest("i386"), status="exit:0")
        self.consoles["resume"] = (0, fakes.console(word), b"")
        answers, fake = self.run_once()
        self.assertEqual(answers[fakes.guest("i386")].status, "exit:0")
        # Each answer says that it came from a resumed guest (a booted
        # one's say nothing, as the first run's show).
        self.assertEqual({a.via for a in answers.values()}, {interface.RESUMED})
        self.assertEqual([call.command for call in fake.calls if call.command[0] == "zstd"],
                         [["zstd", "-d", "-c", "-q", os.path.join(self.states, kept)]])
        [resumed] = self.qemu_calls(fake)
        [fd] = resumed.passed
        self.assertEqual(resumed.command, [*line, "-incoming", f"fd:{fd}"])
        self.assertEqual(list(resumed.passed.values()), [fake.monitor_state])
        self.assertEqual(resumed.written, records.orders())
        self.assertTrue(resumed.answered.endswith(f"\n{records.READY}\r\n".encode()))
        self.assertEqual(fake.monitored, [])

    def test_a_guest_asked_in_rounds_is_given_them_on_its_console(self):
        rounds = [(), (("kernel/yama/ptrace_scope", "1"),)]
        self.consoles["boot"] = (0, fakes.console(b"PEEKUSER-ROUND 0\n", b"PEEKUSER-ROUND 1\n"),
                                 b"")
        answers, fake = self.run_once(rounds=rounds)
        self.assertEqual(answers, [({}, ""), ({}, "")])
        self.assertEqual(self.qemu_calls(fake)[0].written, (
            f"{initramfs.TOKEN}\n\nkernel/yama/ptrace_scope=1\nPEEKUSER-GO\n").encode())
        # Resumed, each round's answers say so.
        word = fakes.result(fakes.guest("i386"), status="exit:0")
        self.consoles["resume"] = (0, fakes.console(b"PEEKUSER-ROUND 0\n", word,
                                                    b"PEEKUSER-ROUND 1\n", word), b"")
        answers, fake = self.run_once(rounds=rounds)
        self.assertEqual([(list(found), why) for found, why in answers],
                         [([fakes.guest("i386")], "")] * 2)
        self.assertEqual({a.via for found, _ in answers for a in found.values()},
                         {interface.RESUMED})

    def test_a_resume_that_fails_is_followed_by_a_boot_saved_anew(self):
        self.run_once()
        for name, console in [("QEMU failed", FAILED),
                              ("never ready", (0, b"[    0.000000] Linux version ...\r\n", b"")),
                              ("no answers", (0, fakes.console(done=False), b""))]:
            with self.subTest(name):
                self.consoles["resume"] = console
                answers, fake = self.run_once()
                self.assertEqual(answers, fakes.GUEST_REFUSED)
                self.assertEqual([call.command[-2:] for call in self.qemu_calls(fake)], [
                    ["-incoming", f"fd:{next(iter(self.qemu_calls(fake)[0].passed))}"],
                    ["-mon", "chardev=qmp,mode=control"]])
                self.assertEqual(len(fake.monitored), 1)
                # Nothing of the failed resume is kept in the run's folder.
                self.assertFalse([name for name in os.listdir(self.work)
                                  if name.startswith("console")])

    def test_a_state_saved_from_anything_else_is_not_resumed(self):
        def emulator():
            self.version = b"QEMU emulator version 7.2.23\n"

        def kernel():
            with open(self.image, "ab") as f:
                f.write(b" and more")

        def damaged():
            [kept] = [name for name in os.listdir(self.states) if len(name) == 32]
            with open(os.path.join(self.states, kept), "r+b") as f:
                f.write(b"X")

        def unrecorded():
            for name in os.listdir(self.states):
                if name.endswith(".json"):
                    os.unlink(os.path.join(self.states, name))

        def programs():
            with open(initramfs.program(self.guests, "probe", "i386"), "a") as f:
                f.write(" rebuilt")

        for change in (emulator, kernel, damaged, unrecorded, programs):
            with self.subTest(change.__name__):
                self.run_once()
                change()
                _, fake = self.run_once()
                [booted] = self.qemu_calls(fake)
                self.assertNotIn("-incoming", booted.command)
                self.assertEqual(len(fake.monitored), 1)
                # The next run resumes what that one saved.
                _, fake = self.run_once()
                self.assertIn("-incoming", self.qemu_calls(fake)[0].command)

    def test_a_guest_that_cannot_be_saved_goes_on_as_booted(self):
        for command, error in [("migrate", "Migration is disabled"),
                               ("getfd", "No file descriptor supplied via SCM_RIGHTS")]:
            with self.subTest(command):
                fake = self.fake(self.answer)
                fake.monitor_answers[command] = {"error": {"class": "GenericError",
                                                           "desc": error}}
                ctx = self.context(interface.Kind())
                ctx.states = self.states
                self.assertEqual(qemu.boot(ctx, "x86_64", self.image), fakes.GUEST_REFUSED)
                self.assertNotIn("cont", fake.monitored[0])
                self.assertFalse(os.path.isdir(self.states) and os.listdir(self.states))
                self.assertEqual(os.listdir(self.work), ["guest-x86_64.cpio"])

    def test_a_saved_guest_that_cannot_go_on_is_the_row_s_problem(self):
        fake = self.fake(self.answer)
        fake.monitor_answers["cont"] = {"error": {"class": "GenericError",
                                                  "desc": "Guest is not running"}}
        ctx = self.context(interface.Kind())
        ctx.states = self.states
        with self.assertRaisesRegex(errors.Trouble, "^QEMU's monitor refused cont: Guest is "
                                                    "not running$"):
            qemu.boot(ctx, "x86_64", self.image)

    def test_no_guest_is_saved_where_states_are_not_used(self):
        emulators = ("qemu-system-x86_64", "qemu-system-riscv64")
        fakes.write_guests(self.guests, ("riscv64",))
        cases = {"an architecture whose guests do not resume": ("riscv64", None, self.states),
                 "no compressor": ("x86_64", emulators, self.states),
                 "no states folder": ("x86_64", None, "")}
        for name, (arch, present, folder) in cases.items():
            with self.subTest(name):
                fake = self.fake(self.answer, present)
                ctx = self.context(interface.Kind(), arches=(arch,))
                ctx.states = folder
                self.assertEqual(qemu.boot(ctx, arch, self.image), fakes.GUEST_REFUSED)
                [booted] = fake.calls
                self.assertNotIn("-mon", booted.command)
                self.assertEqual(booted.written, records.orders())
                self.assertFalse(os.path.exists(self.states))

    def test_the_cache_s_states_are_used_but_with_kvm_or_no_resume_or_no_cache(self):
        cases = [([], None, "/c/states"), (["--kvm"], None, ""), (["--no-resume"], None, ""),
                 ([], "/c: Permission denied", "")]
        for arguments, unusable, wanted in cases:
            with self.subTest(arguments=arguments, unusable=unusable):
                opts = cli.argument_parser().parse_args(arguments)
                self.assertEqual(cli.saved_guests(opts, "/c", unusable), wanted)
