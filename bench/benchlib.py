"""Shared pieces of bench/run and bench/compare: settings, builds, timed runs, tables."""

import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

PROGRAMS = ("fixplan", "liveplan")

# Value 11 = 1 makes fixplan generate cn.txt, which is why every run gets a fresh directory.
SETTINGS = {
    "B1": "1 1 3 0.1 13 100 5 0 0 0 1",
    "B2": "1 2 3 0.2 7 50 5 0 0 0 1",
    "B3": "1 10 2 0.2 4 100 4 0 0 0 1",
    "B4": "1 5 3 0.1 10 50 5 0 0 0 1",
    # Minutes per run in the default build; only when named, with B4's run count.
    "B5": "1 4 4 0.25 3 20 5 0 0 0 1",
}
DEFAULT_SETTINGS = ("B1", "B2", "B3")
LONG_SETTING = "B4"

BENCH_DIR = os.path.dirname(os.path.realpath(__file__))
CHECKOUT = os.path.dirname(BENCH_DIR)

# The tools' shared pieces: reading log.txt, and a child measured as tools/sweep measures it.
sys.path.insert(0, os.path.join(CHECKOUT, "tools"))
import runlib  # noqa: E402


def note(msg):
    print(f"note: {msg}", file=sys.stderr, flush=True)


PROBLEMS = []


def loud(msg):
    """Shouts at once on stderr; report_problems repeats it under the figures."""
    PROBLEMS.append(msg)
    bar = "!" * 72
    print(f"{bar}\n!!! {msg}\n{bar}", file=sys.stderr, flush=True)


def report_problems():
    if PROBLEMS:
        print(f"\n{len(PROBLEMS)} PROBLEM(S):")
        for msg in PROBLEMS:
            print("  !!! " + msg.replace("\n", "\n      "))


def exit_on_sigterm():
    """SIGTERM unwinds like Ctrl-C, so runs and worktrees are cleaned up."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def add_common_flags(parser):
    parser.add_argument("--settings", default=None,
                        help="comma-separated subset of B1,B2,B3,B4 (default B1,B2,B3; "
                             "naming B4 here enables it)")
    parser.add_argument("--with-b4", action="store_true",
                        help="add the long setting B4 to the default set")
    parser.add_argument("--runs", type=int, default=3,
                        help="runs per program and setting (default 3)")
    parser.add_argument("--b4-runs", type=int, default=1,
                        help="runs of B4, which is long (default 1)")
    parser.add_argument("--programs", default=",".join(PROGRAMS),
                        help="comma-separated subset of fixplan,liveplan (default both)")
    parser.add_argument("--csv", metavar="FILE", default=None,
                        help="also write the CSV to FILE (it is always printed to stdout)")
    parser.add_argument("--timeout", type=float, default=None, metavar="SECONDS",
                        help="kill a run after SECONDS of wall time (default: no limit)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2,
                        help="parallel build jobs (default: all cores)")
    parser.add_argument("--keep-scratch", action="store_true",
                        help="keep each run's scratch directory (failed runs are always kept)")


def resolve_settings(args, parser):
    if args.runs < 1 or args.b4_runs < 1:
        parser.error("--runs and --b4-runs must be at least 1")
    if args.settings is None:
        names = list(DEFAULT_SETTINGS)
        if args.with_b4:
            names.append(LONG_SETTING)
    else:
        names = [s.strip().upper() for s in args.settings.split(",") if s.strip()]
        bad = [s for s in names if s not in SETTINGS]
        if bad or not names:
            parser.error(f"unknown setting(s) {','.join(bad) or '(none)'}; "
                         f"choose from {','.join(SETTINGS)}")
        if args.with_b4 and LONG_SETTING not in names:
            names.append(LONG_SETTING)
        names = list(dict.fromkeys(names))
    programs = [p.strip() for p in args.programs.split(",") if p.strip()]
    bad = [p for p in programs if p not in PROGRAMS]
    if bad or not programs:
        parser.error(f"unknown program(s) {','.join(bad) or '(none)'}; "
                     f"choose from {','.join(PROGRAMS)}")
    return names, programs


def runs_for(setting, args):
    return args.b4_runs if setting in (LONG_SETTING, "B5") else args.runs


def _run_logged(cmd, log):
    with open(log, "ab") as out:
        out.write(("$ " + " ".join(cmd) + "\n").encode())
        out.flush()
        return subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT).returncode


def _tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def build(src, build_dir, programs, jobs, label, cmake_args=()):
    """Configures and builds a Release tree; returns {program: path} for the ones that built.

    Each program is its own target so a checkout whose liveplan is missing or broken still
    gives a usable fixplan."""
    os.makedirs(build_dir, exist_ok=True)
    log = os.path.join(build_dir, "bench-build.log")
    open(log, "w").close()
    # A cache left by a different source tree makes CMake refuse to configure.
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache, errors="replace") as f:
            home = next((ln.split("=", 1)[1].strip() for ln in f
                         if ln.startswith("CMAKE_HOME_DIRECTORY:")), None)
        if home and os.path.realpath(home) != os.path.realpath(src):
            note(f"{build_dir} was configured for {home}; starting it afresh")
            shutil.rmtree(build_dir)
            os.makedirs(build_dir)
            open(log, "w").close()
    print(f"building {label}: {src} -> {build_dir}", file=sys.stderr, flush=True)
    rc = _run_logged(["cmake", "-S", src, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                      "-DSTREAMKWS_TESTS=OFF", "-DSTREAMKWS_WORK_COUNTERS=OFF",
                      "-DSTREAMKWS_INDEXED=OFF", *cmake_args], log)
    if rc != 0:
        loud(f"CMake configure of {label} failed (log {log}):\n{_tail(log)}")
        sys.exit(1)
    help_out = subprocess.run(["cmake", "--build", build_dir, "--target", "help"],
                              capture_output=True, text=True).stdout
    # Makefiles list "... name", Ninja "name: phony".
    known = set()
    for ln in help_out.splitlines():
        words = ln.split()
        if words:
            known.update({words[0].rstrip(":"), words[-1]})
    built = {}
    for prog in programs:
        path = os.path.join(build_dir, prog, prog)
        if prog not in known:
            note(f"{label}: no {prog} target in this tree; {prog} skipped")
            continue
        rc = _run_logged(["cmake", "--build", build_dir, "--target", prog, "-j", str(jobs)], log)
        if rc != 0 or not os.access(path, os.X_OK):
            loud(f"{label}: building {prog} FAILED; {prog} skipped (log {log}):\n{_tail(log)}")
            continue
        built[prog] = path
    if not built:
        loud(f"{label}: no program built")
        sys.exit(1)
    return built


class RunResult:
    def __init__(self, user, sys_, wall, maxrss_kib, count, digest, stats=None):
        self.user = user
        self.sys = sys_
        self.wall = wall
        self.maxrss_kib = maxrss_kib
        self.count = count
        self.digest = digest
        self.stats = stats or {}  # stats.txt of a counters build: name -> value


def _read_stats(path):
    """The "name: value" lines of a counters build's stats.txt; {} when there is none."""
    stats = {}
    try:
        with open(path, errors="replace") as f:
            for line in f:
                name, sep, value = line.rpartition(": ")
                if sep and value.strip().isdigit():
                    stats[name] = int(value)
    except OSError:
        pass
    return stats


