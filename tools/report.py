"""The HTML report of a sweep's output directory: write_report(OUT) writes OUT/report.html.

One self-contained page: the experiment and where its runs come from, the cross-check
verdict, the failed runs with their messages, figures (inline SVG) of CPU time, peak memory,
result count and work counters, and every row of runs.csv in a table that sorts by the column
whose header is clicked. Opened as report.html#selftest the page checks itself (see SELFTEST)
and writes its verdict into the element #selftest.

Standard library, and matplotlib (Debian's python3-matplotlib) for the figures; without it
the page says so and has no figures."""

import html
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import figures as fg  # noqa: E402
import runlib  # noqa: E402

PROVENANCE_COLUMNS = ["build", "environment", "source_revision", "compiler", "cpu_model",
                      "program_sha256", "node"]


# Missing or damaged input, named: a runs.csv or crosscheck.csv that cannot be read whole.
ReportError = fg.BadInput
read_csv = fg.read_table


def e(text):
    return html.escape(str(text), quote=True)


def definition_list(pairs):
    return "<dl>" + "".join(f"<dt>{e(k)}</dt><dd>{v}</dd>" for k, v in pairs) + "</dl>"


def distinct(rows, column):
    return sorted({r.get(column, "") for r in rows} - {""})


def experiment_section(out_dir, rows):
    pairs = []
    try:
        with open(os.path.join(out_dir, "experiment.json"), encoding="utf-8") as f:
            experiment = json.load(f)
    except (OSError, ValueError):
        experiment = {}
    for key in ("name", "description", "programs", "repeat", "timeout", "jobs", "backend",
                "counters"):
        if experiment.get(key) not in (None, "", []):
            value = experiment[key]
            pairs.append((key, e(", ".join(value) if isinstance(value, list) else value)))
    for program, path in sorted((experiment.get("paths") or {}).items()):
        pairs.append((f"{program} program", f"<code>{e(path)}</code>"))
    settings = experiment.get("settings") or []
    if settings:
        pairs.append(("settings", e(len(settings))))
    pairs.append(("runs.csv rows", e(len(rows))))
    for column in PROVENANCE_COLUMNS:
        values = distinct(rows, column)
        by_program = sorted({(r.get("program", ""), r.get(column, "")) for r in rows
                             if r.get(column)})
        # A value that differs between the programs (their digests) says whose it is.
        if len(values) > 1 and len({p for p, _ in by_program}) == len(by_program):
            shown = [f"{e(p)}: <code>{e(v)}</code>" for p, v in by_program]
        else:
            shown = [f"<code>{e(v)}</code>" for v in values]
        pairs.append((column, "<br>".join(shown) if shown else "<i>not recorded</i>"))
    return "<h2>Experiment</h2>" + definition_list(pairs)


def crosscheck_section(out_dir):
    path = os.path.join(out_dir, "crosscheck.csv")
    if not os.path.exists(path):
        return ("<h2>Cross-check</h2><p class=verdict id=verdict>No crosscheck.csv: the two "
                "programs were not both run.</p>")
    _, rows = read_csv(path)
    tally = {}
    for r in rows:
        tally.setdefault(r.get("agreement", ""), []).append(r)
    agree = len(tally.get("agree", []))
    if agree == len(rows):
        verdict = f"fixplan and liveplan agree on every tick of all {agree} settings."
        css = "good"
    else:
        verdict = (f"{agree} of {len(rows)} settings agree; "
                   + ", ".join(f"{len(v)} {k or 'unknown'}" for k, v in sorted(tally.items())
                               if k != "agree") + ".")
        css = "bad"
    parts = [f"<h2>Cross-check</h2><p class='verdict {css}' id=verdict>{e(verdict)}</p>"]
    others = [r for r in rows if r.get("agreement") != "agree"]
    if others:
        columns = [c for c in rows[0] if c not in ("fixplan_count", "liveplan_count")] + \
            ["fixplan_count", "liveplan_count"]
        parts.append(plain_table(columns, others, "crosscheck"))
    return "".join(parts)


def failures_section(rows):
    runs = fg.latest(rows)
    failed = [r for r in runs if r.get("status") != "ok"]
    if not failed:
        return "<h2>Failed runs</h2><p id=failed>None: every run succeeded.</p>"
    columns = ["run", "program", "status", "exit_status", "message"]
    return (f"<h2>Failed runs</h2><p id=failed>{len(failed)} of {len(runs)} runs did not "
            "succeed:</p>" + plain_table(columns, failed, "failures"))


