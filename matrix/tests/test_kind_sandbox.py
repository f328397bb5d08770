import os

from peekuser_matrix import shared
from peekuser_matrix.kinds import sandbox

from . import fakes
from .fakes import REFUSAL

VERSIONS = {"bwrap": b"bubblewrap 0.8.0\n", "unshare": b"unshare from util-linux 2.38.1\n",
            "firejail": b"firejail version 0.9.72\n\nCompile time support:\n",
            "ch-run": b"0.31\n", "runsc": b"runsc version 0.0~20221219.0\nspec: 1.0.2-dev\n"}


def answering(command):
    """Versions for the version commands; for the rest, the cell runner's
    record, under a sandbox that ends with a status of its own."""
    if command[-1] == "--version":
        return 0, VERSIONS[command[0]], b""
    return 1, fakes.result(command[-2]), b"Parent is shutting down, bye...\n"


class Sandboxes(fakes.KindTest):
    def platforms(self, **options):
        return sandbox.KIND.platforms(self.context(sandbox.KIND, **options))

    def test_each_runs_the_cell_runner_inside_and_is_named_by_its_version(self):
        fake = self.fake(answering)
        platforms = self.platforms()
        self.assertEqual([(p.name, p.kind, p.problem) for p in platforms], [
            (name, "sandbox", "") for name in (
                "bwrap 0.8.0 --unshare-all", "unshare 2.38.1 -r -p -f -m", "firejail 0.9.72",
                "firejail 0.9.72 --noprofile", "firejail 0.9.72 --seccomp.drop=ptrace",
                "ch-run 0.31", "runsc 0.0~20221219", "runsc 0.0~20221219 --platform=ptrace")])
        del fake.calls[:]
        for platform in platforms:
            # The sandbox's own status counts for nothing: the record is the probe's.
            self.assertEqual(platform.run(), {f: shared.Answer(status="exit:1", child="exit:0",
                                                               stderr=REFUSAL)
                                              for f in ("i386", "native")})
        init = os.path.join(self.guests, "matrix-init-x86_64")
        probe = os.path.join(self.guests, "matrix-probe-i386")
        root = os.path.join(self.work, "root")
        self.assertEqual([c for c in fake.commands if c[-2] == "i386"], [
            ["bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", root, "/",
             "--dev", "/dev", "--proc", "/proc", "/init", "i386", "/probes/i386"],
            ["unshare", "-r", "-p", "-f", "-m", init, "i386", probe],
            ["firejail", "--quiet", "--", init, "i386", probe],
            ["firejail", "--quiet", "--noprofile", "--", init, "i386", probe],
            ["firejail", "--quiet", "--seccomp.drop=ptrace", "--", init, "i386", probe],
            ["ch-run", root, "--", "/init", "i386", "/probes/i386"],
            ["runsc", "--rootless", "--network=none", "do", init, "i386", probe],
            ["runsc", "--rootless", "--network=none", "--platform=ptrace", "do", init, "i386",
             probe]])
        ch_run = next(c for c in fake.calls if c.command[0] == "ch-run")
        self.assertTrue(ch_run.env["USER"])

    def test_the_root_holds_the_guest_s_programs(self):
        self.fake(answering)
        ctx = self.context(sandbox.KIND)
        root = ctx.guest_root()
        found = {}
        for name in ("init", "bin/true", "probes/i386", "probes/native"):
            with open(os.path.join(root, name), encoding="utf-8") as f:
                found[name] = f.read()
        self.assertEqual(found, {"init": "init x86_64", "bin/true": "true x86_64",
                                 "probes/i386": "probe i386", "probes/native": "probe x86_64"})
        self.assertTrue(os.access(os.path.join(root, "init"), os.X_OK))
        self.assertEqual(ctx.guest_root(), root)

    def test_a_missing_sandbox_names_its_package(self):
        fake = self.fake(answering, present={"bwrap", "unshare", "ch-run", "runsc"})
        self.assertEqual([(p.name, p.problem) for p in self.platforms() if p.problem],
                         [(name, "firejail missing: install Debian's firejail") for name in (
                             "firejail", "firejail --noprofile",
                             "firejail --seccomp.drop=ptrace")])
        self.assertNotIn("firejail", [c[0] for c in fake.commands])

    def test_a_sandbox_that_runs_nothing_is_no_answer(self):
        self.fake(lambda command: (0, VERSIONS["firejail"], b"") if command[-1] == "--version"
                  else (1, b"", b"Error: cannot establish communication with the parent\n"))
        self.assertEqual(self.platforms()[2].run()["native"], shared.Answer(
            problem="the cell runner failed (status 1): Error: cannot establish communication "
                    "with the parent"))

    def test_left_out(self):
        self.fake(answering)
        self.assertEqual(self.platforms(no_sandboxes=True), [])
