"""The matrix's command line: what to ask, asking it in parallel, and what
it prints."""

import argparse
import concurrent.futures
import dataclasses
import os
import re
import shlex
import shutil
import signal
import sys
import tempfile
import threading
import time

from . import (cache, cell, debian, expect, host, initramfs, junit, kernel, page,
               report, uml, vm)
from .progress import Progress

# Where platforms come from; each module gives its platforms(ctx).
KINDS = [host, vm, uml]

USAGE_ERROR = 2


class UsageError(Exception):
    pass


@dataclasses.dataclass
class Context:
    """What the platforms of one run share."""
    opts: argparse.Namespace
    guests: str
    work: str
    archive: debian.Archive
    foreign: debian.Archive
    progress: Progress
    logs: list = dataclasses.field(default_factory=list)
    images: dict = dataclasses.field(default_factory=dict)
    lock: threading.Lock = dataclasses.field(default_factory=threading.Lock)

    def initramfs(self, arch):
        """The initramfs for a kernel of ARCH, written once per run."""
        with self.lock:
            if arch not in self.images:
                self.images[arch] = initramfs.guest_image(arch, self.guests, self.work)
            return self.images[arch]

    def keep_log(self, text):
        """Keeps a guest's console in the run's folder, which then stays."""
        fd, path = tempfile.mkstemp(dir=self.work, prefix="console-", suffix=".log")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        self.logs.append(path)
        return path


# Beside the package: its expectations, and, once built or installed, the
# guests' static programs.
GUESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "guests")


def options(argv):
    parser = argparse.ArgumentParser(
        prog="peekuser-matrix",
        description="Ask the probe's question of many platforms: this host, "
                    "Debian's kernels in QEMU virtual machines, user-mode "
                    "Linux, and layers that run Linux programs.")
    parser.add_argument("--guests", default=GUESTS,
                        help="folder with the static guest programs "
                             "(default: %(default)s)")
    parser.add_argument("--kernel", action="append", default=[],
                        metavar="[ARCH=]PATH",
                        help="add a bzImage; ARCH (i386 or x86_64) is read "
                             "from its header when not given")
    parser.add_argument("--under", action="append", default=[],
                        metavar="'COMMAND ARGS'",
                        help="add a layer of your own: the command, split as "
                             "a shell would, is put in front of the probe's path")
    parser.add_argument("--no-debian", action="store_true",
                        help="leave out Debian's x86 kernels and user-mode Linux "
                             "(not those --arch adds)")
    parser.add_argument("--no-layers", action="store_true",
                        help="leave out the default layers (qemu-user, proot, "
                             "valgrind)")
    parser.add_argument("--offline", action="store_true",
                        help="fetch nothing; use what the cache holds")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="platforms asked at once (default: the CPUs)")
    parser.add_argument("--timeout", type=float, default=100,
                        help="seconds a guest or layer may take (default 100)")
    parser.add_argument("--kvm", action="store_true",
                        help="use KVM instead of software emulation")
    parser.add_argument("--arch", metavar="LIST", type=arches, default=(),
                        help="add other architectures' Debian kernels: a comma-"
                             f"separated list of {', '.join(vm.FOREIGN_ARCHES)}, or all")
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
    opts = parser.parse_args(argv)
    opts.kernel = [given_kernel(k) for k in opts.kernel]
    opts.under = [given_layer(u) for u in opts.under]
    if opts.jobs < 1:
        raise UsageError("--jobs must be at least 1")
    if opts.timeout <= 0:
        raise UsageError("--timeout must be more than 0")
    if opts.kvm:
        problem = vm.kvm_problem()
        if problem:
            raise UsageError(f"--kvm: {problem}")
    return opts


def arches(given):
    if given == "all":
        return vm.FOREIGN_ARCHES
    found = tuple(a for a in given.split(",") if a)
    unknown = [a for a in found if a not in vm.FOREIGN_ARCHES]
    if unknown or not found:
        raise argparse.ArgumentTypeError(
            f"{', '.join(unknown) or repr(given)}: not among "
            f"{', '.join(vm.FOREIGN_ARCHES)} (or all)")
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


def given_kernel(given):
    arch, path = "", given
    found = re.match(r"(i386|x86_64)=(.*)", given, re.S)
    if found:
        arch, path = found.groups()
    try:
        kernel.read_bzimage_info(path)
    except OSError as e:
        raise UsageError(f"--kernel {path}: {e.strerror}") from None
    except kernel.NotAKernel as e:
        raise UsageError(f"--kernel {path}: {e}") from None
    return arch, os.path.abspath(path)


def given_layer(given):
    try:
        command = shlex.split(given)
    except ValueError as e:
        raise UsageError(f"--under {given!r}: {e}") from None
    if not command:
        raise UsageError("--under needs a command")
    return given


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
    except (cell.Trouble, kernel.NotAKernel) as e:
        platform.problem = str(e)
    except OSError as e:
        platform.problem = f"{e.filename or 'error'}: {e.strerror}"
    except cell.Stopped:
        platform.problem = "stopped before it answered"
    finally:
        if started is not None:
            platform.seconds = time.monotonic() - started