def plain_table(columns, rows, name):
    head = "".join(f"<th>{e(c)}</th>" for c in columns)
    body = "".join("<tr>" + "".join(f"<td>{e(r.get(c, ''))}</td>" for c in columns) + "</tr>"
                   for r in rows)
    return (f"<table class=plain id={name}><thead><tr>{head}</tr></thead>"
            f"<tbody>{body}</tbody></table>")


def figure_panels(ok_rows):
    """[(title, metrics)] of the figures the page draws."""
    panels = [("CPU time", ["cpu"]), ("Peak memory", ["memory"]), ("Result count", ["results"])]
    counters = fg.present_counters(ok_rows)
    if counters:
        panels.append(("Work counters", counters))
    return panels


def figures_section(csv_path):
    try:
        ok, _ = fg.successful(fg.read_rows(csv_path))
    except (fg.BadInput, ValueError, KeyError) as err:
        return f"<h2>Figures</h2><p>No figures: {e(err)}</p>"
    if not ok:
        return "<h2>Figures</h2><p>No figures: no run succeeded.</p>"
    moving = fg.varying(ok)
    if not moving:
        return "<h2>Figures</h2><p>No figures: every run has the same setting.</p>"
    # The parameter with the most values goes along the x axis, the others get lines.
    x = max(moving, key=lambda n: (len({r[fg.PARAMETERS[n][0]] for r in ok}), -moving.index(n)))
    others = [n for n in moving if n != x]
    try:
        plt = fg.pyplot()
    except RuntimeError as err:
        return f"<h2>Figures</h2><p>No figures: {e(err)}</p>"
    parts = ["<h2>Figures</h2>"]
    for i, (title, metrics) in enumerate(figure_panels(ok)):
        log = any(fg.spans_a_decade([v for r in ok for v in [fg.metric(m)[1](r)]
                                     if v is not None]) for m in metrics)
        try:
            metrics = fg.check_metrics(metrics, ok)
        except fg.BadInput as err:
            parts.append(f"<p>No figure of {e(title.lower())}: {e(err)}</p>")
            continue
        fig = fg.figure(ok, x, others, metrics, log=log)
        parts.append(f"<figure id=figure-{i}>{fg.svg_text(fig, f'f{i}-')}"
                     f"<figcaption>{e(title)} against the {e(fg.PARAMETERS[x][1])}"
                     f"{', logarithmic axis' if log else ''}</figcaption></figure>")
        plt.close(fig)
    return "".join(parts)


def runs_table(columns, rows):
    head = "".join(f"<th data-column={e(c)} tabindex=0>{e(c)}</th>" for c in columns)
    body = "".join("<tr>" + "".join(f"<td>{e(r.get(c, ''))}</td>" for c in columns) + "</tr>"
                   for r in rows)
    return ("<h2>Every run</h2><p>Click a column's header to sort by it; again to reverse.</p>"
            f"<div class=scroll><table id=runs data-rows={len(rows)}><thead><tr>{head}</tr>"
            f"</thead><tbody>{body}</tbody></table></div>")


STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
dl { display: grid; grid-template-columns: max-content auto; gap: .2em 1em; }
dt { font-weight: bold; } dd { margin: 0; }
.verdict.good { color: #1a6b1a; } .verdict.bad { color: #a01010; font-weight: bold; }
table { border-collapse: collapse; font-size: .8em; }
th, td { border: 1px solid #ccc; padding: .15em .4em; white-space: nowrap; }
#runs th { cursor: pointer; background: #eef; position: sticky; top: 0; }
#runs th[aria-sort=ascending]::after { content: " \\25B2"; }
#runs th[aria-sort=descending]::after { content: " \\25BC"; }
.scroll { overflow: auto; max-height: 40em; }
figure { margin: 1em 0; } figure svg { max-width: 100%; height: auto; }
#selftest { font-family: monospace; }
"""

# Errors are caught from the first script on, so the self-test sees any that happen later.
CATCH = """
window.reportErrors = [];
window.onerror = function (message) { window.reportErrors.push(String(message)); };
(function () {
  var original = console.error;
  console.error = function () {
    window.reportErrors.push(Array.prototype.join.call(arguments, " "));
    original.apply(console, arguments);
  };
})();
"""

SORT = """
function cellValue(row, index) {
  var text = row.cells[index].textContent;
  var n = Number(text);
  return text !== "" && !isNaN(n) ? [0, n, text] : [text === "" ? 2 : 1, 0, text];
}
function sortRuns(th) {
  var table = document.getElementById("runs");
  var index = Array.prototype.indexOf.call(th.parentNode.children, th);
  var descending = th.getAttribute("aria-sort") === "ascending";
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  rows.sort(function (a, b) {
    var x = cellValue(a, index), y = cellValue(b, index), order;
    if (x[0] !== y[0]) return x[0] - y[0];  // numbers, then text, then empty cells
    order = x[0] === 0 ? x[1] - y[1] : x[2] < y[2] ? -1 : x[2] > y[2] ? 1 : 0;
    return descending ? -order : order;
  });
  rows.forEach(function (r) { body.appendChild(r); });
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (h) {
    h.removeAttribute("aria-sort");
  });
  th.setAttribute("aria-sort", descending ? "descending" : "ascending");
}
document.getElementById("runs").tHead.addEventListener("click", function (event) {
  var th = event.target.closest("th");
  if (th) sortRuns(th);
});
document.getElementById("runs").tHead.addEventListener("keydown", function (event) {
  if (event.key === "Enter" && event.target.closest("th")) sortRuns(event.target.closest("th"));
});
"""

# report.html#selftest: clicks a numeric header through the DOM twice and checks that the
# column is then ascending and descending, every row still there and no error caught.
SELFTEST = """
function selfTest() {
  var table = document.getElementById("runs");
  var headers = Array.prototype.slice.call(table.tHead.rows[0].cells);
  var verdict = {rows: table.tBodies[0].rows.length, errors: window.reportErrors,
                 figures: document.querySelectorAll("figure svg").length};
  var th = headers.filter(function (h) { return h.dataset.column === "user_cpu_s"; })[0] ||
           headers[0];
  var index = headers.indexOf(th);
  function column() {
    return Array.prototype.map.call(table.tBodies[0].rows, function (r) {
      return cellValue(r, index);
    }).filter(function (v) { return v[0] === 0; }).map(function (v) { return v[1]; });
  }
  function ordered(values, sign) {
    return values.every(function (v, i) { return i === 0 || sign * (v - values[i - 1]) >= 0; });
  }
  var before = table.tBodies[0].rows.length;
  th.dispatchEvent(new MouseEvent("click", {bubbles: true}));
  var up = column();
  th.dispatchEvent(new MouseEvent("click", {bubbles: true}));
  var down = column();
  verdict.column = th.dataset.column;
  verdict.ascending = ordered(up, 1) && th.getAttribute("aria-sort") === "descending";
  verdict.descending = ordered(down, -1);
  verdict.sortedValues = up.length;
  verdict.rowsAfterSort = table.tBodies[0].rows.length;
  verdict.ok = verdict.errors.length === 0 && verdict.ascending && verdict.descending &&
               verdict.rowsAfterSort === before;
  var out = document.getElementById("selftest");
  out.textContent = JSON.stringify(verdict);
  out.hidden = false;
}
// After the load event, so that errors of every script of the page count.
if (location.hash === "#selftest") window.addEventListener("load", function () {
  try { selfTest(); } catch (err) { window.reportErrors.push(String(err)); }
  if (!document.getElementById("selftest").textContent)
    document.getElementById("selftest").textContent = JSON.stringify(
        {ok: false, errors: window.reportErrors});
});
"""


def page(out_dir):
    csv_path = os.path.join(out_dir, "runs.csv")
    if not os.path.isfile(csv_path):
        raise ReportError(f"{out_dir} holds no runs.csv: not the output directory of a sweep")
    columns, rows = read_csv(csv_path)
    name = os.path.basename(os.path.abspath(out_dir))
    sections = [experiment_section(out_dir, rows), crosscheck_section(out_dir),
                failures_section(rows), figures_section(csv_path), runs_table(columns, rows)]
    # The policy keeps the page off the network: nothing but its own inline code and styles.
    return f"""<!DOCTYPE html>
<html lang=en><head><meta charset=utf-8>
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<title>Sweep {e(name)}</title><style>{STYLE}</style><script>{CATCH}</script></head>
<body><h1>Sweep {e(name)}</h1><p><code>{e(os.path.abspath(out_dir))}</code></p>
<pre id=selftest hidden></pre>
{"".join(sections)}
<script>{SORT}{SELFTEST}</script></body></html>
"""


def write_report(out_dir):
    """Writes out_dir/report.html and returns its path. Raises ReportError (bad or missing
    input, named) or OSError (the page could not be written; no partial page is left)."""
    text = page(out_dir)
    path = os.path.join(out_dir, "report.html")
    runlib.write_file(path, text)
    return path
