"""The matrix as one self-contained HTML page: at the top what the run
was, the answers in short (as the terminal's summary gives them), the
legend and the filters; then platforms and their users down the side,
flavours and askers across the top.  Each cell is coloured by its
answer's class (Linux's answer, whatever its class, in one colour) and
marked with its verdict; its whole output and the expected answer show
on hover and on click.  The filters are the page's own script, and
nothing comes from elsewhere."""

import html

from . import answers, debian, interface, page_style, report

# The colours of the answers that are not a class of their own (see key).
LINUX, NONE, NOT_ASKED = "linux", "none", "not-asked"
# Each verdict's mark, and what it says.
MARKS = {report.SAME: ("\u2713", "same: the expected answer"),
         report.DIFFERS: ("\u2717", "differs from the expected answer"),
         report.NO_ANSWER: ("?", "no answer"),
         report.NOT_APPLICABLE: ("\u2013", "n/a: the platform cannot execute this flavour"),
         report.NOT_ASKED: ("\u25cb", "not asked")}
VERDICT_CLASSES = {report.SAME: "verdict-same", report.DIFFERS: "verdict-differs",
                   report.NO_ANSWER: "verdict-no-answer", report.NOT_APPLICABLE: "verdict-na",
                   report.NOT_ASKED: "verdict-not-asked"}
# The widths of the table's first columns, in per cent: platform, kind,
# suite, user; the cells' columns share the rest.
WIDTHS = (24, 5.5, 7, 5.5)


def columns(records):
    """The cells' columns, (flavour, asker): of each flavour that a cell of
    RECORDS has (x32 only where a platform was asked with it)."""
    present = {r["flavour"] for r in records}
    return [(flavour, asker) for flavour in interface.FLAVOURS if flavour in present
            for asker in interface.ASKERS] or [
                (flavour, asker) for flavour in interface.DEFAULT_FLAVOURS
                for asker in interface.ASKERS]


def widths(count):
    """Every column's width, in per cent, with COUNT cells' columns."""
    return WIDTHS + ((100 - sum(WIDTHS)) / count,) * count


# The longest name of an answer that the page shows whole; a longer one
# is cut, whole in its title (and in its cells' details).
LONGEST = 48


def esc(text):
    return html.escape(text, quote=True)


def clipped(text):
    """TEXT as HTML, cut to LONGEST characters, with the whole in a title."""
    if len(text) <= LONGEST:
        return esc(text)
    return f'<span title="{esc(text)}">{esc(text[:LONGEST - 1])}\u2026</span>'


def short(record):
    """The answer in a word or two (see report.answer_of), with a granted word's
    value: ESRCH, word 0x..., no answer, cannot execute, TRACEME EPERM
    first where the child could not ask to be traced."""
    if record["stdout"].startswith(answers.WORD) and record["verdict"] in (
            report.SAME, report.DIFFERS):
        return "word 0x" + record["stdout"][len(answers.WORD):].strip()
    return report.answer_of(record)


def answer_class(record):
    """The class of RECORD's answer: as recorded, or, in a record of an
    older run, which lacks it, as report makes it."""
    return record["answer"] or report.answer_of(record)


def other_classes(records):
    """The classes of the answers that RECORDS give that are not Linux's
    (or, in a record of an older run, not known to be), in sorted order,
    each with its colour's key: a0, a1, ..."""
    found = sorted({answer_class(r) for r in report.asked(records)
                    if r["verdict"] != report.NO_ANSWER and r["linux"] != answers.LINUX_SAME})
    return {answer: f"a{place}" for place, answer in enumerate(found)}


def key(record, others):
    """The key of the colour of RECORD's cell: LINUX for Linux's answer,
    NONE for no answer, NOT_ASKED, or its class's key in OTHERS."""
    if record["verdict"] == report.NOT_ASKED:
        return NOT_ASKED
    if record["verdict"] == report.NO_ANSWER:
        return NONE
    return LINUX if record["linux"] == answers.LINUX_SAME else others[answer_class(record)]


