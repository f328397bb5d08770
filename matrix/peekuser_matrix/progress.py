"""What the matrix says while it works, on standard error.  On a terminal
a status line shows what is under way (a download's megabytes, the cells
done); into a pipe or a CI log goes one line per finished step only.  A
standard error that is closed, or whose reader has gone, is said no more:
the run goes on without it."""

import sys
import threading
import time

from .streams import DEFAULT_WIDTH, cut, width_of, wrapped

# How long a piece of work's state stands in the status line, unless said
# anew or ended by a step: a download says its megabytes each moment, an
# update of the package lists once.
FRESH = 10.0
# The indent of a step's continuation on a terminal.
MORE = "    "


class Progress:
    def __init__(self, stream=None):
        self.stream = stream or sys.stderr
        self.tty = self.stream is not None and self.stream.isatty()
        self._lock = threading.Lock()
        self._shown = ""
        self._work, self._said = "", 0.0

    def status(self, text):
        """A passing state of a piece of work (a download's megabytes),
        shown on a terminal only, over the last one."""
        if not self.tty:
            return
        with self._lock:
            self._work, self._said = text, time.monotonic()
            self._show(text)

    def standing(self, done, waiting):
        """Where the run stands, on a terminal only: DONE, then the state
        of the work said last, while it is fresh, or else WAITING."""
        if not self.tty:
            return
        with self._lock:
            fresh = self._work and time.monotonic() - self._said < FRESH
            self._show(f"{done}; {self._work if fresh else waiting}")

    def step(self, text):
        """A finished step: one line, wherever the output goes; on a
        terminal, broken between words to its width, each continuation
        indented."""
        with self._lock:
            self._clear()
            self._work = ""
            lines = wrapped(text, self._width(), MORE) if self.tty else [text]
            self._write("".join(f"{line}\n" for line in lines))

    def done(self):
        with self._lock:
            self._clear()

    def _show(self, text):
        """TEXT as the status line, over the last one: one line of the
        terminal, cut to fit, so that it is cleared whole."""
        # Its last column left free, where a terminal would wrap.
        line = cut(text, max(self._width() - 1, 2))
        if line != self._shown:
            self._write("\r\033[K" + line)
            self._shown = line

    def _width(self):
        return width_of(self.stream) or DEFAULT_WIDTH

    def _clear(self):
        if self._shown:
            self._write("\r\033[K")
            self._shown = ""

    def _write(self, text):
        if self.stream is None:
            return
        try:
            self.stream.write(text)
            self.stream.flush()
        except OSError:
            self.stream = None
