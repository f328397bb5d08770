"""The matrix's command line: what to ask, asking it in parallel, and what
it prints."""

import argparse
import concurrent.futures
import math
import os
import re
import signal
import sys
import time

from . import (HOME, arch, cache, debian, expect, files, initramfs, junit, page, qemu,
               report, roots, shared)
from .kinds import found as found_kinds
from .progress import Progress

KINDS = found_kinds()
ORDER = tuple(kind.name for kind in KINDS)  # of the kinds, in the table

USAGE_ERROR = 2

# Beside the package, once built or installed: the guests' static programs.
GUESTS = os.path.join(HOME, "guests")


def options(argv):
    parser = argparse.ArgumentParser(
        prog="peekuser-matrix",
        description="Ask the probe's question of many platforms: this host, "
                    "Debian's kernels in QEMU virtual machines, user-mode "
                    "Linux, and layers that run Linux programs.")
    parser.add_argument("--guests", default=GUESTS,
                        help="folder with the static guest programs "
                             "(default: %(default)s)")
    parser.add_argument("--no-debian", action="store_true",
                        help="leave out Debian's x86 kernels, user-mode Linux and the "
                             "suites' roots (not the kernels --arch adds)")
    parser.add_argument("--no-suites", action="store_true",
                        help="leave out the layers, sandboxes and tracers as each Debian "
                             "suite ships them")
    parser.add_argument("--offline", action="store_true",
                        help="fetch nothing; use what the cache holds")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="platforms asked at once (default: the CPUs)")
    parser.add_argument("--timeout", type=float, default=100,
                        help="seconds a guest or layer may take, both flavours "
                             "together (default 100)")
    parser.add_argument("--kvm", action="store_true",
                        help="use KVM instead of software emulation")
    parser.add_argument("--append", action="append", default=[], metavar="'ARGS'",
                        type=kernel_arguments,
                        help="also boot every kernel with these further kernel "
                             "arguments, as rows of their own (repeatable)")
    parser.add_argument("--arch", metavar="LIST", type=arches, default=(),
                        help="add other architectures' Debian kernels: a comma-"
                             f"separated list of {', '.join(arch.OTHERS)}, or all")
    parser.add_argument("--shard", metavar="K/N", type=shard,
                        help="ask only the K-th of N parts of the platforms; "
                             "N runs with the same arguments ask each once")
    parser.add_argument("--report", metavar="FILE", nargs="+",
                        help="ask nothing: join the JSON Lines of earlier runs "
                             "and report them")
    parser.add_argument("--json", metavar="FILE",
                        help="write one JSON object per cell to FILE")
    parser.add_argument("--junit", metavar="FILE",
                        help="write JUnit XML to FILE, one test case per cell")
    parser.add_argument("--html", metavar="FILE",
                        help="write the matrix as one self-contained HTML page")
    parser.add_argument("--expected", metavar="FILE", default=expect.FILE,
                        help="the expected answers (default: %(default)s)")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every cell that can run gives "
                             "its expected answer")
    for kind in KINDS:
        kind.add_options(parser.add_argument_group(f"{kind.name} platforms"))
    opts = parser.parse_args(argv)
    for kind in KINDS:
        kind.check(opts)
    if opts.jobs < 1:
        raise shared.BadInput("--jobs must be at least 1")
    if not (math.isfinite(opts.timeout) and opts.timeout > 0):
        raise shared.BadInput("--timeout must be a number of seconds more than 0")
    if opts.kvm:
        problem = qemu.kvm_problem()
        if problem:
            raise shared.BadInput(f"--kvm: {problem}")
    return opts


def arches(given):
    if given == "all":
        return arch.OTHERS
    found = tuple(a for a in given.split(",") if a)
    unknown = [a for a in found if a not in arch.OTHERS]
    if unknown or not found:
        raise argparse.ArgumentTypeError(
            f"{', '.join(unknown) or repr(given)}: not among "
            f"{', '.join(arch.OTHERS)} (or all)")
    return found


def kernel_arguments(given):
    """The kernel arguments that --append GIVEN names: one line of
    printable text, passed on as it stands."""
    found = given.strip()
    if not found or not found.isprintable():
        raise argparse.ArgumentTypeError(
            f"{given!r}: kernel arguments must be printable text on one line")
    return found


def shard(given):
    found = re.fullmatch(r"(\d+)/(\d+)", given)
    if not found or not 1 <= int(found.group(1)) <= int(found.group(2)):
        raise argparse.ArgumentTypeError(f"{given!r} is not K/N with 1 <= K <= N")
    return int(found.group(1)), int(found.group(2))


