"""Which platforms a run asks (--only, --shard), and asking them in
parallel, the slowest first, each one's trouble its own."""

import concurrent.futures
import contextlib
import dataclasses
import fnmatch
import functools
import os
import queue
import re
import time

from . import cache, errors, processes, report
from .kinds import found as found_kinds
from .signals import Interrupted


def only(platforms, patterns):
    """Those of PLATFORMS that one of PATTERNS (--only) names, or all of
    them if none is given.  A pattern that names none is BadInput: a
    mistyped one would otherwise ask nothing, and pass."""
    if not patterns:
        return platforms
    named = [[names(pattern, platform) for pattern in patterns] for platform in platforms]
    for column, pattern in enumerate(patterns):
        if not any(row[column] for row in named):
            raise errors.BadInput(f"--only {pattern!r} names no platform of this run")
    return [platform for platform, row in zip(platforms, named) if any(row)]


def names(pattern, platform):
    """Whether PATTERN (see --only) names PLATFORM: its kind, or words of
    its name in a row, as far as it is known before it is asked (a tool's
    version in a suite's root is read then); a tool's row is named with
    and without its version.  Whole words, so that "vm" names the virtual
    machines and not runsc's --platform=kvm; the name's parentheses, and
    the pattern's, count for nothing, so that a name as the table shows it
    names its row."""
    if fnmatch.fnmatchcase(platform.kind, pattern):
        return True
    words = re.findall(r"[^\s()]+", platform.name)
    named = [words]
    if platform.tool and len(words) > 1 and words[1][:1].isdigit():
        named.append(words[:1] + words[2:])  # a tool's row without its version
    return any(_in_words(pattern).search(" ".join(name)) for name in named)


@functools.lru_cache(maxsize=64)
def _in_words(pattern):
    """A regular expression that finds PATTERN's words, as a shell pattern,
    in words that one space parts: from the start of a word to the end of
    one."""
    wanted = fnmatch.translate(" ".join(re.findall(r"[^\s()]+", pattern)))
    return re.compile(r"(?<![^ ])(?:" + wanted.removesuffix(r"\Z") + r")(?![^ ])")


def in_shard(platforms, part):
    """The platforms of shard K of N, of the list that the arguments alone
    decide.  A suite's platforms go together, as they share the making of
    its root; those of no suite go each alone.  The groups, the longest
    first, go each to the shard with the least estimated time so far (of
    equal ones, the one with the fewest platforms, then the first)."""
    if not part:
        return platforms
    k, n = part
    groups = {}
    for index, platform in enumerate(platforms):
        groups.setdefault(("suite", platform.suite) if platform.suite else ("row", index),
                          []).append(platform)
    seconds, members = [0.0] * n, [[] for _ in range(n)]
    for group in sorted(groups.values(), key=lambda g: -sum(map(estimate, g))):
        shard = min(range(n), key=lambda i: (seconds[i], len(members[i]), i))
        seconds[shard] += sum(map(estimate, group))
        members[shard] += group
    chosen = {id(p) for p in members[k - 1]}
    return [p for p in platforms if id(p) in chosen]


def shard_name(part):
    """The shard K/N as records name it: "K/N", or "" for a whole run."""
    return f"{part[0]}/{part[1]}" if part else ""


SECONDS = {kind.name: kind.seconds for kind in found_kinds()}


def estimate(platform):
    """About how long PLATFORM takes, in seconds."""
    return platform.estimate or SECONDS.get(platform.kind, 0.0)


def ask(platform, expectations=None):
    """Makes PLATFORM ready and asks it (see ask_batch)."""
    ask_batch(None, [platform], expectations)


def ask_batch(batch, platforms, expectations=None):
    """Makes each of PLATFORMS ready and asks those that are then to be
    asked: in one go by BATCH, where it has several, or else each by its
    run.  What goes wrong becomes the problem of each platform it
    concerns, so that the others go on.  Where EXPECTATIONS are given, a
    platform with a cell that gave no answer, or not the one they expect,
    is asked once more (see asked_again)."""
    chosen = [p for p in platforms if timed_ready(p)]
    started = time.monotonic()
    by = batch if len(chosen) > 1 else None
    try:
        ask_chosen(by, chosen)
        if expectations is not None and not processes.current.stopping:
            first = {id(p): judged_cells(p, expectations) for p in chosen}
            again = [p for p in chosen
                     if not all(report.as_expected(r) for _, r in first[id(p)].values())]
            if again:
                asked_again(by, again, first, expectations)
    finally:
        for platform in chosen:
            platform.seconds = time.monotonic() - started


def ask_chosen(batch, chosen):
    """Asks the platforms CHOSEN, each made ready: in one go by BATCH if
    given, else each by its run."""
    if batch:
        guarded(chosen, lambda: batch.ask(chosen))
        return
    for platform in chosen:
        platform.answers = guarded([platform], platform.run) or {}


def judged_cells(platform, expectations):
    """Each cell of PLATFORM's answer, and its record as EXPECTATIONS judge
    it, by cell."""
    found = {}
    for cell in platform.cells():
        answer = platform.answer(cell)
        found[cell] = answer, report.record(platform, cell, answer, expectations)
    return found


