"""The platform matrix's start, run by the command peekuser-matrix with
SIGINT and SIGTERM blocked: the matrix unblocks them once its handlers
are in place.  The package is beside this file."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from peekuser_matrix.cli import main  # noqa: E402

sys.exit(main())
