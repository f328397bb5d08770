"""How the matrix stops on a signal: the first one of SIGNALS stops the run,
as Ctrl-C does, and later ones are only remembered; a signal that the
matrix's starter ignored stays ignored, and one that came while the
command started it is handled once the handlers are in place."""

import contextlib
import os
import signal
import stat

from . import processes


class Interrupted(Exception):
    """The run was stopped by the signal SIGNAL."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signal = signum


def interrupt(signum, _frame):
    """One signal stops the run: later ones change nothing."""
    defer()
    raise Interrupted(signum)


# The signals that came once the run was ending, the first first.
deferred = []


# Each ends the run as Ctrl-C does: a closed terminal (SIGHUP), Ctrl-\ (SIGQUIT), a
# reader of the matrix's output that went away (SIGPIPE).
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
           signal.SIGPIPE)


def ignored_by_starter(signum, blocked):
    """Whether whoever started the matrix ignored SIGNUM, so that it stays
    ignored.  Python ignores SIGPIPE itself before the matrix begins, so of
    that one the command says it: it starts the matrix with BLOCKED, the
    signals it found not ignored."""
    if signum == signal.SIGPIPE:
        return signum not in blocked
    return signal.getsignal(signum) == signal.SIG_IGN


def handle():
    """Handles the stopping signals from now on (see SIGNALS), and Ctrl-Z."""
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    for signum in SIGNALS:
        if not ignored_by_starter(signum, blocked):
            signal.signal(signum, interrupt)
    if signal.getsignal(signal.SIGTSTP) != signal.SIG_IGN:
        # Ctrl-Z stops what the matrix runs too, and the time it stays
        # stopped counts against no timeout.
        signal.signal(signal.SIGTSTP, lambda _n, _frame: processes.current.pause())
    tell_launcher()
    # The command starts the matrix with them blocked, for this moment.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)


# The pipe the command waits on to pass on the signals it is sent: the
# matrix closes it once it handles them.
READY = "PEEKUSER_MATRIX_READY"


def tell_launcher():
    """Tells the command that started the matrix, if it did, that the
    matrix handles its signals now.  The name is kept from what the matrix
    runs; a number that names no pipe (the matrix started otherwise) is
    left alone."""
    said = os.environ.pop(READY, "")
    if not said.isdigit() or int(said) <= 2:
        return
    with contextlib.suppress(OSError):
        if stat.S_ISFIFO(os.fstat(int(said)).st_mode):
            os.close(int(said))


def defer():
    """From now on a signal is only remembered: the run ends by itself."""
    for signum in SIGNALS:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, lambda n, _frame: deferred.append(n))
