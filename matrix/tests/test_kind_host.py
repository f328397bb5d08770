import os

from peekuser_matrix import shared
from peekuser_matrix.kinds import host

from . import fakes


class Host(fakes.KindTest):
    kind = host.KIND

    def platform(self):
        platforms = self.platforms()
        self.assertEqual(len(platforms), 1)
        return platforms[0]

    def test_each_probe_through_the_cell_runner(self):
        fake = self.fake(lambda command: (0, fakes.result(command[1]), b""))
        platform = self.platform()
        release, machine = os.uname().release, os.uname().machine
        self.assertEqual((platform.name, platform.kind, platform.kernel, platform.arch),
                         (f"linux {release} (this host)", "host", release, machine))
        answers = platform.run()
        g = self.guests
        self.assertEqual(fake.commands, [
            [f"{g}/matrix-init-x86_64", "i386", f"{g}/matrix-probe-i386"],
            [f"{g}/matrix-init-x86_64", "native", f"{g}/matrix-probe-x86_64"]])
        # The flavours share the platform's --timeout.
        first, second = (call.timeout for call in fake.calls)
        self.assertTrue(7.0 >= first > second > 6.0, (first, second))
        self.assertEqual(answers, fakes.REFUSED)

    def test_what_each_fault_becomes(self):
        word = fakes.result("native", status="exit:0", child="signal:9",
                            stdout=b"Got word: 0\n", stderr=b"")
        cases = {  # what the runner did -> the native flavour's answer
            "answered": ((0, word, b""), shared.Answer(
                status="exit:0", child="signal:9", stdout=b"Got word: 0\n")),
            "wrote only the other flavour's record": (
                (0, fakes.result("i386"), b""),
                shared.Answer(problem="the cell runner failed (status 0): ")),
            "wrote no record": ((127, b"", b"init: cannot exec\n"), shared.Answer(
                problem="the cell runner failed (status 127): init: cannot exec")),
            "hung": (shared.TimedOut("no answer within 6.99 s"),
                     shared.Answer(problem="no answer within 7 s")),
            "could not execute the probe": ((0, fakes.noexec("native"), b""),
                                            shared.Answer(noexec="Exec format error")),
        }
        for case, (done, answer) in cases.items():
            with self.subTest(case):
                self.fake(lambda command, done=done: done)
                self.assertEqual(self.platform().run()["native"], answer)
