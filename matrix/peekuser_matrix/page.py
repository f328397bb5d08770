"""The matrix as one self-contained HTML page: platforms and their users
down the side, flavours and askers across the top, each cell coloured by its verdict and showing
the answer in short; the whole output and the expected answer show on
hover and on click.  No scripts and nothing from elsewhere."""

import html

from . import answers, interface, report

STYLE = """
body { font: 15px/1.4 system-ui, sans-serif; margin: 2em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
p.run { margin: 0 0 1.2em; color: #555; }
table.matrix { border-collapse: collapse; }
.matrix th, .matrix td { border: 1px solid #bbb; padding: .35em .6em; text-align: left;
  vertical-align: top; }
.matrix thead th { background: #eee; }
.matrix th.platform { font-weight: normal; white-space: nowrap; }
.matrix td.cell { min-width: 9em; }
.verdict-same { background: #d8f0d8; }
.verdict-differs { background: #ffd9a8; }
.verdict-no-answer { background: #f6b8b8; }
.verdict-na { background: #e8e8e8; color: #666; }
.verdict-not-asked { background: #f4f4f4; color: #666; font-style: italic; }
details summary { cursor: pointer; font-weight: 600; white-space: nowrap; }
details pre { font-size: .85em; white-space: pre-wrap; margin: .4em 0 0; max-width: 40em; }
ul.legend { list-style: none; padding: 0; display: flex; gap: 1em; }
ul.legend li { padding: .2em .6em; border: 1px solid #bbb; }
"""

CLASSES = {report.SAME: "verdict-same", report.DIFFERS: "verdict-differs",
           report.NO_ANSWER: "verdict-no-answer", report.NOT_APPLICABLE: "verdict-na",
           report.NOT_ASKED: "verdict-not-asked"}


def short(record):
    """The answer in a word or two (see report.answer_of), with a granted word's
    value: ESRCH, word 0x..., no answer, cannot execute, TRACEME EPERM
    first where the child could not ask to be traced."""
    if record["stdout"].startswith(answers.WORD) and record["verdict"] in (
            report.SAME, report.DIFFERS):
        return "word 0x" + record["stdout"][len(answers.WORD):].strip()
    return report.answer_of(record)


def grid_cell(record):
    if record is None:
        return '<td class="cell verdict-na">-</td>'
    text = html.escape(report.in_full(record))
    return (f'<td class="cell {CLASSES[record["verdict"]]}" title="{text}">'
            f'<details><summary>{html.escape(short(record))}</summary>'
            f'<pre>{text}</pre></details></td>')


COLUMNS = [(flavour, asker) for flavour in interface.FLAVOURS for asker in interface.ASKERS]


def html_page(records, run):
    hosts = sorted({r["host"] for r in records})
    rows = {}
    for r in records:
        host = r["host"] if len(hosts) > 1 else ""
        rows.setdefault((r["platform"], r["user"], host), {})[(r["flavour"], r["asker"])] = r
    counts = ", ".join(f"{sum(r['verdict'] == v for r in records)} {v}"
                       for v in report.VERDICTS)
    body = []
    for (platform, user, host), found in rows.items():
        label = html.escape(platform + (f" on {host}" if host else ""))
        not_asked = found.get(("-", "-"))
        cells = ("".join(grid_cell(found.get(column)) for column in COLUMNS) if not not_asked
                 else f'<td class="cell verdict-not-asked" colspan="{len(COLUMNS)}">'
                      f'not asked: {html.escape(not_asked["note"])}</td>')
        body.append(f'<tr><th class="platform" scope="row">{label}</th>'
                    f'<td class="user">{html.escape(user)}</td>{cells}</tr>')
    legend = "".join(f'<li class="{c}">{html.escape(v)}</li>' for v, c in CLASSES.items())
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>peekuser-probe: the platform matrix</title>
<style>{STYLE}</style>
</head>
<body>
<h1>peekuser-probe: the platform matrix</h1>
<p class="run">Asked on <span class="hosts">{html.escape(", ".join(run.hosts))}</span>,
<time datetime="{run.date()}">{run.date()}</time>, in {run.seconds:.1f} s: {counts}.</p>
<table class="matrix">
<thead><tr><th scope="col">platform</th><th scope="col">user</th>{"".join(
        f'<th scope="col">{f}, {a}</th>' for f, a in COLUMNS)}</tr></thead>
<tbody>
{chr(10).join(body)}
</tbody>
</table>
<ul class="legend">{legend}</ul>
</body>
</html>
"""
