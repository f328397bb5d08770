import os
import signal
import sys

# Until the matrix's own handlers are in place, a signal that stops it
# ends it quietly (nothing has started yet); one ignored stays ignored.
for _signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1):
    if signal.getsignal(_signum) != signal.SIG_IGN:
        signal.signal(_signum, lambda signum, _frame: os._exit(128 + signum))

from .cli import main  # noqa: E402

sys.exit(main())
