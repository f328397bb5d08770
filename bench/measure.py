#!/usr/bin/env python3
"""Times the probes against the baseline with hyperfine and prints ratios.

All binaries are timed in the same session, in rounds of alternating
order, so the ratios compare like with like on a shared, noisy machine.  Peak memory is the
largest resident set (ru_maxrss) of the program itself over a few runs,
as the tiny static launcher peak-rss reads it.
This process is a child subreaper and reaps the probes' orphans, so that
thousands of runs leave nothing behind.
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile

PR_SET_CHILD_SUBREAPER = 36


def reap_orphans_while(process):
    """Reaps every child and orphan until none is left; returns PROCESS's
    status (PROCESS may be None)."""
    status = None
    while True:
        try:
            pid, wait_status = os.waitpid(-1, 0)
        except ChildProcessError:
            return status
        if process is not None and pid == process.pid:
            status = os.waitstatus_to_exitcode(wait_status)
            process.returncode = status


def peak_rss_kib(launcher, command, runs=20):
    """The largest peak resident set of COMMAND over RUNS runs."""
    peak = 0
    for _ in range(runs):
        done = subprocess.run([launcher, command], capture_output=True, text=True,
                              check=True)
        peak = max(peak, int(done.stdout))
        reap_orphans_while(None)
    return peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dynamic", required=True, help="the default build folder")
    parser.add_argument("--static", required=True, help="the static build folder")
    parser.add_argument("--runs", type=int, default=3000, help="runs of each binary in all")
    parser.add_argument("--warmup", type=int, default=100, help="runs before each round")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--cpu", type=int, metavar="N",
                        help="run everything on CPU N alone (no cross-CPU wake-ups)")
    opts = parser.parse_args()

    flavours = [("native", "")]
    if os.path.exists(os.path.join(opts.dynamic, "peekuser-probe-i386")):
        flavours.append(("i386", "-i386"))
    commands = []  # (label, flavour, kind, path)
    for flavour, suffix in flavours:
        commands += [
            (f"baseline{suffix}", flavour, "baseline",
             os.path.join(opts.dynamic, "bench", f"peekuser-baseline{suffix}")),
            (f"peekuser-probe{suffix}", flavour, "dynamic",
             os.path.join(opts.dynamic, f"peekuser-probe{suffix}")),
            (f"peekuser-probe{suffix} (static)", flavour, "static",
             os.path.join(opts.static, f"peekuser-probe{suffix}")),
        ]

    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    if opts.cpu is not None:
        os.sched_setaffinity(0, {opts.cpu})
    # hyperfine runs one command's runs back to back; in rounds of
    # alternating order, a drift of the machine's speed falls on all alike.
    times = {label: [] for label, *_ in commands}
    with tempfile.TemporaryDirectory() as scratch:
        export = os.path.join(scratch, "hyperfine.json")
        for round_no in range(opts.rounds):
            order = commands if round_no % 2 == 0 else commands[::-1]
            hyperfine = ["hyperfine", "--shell=none", "--ignore-failure", "--style", "none",
                         "--warmup", str(opts.warmup), "--runs", str(opts.runs // opts.rounds),
                         "--export-json", export]
            for label, _, _, path in order:
                hyperfine += ["--command-name", label, path]
            if round_no == 0:
                print("$", " ".join(hyperfine), flush=True)
            process = subprocess.Popen(hyperfine, stderr=subprocess.DEVNULL)
            if reap_orphans_while(process) != 0:
                sys.exit("bench: hyperfine failed")
            with open(export) as f:
                for result in json.load(f)["results"]:
                    times[result["command"]] += result["times"]

    median = {label: statistics.median(times[label]) for label, *_ in commands}
    print()
    print(f"{'binary':32} {'median':>10} {'/ baseline':>10} {'peak RSS':>10}")
    verdicts = []
    for label, flavour, kind, path in commands:
        base = median[f"baseline{'' if flavour == 'native' else '-i386'}"]
        ratio = median[label] / base
        rss = peak_rss_kib(os.path.join(opts.dynamic, "bench", "peak-rss"), path)
        print(f"{label:32} {median[label] * 1e3:8.3f} ms {ratio:10.3f} {rss:7d} KiB")
        if kind == "dynamic":
            verdicts.append(f"{label}: {ratio:.3f} (goal at most 1.15: "
                            f"{'met' if ratio <= 1.15 else 'NOT met'})")
        elif kind == "static":
            verdicts.append(f"{label}: {ratio:.3f} (goal below 1.0: "
                            f"{'met' if ratio < 1.0 else 'NOT met'})")
    print()
    for verdict in verdicts:
        print(verdict)


if __name__ == "__main__":
    main()