def _digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def run_once(exe, setting, label, timeout=None, keep=False):
    """Runs exe on a setting in a fresh scratch directory; None if the run failed.

    Times come from wait4's rusage of this child alone, not from the program's own log; peak
    memory as runlib.Child measures it."""
    scratch = tempfile.mkdtemp(prefix=f"streamkws-bench-{label}-{setting}-")
    child = runlib.Child([exe] + SETTINGS[setting].split(), scratch,
                         os.path.join(scratch, "stdout.txt"), os.path.join(scratch, "stderr.txt"),
                         timeout)
    try:
        child.wait()
    except BaseException:
        # Interrupted: the program is down too (wait saw to it) rather than left running.
        if not keep:
            shutil.rmtree(scratch, ignore_errors=True)
        raise
    rc = child.code
    log = os.path.join(scratch, "log.txt")
    result = os.path.join(scratch, "result.txt")
    problem = None
    if child.error:
        problem = child.error
    elif child.timed_out:
        problem = f"killed after {timeout:g} s"
    elif rc != 0:
        problem = f"exit status {rc}"
    elif not os.path.exists(log) or not os.path.exists(result):
        problem = "no log.txt or result.txt written"
    count = None if problem else runlib.last_count(log)
    if not problem and count is None:
        problem = 'no "Output counter: " line in log.txt'
    if problem:
        err_tail = _tail(os.path.join(scratch, "stderr.txt"), 5).strip()
        loud(f"{label} {prog_name(exe)} {setting} FAILED: {problem}; scratch kept in {scratch}"
             + (f"\n{err_tail}" if err_tail else ""))
        return None
    digest = _digest(result)
    stats = _read_stats(os.path.join(scratch, "stats.txt"))
    if not keep:
        shutil.rmtree(scratch, ignore_errors=True)
    return RunResult(child.usage.ru_utime, child.usage.ru_stime, child.wall,
                     child.peak_kib()[0], count, digest, stats)


def check_counts(results, settings, exes, label=""):
    """Every run of a program on a setting, and both programs, must find the same results."""
    bad = False
    tag = f"{label}: " if label else ""
    for setting in settings:
        per_prog = {}
        for prog in exes:
            rs = results.get((prog, setting), [])
            counts = {r.count for r in rs}
            if len(counts) > 1:
                loud(f"{tag}COUNT MISMATCH between runs of {prog} on {setting}: "
                     f"{sorted(counts)}")
                bad = True
            digests = {r.digest for r in rs}
            if len(digests) > 1:
                loud(f"{tag}result.txt DIFFERS between runs of {prog} on {setting}")
                bad = True
            if len(counts) == 1:
                per_prog[prog] = counts.pop()
        if len(set(per_prog.values())) > 1:
            loud(f"{tag}COUNT MISMATCH between programs on {setting}: "
                 + ", ".join(f"{p} {c}" for p, c in per_prog.items()))
            bad = True
    return bad


def prog_name(exe):
    return os.path.basename(exe)


def median(values):
    return statistics.median(values) if values else float("nan")


def format_table(header, rows):
    """Right-aligns numbers, left-aligns text columns."""
    cells = [header] + [[str(c) for c in row] for row in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]
    numeric = [all(_looks_numeric(r[i]) for r in cells[1:]) and len(cells) > 1
               for i in range(len(header))]
    lines = []
    for n, row in enumerate(cells):
        parts = [c.rjust(w) if numeric[i] else c.ljust(w)
                 for i, (c, w) in enumerate(zip(row, widths))]
        lines.append("  ".join(parts).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def _looks_numeric(text):
    try:
        float(text.replace("x", "").replace("%", ""))
        return True
    except ValueError:
        return text in ("-", "")


def write_csv(header, rows, path):
    import csv
    import io
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow(header)
    writer.writerows(rows)
    text = buf.getvalue()
    if path:
        with open(path, "w") as f:
            f.write(text)
    return text
