"""Shared pieces of bench/run and bench/compare: settings, errors, builds, timed runs, tables.

Nothing here exits: failures are raised as BenchError (bad input carries status 2), and the
scripts' mains turn them into a message and an exit status."""

import argparse
import contextlib
import csv
import hashlib
import io
import json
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
    # Minutes per run in a build whose stores scan; only when named.
    "B5": "1 4 4 0.25 3 20 5 0 0 0 1",
    # Short windows on a small domain: stores grow and shrink every tick.
    "B6": "1 1 2 0.15 4 8 4 0 0 0 1",
}
DEFAULT_SETTINGS = ("B1", "B2", "B3", "B6")
LONG_SETTINGS = ("B4", "B5")

BENCH_DIR = os.path.dirname(os.path.realpath(__file__))
CHECKOUT = os.path.dirname(BENCH_DIR)

# The tools' shared pieces: reading log.txt and stats.txt, and a child measured as tools/sweep
# measures it.
sys.path.insert(0, os.path.join(CHECKOUT, "tools"))
import runlib  # noqa: E402


class BenchError(Exception):
    """A failure the script reports as one message; status 2 for bad input, 1 otherwise."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class Terminated(BaseException):
    """SIGTERM, unwinding like Ctrl-C so runs and worktrees are cleaned up."""


def on_sigterm_unwind():
    def handler(*_):
        raise Terminated()
    signal.signal(signal.SIGTERM, handler)


def script_main(name, main):
    """Runs a script's main: its return value, or a BenchError's message, is the exit status."""
    try:
        return main()
    except BenchError as e:
        print(f"{name}: {e}", file=sys.stderr, flush=True)
        report_problems()
        return e.status
    except KeyboardInterrupt:
        return 130
    except Terminated:
        return 143


class Parser(argparse.ArgumentParser):
    """Bad flags raise a BenchError (one line, status 2) rather than exiting."""

    def error(self, message):
        raise BenchError(message, 2)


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


def add_common_flags(parser):
    parser.add_argument("--settings", default=None,
                        help=f"comma-separated subset of {','.join(SETTINGS)} "
                             f"(default {','.join(DEFAULT_SETTINGS)})")
    parser.add_argument("--with-b4", action="store_true",
                        help="add the long setting B4 to the settings")
    parser.add_argument("--runs", type=int, default=3,
                        help="runs per program and setting (default 3)")
    parser.add_argument("--b4-runs", type=int, default=None,
                        help="runs of B4 and B5, which are long (default: --runs)")
    parser.add_argument("--programs", default=",".join(PROGRAMS),
                        help="comma-separated subset of fixplan,liveplan (default both)")
    parser.add_argument("--csv", metavar="FILE", default=None,
                        help="also write the CSV to FILE (it is always printed to stdout)")
    parser.add_argument("--timeout", type=float, default=None, metavar="SECONDS",
                        help="kill a run after SECONDS of wall time (default: no limit)")
    parser.add_argument("--pin", type=int, default=None, metavar="CPU",
                        help="run every program on CPU alone (as taskset -c CPU would)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2,
                        help="parallel build jobs (default: all cores)")
    parser.add_argument("--keep-scratch", action="store_true",
                        help="keep each run's scratch directory (failed runs are always kept)")


def resolve_settings(args):
    """(settings, programs) named by the common flags; BenchError (status 2) when invalid."""
    if args.runs < 1 or (args.b4_runs is not None and args.b4_runs < 1):
        raise BenchError("--runs and --b4-runs must be at least 1", 2)
    if args.timeout is not None and not args.timeout > 0:
        raise BenchError(f"--timeout must be a positive number of seconds, not {args.timeout}", 2)
    if args.pin is not None and args.pin not in os.sched_getaffinity(0):
        raise BenchError(f"--pin {args.pin}: not a CPU this process may use "
                         f"({','.join(map(str, sorted(os.sched_getaffinity(0))))})", 2)
    if args.csv and not os.access(os.path.dirname(os.path.abspath(args.csv)), os.W_OK):
        raise BenchError(f"--csv {args.csv}: cannot write in its directory", 2)
    if args.settings is None:
        names = list(DEFAULT_SETTINGS)
    else:
        names = [s.strip().upper() for s in args.settings.split(",") if s.strip()]
        bad = [s for s in names if s not in SETTINGS]
        if bad or not names:
            raise BenchError(f"unknown setting(s) {','.join(bad) or '(none)'}; "
                             f"choose from {','.join(SETTINGS)}", 2)
    if args.with_b4:
        names.append("B4")
    names = list(dict.fromkeys(names))
    programs = [p.strip() for p in args.programs.split(",") if p.strip()]
    bad = [p for p in programs if p not in PROGRAMS]
    if bad or not programs:
        raise BenchError(f"unknown program(s) {','.join(bad) or '(none)'}; "
                         f"choose from {','.join(PROGRAMS)}", 2)
    return names, list(dict.fromkeys(programs))


def runs_for(setting, args):
    if setting in LONG_SETTINGS and args.b4_runs is not None:
        return args.b4_runs
    return args.runs


# ---------------------------------------------------------------- builds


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
    # STREAMKWS_INDEXED=OFF keeps older revisions, which had that option, on their default.
    rc = _run_logged(["cmake", "-S", src, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                      "-DSTREAMKWS_TESTS=OFF", "-DSTREAMKWS_WORK_COUNTERS=OFF",
                      "-DSTREAMKWS_INDEXED=OFF", *cmake_args], log)
    if rc != 0:
        raise BenchError(f"CMake configure of {label} failed (log {log}):\n{_tail(log)}")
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
        raise BenchError(f"{label}: no program built")
    return built


def git(*argv, check=True):
    done = subprocess.run(["git", "-C", CHECKOUT, *argv], capture_output=True, text=True)
    if check and done.returncode != 0:
        raise BenchError(f"git {' '.join(argv)} failed: {done.stderr.strip()}")
    return done


def resolve_revision(rev):
    """(commit, tree) of a git revision; BenchError (status 2) when there is no such commit."""
    found = []
    for kind in ("commit", "tree"):
        done = git("rev-parse", "--verify", "--quiet", f"{rev}^{{{kind}}}", check=False)
        if done.returncode != 0 or not done.stdout.strip():
            raise BenchError(f"unknown git revision {rev!r}", 2)
        found.append(done.stdout.strip())
    return tuple(found)


STAMP = "bench-build.json"


def _sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def stamped_programs(build_dir, tree, cmake_args, programs):
    """The programs a build of tree with cmake_args left in build_dir, or None when that build
    is not there whole: another tree or other arguments, a program missing or changed since."""
    try:
        with open(os.path.join(build_dir, STAMP)) as f:
            stamp = json.load(f)
        if stamp["tree"] != tree or stamp["cmake_args"] != list(cmake_args):
            return None
        exes = {}
        for prog in programs:
            if prog not in stamp["programs"]:
                if prog in stamp.get("absent", []):
                    continue
                return None
            path = os.path.join(build_dir, prog, prog)
            if _sha256(path) != stamp["programs"][prog]:
                return None
            exes[prog] = path
        return exes
    except (OSError, ValueError, KeyError, TypeError):
        return None


def build_revision(rev, build_dir, programs, jobs, label, cmake_args=()):
    """Builds revision rev from a throwaway worktree, which is gone again when this returns.

    A build of the same source tree with the same arguments left by an earlier call is used
    as it is (its stamp file records tree, arguments and the programs' digests)."""
    commit, tree = resolve_revision(rev)
    reused = stamped_programs(build_dir, tree, cmake_args, programs)
    if reused:
        note(f"{label}: reusing the build of tree {tree[:12]} in {build_dir}")
        return reused
    tmp = tempfile.mkdtemp(prefix="streamkws-compare-")
    src = os.path.join(tmp, "src")
    try:
        added = git("worktree", "add", "--detach", src, commit, check=False)
        if added.returncode != 0:
            raise BenchError(f"git worktree add failed:\n{added.stderr.strip()}")
        exes = build(src, build_dir, programs, jobs, label, cmake_args)
    finally:
        if os.path.isdir(src):
            git("worktree", "remove", "--force", src, check=False)
        shutil.rmtree(tmp, ignore_errors=True)
        git("worktree", "prune", check=False)
    stamp = {"tree": tree, "commit": commit, "cmake_args": list(cmake_args),
             "programs": {p: _sha256(path) for p, path in exes.items()},
             "absent": [p for p in programs if p not in exes]}
    with open(os.path.join(build_dir, STAMP), "w") as f:
        json.dump(stamp, f, indent=1)
    return exes


def prebuilt_programs(directory, programs):
    """{program: path} of the programs in a build directory (DIR/fixplan/fixplan) or a plain
    directory of programs (DIR/fixplan)."""
    exes = {}
    for prog in programs:
        for path in (os.path.join(directory, prog, prog), os.path.join(directory, prog)):
            if os.path.isfile(path) and os.access(path, os.X_OK):
                exes[prog] = os.path.abspath(path)
                break
    return exes


# ---------------------------------------------------------------- timed runs


class RunResult:
    def __init__(self, user, sys_, wall, maxrss_kib, count, digest, stats=None):
        self.user = user
        self.sys = sys_
        self.wall = wall
        self.maxrss_kib = maxrss_kib
        self.count = count
        self.digest = digest
        self.stats = stats or {}  # stats.txt of a counters build: column -> value


@contextlib.contextmanager
def _child_setting(env, cpu):
    """A program started inside inherits env over this process's own, and runs on cpu alone.

    Both are set here only around the start: the child takes them with it at fork."""
    saved = {name: os.environ.get(name) for name in env}
    affinity = os.sched_getaffinity(0) if cpu is not None else None
    try:
        os.environ.update(env)
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        yield
    finally:
        if affinity is not None:
            os.sched_setaffinity(0, affinity)
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def run_once(exe, setting, label, timeout=None, keep=False, env=None, cpu=None):
    """Runs exe on a setting in a fresh scratch directory; None if the run failed.

    Times come from wait4's rusage of this child alone, not from the program's own log; peak
    memory as runlib.Child measures it."""
    scratch = tempfile.mkdtemp(prefix=f"streamkws-bench-{_file_safe(label)}-{setting}-")
    with _child_setting(env or {}, cpu):
        child = runlib.Child([exe] + SETTINGS[setting].split(), scratch,
                             os.path.join(scratch, "stdout.txt"),
                             os.path.join(scratch, "stderr.txt"), timeout)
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
    digest = _sha256(result)
    stats = runlib.read_stats(os.path.join(scratch, "stats.txt")) or {}
    if not keep:
        shutil.rmtree(scratch, ignore_errors=True)
    return RunResult(child.usage.ru_utime, child.usage.ru_stime, child.wall,
                     child.peak_kib()[0], count, digest, stats)


def _file_safe(text):
    return "".join(c if c.isalnum() or c in "-_." else "_" for c in text)[:40]


def check_counts(results, settings, programs):
    """Every run of a setting, whichever side and program made it, must find the same results.

    results: (program, setting) -> [(side name, RunResult)]. Shouts each disagreement and
    returns True when there was one."""
    bad = False
    for setting in settings:
        per_prog = {}
        for prog in programs:
            runs = results.get((prog, setting), [])
            by_count = {}
            for side, r in runs:
                by_count.setdefault(r.count, []).append(side)
            if len(by_count) > 1:
                loud(f"COUNT MISMATCH on {setting} {prog}: " + _who(by_count))
                bad = True
            elif len({r.digest for _, r in runs}) > 1:
                by_digest = {}
                for side, r in runs:
                    by_digest.setdefault(r.digest[:12], []).append(side)
                loud(f"result.txt DIFFERS on {setting} {prog} (counts agree): "
                     + _who(by_digest))
                bad = True
            if len(by_count) == 1:
                per_prog[prog] = next(iter(by_count))
        if len(set(per_prog.values())) > 1:
            loud(f"COUNT MISMATCH between programs on {setting}: "
                 + ", ".join(f"{p} {c}" for p, c in per_prog.items()))
            bad = True
    return bad


def _who(groups):
    """'100 (a x3), 101 (b x3)': each value with the sides whose runs gave it."""
    parts = []
    for value, sides in groups.items():
        names = ", ".join(f"{s} x{sides.count(s)}" if sides.count(s) > 1 else s
                          for s in dict.fromkeys(sides))
        parts.append(f"{value} ({names})")
    return "; ".join(parts)


def prog_name(exe):
    return os.path.basename(exe)


def median(values):
    return statistics.median(values) if values else float("nan")


# ---------------------------------------------------------------- output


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
    """The rows as CSV text, also written to path when one is given."""
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow(header)
    writer.writerows(rows)
    text = buf.getvalue()
    if path:
        try:
            with open(path, "w") as f:
                f.write(text)
        except OSError as e:
            raise BenchError(f"cannot write {path}: {e.strerror}")
    return text


def print_results(header, rows, csv_path):
    print()
    print(format_table(header, rows))
    print()
    print(write_csv(header, rows, csv_path), end="")
    if csv_path:
        note(f"CSV written to {csv_path}")
