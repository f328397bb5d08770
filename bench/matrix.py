#!/usr/bin/env python3
"""Times the platform matrix as CI runs it: the default matrix warm on
every CPU and on two (taskset), every architecture (--arch all) warm, and
the default matrix cold, into an empty cache.  For each run it prints the
guests booted, the cells, the wall time and the cache's size, and each
one's ratio to the same run of the previous commit, when this machine
measured that one.  Not a test: it asserts nothing, but says so when a
run's status is not 0.

  bench/matrix.py MATRIX [--no-cold]

MATRIX is the built command (build/peekuser-matrix).  The results are
kept, by commit, in the cache's bench folder."""

import argparse
import contextlib
import fcntl
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "matrix"))

from peekuser_matrix import cache, report, root_making  # noqa: E402  (the matrix's own)
from peekuser_matrix.kinds import layer, vm  # noqa: E402

# A guest's kinds: each platform of theirs boots one (QEMU, or user-mode
# Linux), but for a kernel's rows whose settings are made at run time, in
# the boot of the kernel's row as booted; a layer's platform boots one
# where it runs in another architecture's guest (QEMU's user mode and
# box64 in the arm64 guest), or one for each flavour (QEMU's user mode).
BOOTING = ("vm", "uml")
COLD_PREFIX = "peekuser-probe-bench-cold-"


def two_cpus():
    """Two of the CPUs this process may run on, as taskset takes them."""
    return ",".join(str(cpu) for cpu in sorted(os.sched_getaffinity(0))[:2])


def runs(cold):
    """(name, the matrix's arguments, the command in front of it, whether
    into an empty cache) of each run."""
    found = [("default, every CPU", [], [], False),
             ("default, 2 CPUs", [], ["taskset", "-c", two_cpus()], False),
             ("--arch all", ["--arch", "all"], [], False)]
    return found + ([("default, cold", [], [], True)] if cold else [])


def boots(records):
    """How many guests the run's RECORDS were asked in."""
    host = os.uname().machine
    at_run_time = {r["platform"] for r in records if vm.AT_RUN_TIME in r["note"]}
    booting = {r["platform"]: r for r in records
               if (r["kind"] in BOOTING and r["platform"] not in at_run_time)
               or (r["kind"] == "layer" and r["arch"] not in (host, "-"))}
    return sum(map(guests, booting.values()))


def guests(record):
    """How many guests the platform of RECORD was asked in: one, or, for a
    layer in another architecture's guest that asks each flavour apart,
    one for each."""
    return max([len(guest.flavours) for guest in layer.GUEST_LAYERS
                if guest.apart and record["kind"] == "layer"
                and (guest.name, guest.package.suite) == (record["tool"], record["suite"])],
               default=1)


def size(folder):
    """The bytes that FOLDER's files take, each file once."""
    seen, total = set(), 0
    for top, _, names in os.walk(folder):
        for name in names:
            with contextlib.suppress(OSError):
                found = os.lstat(os.path.join(top, name))
                if (found.st_dev, found.st_ino) not in seen:
                    seen.add((found.st_dev, found.st_ino))
                    total += found.st_blocks * 512
    return total


@contextlib.contextmanager
def cold_cache():
    """Yields an empty cache folder (XDG_CACHE_HOME), this user's alone,
    beside the cache; it is held locked while it is used and removed
    after.  What a killed benchmark left, the next one removes."""
    base = os.path.dirname(cache.folder())
    os.makedirs(base, mode=0o700, exist_ok=True)
    for left in glob.glob(os.path.join(base, COLD_PREFIX + "*")):
        with contextlib.suppress(OSError), open(os.path.join(left, ".lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            root_making.remove_scratch(left)
    folder = tempfile.mkdtemp(prefix=COLD_PREFIX, dir=base)
    try:
        with open(os.path.join(folder, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            yield folder
    finally:
        root_making.remove_scratch(folder)


def measure(matrix, args, prefix, env):
    """Runs the matrix once; returns its status, wall seconds and records."""
    with tempfile.TemporaryDirectory() as scratch:
        cells = os.path.join(scratch, "cells.jsonl")
        began = time.monotonic()
        done = subprocess.run([*prefix, matrix, *args, "--json", cells], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
        seconds = time.monotonic() - began
        records = []
        with contextlib.suppress(FileNotFoundError), open(cells, encoding="utf-8") as f:
            records = [json.loads(line) for line in f]
    if done.returncode != 0:
        said = done.stderr.decode(errors="replace").strip().splitlines()
        print(f"  (status {done.returncode}: {said[-1] if said else 'nothing said'})")
    return done.returncode, seconds, records


def commit(rev="HEAD"):
    done = subprocess.run(["git", "-C", REPO, "rev-parse", "--verify", "-q", rev],
                          capture_output=True, text=True, check=False)
    return done.stdout.strip() or None


def ratio(now, before):
    return f"{now / before:.2f}" if before else "-"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("matrix", help="the built command: build/peekuser-matrix")
    parser.add_argument("--no-cold", action="store_true",
                        help="leave out the cold run, which fetches every kernel and root")
    opts = parser.parse_args(argv)
    folder = os.path.join(cache.own_folder(cache.folder()), "bench")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    here, parent = commit(), commit("HEAD~1")
    earlier = {}
    if parent:
        with contextlib.suppress(FileNotFoundError, ValueError), \
                open(os.path.join(folder, f"matrix-{parent}.json"), encoding="utf-8") as f:
            earlier = json.load(f)
    results = {}
    # A first warm run fills the cache, and is not counted.
    measure(opts.matrix, [], [], os.environ)
    for name, args, prefix, cold in runs(not opts.no_cold):
        print(f"{name} ...", flush=True)
        with (cold_cache() if cold else contextlib.nullcontext()) as empty:
            env = dict(os.environ, XDG_CACHE_HOME=empty) if empty else os.environ
            status, seconds, records = measure(opts.matrix, args, prefix, env)
            used = size(os.path.join(empty, "peekuser-probe") if empty else cache.folder())
        asked = report.asked(records)  # not the platforms not asked
        results[name] = {"status": status, "boots": boots(asked), "cells": len(asked),
                         "seconds": round(seconds, 1), "cache": used}
    print(f"\n{'run':<22} {'boots':>5} {'cells':>5} {'wall':>8} {'ratio':>5} "
          f"{'cache':>8} {'ratio':>5}")
    for name, now in results.items():
        before = earlier.get(name, {})
        print(f"{name:<22} {now['boots']:>5} {now['cells']:>5} {now['seconds']:>6.1f} s "
              f"{ratio(now['seconds'], before.get('seconds')):>5} "
              f"{now['cache'] / 1e9:>6.2f} GB {ratio(now['cache'], before.get('cache')):>5}")
    if here:
        with open(os.path.join(folder, f"matrix-{here}.json"), "w", encoding="utf-8") as f:
            json.dump(results, f)
    print(f"\nratios: to {parent[:12]}'s runs" if earlier else
          "\nratios: none (the previous commit was not measured here)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
