"""Figures of a runs.csv of tools/sweep: one line per program against one parameter, one panel
per metric. tools/plot writes them to files, tools/report inlines them in its page.

Needs matplotlib (Debian's python3-matplotlib under /usr/bin/python3) only to draw."""

import io
import math
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import runlib  # noqa: E402

# Parameter columns of runs.csv: name, axis label. All but probability are whole numbers.
PARAMETERS = {v.name: (v.column, v.label) for v in runlib.PARAMS}
FRACTIONAL = {v.name for v in runlib.PARAMS if v.kind is float}
ALIASES = {a: v.name for v in runlib.PARAMS for a in v.aliases}
SYMBOLS = {v.name: v.symbol for v in runlib.PARAMS if v.symbol}

# Metric name: axis label, value of one row. These come from the timed runs (the counter
# runs of tools/sweep --counters, which have no repeat index, are left out of them); any
# work counter (a stats.txt line) is a metric too, drawn from the runs that have it.
METRICS = {
    "cpu": ("user CPU time (s)", lambda r: float(r["user_cpu_s"])),
    "memory": ("peak resident memory (MiB)", lambda r: float(r["max_rss_kib"]) / 1024.0),
    "results": ("results (count)", lambda r: float(r["run_count"])),
    "system": ("system CPU time (s)", lambda r: float(r["system_cpu_s"])),
    "wall": ("wall time (s)", lambda r: float(r["wall_s"])),
}
PROGRAM_STYLE = {"fixplan": ("tab:blue", "o"), "liveplan": ("tab:orange", "s")}


class BadInput(Exception):
    pass


def timed(row):
    # A runs.csv from before --repeat has no repeat column and only timed runs.
    return row.get("repeat") is None or row["repeat"] != ""


def counter_metric(column):
    """(axis label, value of one row or None) of a work counter."""
    def value(r):
        text = r.get(column) or runlib.other_counter(r.get(runlib.OTHER_COUNTERS), column)
        return float(text) if text not in (None, "") else None
    unit = "bytes" if column.endswith("_bytes") else "count"
    return f"{column.replace('_', ' ')} ({unit})", value


def metric(name):
    """(axis label, value of one row or None)."""
    if name in METRICS:
        label, value = METRICS[name]
        return label, lambda r: value(r) if timed(r) else None
    return counter_metric(name)


def param_name(text):
    name = ALIASES.get(text, text)
    if name not in PARAMETERS:
        raise BadInput(f"unknown parameter {text!r} (known: {', '.join(PARAMETERS)})")
    return name


