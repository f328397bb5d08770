import os
import threading

from peekuser_matrix import errors, interface, records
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
        g, user = self.guests, fakes.USER
        self.assertEqual(fake.commands, [
            [f"{g}/matrix-init-x86_64", f"i386:sibling:{user}", f"{g}/matrix-probe-i386"],
            [f"{g}/matrix-init-x86_64", f"i386:control:{user}", f"{g}/matrix-control-i386"],
            [f"{g}/matrix-init-x86_64", f"native:sibling:{user}", f"{g}/matrix-probe-x86_64"],
            [f"{g}/matrix-init-x86_64", f"native:control:{user}", f"{g}/matrix-control-x86_64"]])
        # The cells share the platform's --timeout.
        timeouts = [call.timeout for call in fake.calls]
        self.assertTrue(7.0 >= timeouts[0] and timeouts == sorted(timeouts, reverse=True)
                        and timeouts[-1] > 6.0, timeouts)
        self.assertEqual(answers, fakes.REFUSED)

    def test_what_each_fault_becomes(self):
        native = fakes.cell("native")
        word = fakes.result(native, status="exit:0", child="signal:9",
                            stdout=b"Got word: 0\n", stderr=b"")
        cases = {  # what the runner did -> the native probe's answer
            "answered": ((0, word, b""), interface.Answer(
                status="exit:0", child="signal:9", stdout=b"Got word: 0\n")),
            "wrote only another cell's record": (
                (0, fakes.result(fakes.cell("native", "control")), b""),
                interface.Answer(problem="the cell runner failed (status 0): ")),
            "wrote no record": ((127, b"", b"init: cannot exec\n"), interface.Answer(
                problem="the cell runner failed (status 127): init: cannot exec")),
            "hung": (errors.TimedOut("no answer within 6.99 s"),
                     interface.Answer(problem="no answer within 7 s")),
            "could not execute the probe": ((0, fakes.noexec(native), b""),
                                            interface.Answer(noexec="Exec format error")),
            "was short of processes": ((0, fakes.result(native, stderr=(
                b"Error: could not fork child process: Resource temporarily unavailable\n")),
                b""), interface.Answer(problem="the matrix's run was short of processes")),
            "was short of processes itself": (
                (0, b"PEEKUSER-INIT-ERROR cannot run /g/probe: Resource temporarily "
                 b"unavailable\n", b""),
                interface.Answer(problem="the matrix's run was short of processes")),
        }
        for case, (done, answer) in cases.items():
            with self.subTest(case):
                self.fake(lambda command, done=done: done)
                self.assertEqual(self.platform().run()[native], answer)

    def test_cells_asked_at_once_are_each_under_way_together(self):
        # Each cell's start waits for all four to be under way: asked one
        # after the other, the first would wait in vain.
        under_way = threading.Barrier(len(interface.cells((fakes.USER,))), timeout=10)

        def answer(command):
            under_way.wait()
            return 0, fakes.result(fakes.named_cell(command)), b""

        fake = self.fake(answer)
        ctx = self.context(host.KIND)
        found = records.ask_cells(ctx, lambda cell: (["init", cell.label, "probe"], []),
                                  at_once=True)
        self.assertEqual(found, fakes.REFUSED)
        self.assertEqual(sorted(c[1] for c in fake.commands),
                         sorted(cell.label for cell in fakes.REFUSED))

    def test_cells_run_in_one_start_and_those_it_gave_no_record_of_asked_alone(self):
        wanted = interface.cells((fakes.USER,))
        refused = dict(status="exit:1", child="exit:0", stderr=fakes.REFUSAL)

        def answer(command):
            if records.CELLS in command:  # two records, and the runner is killed
                return 137, fakes.result(wanted[0]) + fakes.result(wanted[2]), b"Killed\n"
            return 0, fakes.result(command[1]), b""

        fake = self.fake(answer)
        found = records.ask_cells(
            self.context(host.KIND), lambda cell: (["init", cell.label, "probe"], []),
            together=lambda cells: ["init", records.CELLS, *(c.label for c in cells)])
        self.assertEqual(fake.commands, [["init", records.CELLS, *(c.label for c in wanted)],
                                         ["init", wanted[1].label, "probe"],
                                         ["init", wanted[3].label, "probe"]])
        # Those asked alone took their answers at a second try.
        killed = "the cell runner failed (status 137): Killed"
        self.assertEqual(found, {
            cell: interface.Answer(**refused, retried="" if n in (0, 2) else killed)
            for n, cell in enumerate(wanted)})

    def test_what_crashed_before_the_runner_wrote_is_asked_again(self):
        native = fakes.cell("native")
        crash = (2, b"", b"panic\n")
        refused = dict(status="exit:1", child="exit:0", stderr=fakes.REFUSAL)
        panic = "the cell runner failed (status 2): panic"
        for tries, answer in (
                ([crash, (0, fakes.result(native), b"")],
                 interface.Answer(retried=panic, **refused)),
                ([crash, crash, (0, fakes.result(native), b"")],
                 interface.Answer(retried=panic, **refused)),
                ([crash, crash, crash], interface.Answer(problem=panic)),
                ([crash] + [(1, b"", b"config.json exists\n")] * 2, interface.Answer(
                    problem="the cell runner failed (status 1): config.json exists",
                    retried=panic))):
            with self.subTest(tries=len(tries), answer=answer):
                left = list(tries)
                fake = self.fake(lambda command: left.pop(0) if native.label in command
                                 else (0, fakes.result(command[1]), b""))
                self.assertEqual(self.platform().run()[native], answer)
                self.assertEqual(len([c for c in fake.commands if native.label in c]),
                                 min(len(tries), records.ATTEMPTS))
