"""The matrix's own seccomp filters: their programs, decoded and run here
by a classic BPF interpreter of the test's own over a call's architecture
and number, say what each call meets; their constants are the kernel
headers' (as the C compiler reads them); the kernel, given them through
bwrap, answers as they say; the sandboxes' rows that give them pass bwrap
a descriptor of each, opened afresh for each start, on this host and in
a suite's root."""

import os
import signal
import subprocess
import tempfile
import unittest

from peekuser_matrix import interface, processes, records, roots, seccomp
from peekuser_matrix.kinds import sandbox

from . import fakes, fixtures
from .faults import matrix
from .test_kind_sandbox import answering

X86_64, I386, X32 = seccomp.AUDIT_ARCH_X86_64, seccomp.AUDIT_ARCH_I386, seccomp.X32_SYSCALL_BIT
AARCH64 = 0xC00000B7  # EM_AARCH64 (183), 64-bit, little-endian
ALLOW, KILL = seccomp.SECCOMP_RET_ALLOW, seccomp.SECCOMP_RET_KILL_PROCESS
EPERM = 0x00050000 | 1


def decoded(program):
    """PROGRAM's instructions: (code, jt, jf, k) of each struct sock_filter."""
    size = 8
    if len(program) % size:
        raise AssertionError(f"{len(program)} bytes is no whole number of instructions")
    return [seccomp.INSTRUCTION.unpack_from(program, at) for at in range(0, len(program), size)]


def run(program, arch, nr):
    """What the decoded PROGRAM returns for the call NR of ARCH: the
    instructions the filters use, as Linux runs them; any other is a
    failure, and so is a jump out of the program or one that runs off its
    end."""
    data = {0: nr & 0xFFFFFFFF, 4: arch}
    at, accumulator = 0, None
    while True:
        if not 0 <= at < len(program):
            raise AssertionError(f"the program runs off its end, at {at}")
        code, jt, jf, k = program[at]
        at += 1
        if code == 0x20:  # BPF_LD | BPF_W | BPF_ABS
            accumulator = data[k]
        elif code == 0x15:  # BPF_JMP | BPF_JEQ | BPF_K
            at += jt if accumulator == k else jf
        elif code == 0x45:  # BPF_JMP | BPF_JSET | BPF_K
            at += jt if accumulator & k else jf
        elif code == 0x06:  # BPF_RET | BPF_K
            return k
        else:
            raise AssertionError(f"instruction {code:#x} at {at - 1}")


CASES = {
    "every-x86": [((X86_64, 101), EPERM), ((X86_64, X32 | 521), EPERM), ((I386, 26), EPERM),
                  ((X86_64, 26), ALLOW), ((X86_64, 0), ALLOW), ((X86_64, X32 | 101), ALLOW),
                  ((I386, 101), ALLOW), ((I386, 0), ALLOW), ((AARCH64, 117), ALLOW)],
    "native-only": [((X86_64, 101), EPERM), ((X86_64, 0), ALLOW), ((X86_64, 26), ALLOW),
                    ((X86_64, X32 | 521), KILL), ((X86_64, X32), KILL), ((I386, 26), KILL),
                    ((I386, 0), KILL), ((AARCH64, 117), KILL)]}


class Programs(unittest.TestCase):
    def test_each_call_meets_what_its_filter_says(self):
        self.assertEqual({f.name for f in seccomp.FILTERS}, set(CASES))
        for each in seccomp.FILTERS:
            program = decoded(each.program())
            self.assertLessEqual(len(program), 4096)  # BPF_MAXINSNS
            for (arch, nr), expected in CASES[each.name]:
                with self.subTest(each.name, arch=hex(arch), nr=hex(nr)):
                    self.assertEqual(hex(run(program, arch, nr)), hex(expected))

    def test_the_constants_are_the_kernel_headers(self):
        fixtures.need("cc", "gcc")
        for header, checks in HEADERS.items():
            with self.subTest(header):
                source = "".join(f"_Static_assert({c} == {v:#x}u, \"{c}\");\n" for c, v in checks)
                done = subprocess.run(["cc", "-fsyntax-only", "-x", "c", "-"],
                                      input=f"{PRELUDE.get(header, '')}#include <{header}>\n"
                                      f"{source}", text=True,
                                      capture_output=True, check=False)
                if "No such file" in done.stderr:
                    reason = f"no {header}: apt-get install linux-libc-dev"
                    if os.environ.get("CI"):
                        raise AssertionError(reason)
                    raise unittest.SkipTest(reason)
                self.assertEqual(done.stderr, "")


