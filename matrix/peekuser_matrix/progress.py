"""What the matrix says while it works, on standard error.  On a terminal
a status line shows what is under way (a download's megabytes, the cells
done); into a pipe or a CI log goes one line per finished step only."""

import sys
import threading


class Progress:
    def __init__(self, stream=None):
        self.stream = stream or sys.stderr
        self.tty = self.stream.isatty()
        self._lock = threading.Lock()
        self._shown = False

    def status(self, text):
        """A passing state, shown on a terminal only, over the last one."""
        if not self.tty:
            return
        with self._lock:
            self.stream.write("\r\033[K" + text[:200])
            self.stream.flush()
            self._shown = True

    def step(self, text):
        """A finished step: one line, wherever the output goes."""
        with self._lock:
            self._clear()
            self.stream.write(text + "\n")
            self.stream.flush()

    def done(self):
        with self._lock:
            self._clear()

    def _clear(self):
        if self._shown:
            self.stream.write("\r\033[K")
            self._shown = False