def colours(others):
    """Each colour of the page: its key, what it stands for and the colour."""
    return ([(LINUX, "Linux's answer", page_style.LINUX)]
            + [(k, answer, page_style.colour(place))
               for place, (answer, k) in enumerate(others.items())]
            + [(NONE, "no answer", page_style.NO_ANSWER),
               (NOT_ASKED, "not asked", page_style.NOT_ASKED)])


def swatch(k):
    return f'<span class="swatch answer-{k}"></span>'


def mark(verdict):
    symbol, meaning = MARKS[verdict]
    return f'<span class="mark {VERDICT_CLASSES[verdict]}" title="{esc(meaning)}">{symbol}</span>'


def plural(count, thing):
    return f"{count} {thing}{'' if count == 1 else 's'}"


def grid_cell(record, others):
    if record is None:
        return '<td class="cell">-</td>'
    text = esc(report.in_full(record))
    return (f'<td class="cell answer-{key(record, others)}" title="{text}">'
            f'{mark(record["verdict"])}<details><summary>{clipped(short(record))}</summary>'
            f'<pre>{text}</pre></details></td>')


def rows_of(records):
    """The records by row, in their order: (platform, user, host) and the
    row's records by (flavour, asker); the host only where the records
    come from more than one."""
    hosts = {r["host"] for r in records}
    rows = {}
    for r in records:
        host = r["host"] if len(hosts) > 1 else ""
        rows.setdefault((r["platform"], r["user"], host), {})[(r["flavour"], r["asker"])] = r
    return rows


def grid_row(label, user, found, others, shown):
    """A row of the table: its platform's LABEL, its USER and its cells,
    the records FOUND, in the columns SHOWN, or one cell that says why it
    was not asked; its kind, suite and the keys of its answers' colours
    for the filters."""
    first = next(iter(found.values()))
    not_asked = found.get(("-", "-"))
    cells = ("".join(grid_cell(found.get(column), others) for column in shown)
             if not not_asked else
             f'<td class="cell answer-{NOT_ASKED}" colspan="{len(shown)}">'
             f'{mark(report.NOT_ASKED)}not asked: {esc(not_asked["note"])}</td>')
    keys = " ".join(dict.fromkeys(key(r, others) for r in found.values()))
    return (f'<tr data-kind="{esc(first["kind"])}" data-suite="{esc(first["suite"])}" '
            f'data-answers="{keys}"><th class="platform" scope="row">{esc(label)}</th>'
            f'<td class="kind">{esc(first["kind"])}</td>'
            f'<td class="suite">{esc(suite_name(first["suite"]))}</td>'
            f'<td class="user">{esc(user)}</td>{cells}</tr>')


def suite_name(suite):
    """How a row's suite is shown: its code name, "-" for none."""
    return suite or "-"


def summary(records, others):
    """The answers in short, as the terminal's summary (summary.summary)
    gives them, but each cell by its name: Linux's counted, each other
    with its platforms, the cells with no answer and the platforms not
    asked, each with its colour."""
    asked = report.asked(records)
    same = sum(r["linux"] == answers.LINUX_SAME for r in asked)
    items = [f"{swatch(LINUX)}Linux's answer: {same} of {plural(len(asked), 'cell')}"]
    for answer, platforms in report.other_answers(records).items():
        cells = sum(len(found) for _, found, _ in platforms)
        where = "".join(f"<li>{esc(name)}" + ("" if len(found) == len(every) else ": " + esc(
            ", ".join(report.cell_name(r) for r in found))) + "</li>"
            for name, found, every in platforms)
        items.append(f"<details><summary>{swatch(others[answer])}{clipped(answer)}: "
                     f"{plural(cells, 'cell')} of {plural(len(platforms), 'platform')}"
                     f"</summary><ul>{where}</ul></details>")
    none = [r for r in asked if r["verdict"] == report.NO_ANSWER]
    if none:
        where = "".join(f"<li>{esc(r['platform'])}, {esc(report.cell_name(r))}: "
                        f"{esc(r['note'])}</li>" for r in none)
        items.append(f"<details><summary>{swatch(NONE)}no answer: {plural(len(none), 'cell')}"
                     f"</summary><ul>{where}</ul></details>")
    items += [f"{swatch(NOT_ASKED)}not asked: {esc(r['platform'])}: {esc(r['note'])}"
              for r in records if r["verdict"] == report.NOT_ASKED]
    return "".join(f"<li>{item}</li>" for item in items)


