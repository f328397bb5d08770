"""Runs test modules as CTest runs them, in one process: status 0 when
their tests passed, 1 when one failed, and 77 (which CTest reports as
skipped) only when every one of them was skipped, whose reasons the
output gives.  Modules where some tests ran are never reported as
skipped, whatever became of them."""

import sys
import unittest


def main(names):
    tests = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
