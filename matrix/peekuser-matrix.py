"""The platform matrix's start, run by the command peekuser-matrix with
the signals that stop it blocked (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
SIGUSR1, and SIGPIPE where it was not ignored): the matrix unblocks them
once its handlers are in place.  The package is beside this file."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from peekuser_matrix.cli import main  # noqa: E402

sys.exit(main())
