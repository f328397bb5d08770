"""The matrix's errors: bad input refused before anything runs, a
platform that could not be asked, a process that gave no answer in time,
what cannot be had from Debian, and the matrix's own stop."""


class BadInput(Exception):
    """An option's value is refused before anything runs; says why."""


class Trouble(Exception):
    """A platform could not be asked; the text says why."""


class TimedOut(Trouble):
    """A process gave no answer in the time it had; OUT and ERR are what it
    wrote before it was killed."""

    def __init__(self, text="", out=b"", err=b""):
        super().__init__(text)
        self.out, self.err = out, err


class Stopped(Exception):
    """The matrix is being stopped."""


class Unavailable(Trouble):
    """What the matrix wanted from Debian cannot be had; says why."""


class UnreadableLists(Unavailable):
    """apt cannot read the package lists; the next run makes them anew."""


# Why a process could not be started, or a cell could not be asked, when
# the run reached its limit of processes: the run's, not a platform's.
SHORT_OF_PROCESSES = "the matrix's run was short of processes"


class NotAKernel(Exception):
    """The file is not a kernel image, or not one that can be read as
    asked: a fact about the file."""


class Corrupt(NotAKernel):
    """The image is cut short or its payload damaged: it cannot boot."""


class ToolMissing(Exception):
    """What reads the file is not installed: a fact about this host, which
    may change."""
