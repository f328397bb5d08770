"""Runs test modules as CTest runs them, in one process: status 0 when
their tests passed, 1 when one failed, and 77 (which CTest reports as
skipped) only when every one of them was skipped, whose reasons the
output gives.  Modules where some tests ran are never reported as
skipped, whatever became of them."""

import faulthandler
import os
import sys
import unittest

# The seconds the tests may take, where the environment gives them (CTest's
# timeout, less a margin): past them every thread's traceback is said and
# the tests end, so that a test that hangs names the line it hangs on,
# which a kill at CTest's timeout would not.
WATCHDOG = "PEEKUSER_TEST_SECONDS"


def main(names):
    if os.environ.get(WATCHDOG, "").isdigit():
        faulthandler.dump_traceback_later(int(os.environ[WATCHDOG]), exit=True)
    tests = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
