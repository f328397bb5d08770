"""The matrix's standard streams: what it says on standard error, the
table or summary it writes to standard output, the width of a terminal
and text cut or broken to fit it, and the descriptors of those streams
that are closed."""

import os
import shutil
import signal
import sys
import textwrap

# The columns of a terminal that does not say how wide it is.
DEFAULT_WIDTH = 80
# What ends a text cut to fit.
CUT = "…"


def terminal_width():
    """The columns of the terminal that standard output is, or None where
    it is none."""
    try:
        if sys.stdout is None or not sys.stdout.isatty():
            return None
    except ValueError:  # closed
        return None
    return width_of(sys.stdout) or shutil.get_terminal_size((DEFAULT_WIDTH, 24)).columns


def width_of(stream):
    """The columns of the terminal that STREAM is, as it says them, or
    None where it cannot say."""
    try:
        return os.get_terminal_size(stream.fileno()).columns or DEFAULT_WIDTH
    except (AttributeError, OSError, ValueError):
        return None


def cut(text, width):
    """TEXT within WIDTH columns: cut, the cut shown by CUT, where it is
    longer."""
    return text if len(text) <= width else text[:width - 1] + CUT


def wrapped(line, width, more):
    """LINE as lines within WIDTH, if given: broken between words, each
    continuation indented below its start by MORE; a word too long for a
    line is broken too."""
    if width is None or len(line) <= width:
        return [line]
    indent = line[:len(line) - len(line.lstrip(" "))]
    return textwrap.wrap(line, width, subsequent_indent=indent + more,
                         break_on_hyphens=False) or [line[:width]]


def say(line):
    """Says LINE on standard error, where there is one: one that is closed
    or gone leaves nowhere to say it."""
    if sys.stderr is None:
        return
    try:
        print(line, file=sys.stderr, flush=True)
    except OSError:
        pass


def show(text):
    """Writes TEXT, the table and what follows it, to standard output;
    returns 1, said on standard error, if it could not."""
    # The run is over: a SIGPIPE now is the table's own pipe's, whose
    # failure the write says.
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    if sys.stdout is None:
        say("matrix: the table could not be written: standard output is closed")
        return 1
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as e:
        say(f"matrix: the table could not be written to standard output: {e.strerror}")
        # What is left unwritten goes nowhere, so that Python's own flush
        # at its end does not fail again.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
        return 1
    return 0


def hold_standard_descriptors():
    """Opens the null device on each of the standard descriptors that is
    closed, so that no file the matrix opens takes its number, and no
    process it starts writes there; Python has made sys.stdout or
    sys.stderr None, which says that it is closed."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
