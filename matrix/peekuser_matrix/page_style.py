"""The look of the matrix's page and what its filters do: its style
sheet, its script and the colours of the answers, all held in the page
itself (page writes them there)."""

# Linux's own answer, whatever its class: one calm colour.
LINUX = "#d9eed9"
# Each other class of answer, by its place among those of a page in
# sorted order (see colour).
PALETTE = ("#ffc98a", "#a8cbfa", "#dbb8fa", "#f9a9c1", "#f3e27a", "#96ddd4", "#e2b48f",
           "#c4dc86", "#f2a48c", "#b9b4f2")
# No answer, and a platform not asked: greyed.
NO_ANSWER, NOT_ASKED = "#cfcfcf", "#efefef"


def colour(place):
    """The colour of the other answer at PLACE (from 0): the palette's, and
    past its end a hue of its own, a golden angle from the one before."""
    if place < len(PALETTE):
        return PALETTE[place]
    return f"hsl({place * 137.508 % 360:.0f}, 75%, 80%)"


STYLE = """
* { box-sizing: border-box; }
[hidden] { display: none !important; }
body { font: 14px/1.35 system-ui, sans-serif; margin: 1em 1.5em; color: #222; }
h1 { font-size: 1.35em; margin: 0 0 .15em; }
h2 { font-size: 1em; margin: 0 0 .3em; }
p.run { margin: 0 0 .8em; color: #444; }
.top { display: grid; grid-template-columns: minmax(0, 3fr) minmax(0, 2fr); gap: .6em 2em;
  margin-bottom: .8em; }
.top > section, form.filters { border: 1px solid #ccc; border-radius: 4px; padding: .5em .8em; }
ul.summary { list-style: none; margin: 0; padding: 0; }
ul.summary > li { margin: .15em 0; }
ul.summary details ul { margin: .2em 0 .4em; padding-left: 1.6em; columns: 2; font-size: .9em;
  color: #333; }
ul.summary details li { break-inside: avoid; overflow-wrap: anywhere; }
ul.summary summary { cursor: pointer; }
.swatch { display: inline-block; width: 1.1em; height: 1.1em; vertical-align: -.2em;
  border: 1px solid #888; border-radius: 2px; margin-right: .35em; }
ul.key { list-style: none; margin: 0 0 .4em; padding: 0; display: flex; flex-wrap: wrap;
  gap: .25em .5em; }
ul.key li { padding: .05em .45em; border: 1px solid #bbb; border-radius: 3px; }
.note { color: #555; font-size: .9em; margin: .1em 0 .4em; }
form.filters { display: flex; flex-wrap: wrap; gap: .3em 1.2em; align-items: flex-start;
  grid-column: 1 / -1; }
form.filters fieldset { border: 0; margin: 0; padding: 0; }
form.filters legend { font-weight: 600; padding: 0; }
form.filters label { margin-right: .7em; white-space: nowrap; }
form.filters button { font: inherit; font-size: .85em; padding: 0 .4em; margin-left: .3em; }
form.filters output { align-self: center; color: #444; }
table.matrix { border-collapse: collapse; width: 100%; table-layout: fixed; }
.matrix th, .matrix td { border: 1px solid #bbb; padding: .25em .45em; text-align: left;
  vertical-align: top; overflow-wrap: anywhere; }
.matrix thead th { background: #eee; position: sticky; top: 0; z-index: 1; }
.matrix th.platform { font-weight: normal; }
.matrix td.kind, .matrix td.suite, .matrix td.user { color: #444; }
.matrix td.cell summary { cursor: pointer; font-weight: 600; font-size: .93em; }
.matrix td.cell details pre { font-size: .8em; white-space: pre-wrap; overflow-wrap: anywhere;
  margin: .3em 0 0; max-height: 30em; overflow-y: auto; }
.mark { float: right; margin-left: .3em; font-weight: 700; cursor: help; }
ul.key .mark { float: none; margin: 0 .3em 0 0; }
.mark.verdict-differs, .mark.verdict-no-answer { color: #b00000; }
.mark.verdict-same { color: #1d6b1d; }
.mark.verdict-na, .mark.verdict-not-asked { color: #666; }
.answer-none { background-image: repeating-linear-gradient(135deg, transparent 0 6px,
  rgba(0, 0, 0, .08) 6px 9px); }
.answer-not-asked { color: #555; font-style: italic; }
"""

# The filters: each row is shown while its kind, its suite and one of its
# cells' answers are all ticked.
SCRIPT = """
"use strict";
(function () {
  const form = document.getElementById("filters");
  const rows = Array.from(document.querySelectorAll("table.matrix tbody tr"));
  function ticked(group) {
    return new Set(Array.from(form.querySelectorAll(`input[name="${group}"]:checked`),
                              box => box.value));
  }
  function filter() {
    const kinds = ticked("kind"), suites = ticked("suite"), answers = ticked("answer");
    let shown = 0;
    for (const row of rows) {
      row.hidden = !(kinds.has(row.dataset.kind) && suites.has(row.dataset.suite)
                     && row.dataset.answers.split(" ").some(key => answers.has(key)));
      shown += row.hidden ? 0 : 1;
    }
    form.querySelector("output").value = `${shown} of ${rows.length} rows shown`;
  }
  form.addEventListener("change", filter);
  form.addEventListener("click", event => {
    const button = event.target.closest("button[data-group]");
    if (!button) return;
    for (const box of form.querySelectorAll(`input[name="${button.dataset.group}"]`))
      box.checked = button.value === "all";
    filter();
  });
  form.hidden = false;
  filter();
})();
"""