class Policy(unittest.TestCase):
    def test_minijail_s_policy_allows_each_call_the_compiler_numbers_but_ptrace(self):
        macros = ("#define __NR_write 1\n#define SYS_write __NR_write\n#define __NR_ptrace 101\n"
                  "#define __NR_read 0\n#define __NR_x 2 /* no number */\n"
                  "#define __NR_mseal 462\n#define __NR_open 2\n")
        self.assertEqual(seccomp.policy_without(macros), "read: 1\nwrite: 1\nopen: 1\nmseal: 1\n")
        with self.assertRaises(ValueError):
            seccomp.policy_without("#define SYS_read __NR_read\n")

    def test_the_built_policy_is_the_compiler_s_calls_but_ptrace(self):
        fixtures.need("cc", "gcc")
        macros = subprocess.run(["cc", "-E", "-dM", "-include", "sys/syscall.h", "-x", "c",
                                 "/dev/null"], capture_output=True, text=True, check=True).stdout
        with open(os.path.join(guests(), sandbox.MINIJAIL_POLICY), encoding="utf-8") as built:
            lines = built.read().splitlines()
        names = {name for name, _ in seccomp.MACRO.findall(macros)}
        self.assertEqual(set(lines), {f"{name}: 1" for name in names - {"ptrace"}})
        self.assertEqual(len(lines), len(names) - 1)
        self.assertIn("ptrace", names)


# Each header, and what the filters take from it: (the header's name or
# expression, the matrix's value).
HEADERS = {
    "linux/seccomp.h": (
        ("SECCOMP_RET_KILL_PROCESS", seccomp.SECCOMP_RET_KILL_PROCESS),
        ("SECCOMP_RET_ERRNO", seccomp.SECCOMP_RET_ERRNO),
        ("SECCOMP_RET_ALLOW", seccomp.SECCOMP_RET_ALLOW),
        ("__builtin_offsetof(struct seccomp_data, nr)", seccomp.NR),
        ("__builtin_offsetof(struct seccomp_data, arch)", seccomp.ARCH)),
    "linux/audit.h": (("AUDIT_ARCH_X86_64", X86_64), ("AUDIT_ARCH_I386", I386),
                      ("AUDIT_ARCH_AARCH64", AARCH64)),
    "linux/filter.h": (
        ("BPF_LD", seccomp.BPF_LD), ("BPF_JMP", seccomp.BPF_JMP), ("BPF_RET", seccomp.BPF_RET),
        ("BPF_W", seccomp.BPF_W), ("BPF_ABS", seccomp.BPF_ABS), ("BPF_K", seccomp.BPF_K),
        ("BPF_JEQ", seccomp.BPF_JEQ), ("BPF_JSET", seccomp.BPF_JSET),
        ("sizeof(struct sock_filter)", seccomp.INSTRUCTION.size)),
    "errno.h": (("EPERM", EPERM & 0xFFFF),),
    "asm/unistd_64.h": (("__NR_ptrace", seccomp.PTRACE_X86_64),),
    "asm/unistd.h": (("__X32_SYSCALL_BIT", X32),),
    "asm/unistd_x32.h": (("__NR_ptrace", seccomp.PTRACE_X32),),
    "asm/unistd_32.h": (("__NR_ptrace", seccomp.PTRACE_I386),),
}
# x32's table counts from the bit that asm/unistd.h defines (checked there),
# with 64-bit ptrace beside it: it is read alone.
PRELUDE = {"asm/unistd_x32.h": f"#define __X32_SYSCALL_BIT {X32:#x}\n"}


def guests():
    """The built guests' folder."""
    return os.path.join(os.path.dirname(os.path.abspath(matrix())), "libexec", "peekuser-probe",
                        "guests")


REFUSED = (b"Error: could not start trace: Operation not permitted\n"
           b"Ptrace error in thread for PTRACE_PEEKUSER: Operation not permitted\n")