def read_table(path):
    """(columns, rows) of a CSV read whole; BadInput naming the line when it cannot be."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise BadInput(f"{path}: {e.strerror}")
    try:
        columns, rows = runlib.parse_table(data, path)
    except runlib.BadTable as e:
        raise BadInput(str(e))
    if columns is None:
        raise BadInput(f"{path} is empty")
    return columns, rows


def read_rows(path):
    columns, rows = read_table(path)
    need = {c for c, _ in PARAMETERS.values()} | {"program", "status", "user_cpu_s",
                                                   "max_rss_kib", "run_count"}
    missing = need - set(columns)
    if missing:
        raise BadInput(f"{path} is not a runs.csv of tools/sweep: it lacks "
                       + ", ".join(sorted(missing)))
    return latest(rows)


def latest(rows):
    """A run recorded again (after --retry-failed) counts once, with its last row."""
    last = {}
    for r in rows:
        last[r.get("run") or id(r)] = r
    return list(last.values())


def number(text):
    v = float(text)
    return int(v) if v.is_integer() else v


def varying(rows):
    """The parameters that take more than one value in rows."""
    return [n for n, (c, _) in PARAMETERS.items() if len({number(r[c]) for r in rows}) > 1]


def successful(rows, where=()):
    """(the rows with status ok among those that match every PARAM=VALUE of where, how many
    of the matching ones are left out)."""
    for item in where:
        name, sep, value = item.partition("=")
        if not sep:
            raise BadInput(f"--where {item!r}: expected PARAM=VALUE")
        col = PARAMETERS[param_name(name.strip())][0]
        try:
            want = float(value)
        except ValueError:
            raise BadInput(f"--where {item!r}: {value!r} is not a number")
        rows = [r for r in rows if float(r[col]) == want]
    ok = [r for r in rows if r["status"] == "ok"]
    return ok, len(rows) - len(ok)


def choose_x(rows, wanted):
    """(x parameter, the other parameters that vary) for rows; wanted is --x or None."""
    moving = varying(rows)
    if wanted:
        x = param_name(wanted)
        if x not in moving:
            value = number(rows[0][PARAMETERS[x][0]])
            raise BadInput(f"--x {wanted}: {x} is {value} in every run drawn, nothing to draw "
                           "against" + (f" (varying: {', '.join(moving)})" if moving else ""))
    elif len(moving) == 1:
        x = moving[0]
    elif not moving:
        raise BadInput("no parameter varies in these runs; nothing to draw against")
    else:
        raise BadInput("several parameters vary (" + ", ".join(moving) + "); choose one with --x")
    return x, [n for n in moving if n != x]


def counters_of(rows):
    counters = set(runlib.COUNTER_COLUMNS)
    for r in rows:
        for item in (r.get(runlib.OTHER_COUNTERS) or "").split(";"):
            if item:
                counters.add(item.partition("=")[0])
    return counters


def present_counters(rows):
    """The work counters some row has a value of, known columns first."""
    others = sorted(counters_of(rows) - set(runlib.COUNTER_COLUMNS))
    return [c for c in runlib.COUNTER_COLUMNS + others
            if any(counter_metric(c)[1](r) is not None for r in rows)]


def check_metrics(names, rows):
    """names as metric names, each checked to have a finite value in some row."""
    counters = counters_of(rows)
    chosen = []
    for m in names:
        m = m.strip() if m.strip() in METRICS else runlib.counter_column(m)
        if m not in METRICS and m not in counters:
            raise BadInput(f"unknown metric {m!r} (known: {', '.join(METRICS)}, or a "
                           f"work counter: {', '.join(runlib.COUNTER_COLUMNS)})")
        value = metric(m)[1]
        have = False
        for r in rows:
            v = value(r)
            if v is not None and not math.isfinite(v):
                raise BadInput(f"run {r.get('run') or '?'} ({r['program']}) has {m} {v}, "
                               "not a finite number")
            have = have or v is not None
        if not have:
            raise BadInput(f"no successful run has {m}"
                           + ("" if m in METRICS else
                              "; work counters come from tools/sweep --counters DIR"))
        if m not in chosen:
            chosen.append(m)
    return chosen


def series(rows, x, others):
    """{(program, other values): sorted [(x, row)]}."""
    xcol = PARAMETERS[x][0]
    groups = {}
    for r in rows:
        key = (r["program"],) + tuple(number(r[PARAMETERS[o][0]]) for o in others)
        groups.setdefault(key, []).append((number(r[xcol]), r))
    for pts in groups.values():
        pts.sort(key=lambda p: p[0])
    return dict(sorted(groups.items(), key=lambda kv: (kv[0][0] != "fixplan", kv[0])))


def fixed_values(rows, x, others):
    """The values that stay the same in every drawn run."""
    return ", ".join(f"{sym}={number(rows[0][PARAMETERS[n][0]])}" for n, sym in SYMBOLS.items()
                     if n != x and n not in others)


def points(pts, value):
    """[(x, median, least, most, number of runs)] of one line, x ascending."""
    by_x = {}
    for xv, r in pts:
        v = value(r)
        if v is not None:
            by_x.setdefault(xv, []).append(v)
    return [(xv, statistics.median(vs), min(vs), max(vs), len(vs))
            for xv, vs in sorted(by_x.items())]


def one_value(rows, column, unknown):
    """The distinct values of a column, joined; unknown when no row has one."""
    values = sorted({(r.get(column) or "").strip() for r in rows} - {""})
    return " / ".join(values) if values else unknown


def provenance(rows):
    """The footer: build mode, runs per point and source revision of the drawn runs."""
    timed_rows = [r for r in rows if timed(r)]
    per_point = {}
    for r in timed_rows:
        key = (r["program"],) + tuple(r[c] for c, _ in PARAMETERS.values())
        per_point[key] = per_point.get(key, 0) + 1
    counts = sorted(set(per_point.values())) or [0]
    runs = (f"{counts[0]}" if len(counts) == 1 else f"{counts[0]} to {counts[-1]}")
    parts = [f"build {one_value(rows, 'build', 'not recorded')}"]
    environment = one_value(rows, "environment", "")
    if environment:
        parts.append(environment)
    parts.append(f"{runs} timed run{'' if runs == '1' else 's'} per point")
    parts.append(f"revision {one_value(rows, 'source_revision', 'not recorded')}")
    return "; ".join(parts)


# ---------------------------------------------------------------- axes

SUPERSCRIPT = str.maketrans("-0123456789", "⁻⁰¹²³⁴⁵⁶⁷⁸⁹")


def decade_labels(lo, hi):
    """A tick formatter for the decades from lo to hi: plain digits when all of them lie
    between 0.01 and 10 000, else 10 with a superscript exponent for each."""
    plain = lo >= 0.01 and hi <= 10 ** 4

    def label(value, _pos=None):
        e = round(math.log10(value)) if value > 0 else 0
        return f"{10.0 ** e:.{max(0, -e)}f}" if plain else "10" + str(e).translate(SUPERSCRIPT)
    return label


def plain_ticks(axis, integer):
    """A linear axis whose labels are the numbers themselves: no offset, no ×10^n."""
    from matplotlib.ticker import MaxNLocator, ScalarFormatter
    formatter = ScalarFormatter(useOffset=False)
    formatter.set_scientific(False)
    axis.set_major_formatter(formatter)
    if integer:
        axis.set_major_locator(MaxNLocator(integer=True))


def spans_a_decade(values):
    positive = [v for v in values if v > 0]
    return bool(positive) and len(positive) == len(values) and \
        max(positive) >= 10 * min(positive)


def scale_values(ax, which, values, log, integer):
    """Sets one axis of ax: logarithmic when asked for and the values span a decade or more,
    with a label at every decade and the limits at whole decades; plain otherwise."""
    from matplotlib.ticker import (FixedLocator, FuncFormatter, LogLocator, NullFormatter,
                                   NullLocator)
    axis = ax.yaxis if which == "y" else ax.xaxis
    if not (log and spans_a_decade(values)):
        plain_ticks(axis, integer)
        return False
    (ax.set_yscale if which == "y" else ax.set_xscale)("log")
    lo = 10.0 ** math.floor(math.log10(min(values)))
    hi = 10.0 ** math.ceil(math.log10(max(values)))
    if which == "x" and integer:
        # Whole-number parameters: every drawn value and every decade between them.
        decades = [10 ** e for e in range(math.ceil(math.log10(min(values))),
                                          math.floor(math.log10(max(values))) + 1)]
        axis.set_major_locator(FixedLocator(sorted(set(values) | set(decades))))
        axis.set_minor_locator(NullLocator())
        axis.set_major_formatter(FuncFormatter(lambda v, _p: f"{v:.0f}"))
        return True
    (ax.set_ylim if which == "y" else ax.set_xlim)(lo, hi)
    axis.set_major_locator(LogLocator(base=10, numticks=100))
    axis.set_major_formatter(FuncFormatter(decade_labels(lo, hi)))
    axis.set_minor_locator(LogLocator(base=10, subs=range(2, 10), numticks=100))
    axis.set_minor_formatter(NullFormatter())
    return True


# ---------------------------------------------------------------- drawing


def pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise RuntimeError("matplotlib is missing: install Debian's python3-matplotlib "
                           "(apt-get install -y python3-matplotlib) and run with /usr/bin/python3")
    # Text stays text and ids stay fixed in the SVG, so it can be searched and diffed.
    matplotlib.rcParams["svg.fonttype"] = "none"
    matplotlib.rcParams["svg.hashsalt"] = "sweep"
    return plt


def figure(rows, x, others, metrics, log=False, logx=False, title=None):
    """A matplotlib figure of the metrics against x (close it with figure.clf or pyplot);
    rows are successful runs."""
    plt = pyplot()
    groups = series(rows, x, others)
    # With lines per combination of the other values, a combination keeps its colour across
    # programs; the program shows in the marker and the line style.
    combos = sorted({key[1:] for key in groups})
    fig, axes = plt.subplots(len(metrics), 1, sharex=True, squeeze=False,
                             figsize=(6.4, 2.5 + 2.0 * len(metrics)))
    spread = False
    drawn_x = []
    for ax, m in zip(axes[:, 0], metrics):
        label, value = metric(m)
        drawn_y = []
        for key, pts in groups.items():
            line_pts = points(pts, value)
            if not line_pts:
                continue
            xs, mids, lows, highs, counts = zip(*line_pts)
            drawn_x += xs
            drawn_y += lows + highs
            program = key[0]
            color, marker = PROGRAM_STYLE.get(program, (None, "^"))
            name = program + "".join(f", {o}={v}" for o, v in zip(others, key[1:]))
            gid = f"{m}-{name.replace(', ', '-').replace('=', '')}"
            if others:
                color = f"C{combos.index(key[1:]) % 10}"
            line, = ax.plot(xs, mids, marker=marker, color=color,
                            label=name, linestyle="-" if program == "fixplan" else "--")
            line.set_gid("series-" + gid)
            spread = spread or max(counts) > 1
            if lows != highs:
                bars = ax.errorbar(xs, mids, yerr=[[md - lo for md, lo in zip(mids, lows)],
                                                   [hi - md for md, hi in zip(mids, highs)]],
                                   fmt="none", ecolor=line.get_color(), capsize=3, lw=1)
                bars.lines[2][0].set_gid("spread-" + gid)
        ax.set_ylabel(label)
        scale_values(ax, "y", drawn_y, log, integer=False)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize="small")
    scale_values(axes[-1, 0], "x", drawn_x, logx, integer=x not in FRACTIONAL)
    axes[-1, 0].set_xlabel(PARAMETERS[x][1])
    heading = title if title is not None else fixed_values(rows, x, others)
    if spread and title is None:
        heading += ("; " if heading else "") + "median of the runs, bars from least to most"
    if heading:
        fig.suptitle(heading, fontsize="medium")
    fig.text(0.01, 0.01, provenance(rows), fontsize="x-small", color="0.35", gid="provenance")
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    return fig


def svg_text(fig, prefix):
    """The figure as an <svg> element for an HTML page; its ids start with prefix, so several
    can share one page."""
    buf = io.StringIO()
    fig.savefig(buf, format="svg", metadata={"Date": None})
    text = buf.getvalue()
    text = text[text.index("<svg"):]
    text = re.sub(r'\bid="([^"]+)"', lambda m: f'id="{prefix}{m.group(1)}"', text)
    return re.sub(r'(url\(#|href="#)([^")]+)', lambda m: m.group(1) + prefix + m.group(2), text)
