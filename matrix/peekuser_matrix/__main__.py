import os
import signal
import sys

# Until the matrix's own handlers are in place, a signal ends it quietly:
# nothing has started yet.
for _signum in (signal.SIGINT, signal.SIGTERM):
    signal.signal(_signum, lambda signum, _frame: os._exit(128 + signum))

from .cli import main  # noqa: E402

sys.exit(main())