def legend(records, others):
    """What the colours and the marks say, each mark with its count."""
    shades = "".join(f'<li>{swatch(k)}{clipped(meaning)}</li>'
                     for k, meaning, _ in colours(others))
    marks = "".join(f'<li>{mark(v)}{esc(v)}: {sum(r["verdict"] == v for r in records)}</li>'
                    for v in report.VERDICTS)
    return (f'<p class="note">The colour: the class of the cell\'s answer.</p>'
            f'<ul class="key colours">{shades}</ul>'
            f'<p class="note">The mark: its verdict, against the expected answers.</p>'
            f'<ul class="key marks">{marks}</ul>')


def checkboxes(group, title, choices):
    """A fieldset of ticked checkboxes named GROUP, one per CHOICE (its
    value and its label, as HTML), with buttons that tick all or none."""
    boxes = "".join(f'<label><input type="checkbox" name="{group}" value="{esc(value)}" '
                    f'checked> {label}</label>' for value, label in choices)
    buttons = "".join(f'<button type="button" data-group="{group}" value="{v}">{v}</button>'
                      for v in ("all", "none"))
    return f"<fieldset><legend>{title}{buttons}</legend>{boxes}</fieldset>"


def filters(records, others):
    """The filters by kind, suite and answer; hidden until the page's
    script, which they need, shows them."""
    kinds = dict.fromkeys(r["kind"] for r in records)
    found = {r["suite"] for r in records}
    suites = [s for s in ("",) + tuple(debian.SUITES) if s in found] + sorted(
        found - {""} - set(debian.SUITES))
    present = {key(r, others) for r in records}
    return ('<form class="filters" id="filters" hidden>'
            + checkboxes("kind", "kind", [(k, esc(k)) for k in kinds])
            + checkboxes("suite", "suite", [(s, esc(suite_name(s))) for s in suites])
            + checkboxes("answer", "answer", [(k, swatch(k) + clipped(meaning))
                                              for k, meaning, _ in colours(others)
                                              if k in present])
            + "<output></output></form>")


def timing(run):
    """How long the run took, saying which time it is."""
    if run.timing == report.WALL_TIME:
        return f"in {run.seconds:.1f} s (wall time)"
    return (f"in {run.seconds:.1f} s of platform time (each platform's time, added up: "
            "the records do not hold their runs' wall time)")


def html_page(records, run):
    others = other_classes(records)
    rows = rows_of(records)
    shown = columns(report.asked(records))
    body = "\n".join(grid_row(platform + (f" on {host}" if host else ""), user, found, others,
                              shown)
                     for (platform, user, host), found in rows.items())
    shades = "\n".join(f".answer-{k} {{ background-color: {c}; }}"
                       for k, _, c in colours(others))
    shard = f", shard {esc(run.shard)}" if run.shard else ""
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>peekuser-probe: the platform matrix</title>
<style>{page_style.STYLE}{shades}
</style>
</head>
<body>
<h1>peekuser-probe: the platform matrix</h1>
<p class="run">Asked on <span class="hosts">{esc(", ".join(run.hosts))}</span>{shard},
<time datetime="{run.date()}">{run.date()}</time>,
<span class="seconds">{timing(run)}</span>:
{plural(len(report.asked(records)), "cell")} in {plural(len(rows), "row")}.</p>
<div class="top">
<section class="summary"><h2>Answers</h2><ul class="summary">{summary(records, others)}</ul>
</section>
<section class="legend"><h2>Legend</h2>{legend(records, others)}</section>
{filters(records, others)}
</div>
<table class="matrix">
<colgroup>{"".join(f'<col style="width: {w:g}%">' for w in widths(len(shown)))}</colgroup>
<thead><tr><th scope="col">platform</th><th scope="col">kind</th><th scope="col">suite</th>
<th scope="col">user</th>{"".join(f'<th scope="col">{f}, {a}</th>' for f, a in shown)}</tr>
</thead>
<tbody>
{body}
</tbody>
</table>
<script>{page_style.SCRIPT}</script>
</body>
</html>
"""