def in_shard(platforms, part):
    """The platforms of shard K of N: every N-th, from the K-th on, of the
    list that the arguments alone decide."""
    if not part:
        return platforms
    k, n = part
    return platforms[k - 1::n]


def ask(platform):
    """Makes PLATFORM ready and asks it; what goes wrong becomes its
    problem, so that the other platforms go on."""
    started = None
    try:
        if platform.prepare:
            platform.prepare(platform)
        if platform.left_out or platform.problem:
            return
        started = time.monotonic()
        platform.answers = platform.run()
    except shared.Trouble as e:
        platform.problem = str(e)
    except OSError as e:
        platform.problem = f"{e.filename or 'error'}: {e.strerror}"
    except shared.Stopped:
        platform.problem = "stopped before it answered"
    finally:
        if started is not None:
            platform.seconds = time.monotonic() - started


def ask_all(platforms, jobs, progress):
    """Asks every platform, JOBS at a time.  A signal stops every process
    the matrix runs and cancels what has not started; its Interrupted is
    raised again once the platforms under way have ended."""
    # The slowest first.
    seconds = {kind.name: kind.seconds for kind in KINDS}
    order = sorted(platforms, key=lambda p: -(p.estimate or seconds[p.kind]))
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    try:
        pending = {pool.submit(ask, p): p for p in order}
        total = len(pending)
        while pending:
            done, _ = concurrent.futures.wait(pending, timeout=0.5)
            for future in done:
                platform = pending.pop(future)
                future.result()
                progress.step(finished(platform))
            running = ", ".join(p.name for p in pending.values())
            progress.status(f"{total - len(pending)} of {total} platforms done;"
                            f" waiting for {running}")
    except Interrupted:
        shared.processes.stop_all()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    finally:
        pool.shutdown(wait=True)
        progress.done()


def finished(platform):
    if platform.left_out:
        return f"left out: {platform.name}: {platform.left_out}"
    if platform.problem:
        return f"no answer: {platform.name}: {platform.problem}"
    return f"answered: {platform.name} in {platform.seconds:.1f} s"


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signum)
        self.signal = signum


def _interrupt(signum, _frame):
    """One signal stops the run: later ones change nothing."""
    _defer_signals()
    raise Interrupted(signum)


_deferred = []
SIGNALS = (signal.SIGINT, signal.SIGTERM)


def _defer_signals():
    """From now on a signal is only remembered: the run ends by itself."""
    for signum in SIGNALS:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, lambda n, _frame: _deferred.append(n))


def checked_input(argv):
    """The options, the expected answers and the open output files, or
    BadInput: all refused before anything runs."""
    opts = options(argv)
    try:
        expectations = expect.load(opts.expected)
    except expect.BadExpectations as e:
        raise shared.BadInput(str(e)) from None
    opts.guests = os.path.abspath(opts.guests)
    needed = [initramfs.program(opts.guests, "init", a) for a in ("x86_64", "i386")]
    needed += [initramfs.host_program(opts.guests, asker, flavour)
               for asker in shared.ASKERS for flavour in shared.FLAVOURS]
    missing = [os.path.basename(path) for path in needed if not os.path.isfile(path)]
    if missing and not opts.report:
        raise shared.BadInput(f"no {', '.join(missing)} in {opts.guests} "
                              "(build the CMake target matrix-guests)")
    return opts, expectations, checked_outputs(opts)


def checked_outputs(opts):
    """The outputs the options name, by option, each one that can be
    written and is neither an input nor another output."""
    outputs = {}
    inputs = [("report", path) for path in opts.report or []] + [("expected", opts.expected)]
    for option in WRITERS:
        path = getattr(opts, option)
        if path is None:
            continue
        files.check_output(option, path)
        for other, given in inputs + [(o, p) for o, p in outputs.items()]:
            if files.same_file(path, given):
                raise shared.BadInput(f"--{option} {path}: the file of --{other} too")
        outputs[option] = path
    return outputs


