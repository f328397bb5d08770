"""What the matrix says while it works, on standard error.  On a terminal
a status line shows what is under way (a download's megabytes, the cells
done); into a pipe or a CI log goes one line per finished step only.  A
standard error that is closed, or whose reader has gone, is said no more:
the run goes on without it."""

import sys
import threading


class Progress:
    def __init__(self, stream=None):
        self.stream = stream or sys.stderr
        self.tty = self.stream is not None and self.stream.isatty()
        self._lock = threading.Lock()
        self._shown = False

    def status(self, text):
        """A passing state, shown on a terminal only, over the last one."""
        if not self.tty:
            return
        with self._lock:
            self._write("\r\033[K" + text[:200])
            self._shown = True

    def step(self, text):
        """A finished step: one line, wherever the output goes."""
        with self._lock:
            self._clear()
            self._write(text + "\n")

    def done(self):
        with self._lock:
            self._clear()

    def _clear(self):
        if self._shown:
            self._write("\r\033[K")
            self._shown = False

    def _write(self, text):
        if self.stream is None:
            return
        try:
            self.stream.write(text)
            self.stream.flush()
        except OSError:
            self.stream = None