def asked_again(batch, platforms, first, expectations):
    """Asks PLATFORMS again, by BATCH if given: a platform on a busy
    machine now and then answers otherwise (box64 crashes at times).  A
    cell that gave the expected answer keeps it (of the first try's
    answers and records, FIRST, by the id of each platform); every other
    one takes its second answer, which says the class of the first where
    theirs differ (first_try)."""
    for platform in platforms:
        platform.answers, platform.problem = {}, ""
    ask_chosen(batch, platforms)
    for platform in platforms:
        if platform.left_out:
            # A second try that found it cannot run there at all (see
            # channels.suite_row) says so of the cells it takes: the
            # first's answers stand.
            platform.problem, platform.left_out = platform.left_out, ""
        answers = {}
        for cell, (before, judged) in first[id(platform)].items():
            after = platform.answer(cell)
            if report.as_expected(judged):
                answers[cell] = before
            elif report.record(platform, cell, after, expectations)["answer"] == judged["answer"]:
                answers[cell] = after
            else:
                answers[cell] = dataclasses.replace(after, first_try=judged["answer"])
        if any(not a.problem for a in answers.values()):
            platform.problem = ""
        platform.answers = answers


def timed_ready(platform):
    """Makes PLATFORM ready (see ready), what goes wrong its problem;
    whether it is then to be asked.  One that is not has taken, by its
    seconds, the time spent finding that out (a sandbox's trials, say)."""
    began = time.monotonic()
    to_ask = guarded([platform], lambda: ready(platform))
    if not to_ask:
        platform.seconds = time.monotonic() - began
    return to_ask


def ready(platform):
    """Makes PLATFORM ready; whether it is then to be asked."""
    if platform.prepare:
        platform.prepare(platform)
    return not (platform.left_out or platform.problem)


def guarded(platforms, step):
    """What STEP() gives; or, where it fails, None, and why it failed
    becomes the problem of each of PLATFORMS."""
    try:
        return step()
    except errors.Trouble as e:
        problem = str(e)
    except OSError as e:
        problem = f"{e.filename or 'error'}: {e.strerror}"
    except errors.Stopped:
        problem = "stopped before it answered"
    for platform in platforms:
        platform.problem = problem
    return None


def batches(platforms):
    """PLATFORMS in the groups that are asked in one go, each with its
    batch: those of one batch (see interface.Platform) together, every
    other one alone."""
    groups = {}
    for platform in platforms:
        key = id(platform.batch) if platform.batch else id(platform)
        groups.setdefault(key, (platform.batch, []))[1].append(platform)
    return list(groups.values())


def ask_all(platforms, jobs, progress, expectations=None, took=None):
    """Asks every platform, JOBS at a time, each asked again where it did
    not answer as EXPECTATIONS expect, if given (see ask_batch), the
    slowest first: by the seconds each took when last asked, TOOK (by
    name), where it gives them, or else by its estimate.  A signal stops
    every process the matrix runs and cancels what has not started; its
    Interrupted is raised again once the platforms under way have ended."""
    took = took or {}

    def slowest(group):  # a batch takes about as long as its slowest
        return -max(took.get(p.name, estimate(p)) for p in group[1])

    # Each batch that ends says so on ENDED, which the loop below waits on:
    # a SimpleQueue's put never blocks, nor does its get hold a lock that
    # a signal's Interrupted could leave held (see below).
    ended = queue.SimpleQueue()

    def asked(batch, group):
        try:
            ask_batch(batch, group, expectations)
        finally:
            ended.put(None)

    order = sorted(batches(platforms), key=slowest)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    try:
        pending = {pool.submit(asked, batch, group): group for batch, group in order}
        total = len(platforms)
        done_platforms = 0
        while pending:
            # Polled, not waited for with concurrent.futures.wait: the
            # signal's Interrupted may come at any point of this thread,
            # and one that came while wait held the futures' locks, before
            # its with statement began, left them held, so that the
            # platforms under way could never end and the run hung.
            done = [future for future in pending if future.done()]
            for future in done:
                group = pending.pop(future)
                future.result()
                for platform in group:
                    progress.step(finished(platform))
                done_platforms += len(group)
            running = ", ".join(p.name for group in pending.values() for p in group)
            progress.standing(f"{done_platforms} of {total} platforms done",
                              f"waiting for {running}")
            if pending and not done:
                with contextlib.suppress(queue.Empty):
                    ended.get(timeout=0.1)
    except Interrupted:
        processes.current.stop_all()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    finally:
        pool.shutdown(wait=True)
        progress.done()


# Where the cache keeps the seconds each platform took when last asked.
TOOK = "took.json"


def last_took(root):
    """The seconds each platform took when a run with the cache ROOT last
    asked it, by name; none where the cache holds none, or no good ones.
    They order the work alone, and are no answer: a shard's platforms are
    chosen by their estimates, which are the same wherever it runs."""
    found = cache.read_json(os.path.join(root, TOOK))
    if not isinstance(found, dict):
        return {}
    return {name: seconds for name, seconds in found.items()
            if isinstance(seconds, (int, float)) and not isinstance(seconds, bool)}


def keep_took(root, platforms, names):
    """Keeps in the cache ROOT the seconds that each of PLATFORMS which
    answered, or was found not to be asked, took, by its name of NAMES,
    the names they had as they were chosen (a suite's row takes its
    tool's version into its name once it is made ready), beside those of
    the platforms it did not ask."""
    took = last_took(root)
    took.update({name: round(p.seconds, 2) for name, p in zip(names, platforms)
                 if p.answers or p.left_out})
    cache.write_json(os.path.join(root, TOOK), took)


def finished(platform):
    if platform.left_out:
        return f"left out: {platform.name}: {platform.left_out}"
    if platform.problem:
        return f"no answer: {platform.name}: {platform.problem}"
    return f"answered: {platform.name} in {platform.seconds:.1f} s"
