"""The matrix's command line: its options, what a run asks and shows,
and its exit status."""

import argparse
import contextlib
import math
import os
import re
import time

from . import (HOME, arch, asking, cache, debian, errors, expect, files, initramfs, interface,
               junit, packages, page, processes, qemu, report, roots, signals, streams,
               summary, tap)
from .kinds import found as found_kinds
from .progress import Progress
from .streams import hold_standard_descriptors, say, show, terminal_width

KINDS = found_kinds()
ORDER = tuple(kind.name for kind in KINDS)  # of the kinds, in the table

USAGE_ERROR = 2
# The platforms asked at once for each CPU this process may use: a
# platform waits on its processes (a tool's start, a guest's console) for
# much of its time, and two for each CPU asked the default matrix about a
# tenth sooner than one, on 2 CPUs and on 15.
JOBS_PER_CPU = 2
# The longest wait the kernel's own waits can take: 2^31 - 1 milliseconds.
MOST_SECONDS = (2**31 - 1) // 1000

# Beside the package, once built or installed: the guests' static programs.
GUESTS = os.path.join(HOME, "guests")


def version():
    """The matrix's version, as its build wrote it beside the package."""
    try:
        with open(os.path.join(HOME, "VERSION"), encoding="utf-8") as f:
            return f.read().strip()
    except OSError as e:
        return f"(unknown: {os.path.join(HOME, 'VERSION')}: {e.strerror})"


def argument_parser():
    """The command line's parser: every option, the kinds' too."""
    parser = argparse.ArgumentParser(
        prog="peekuser-matrix",
        description=f"Ask the probe's question of many platforms: {packages.description()}.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    parser.add_argument("--guests", metavar="FOLDER", default=GUESTS,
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
    parser.add_argument("--jobs", type=int, default=JOBS_PER_CPU * len(os.sched_getaffinity(0)),
                        help=f"platforms asked at once (default: {JOBS_PER_CPU} for each CPU)")
    parser.add_argument("--timeout", type=float, default=100,
                        help="seconds a guest or layer may take, both flavours "
                             "together (default 100)")
    parser.add_argument("--kvm", action="store_true",
                        help="use KVM instead of software emulation")
    parser.add_argument("--no-resume", action="store_true",
                        help="boot every QEMU guest afresh; by default one saved in the "
                             "cache once booted is resumed, in software emulation")
    parser.add_argument("--append", action="append", default=[], metavar="'ARGS'",
                        type=kernel_arguments,
                        help="also boot every kernel with these further kernel "
                             "arguments, as rows of their own (repeatable)")
    parser.add_argument("--arch", metavar="LIST", type=arches, default=(),
                        help="add other architectures' Debian kernels: a comma-"
                             f"separated list of {', '.join(arch.OTHERS)}, or all")
    parser.add_argument("--only", metavar="PATTERN", action="append", default=[],
                        help="ask only the platforms that PATTERN names, a shell-style "
                             "pattern matched against the kind and the words of the "
                             "name (repeatable: those that any names)")
    parser.add_argument("--shard", metavar="K/N", type=shard,
                        help="ask only the K-th of N parts of the platforms; "
                             "N runs with the same arguments ask each once")
    parser.add_argument("--list", action="store_true",
                        help="ask nothing: list the platforms that a run with these "
                             "options would ask, with their kind and channel")
    parser.add_argument("--report", metavar="FILE", nargs="+",
                        help="ask nothing: join the JSON Lines of earlier runs "
                             "and report them")
    parser.add_argument("--json", metavar="FILE",
                        help="write one JSON object per cell to FILE")
    parser.add_argument("--junit", metavar="FILE",
                        help="write JUnit XML to FILE, one test case per cell")
    parser.add_argument("--tap", metavar="FILE",
                        help="write TAP version 14 to FILE, one test point per cell")
    parser.add_argument("--html", metavar="FILE",
                        help="write the matrix as one self-contained HTML page")
    parser.add_argument("--table", action="store_true",
                        help="show a terminal the table of every cell, cut to its width, "
                             "not the summary (output that is not a terminal is the "
                             "table, whole)")
    parser.add_argument("--expected", metavar="FILE",
                        help=f"the expected answers (default: {expect.FILE}); with "
                             "--report, the records are judged again by them")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every cell that can run gives "
                             "its expected answer")
    for kind in KINDS:
        kind.add_options(parser.add_argument_group(f"{kind.name} platforms"))
    return parser


def options(argv):
    opts = argument_parser().parse_args(argv)
    for kind in KINDS:
        kind.check(opts)
    if opts.jobs < 1:
        raise errors.BadInput("--jobs must be at least 1")
    if not (math.isfinite(opts.timeout) and 0 < opts.timeout <= MOST_SECONDS):
        raise errors.BadInput(f"--timeout must be a number of seconds more than 0 and "
                              f"at most {MOST_SECONDS}")
    if opts.kvm:
        problem = qemu.kvm_problem()
        if problem:
            raise errors.BadInput(f"--kvm: {problem}")
    return opts