def ask_all(platforms, jobs, progress):
    """Asks every platform, JOBS at a time; returns the signal that stopped
    the run early, or None."""
    # The slowest first: an i386 kernel boots from its bzImage.
    order = sorted(platforms, key=lambda p: {"vm": 0, "uml": 1}.get(p.kind, 2))
    pending = {}
    stopped = None
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        pending = {pool.submit(ask, p): p for p in order}
        total = len(pending)
        try:
            while pending:
                done, _ = concurrent.futures.wait(pending, timeout=0.5)
                for future in done:
                    platform = pending.pop(future)
                    future.result()
                    progress.step(finished(platform))
                running = ", ".join(p.name for p in pending.values())
                progress.status(f"{total - len(pending)} of {total} platforms done;"
                                f" waiting for {running}")
        except Interrupted as e:
            # One signal stops the run; the rest of it is quick.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            stopped = e.signal
            cell.stop_all()
            pool.shutdown(wait=True, cancel_futures=True)
            for future, platform in pending.items():
                if future.cancelled():
                    platform.problem = "stopped before it answered"
    progress.done()
    return stopped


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
    raise Interrupted(signum)


def checked_input(argv):
    """The options, the expected answers and the open output files, or
    UsageError: all refused before anything runs."""
    opts = options(argv)
    try:
        table = expect.load(opts.expected)
    except expect.BadExpectations as e:
        raise UsageError(str(e)) from None
    opts.guests = os.path.abspath(opts.guests)
    missing = [name for name in ["matrix-init-x86_64", "matrix-init-i386",
                                 *initramfs.PROBES.values()]
               if not os.path.isfile(os.path.join(opts.guests, name))]
    if missing and not opts.report:
        raise UsageError(f"no {', '.join(missing)} in {opts.guests} "
                         "(build the CMake target matrix-guests)")
    outputs = {}
    for option in ("json", "junit", "html"):
        path = getattr(opts, option)
        if path:
            try:
                outputs[option] = open(path, "w", encoding="utf-8")
            except OSError as e:
                raise UsageError(f"--{option} {path}: {e.strerror}") from None
    return opts, table, outputs


def run_matrix(opts, table):
    """Asks every platform the options name; returns the records, what the
    run was, and the signal that stopped it early, or None."""
    started, began = time.monotonic(), time.time()
    signal.signal(signal.SIGINT, _interrupt)
    signal.signal(signal.SIGTERM, _interrupt)
    progress = Progress()
    work = tempfile.mkdtemp(prefix="peekuser-matrix-")
    root = cache.folder()
    ctx = Context(opts=opts, guests=opts.guests, work=work, progress=progress,
                  archive=debian.Archive(root, opts.offline, progress),
                  foreign=debian.Archive(root, opts.offline, progress,
                                         state="apt-foreign", wanted=debian.FOREIGN))
    platforms = in_shard([p for kind in KINDS for p in kind.platforms(ctx)], opts.shard)
    stopped = ask_all(platforms, opts.jobs, progress)

    run = report.Run(hosts=[os.uname().nodename], started=began,
                     seconds=time.monotonic() - started)
    records = report.ordered(report.cells(platforms, table, run))
    sys.stdout.write(report.table(records))
    for platform in platforms:
        if platform.left_out:
            print(f"left out: {platform.name}: {platform.left_out}")
    asked = ([ctx.archive] if not opts.no_debian else []) + ([ctx.foreign] if opts.arch else [])
    for archive in asked:
        if archive.offline:
            print(f"offline: {archive.offline}; Debian's platforms come from "
                  f"the cache, {archive.root}")
    print(f"matrix: {len(records)} cells of {len(platforms)} platforms in "
          f"{run.seconds:.1f} s "
          f"({'KVM' if opts.kvm else 'software emulation'}, {opts.jobs} at once)")
    if ctx.logs:
        print(f"consoles of the guests that did not finish: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return records, run, stopped


def joined(files):
    """The records of earlier runs, and what they were together."""
    try:
        records = report.ordered([r for path in files for r in report.read_json_lines(path)])
    except report.BadRecords as e:
        raise UsageError(str(e)) from None
    run = report.joined_run(records)
    sys.stdout.write(report.table(records))
    print(f"matrix: {len(records)} cells from {len(files)} "
          f"{'file' if len(files) == 1 else 'files'}, asked on "
          f"{', '.join(run.hosts) or 'no host'}")
    return records, run


def exit_status(opts, records, stopped):
    if stopped:
        print(f"matrix: stopped by signal {stopped}", file=sys.stderr)
        return 128 + stopped
    failed = (report.not_as_expected(records) if opts.check else
              [r for r in records if r["verdict"] == report.NO_ANSWER])
    for r in failed:
        print(f"matrix: {report.describe(r)}", file=sys.stderr)
    return 1 if failed else 0


WRITERS = {"json": lambda records, run: report.json_lines(records),
           "junit": lambda records, run: junit.xml(records),
           "html": page.html_page}


def main(argv=None):
    try:
        opts, table, outputs = checked_input(argv)
        stopped = None
        if opts.report:
            records, run = joined(opts.report)
        else:
            records, run, stopped = run_matrix(opts, table)
    except UsageError as e:
        print(f"matrix: {e}", file=sys.stderr)
        return USAGE_ERROR
    for option, f in outputs.items():
        with f:
            f.write(WRITERS[option](records, run))
    return exit_status(opts, records, stopped)