class Kernel(unittest.TestCase):
    def test_bwrap_given_each_filter_has_the_kernel_answer_as_it_says(self):
        fixtures.need("bwrap", "bubblewrap")
        fixtures.need_user_namespace()
        killed = (128 + signal.SIGSYS, b"", b"")  # bwrap's status for a child killed by it
        expected = {("every-x86", "i386"): (1, b"", REFUSED),
                    ("every-x86", "x86_64"): (1, b"", REFUSED),
                    ("native-only", "i386"): killed, ("native-only", "x86_64"): (1, b"", REFUSED)}
        with tempfile.TemporaryDirectory() as folder:
            for each in seccomp.FILTERS:
                path = os.path.join(folder, each.name)
                with open(path, "wb") as f:
                    f.write(each.program())
                for (name, arch), answer in expected.items():
                    if name != each.name:
                        continue
                    for program in ("probe", "control"):
                        with self.subTest(each.name, arch=arch, program=program), \
                                open(path, "rb") as f:
                            done = subprocess.run(
                                ["bwrap", "--seccomp", str(f.fileno()), "--bind", "/", "/",
                                 "--dev", "/dev", "--proc", "/proc",
                                 os.path.join(guests(), f"matrix-{program}-{arch}")],
                                pass_fds=(f.fileno(),), capture_output=True, check=False,
                                timeout=60)
                            self.assertEqual((done.returncode, done.stdout, done.stderr), answer)


class Root:
    """Stands in for the run's roots: each suite's ships bwrap."""

    def root(self, suite):
        return roots.Root(suite, f"/roots/{suite}", {"bubblewrap": "0.8.0-1"}, "cached")


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def answer(command):
    """The fake's answers, and success to /bin/true (a sandbox's trial)."""
    return (0, b"", b"") if command[-1] == roots.TRUE else answering(command)


class Rows(fakes.KindTest):
    kind = sandbox.KIND

    def test_bwrap_reads_each_filter_from_a_descriptor_of_its_own_on_each_start(self):
        fake = self.fake(answer)
        ctx = self.context(sandbox.KIND)
        ctx.suites, ctx.roots = ("bookworm",), Root()
        platforms = {p.name: p for p in sandbox.KIND.platforms(ctx)}
        root, inside = ctx.guest_root(), f"{roots.WORK}/root"
        suite = Root().root("bookworm")
        # Where each row runs: its name, what enters its root, the guest
        # root as it shows it.
        where = {"host": ("bwrap 0.8.0 --seccomp ({})", [], root),
                 "root": ("bwrap --seccomp ({}) (Debian 12)", suite.enter(ctx, [(root, inside)]),
                          inside)}
        for each, name in ((seccomp.EVERY_X86, "every x86 ABI"),
                           (seccomp.NATIVE_ONLY, "native only")):
            for channel, (row, enter, guest_root) in where.items():
                with self.subTest(name, channel=channel):
                    bwrap = [*enter, "bwrap", "--unshare-all", "--die-with-parent",
                             "--seccomp", processes.FD, "--ro-bind", guest_root, "/",
                             "--dev", "/dev", "--proc", "/proc"]
                    before = open_fds()
                    del fake.calls[:]
                    platform = self.prepared(platforms[row.format(name)])
                    self.assertEqual((platform.problem, platform.left_out), ("", ""))
                    self.assertEqual(platform.run(), fakes.REFUSED)
                    self.assertEqual(open_fds(), before)
                    lines = fakes.fds_named(fake.calls)
                    # One start runs every cell.
                    self.assertEqual(lines[-1][:len(bwrap) + 2], [*bwrap, "/init", records.CELLS])
                    self.assertEqual(fakes.named_cells(lines[-1]),
                                     [c.label for c in interface.cells((fakes.USER,))])
                    # A sandbox is tried in a root with what it is asked with
                    # (bwrap's version there read once, for the first row).
                    self.assertEqual([line for line in lines[:-1] if line[-1] != "--version"],
                                     [[*bwrap, roots.TRUE]] if enter else [])
                    # Each start has a descriptor of its own, which reads the
                    # whole program, and which its command line names.
                    starts = [c for c in fake.calls if "--seccomp" in c.command]
                    self.assertEqual(len(starts), 2 if enter else 1)
                    for call in starts:
                        (fd, read), = call.passed.items()
                        self.assertEqual(read, each.program())
                        self.assertEqual(call.command[call.command.index("--seccomp") + 1],
                                         str(fd))