def run_matrix(opts, expectations):
    """Asks every platform the options name; returns the records, what the
    run was, and the signal that stopped it early, or None."""
    started, began = time.monotonic(), time.time()
    progress = Progress()
    platforms, stopped = [], None
    with files.run_folder() as work, cache.in_use(cache.folder()) as unusable:
        try:
            ctx = context(opts, work, progress, unusable)
            platforms = in_shard([p for kind in KINDS for p in kind.platforms(ctx)],
                                 opts.shard)
            ask_all(platforms, opts.jobs, progress)
        except Interrupted as e:
            stopped = e.signal
            shared.processes.stop_all()
            for platform in platforms:
                if not (platform.answers or platform.problem or platform.left_out):
                    platform.problem = "stopped before it answered"
        _defer_signals()
        run = report.Run(hosts=[os.uname().nodename], started=began,
                         seconds=time.monotonic() - started)
        records = report.ordered(report.cells(platforms, expectations, run), ORDER)
        sys.stdout.write(report.table(records))
        for platform in platforms:
            if platform.left_out:
                print(f"left out: {platform.name}: {platform.left_out}")
        for archive in ctx.debian.used() if platforms else ():
            if archive.offline:
                print(f"offline: {archive.offline}; Debian's platforms come from "
                      f"the cache, {archive.root}")
        print(f"matrix: {len(records)} cells of {len(platforms)} platforms in "
              f"{run.seconds:.1f} s "
              f"({'KVM' if opts.kvm else 'software emulation'}, {opts.jobs} at once)")
        if files.kept(work):
            print(f"consoles of the guests that did not finish: {work}")
    return records, run, stopped


def context(opts, work, progress, unusable):
    """The context that the platforms of a run in WORK share; UNUSABLE says
    why the cache cannot be used, if so."""
    entries = list(dict.fromkeys([entry for kind in KINDS for entry in kind.debian]
                                 + list(roots.ENTRIES)))
    asked = () if opts.no_debian else tuple(a.name for a in arch.ARCHES.values() if a.x86)
    sources = debian.Sources(cache.folder(), opts.offline, progress, entries, unusable)
    suites = () if opts.no_debian or opts.no_suites else tuple(debian.SUITES)
    return shared.Context(opts=opts, guests=opts.guests, work=work, timeout=opts.timeout,
                          kvm=opts.kvm, arches=asked + tuple(opts.arch), progress=progress,
                          append=tuple(dict.fromkeys(opts.append)), debian=sources,
                          suites=suites, roots=roots.Roots(
                              cache.folder(), sources.archive("amd64"), progress,
                              [p for kind in KINDS for p in kind.in_roots]))


def joined(files):
    """The records of earlier runs, and what they were together."""
    try:
        records = report.ordered([r for path in files for r in report.read_json_lines(path)],
                                 ORDER)
    except report.BadRecords as e:
        raise shared.BadInput(str(e)) from None
    run = report.joined_run(records)
    sys.stdout.write(report.table(records))
    print(f"matrix: {len(records)} cells from {len(files)} "
          f"{'file' if len(files) == 1 else 'files'}, asked on "
          f"{', '.join(run.hosts) or 'no host'}")
    return records, run


def exit_status(opts, records, stopped):
    stopped = stopped or (_deferred[0] if _deferred else None)
    if stopped:
        print(f"matrix: stopped by signal {stopped}", file=sys.stderr)
        return 128 + stopped
    if opts.check and not records:
        print("matrix: no cells to check", file=sys.stderr)
        return 1
    failed = (report.not_as_expected(records) if opts.check else
              [r for r in records if r["verdict"] == report.NO_ANSWER])
    for r in failed:
        print(f"matrix: {report.describe(r)}", file=sys.stderr)
    return 1 if failed else 0


WRITERS = {"json": lambda records, run: report.json_lines(records),
           "junit": lambda records, run: junit.xml(records),
           "html": page.html_page}


def write_outputs(outputs, records, run):
    """Writes each output whole; returns 1 if one could not be written."""
    status = 0
    for option, path in outputs.items():
        try:
            files.write_output(path, WRITERS[option](records, run))
        except OSError as e:
            print(f"matrix: --{option} {path}: {e.strerror}", file=sys.stderr)
            status = 1
    return status


def main(argv=None):
    for signum in SIGNALS:
        # A signal ignored by whoever started the matrix stays ignored.
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, _interrupt)
    if signal.getsignal(signal.SIGTSTP) != signal.SIG_IGN:
        # Ctrl-Z stops what the matrix runs too, and the time it stays
        # stopped counts against no timeout.
        signal.signal(signal.SIGTSTP, lambda _n, _frame: shared.processes.pause())
    try:
        # The command starts the matrix with them blocked, for this moment.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)
        opts, expectations, outputs = checked_input(argv)
        stopped = None
        if opts.report:
            records, run = joined(opts.report)
            _defer_signals()
        else:
            records, run, stopped = run_matrix(opts, expectations)
    except shared.BadInput as e:
        print(f"matrix: {e}", file=sys.stderr)
        return USAGE_ERROR
    except Interrupted as e:
        print(f"matrix: stopped by signal {e.signal}", file=sys.stderr)
        return 128 + e.signal
    written = write_outputs(outputs, records, run)
    return exit_status(opts, records, stopped) or written