# The value of --arch: some of the other architectures.
arches = interface.words_of(arch.OTHERS)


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


def checked_input(argv):
    """The options, the expected answers, the outputs and the cache folder
    (None for a report, which uses none), or BadInput: all refused before
    anything runs."""
    opts = options(argv)
    try:
        expectations = expect.load(opts.expected or expect.FILE)
    except expect.BadExpectations as e:
        raise errors.BadInput(str(e)) from None
    opts.guests = os.path.abspath(opts.guests)
    missing = [os.path.basename(path) for path in initramfs.host_programs(opts.guests)
               if not os.path.isfile(path)]
    if missing and not opts.report:
        raise errors.BadInput(f"no {', '.join(missing)} in {opts.guests} "
                              "(build the CMake target matrix-guests)")
    outputs = checked_outputs(opts)
    if opts.list and (opts.report or outputs):
        given = "--report" if opts.report else f"--{next(iter(outputs))}"
        raise errors.BadInput(f"--list asks nothing, and so has nothing for {given}")
    return opts, expectations, outputs, None if opts.report else cache.own_folder(cache.folder())


def checked_outputs(opts):
    """The outputs the options name, by option, each one that can be
    written and is neither an input nor another output."""
    outputs = {}
    inputs = [("report", path) for path in opts.report or []]
    inputs.append(("expected", opts.expected or expect.FILE))
    for option in WRITERS:
        path = getattr(opts, option)
        if path is None:
            continue
        files.check_output(option, path)
        for other, given in inputs + [(o, p) for o, p in outputs.items()]:
            if files.same_file(path, given):
                raise errors.BadInput(f"--{option} {path}: the file of --{other} too")
        outputs[option] = path
    return outputs


def run_matrix(opts, expectations, root):
    """Asks every platform the options name, with the cache ROOT; returns
    the records, what the run was, the signal that stopped it early, or
    None, and what it has to show."""
    started, began = time.monotonic(), time.time()
    progress = Progress()
    platforms, stopped = [], None
    with files.run_folder() as work, cache.in_use(root) as unusable, \
            cache.scratch(root) if not unusable else contextlib.nullcontext() as scratch:
        try:
            ctx = context(opts, work, progress, root, unusable, scratch)
            platforms = chosen(ctx)
            names = [platform.name for platform in platforms]
            asking.ask_all(platforms, opts.jobs, progress, expectations,
                           took={} if unusable else asking.last_took(root))
            if not unusable:
                with contextlib.suppress(OSError):
                    asking.keep_took(root, platforms, names)
        except signals.Interrupted as e:
            stopped = e.signal
            processes.current.stop_all()
            for platform in platforms:
                if not (platform.answers or platform.problem or platform.left_out):
                    platform.problem = "stopped before it answered"
        signals.defer()
        run = report.Run(hosts=[os.uname().nodename], started=began,
                         seconds=time.monotonic() - started, shard=asking.shard_name(opts.shard))
        records = report.ordered(report.cells(platforms, expectations, run), ORDER)
        width = terminal_width()
        # (The summary names them itself.)
        lines = [f"left out: {p.name}: {p.left_out}" for p in platforms
                 if p.left_out and not summarised(width, opts.table)]
        lines += [f"offline: {archive.offline}; Debian's platforms come from the cache, "
                  f"{archive.root}" for archive in (ctx.debian.used() if platforms else ())
                  if archive.offline]
        lines.append(f"matrix: {len(report.asked(records))} cells of {len(platforms)} platforms in "
                     f"{run.seconds:.1f} s "
                     f"({'KVM' if opts.kvm else 'software emulation'}, {opts.jobs} at once)")
        if files.kept(work):
            lines.append(f"consoles of the guests that did not finish: {work}")
    return (records, run, stopped,
            shown_records(records, width, opts.table) + "".join(
                f"{part}\n" for line in lines
                for part in streams.wrapped(line, width, summary.MORE)))


def chosen(ctx):
    """The platforms that the run that CTX is asks: every kind's, of those
    that --only names, of the shard that --shard names."""
    found = [p for kind in KINDS for p in kind.platforms(ctx)]
    return asking.in_shard(asking.only(found, ctx.opts.only), ctx.opts.shard)


def listed(opts, root):
    """What --list shows: the platforms that a run with OPTS and the cache
    ROOT would ask, a line each, with their kind and channel, and why one
    will not be asked or cannot be, where that is known before it is."""
    with files.run_folder() as work, cache.in_use(root) as unusable:
        platforms = chosen(context(opts, work, Progress(), root, unusable))
    rows = [("kind", "channel", "platform", "note")]
    rows += [(p.kind, p.channel or "-", report.shown(p.name),
              report.shown(p.left_out or p.problem) if p.left_out or p.problem else "")
             for p in platforms]
    return report.columns(rows) + f"matrix: {len(platforms)} platforms, none asked\n"


