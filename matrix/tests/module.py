"""Runs one test module as CTest runs each: status 0 when its tests passed,
1 when one failed, and 77 (which CTest reports as skipped) only when every
one of them was skipped, whose reasons the output gives.  A module where
some tests ran is never reported as skipped, whatever became of them."""

import sys
import unittest


def main(name):
    tests = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
