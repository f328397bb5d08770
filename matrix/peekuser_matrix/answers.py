"""What a cell answered, in a word or two (its class), and what Linux
answers it: the plain kernel of the cell's architecture, to the same
asker and user, as the expectations record it (and --check holds each run
to).  report gives each record both."""

import errno
import os
import signal

from . import arch, expect, initramfs, interface

# The system's error texts, back to their names: ESRCH, ENOSYS, ...
ERRNO_NAMES = {os.strerror(number): name for number, name in
               sorted(errno.errorcode.items(), reverse=True)}
# The probe's child's own report, which comes before the peek's.
TRACEME = "Error: could not start trace: "
WORD = "Got word: "
# The relation of a cell's answer to Linux's.
LINUX_SAME, LINUX_DIFFERS, LINUX_UNKNOWN = "same", "differs", "-"
CANNOT_EXECUTE = "cannot execute"
# Of a probe that ended with status 0 and wrote nothing: a program that
# asks the peek ends well only once it has written its word, unless the
# thread that asks it was killed alone.
THREAD_KILLED = "thread killed, exit 0"


def answer_class(status, stdout, stderr):
    """The class of the answer STATUS, STDOUT and STDERR (a cell's, or an
    expected one's): "word" for a granted peek; the refusal by its error's
    name ("ESRCH"), after the child's own ("TRACEME EPERM · ESRCH"); a
    killed program by its signal ("killed by SIGSYS"); one that ended
    well and wrote nothing as THREAD_KILLED, which only a killed thread
    can make of the probe (its peek's thread, or its child killed at its
    PTRACE_TRACEME), and one that failed and wrote nothing by its status
    ("exit 179, no output").  A status other than a refusal's 1 is said
    after the error."""
    lines = stderr.strip().splitlines()
    kind, _, number = status.partition(":")
    if kind == "signal" and number.isdigit():
        return f"killed by {signal_name(int(number))}"
    if stdout.startswith(WORD):
        return "word"
    if not lines and not stdout:
        if status == "exit:0":
            return THREAD_KILLED
        return f"exit {number}, no output" if kind == "exit" else status
    said = [f"TRACEME {errno_name(line)}" for line in lines if line.startswith(TRACEME)]
    found = " · ".join(said + [errno_name(lines[-1])]) if lines else stdout.strip()
    return found if status == "exit:1" else f"{found}, {status.replace(':', ' ')}"


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def errno_name(line):
    """The name of the error that LINE ends with, or its last part."""
    reason = line.rpartition(": ")[2]
    return ERRNO_NAMES.get(reason, reason)


def linux_class(expectations, record):
    """The class of what Linux answers the cell of RECORD: what the
    expectations hold for a Debian kernel of its architecture (this
    host's where it names none), to the same asker and user; or "cannot
    execute", for the i386 programs on another family's, the native
    ones on an i386 kernel, whose are x86_64's, and the x32 ones on any
    but x86_64's."""
    name = record["arch"] if record["arch"] != "-" else initramfs.HOST_FLAVOURS["native"]
    if name in arch.ARCHES and (
            (record["flavour"] == "i386" and not arch.ARCHES[name].x86)
            or (record["flavour"] == "native" and initramfs.native(name) != name)
            or (record["flavour"] == initramfs.X32 and name != "x86_64")):
        return CANNOT_EXECUTE
    want = expect.expected(expectations, expect.Facts("linux", kind="vm", arch=name),
                           interface.Cell(record["flavour"], record["asker"], record["user"]))
    # Of a pattern for a word, as of a word, the class is "word".
    return answer_class(want["status"], want["stdout"], want["stderr"])