def shown_records(records, width, full=False):
    """What standard output shows of RECORDS: to a terminal WIDTH columns
    wide, which cannot hold the table's width nor its length, their
    summary, or where FULL (--table) the table, its widest columns cut to
    fit; elsewhere (a pipe, a CI log, a file: WIDTH None) the table, one
    whole line per cell."""
    if summarised(width, full):
        return summary.summary(records, width)
    return report.table(records) if width is None else report.terminal_table(records, width)


def summarised(width, full):
    """Whether standard output, a terminal WIDTH columns wide or none
    (None), is shown the summary, not the table (FULL: --table)."""
    return width is not None and not full


def context(opts, work, progress, root, unusable, scratch=None):
    """The context that the platforms of a run in WORK share, with the
    cache ROOT; UNUSABLE says why the cache cannot be used, if so; SCRATCH
    is the run's own folder in the cache, for apt's binary cache."""
    entries = list(dict.fromkeys([entry for kind in KINDS for entry in kind.debian]
                                 + list(roots.ENTRIES)))
    asked = () if opts.no_debian else tuple(a.name for a in arch.ARCHES.values() if a.x86)
    sources = debian.Sources(root, opts.offline, progress, entries, unusable, scratch)
    suites = () if opts.no_debian or opts.no_suites else tuple(debian.SUITES)
    return interface.Context(opts=opts, guests=opts.guests, work=work, timeout=opts.timeout,
                             kvm=opts.kvm, arches=asked + tuple(opts.arch), progress=progress,
                             append=tuple(dict.fromkeys(opts.append)), debian=sources,
                             states=saved_guests(opts, root, unusable), listing=opts.list,
                             suites=suites, roots=roots.Roots(
                              root, sources.archive("amd64"), progress,
                              [p for kind in KINDS for p in kind.in_roots]))


def saved_guests(opts, root, unusable):
    """The cache ROOT's folder of saved guests, or "" where none are used:
    with KVM, with --no-resume, or with a cache that is UNUSABLE."""
    if opts.kvm or opts.no_resume or unusable:
        return ""
    return os.path.join(root, cache.STATES)


def joined(opts, expectations):
    """The records of earlier runs, judged again when --expected names the
    expectations; what they were together; what there is to show; and
    the shards that none of them holds."""
    try:
        sources = [(path, report.read_json_lines(path)) for path in opts.report]
        missing = report.missing_shards(sources)
    except report.BadRecords as e:
        raise errors.BadInput(str(e)) from None
    records = [r for _, found in sources for r in found]
    if opts.expected:
        records = [report.judged(r, expectations) for r in records]
    records = report.ordered(records, ORDER)
    run = report.joined_run(records)
    count = len(opts.report)
    return records, run, shown_records(records, terminal_width(), opts.table) + (
        f"matrix: {len(report.asked(records))} cells from {count} "
        f"{'file' if count == 1 else 'files'}, "
        f"asked on {', '.join(run.hosts) or 'no host'}\n"), missing


def exit_status(opts, records, stopped, missing=()):
    stopped = stopped or (signals.deferred[0] if signals.deferred else None)
    if stopped:
        say(f"matrix: stopped by signal {stopped}")
        return 128 + stopped
    if missing:
        say(f"matrix: no shard {', '.join(missing)} among the files: the matrix is not whole")
    if opts.check and not records:
        say("matrix: no cells to check")
        return 1
    failed = (report.not_as_expected(records) if opts.check else
              [r for r in records if r["verdict"] == report.NO_ANSWER])
    for r in failed:
        say(f"matrix: {report.describe(r)}")
    return 1 if failed or missing else 0


WRITERS = {"json": lambda records, run: report.json_lines(records),
           "junit": lambda records, run: junit.xml(records),
           "tap": lambda records, run: tap.document(records),
           "html": page.html_page}


def write_outputs(outputs, records, run):
    """Writes each output whole; returns 1 if one could not be written."""
    status = 0
    for option, path in outputs.items():
        try:
            files.write_output(path, WRITERS[option](records, run))
        except OSError as e:
            say(f"matrix: --{option} {path}: {e.strerror}")
            status = 1
    return status


def main(argv=None):
    hold_standard_descriptors()
    missing = ()
    try:
        # A signal that came while the command started the matrix is
        # handled as it is unblocked here: a stop like any other.
        signals.handle()
        opts, expectations, outputs, root = checked_input(argv)
        stopped = None
        if opts.list:
            text = listed(opts, root)
            signals.defer()
            return show(text)
        if opts.report:
            records, run, text, missing = joined(opts, expectations)
            signals.defer()
        else:
            records, run, stopped, text = run_matrix(opts, expectations, root)
    except errors.BadInput as e:
        say(f"matrix: {e}")
        return USAGE_ERROR
    except signals.Interrupted as e:
        say(f"matrix: stopped by signal {e.signal}")
        return 128 + e.signal
    # The outputs first: they are whole whatever becomes of standard output.
    written = write_outputs(outputs, records, run)
    shown = show(text)
    return exit_status(opts, records, stopped, missing) or written or shown
