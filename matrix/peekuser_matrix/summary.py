"""What a person at a terminal is shown of a run: its answers grouped by
class, Linux's folded into one line, each other answer with the
platforms that give it, then the cells with no answer, those asked
again that answered otherwise at first, and the platforms not asked,
each line within the terminal's width."""

from . import answers, interface
from .report import NO_ANSWER, NOT_ASKED, asked, cell_name, other_answers, shown
from .streams import wrapped

# The indent of a platform under its answer, and of a line's continuation
# (below the line's own).
INDENT, MORE = "  ", "      "


def summary(records, width=None):
    """The summary of RECORDS, its lines wrapped within WIDTH if given."""
    asked_cells = asked(records)
    same = [r for r in asked_cells if r["linux"] == answers.LINUX_SAME]
    lines = [f"Linux's answer: {len(same)} of {len(asked_cells)} cells"]
    for answer, platforms in other_answers(records).items():
        count = sum(len(found) for _, found, _ in platforms)
        lines.append(f"{shown(answer)}: {count} {'cell' if count == 1 else 'cells'}")
        lines += [INDENT + shown(name) + ("" if len(found) == len(every) else
                                          f": {which(found, every)}")
                  for name, found, every in platforms]
    lines += [f"no answer: {shown(r['platform'])}, {cell_name(r)}: {shown(r['note'])}"
              for r in asked_cells if r["verdict"] == NO_ANSWER]
    lines += [f"asked again: {shown(r['platform'])}, {cell_name(r)}: a first try gave "
              f"{shown(r['first_try'])}" for r in asked_cells if r["first_try"]]
    lines += [f"not asked: {shown(r['platform'])}: {shown(r['note'])}"
              for r in records if r["verdict"] == NOT_ASKED]
    return "".join(f"{part}\n" for line in lines for part in wrapped(line, width, MORE))


def which(found, every):
    """Which cells FOUND are of the cells EVERY of their platform, in as
    few words as name them: a flavour whose every cell is among them
    ("i386"), an asker of a flavour for every user ("native sibling"),
    both askers of a flavour for one user ("i386 as nobody"), and each
    other cell by its name."""
    chosen = {cell_of(r) for r in found}
    users = list(dict.fromkeys(cell_of(r).user for r in every))
    named = []
    for flavour in interface.FLAVOURS:
        left = {c for c in chosen if c.flavour == flavour}
        if not left:
            continue
        if left == {cell_of(r) for r in every if r["flavour"] == flavour}:
            named.append(flavour)
            continue
        for asker in interface.ASKERS:
            cells = {interface.Cell(flavour, asker, user) for user in users}
            if len(users) > 1 and cells <= left:
                named.append(f"{flavour} {asker}")
                left -= cells
        for user in users:
            cells = {interface.Cell(flavour, asker, user) for asker in interface.ASKERS}
            if cells <= left:
                named.append(f"{flavour} as {user}")
                left -= cells
        named += [f"{c.flavour} {c.asker} as {c.user}" for c in sorted(
            left, key=lambda c: (users.index(c.user), interface.ASKERS.index(c.asker)))]
    return ", ".join(named)


def cell_of(r):
    return interface.Cell(r["flavour"], r["asker"], r["user"])
