"""Seccomp filters of the matrix's own, as bwrap's --seccomp reads them: a
classic BPF program (an array of struct sock_filter, in this host's byte
order) over struct seccomp_data, that refuses the ptrace system call of
each architecture it covers with EPERM, as a flatpak-style filter does.

The constants are Linux's (linux/seccomp.h, linux/audit.h, linux/elf-em.h,
linux/bpf_common.h, asm/unistd_64.h, asm/unistd_x32.h, asm/unistd_32.h)."""

import dataclasses
import errno
import re
import struct
import sys

# struct sock_filter: code (u16), jt (u8), jf (u8), k (u32).
INSTRUCTION = struct.Struct("=HBBI")
# The classes, sizes, modes and operations that the filters use.
BPF_LD, BPF_JMP, BPF_RET = 0x00, 0x05, 0x06
BPF_W, BPF_ABS, BPF_K = 0x00, 0x20, 0x00
BPF_JEQ, BPF_JSET = 0x10, 0x40
LOAD = BPF_LD | BPF_W | BPF_ABS
JUMP_IF_EQUAL = BPF_JMP | BPF_JEQ | BPF_K
JUMP_IF_SET = BPF_JMP | BPF_JSET | BPF_K
RETURN = BPF_RET | BPF_K
# Where struct seccomp_data holds the call's number and its architecture.
NR, ARCH = 0, 4
# A filter's answers.
SECCOMP_RET_KILL_PROCESS = 0x80000000
SECCOMP_RET_ERRNO = 0x00050000
SECCOMP_RET_ALLOW = 0x7fff0000
REFUSED = SECCOMP_RET_ERRNO | errno.EPERM
# The architectures: EM_X86_64 and EM_386, little-endian, the first 64-bit.
AUDIT_ARCH_X86_64 = 62 | 0x80000000 | 0x40000000
AUDIT_ARCH_I386 = 3 | 0x40000000
# x32's calls come as AUDIT_ARCH_X86_64's, their numbers with this bit.
X32_SYSCALL_BIT = 0x40000000
# ptrace's number in each system call table.
PTRACE_X86_64, PTRACE_X32, PTRACE_I386 = 101, X32_SYSCALL_BIT | 521, 26


@dataclasses.dataclass(frozen=True)
class Arch:
    """What a filter does with the calls of the architecture AUDIT: it
    refuses the calls numbered REFUSED, kills the process at a call whose
    number has a bit of KILLED (an ABI of its that is not allowed), and
    allows the rest."""
    audit: int
    refused: tuple
    killed: int = 0


@dataclasses.dataclass(frozen=True)
class Filter:
    """A filter: what it does with each architecture of ARCHES, and with a
    call of any other, OTHERS."""
    name: str
    arches: tuple
    others: int = SECCOMP_RET_ALLOW

    def program(self):
        """The filter's BPF program, as bwrap --seccomp reads it."""
        return b"".join(INSTRUCTION.pack(*each) for each in instructions(self))


# ptrace refused in each of x86's ABIs: x86_64, x32 and i386.
EVERY_X86 = Filter("every-x86", (
    Arch(AUDIT_ARCH_X86_64, (PTRACE_X86_64, PTRACE_X32)), Arch(AUDIT_ARCH_I386, (PTRACE_I386,))))
# The native ABI alone, as SystemCallArchitectures=native allows: any other
# architecture's call, or x32's, kills the process; x86_64's ptrace is
# refused.
NATIVE_ONLY = Filter("native-only", (
    Arch(AUDIT_ARCH_X86_64, (PTRACE_X86_64,), X32_SYSCALL_BIT),), SECCOMP_RET_KILL_PROCESS)
FILTERS = (EVERY_X86, NATIVE_ONLY)


def instructions(of):
    """The program of the Filter OF: (code, jt, jf, k) of each instruction.
    It loads the architecture, and for each of its Arches, a block: the
    architecture compared, and skipped past where it differs; the
    number loaded, its killed bits tested and its refused numbers
    compared; then the answer for any other architecture; last, the
    refusal, that every comparison of a refused number jumps to."""
    blocks = [_block(arch) for arch in of.arches]
    refusal = 1 + sum(len(block) for block in blocks) + 1  # where it stands
    found = [(LOAD, 0, 0, ARCH)]
    for block in blocks:
        for code, jt, jf, k in block:
            # A jump counts from the instruction after it.
            found.append((code, refusal - len(found) - 1 if jt < 0 else jt, jf, k))
    return found + [(RETURN, 0, 0, of.others), (RETURN, 0, 0, REFUSED)]


def _block(arch):
    """ARCH's block: each jump that is -1 is one to the refusal."""
    tests = [(JUMP_IF_SET, len(arch.refused) + 1, 0, arch.killed)] if arch.killed else []
    tests += [(JUMP_IF_EQUAL, -1, 0, number) for number in arch.refused]
    body = [(LOAD, 0, 0, NR), *tests, (RETURN, 0, 0, SECCOMP_RET_ALLOW)]
    if arch.killed:
        body.append((RETURN, 0, 0, SECCOMP_RET_KILL_PROCESS))
    return [(JUMP_IF_EQUAL, 0, len(body), arch.audit), *body]


# A minijail0 policy names the calls it allows, by the names of the
# architecture's system call table, "read: 1" each; any other call kills
# the thread that makes it, and a call of another architecture, the
# process.  Its names are those of the C library's headers, which
# CMake's compiler gives as the macros __NR_NAME (see main).
MACRO = re.compile(r"^#define __NR_(\w+) (\d+)$", re.MULTILINE)


def policy_without(macros, refused="ptrace"):
    """The minijail0 policy that allows every call that MACROS, the text
    of a compiler's #defines of <sys/syscall.h>, numbers, but REFUSED: a
    line each, in the table's order."""
    calls = sorted((int(number), name) for name, number in MACRO.findall(macros))
    if not calls:
        raise ValueError("no system call numbers (__NR_ macros) in the compiler's definitions")
    return "".join(f"{name}: 1\n" for _, name in calls if name != refused)


if __name__ == "__main__":
    # MACROS POLICY: the policy without ptrace of the macros in the file
    # MACROS, written to POLICY.
    with open(sys.argv[1], encoding="utf-8") as given:
        text = policy_without(given.read())
    with open(sys.argv[2], "w", encoding="utf-8") as policy:
        policy.write(text)
