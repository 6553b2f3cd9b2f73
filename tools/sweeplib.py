"""tools/sweep: run fixplan and liveplan over a grid of settings and collect one CSV row per run.

An experiment is a JSON or TOML file, or --set lists on the command line, or both
(--set replaces the file's list for that parameter).  The grid is every combination
of the listed values.  Each run gets its own directory under the output directory,
named after its values, so nothing is overwritten.  Runs go on this machine, or with
--slurm as one job array of a Slurm cluster (see sweep_slurm.py).

Exit status:
  0  every run succeeded and every pair of runs agreed
  1  the sweep itself failed (cannot write its output directory or CSV)
  2  bad command line or experiment file, a runs.csv that cannot be read whole or whose
     rows were made otherwise, or another sweep holds the output directory; nothing was run
  3  at least one run failed (non-zero exit, killed, timed out or no log)
  4  the per-tick counts of fixplan and liveplan disagree for some setting
  5  both 3 and 4
  130  interrupted; start the same sweep again to resume
"""

import argparse
import csv
import itertools
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import types

import runlib
import sweep_lock
import sweep_progress
import sweep_slurm

TOOLS = os.path.dirname(os.path.realpath(__file__))
SCRIPT = os.path.join(TOOLS, "sweep")  # what a Slurm task runs on its node

EXIT_OK = 0
EXIT_SWEEP_ERROR = 1
EXIT_BAD_INPUT = 2
EXIT_RUN_FAILED = 3
EXIT_DISAGREE = 4
EXIT_BOTH = 5
EXIT_INTERRUPTED = 130

PROGRAMS = ("fixplan", "liveplan")
MAX_RUNS = 100_000  # a grid larger than this is more likely a typo than a plan


PARAMS = runlib.PARAMS
PARAM_BY_NAME = runlib.PARAM_BY_NAME
VALUE_COLUMNS = runlib.VALUE_COLUMNS

FILE_KEYS = {"name", "description", "programs", "parameters", "timeout", "repeat"}

# One set of columns whatever the backend and options, empty where one does not apply, so
# that every sweep resumes every other's runs.csv.
CSV_COLUMNS = VALUE_COLUMNS + [
    "program", "repeat", "status", "exit_status", "message",
    "setup_cpu_s", "setup_count", "run_cpu_s", "run_count",
    "user_cpu_s", "system_cpu_s", "max_rss_kib", "rss_source", "wall_s",
    "jobs", "max_concurrent", "node", "slurm_job", "build",
] + runlib.PROVENANCE_COLUMNS + ["run"] + runlib.COUNTER_COLUMNS + [runlib.OTHER_COUNTERS]
CROSS_COLUMNS = VALUE_COLUMNS[:7] + [
    "agreement", "first_differing_tick", "fixplan_count", "liveplan_count", "note"]


BadInput = runlib.BadValue


class SweepError(Exception):
    pass


# ---------------------------------------------------------------- experiment


def load_experiment_file(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise BadInput(f"{path}: cannot read: {e.strerror}")
    if path.endswith(".toml"):
        try:
            import tomllib
        except ImportError:
            raise BadInput(f"{path}: TOML needs Python 3.11 or later; use JSON")
        try:
            doc = tomllib.loads(data.decode("utf-8"))
        except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
            raise BadInput(f"{path}: not valid TOML: {e}")
    else:
        try:
            doc = json.loads(data.decode("utf-8"))
        except json.JSONDecodeError as e:
            raise BadInput(f"{path}: not valid JSON: {e}")
        except UnicodeDecodeError as e:
            raise BadInput(f"{path}: not valid JSON: {e}")
    if not isinstance(doc, dict):
        raise BadInput(f"{path}: the experiment must be an object with a 'parameters' table")
    return doc


def parse_set(text):
    """'window=1,2,5' or 'window=1..5' -> ('window', [values])."""
    if "=" not in text:
        raise BadInput(f"--set {text!r}: expected NAME=VALUE[,VALUE...]")
    name, _, rest = text.partition("=")
    name = name.strip()
    values = []
    for item in rest.split(","):
        item = item.strip()
        m = re.fullmatch(r"(-?\d+)\.\.(-?\d+)", item)
        try:
            if m:
                a, b = int(m.group(1)), int(m.group(2))
                if b < a:
                    raise BadInput(f"--set {text!r}: empty range {item}")
                if b - a + 1 > MAX_RUNS:
                    raise BadInput(f"--set {text!r}: the range {item} has {b - a + 1} values; "
                                   f"a sweep makes at most {MAX_RUNS} runs")
                values.extend(range(a, b + 1))
            elif re.fullmatch(r"-?\d+", item):
                values.append(int(item))
            else:
                values.append(float(item))
        except BadInput:
            raise
        except ValueError:
            raise BadInput(f"--set {text!r}: {item!r} is not a number")
    return name, values


def build_grid(doc, where, overrides, programs_flag):
    """Validates the experiment and returns (name, programs, timeout, settings)."""
    for key in doc:
        if key not in FILE_KEYS:
            raise BadInput(f"{where}: unknown key {key!r} (known: {', '.join(sorted(FILE_KEYS))})")
    params = doc.get("parameters", {})
    if not isinstance(params, dict):
        raise BadInput(f"{where}: 'parameters' must be a table of name = value or list")
    lists = {}
    for raw_name, raw in list(params.items()) + overrides:
        p = PARAM_BY_NAME.get(raw_name)
        if p is None:
            known = ", ".join(p.name for p in PARAMS)
            raise BadInput(f"{where}: unknown parameter {raw_name!r} (known: {known})")
        values = raw if isinstance(raw, list) else [raw]
        if not values:
            raise BadInput(f"{where}: parameter {p.name} has an empty list")
        lists[p.name] = list(dict.fromkeys(p.check(v, where) for v in values))
    for p in PARAMS:
        lists.setdefault(p.name, [p.default])
    size = math.prod(len(v) for v in lists.values())
    if size > MAX_RUNS:
        raise BadInput(f"{where}: the grid has {size} settings ("
                       + " x ".join(f"{len(lists[p.name])} {p.name}" for p in PARAMS
                                    if len(lists[p.name]) > 1)
                       + f"); a sweep makes at most {MAX_RUNS} runs")

    programs = programs_flag if programs_flag is not None else doc.get("programs", list(PROGRAMS))
    if (not isinstance(programs, list) or not programs
            or any(x not in PROGRAMS for x in programs)):
        raise BadInput(f"{where}: programs must be a non-empty list of fixplan and liveplan, "
                       f"got {programs!r}")
    timeout = doc.get("timeout")
    if timeout is not None and not positive_seconds(timeout):
        raise BadInput(f"{where}: timeout must be a positive number of seconds, "
                       f"not {timeout!r}")
    name = doc.get("name", "sweep")
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9._-]+", name):
        raise BadInput(f"{where}: name must be letters, digits, '.', '_' or '-'")
    settings = [dict(zip([p.name for p in PARAMS], combo))
                for combo in itertools.product(*(lists[p.name] for p in PARAMS))]
    return name, [x for x in PROGRAMS if x in programs], timeout, settings


def positive_seconds(value):
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value) and value > 0)


def run_name(program, setting, repeat=1):
    """The run's directory: repeat 1 keeps the plain name, so older output resumes;
    repeat None is the counter run of --counters."""
    name = program + "-" + "-".join(p.tag + p.text(setting[p.name]) for p in PARAMS)
    if repeat is None:
        return name + "-counters"
    return name if repeat == 1 else f"{name}-r{repeat}"


def file_repeat(doc, where):
    repeat = doc.get("repeat", 1)
    if isinstance(repeat, bool) or not isinstance(repeat, int) or repeat < 1:
        raise BadInput(f"{where}: repeat must be a whole number of at least 1")
    return repeat


# The build options of the programs, from the CMakeCache.txt of their build directory:
# STREAMKWS_<NAME> options that are on, by these names and in this order, then any other
# (lower case) in alphabetical order; "default" when none is. Tests do not change a program.
BUILD_OPTION_NAMES = {"INDEXED": "indexed", "WORK_COUNTERS": "counters", "SANITIZE": "sanitize"}
NOT_BUILD_OPTIONS = {"TESTS"}
CMAKE_FALSE = {"", "0", "OFF", "NO", "FALSE", "N", "IGNORE", "NOTFOUND"}


def build_cache(program_path):
    """CMakeCache.txt of the build a program comes from (DIR/fixplan/fixplan), or None."""
    d = os.path.dirname(os.path.abspath(program_path))
    for candidate in (d, os.path.dirname(d)):
        cache = os.path.join(candidate, "CMakeCache.txt")
        if os.path.isfile(cache):
            return cache
    return None


def build_options(cache):
    """'default', 'counters', 'indexed+counters', ...; '' when there is no cache to read."""
    if cache is None:
        return ""
    on = []
    try:
        with open(cache, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(r"STREAMKWS_(\w+):BOOL=(.*)", line.strip())
                if m and m.group(1) not in NOT_BUILD_OPTIONS:
                    value = m.group(2).strip().upper()
                    if value not in CMAKE_FALSE and not value.endswith("-NOTFOUND"):
                        on.append(m.group(1))
    except OSError:
        return ""
    order = list(BUILD_OPTION_NAMES)
    on.sort(key=lambda o: (order.index(o) if o in order else len(order), o))
    return "+".join(BUILD_OPTION_NAMES.get(o, o.lower()) for o in on) or "default"


# ---------------------------------------------------------------- outputs of one run


def last_message(path):
    """The last line of the program's stderr that is not a progress mark."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return ""
    lines = [ln.strip(". \t") for ln in text.replace("\r", "\n").split("\n")]
    lines = [ln for ln in lines if ln]
    return lines[-1][:200] if lines else ""


# ---------------------------------------------------------------- CSV


def load_rows(path):
    """(rows already written, whether the file must be written again before rows are appended
    to it). A last row cut short by an interruption is dropped, and an older sweep's rows get
    the columns it did not have, empty; anything else that cannot be read whole is refused,
    naming its line, so that no row is hidden from the resume."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return [], False
    rewrite = False
    if data and not data.endswith(b"\n"):
        data = data[:data.rfind(b"\n") + 1]
        rewrite = True
    try:
        header, rows = runlib.parse_table(data, path)
    except runlib.BadTable as e:
        raise BadInput(f"{e}; repair it or use another --out")
    if header is None:
        return [], rewrite
    if not set(header) <= set(CSV_COLUMNS) or len(set(header)) != len(header):
        raise BadInput(f"{path}: its columns differ from this sweep's; use another --out")
    if header != CSV_COLUMNS:
        # Written by an earlier sweep, with fewer columns: its rows get the new ones, empty,
        # and a repeat index of 1 when it had none (it knew only timed runs).
        for r in rows:
            if "repeat" not in header:
                r["repeat"] = "1"
            for c in CSV_COLUMNS:
                r.setdefault(c, "")
        rewrite = True
    return rows, rewrite


def write_rows(path, rows, columns):
    def fill(f):
        w = csv.DictWriter(f, fieldnames=columns)
        w.writeheader()
        w.writerows(rows)
    runlib.write_file(path, fill)


class RowWriter:
    def __init__(self, path):
        fresh = not os.path.exists(path) or os.path.getsize(path) == 0
        self.f = open(path, "a", newline="", encoding="utf-8")
        # A Slurm task's record is a row as the sweep on its node wrote it: should that be
        # another version, keys it does not know are dropped and missing ones left empty.
        self.w = csv.DictWriter(self.f, fieldnames=CSV_COLUMNS, restval="", extrasaction="ignore")
        if fresh:
            self.w.writeheader()
            self._sync()
            runlib.sync_dir(os.path.dirname(path))

    def write(self, row):
        self.w.writerow(row)
        self._sync()

    def _sync(self):
        self.f.flush()
        os.fsync(self.f.fileno())

    def close(self):
        self.f.close()


# ---------------------------------------------------------------- running


class Run:
    """One run of one program on one setting, in its own directory: a timed run (repeat 1 to
    R) or, with repeat None, the one run of the --counters build."""

    def __init__(self, program, path, setting, repeat, build, out_dir):
        self.program, self.path, self.setting = program, path, setting
        self.repeat, self.build = repeat, build
        self.name = run_name(program, setting, repeat)
        self.dir = os.path.join(out_dir, self.name)
        self.child = None
        self.max_concurrent = 0

    def desc(self):
        """What a Slurm task needs to run it; kept in the array's file."""
        return {"name": self.name, "program": self.program, "path": self.path,
                "setting": self.setting, "repeat": self.repeat, "build": self.build}

    @classmethod
    def from_desc(cls, desc, out_dir):
        return cls(desc["program"], desc["path"], desc["setting"], desc["repeat"],
                   desc["build"], out_dir)

    def start(self, timeout):
        if os.path.lexists(self.dir):
            shutil.rmtree(self.dir)  # a partial result of an interrupted sweep
        os.makedirs(self.dir)
        self.child = runlib.Child([self.path] + runlib.command_values(self.setting), self.dir,
                                  os.path.join(self.dir, "stdout.txt"),
                                  os.path.join(self.dir, "stderr.txt"), timeout)

    def blank_row(self, ran_here=False):
        """The row with the run's own columns filled and every measured one empty."""
        row = dict.fromkeys(CSV_COLUMNS, "")
        row.update(zip(VALUE_COLUMNS, runlib.command_values(self.setting)))
        row.update(program=self.program, repeat="" if self.repeat is None else self.repeat,
                   build=self.build, run=self.name)
        row.update(runlib.provenance(self.path, ran_here))
        return row

    def changed(self, row):
        """Why a recorded row does not stand for this run now, or None when it does."""
        now = runlib.provenance(self.path, ran_here=False)
        if not row.get("program_sha256"):
            return "was recorded without the program's sha256 (by an older sweep)"
        if row["program_sha256"] != now["program_sha256"]:
            return (f"was made by another {self.program} (sha256 {row['program_sha256'][:12]}, "
                    f"now {now['program_sha256'][:12] or 'unreadable'})")
        if row.get("environment", "") != now["environment"]:
            return (f"was made with another environment ({row.get('environment') or 'none'}, "
                    f"now {now['environment'] or 'none'})")
        return None

    def failed_row(self, status, message, slurm_job=""):
        row = self.blank_row()
        row.update(status=status, message=message, slurm_job=slurm_job)
        return row

    def row(self, jobs="", max_concurrent="", slurm_job=""):
        """The row of the run once its program has ended."""
        c = self.child
        pairs = runlib.read_log(os.path.join(self.dir, "log.txt")) or []
        if c.error:
            word = "failed"
        elif c.timed_out:
            word = "timeout"
        elif c.code < 0:
            word = "killed"
        elif c.code != 0:
            word = "failed"
        elif not pairs:
            word = "no-log"
        else:
            word = "ok"
        message = last_message(os.path.join(self.dir, "stderr.txt"))
        if c.error:
            message = c.error
        elif word == "timeout":
            message = (f"exceeded the time limit of {c.deadline - c.started:g} s; "
                       + ("killed" if c.hard_killed else "ended by SIGTERM")
                       + (f" (exit status {c.code})" if c.code >= 0 else ""))
        elif word == "killed":
            message = f"killed by signal {-c.code}" + (f": {message}" if message else "")
        elif word == "ok":
            message = ""
        rss, rss_source = c.peak_kib()
        setup = pairs[0] if len(pairs) >= 2 else ("", "")
        # A run that did not end well has no run pair: its last pair may be fixplan's set-up.
        last = pairs[-1] if pairs and word == "ok" else ("", "")
        usage = c.usage
        row = self.blank_row(ran_here=True)
        row.update(status=word, exit_status=c.code, message=message,
                   setup_cpu_s=setup[0], setup_count=setup[1],
                   run_cpu_s=last[0], run_count=last[1],
                   user_cpu_s=f"{usage.ru_utime:.3f}" if usage else "",
                   system_cpu_s=f"{usage.ru_stime:.3f}" if usage else "",
                   max_rss_kib="" if rss is None else rss, rss_source=rss_source,
                   wall_s=f"{c.wall:.3f}", jobs=jobs, max_concurrent=max_concurrent,
                   node=socket.gethostname(), slurm_job=slurm_job)
        row.update(runlib.counter_cells(runlib.read_stats(os.path.join(self.dir, "stats.txt"))))
        return row


def run_all(pending, jobs, timeout, write_row, progress):
    """Runs pending runs here, at most jobs at once, writing each row once the run has ended."""
    queue = list(pending)
    running = []
    ended = True
    try:
        while queue or running:
            while queue and len(running) < jobs:
                run = queue.pop(0)
                run.start(timeout)
                running.append(run)
                for r in running:
                    r.max_concurrent = max(r.max_concurrent, len(running))
            progress.update([(r.name, os.path.join(r.dir, "stderr.txt"), r.child.started)
                             for r in running], len(queue))
            now = time.monotonic()
            ended = False
            for run in list(running):
                if not run.child.poll(now):
                    continue
                running.remove(run)
                row = run.row(jobs, run.max_concurrent)
                write_row(row)
                ended = True
                if row["status"] != "ok":
                    progress.note(f"sweep: {run.name}: {row['status']}"
                                  + (f" ({row['message']})" if row["message"] else ""))
            if not ended:
                time.sleep(0.02)
    except BaseException:
        progress.end()
        for run in running:
            run.child.kill_and_reap()
        raise
    progress.update([], 0, now=True)


def run_task(table_path):
    """--slurm-task: one task of a job array, on its node. Runs its runs one after the other
    as a local sweep does and leaves each one's record in its directory."""
    with open(table_path, encoding="utf-8") as f:
        table = json.load(f)
    task = int(os.environ["SLURM_ARRAY_TASK_ID"])
    slurm_job = f"{os.environ.get('SLURM_ARRAY_JOB_ID', '')}_{task}"
    out = os.path.dirname(os.path.dirname(os.path.abspath(table_path)))
    signal.signal(signal.SIGTERM, on_terminate)
    signal.signal(signal.SIGHUP, on_terminate)
    try:
        for desc in table["tasks"][task]:
            run = Run.from_desc(desc, out)
            if sweep_slurm.read_record(run.dir) is not None:
                continue  # done before Slurm requeued the task
            run.start(table["timeout"])
            run.child.wait()
            sweep_slurm.write_record(run.dir, run.row(slurm_job=slurm_job))
    except KeyboardInterrupt:
        print(f"sweep: task {slurm_job} ended by a signal", file=sys.stderr)
        return EXIT_INTERRUPTED
    return EXIT_OK


# ---------------------------------------------------------------- main


def default_program(name):
    return os.path.join(os.path.dirname(TOOLS), "build", name, name)


def parse_args(argv):
    ap = argparse.ArgumentParser(
        prog="sweep",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Run fixplan and liveplan for every setting of an experiment; "
                    "one CSV row per run, with a cross-check of their per-tick counts.",
        epilog=(
            "parameters (default in brackets):\n"
            + "".join(f"  {p.name:<12} {'/'.join(p.aliases):<18} {p.meaning} [{p.text(p.default)}]\n"
                      for p in PARAMS)
            + "\nexperiment file (JSON, or TOML with Python 3.11+):\n"
              '  {"name": "window", "programs": ["fixplan", "liveplan"], "timeout": 600,\n'
              '   "repeat": 3, "parameters": {"window": [1, 2, 4, 8], "keywords": 2}}\n'
              "\noutput (in --out, default out/NAME):\n"
              "  runs.csv        one row per run, written when the run has ended\n"
              "  crosscheck.csv  one row per setting run by both programs\n"
              "  experiment.json the sweep's settings, programs and their provenance\n"
              "  sweep.lock      held while a sweep uses OUT (see --break-lock)\n"
              "  report.html     with --report: the page of tools/report\n"
              "  PROGRAM-W..-K..-p..-N..-D..-T..-q../  the run's own directory (-r2 ...: its\n"
              "                  repeats; -counters: the run of the --counters build)\n"
              "  slurm/          with --slurm: the job arrays still to see to the end\n"
            + "\nexit status: 0 all ran and agreed, 1 sweep error, 2 bad input or OUT held by\n"
              "  another sweep (nothing ran), 3 a run failed, 4 counts disagree, 5 both, 130 interrupted (run again to resume)\n"
              "\nFigures of CPU time want --jobs 1 (or --slurm with --slurm-arg=--exclusive):\n"
              "runs at once compete for caches and memory."))
    ap.add_argument("experiment", nargs="?", help="experiment file (.json or .toml)")
    ap.add_argument("--set", action="append", default=[], metavar="NAME=LIST",
                    help="values of one parameter, e.g. window=1,2,4 or streams=2..5; "
                         "replaces the file's list")
    ap.add_argument("--programs", metavar="LIST",
                    help="comma-separated programs to run (default: the file's, else both)")
    ap.add_argument("--out", metavar="DIR", help="output directory (default: out/NAME)")
    ap.add_argument("--fixplan", metavar="PATH", default=None,
                    help="fixplan program (default: build/fixplan/fixplan of this checkout)")
    ap.add_argument("--liveplan", metavar="PATH", default=None,
                    help="liveplan program (default: build/liveplan/liveplan of this checkout)")
    ap.add_argument("-j", "--jobs", type=int, default=None, metavar="N",
                    help="runs at once (default: the number of cores; with --slurm: the "
                         "array's throttle, default none)")
    ap.add_argument("--timeout", type=float, default=None, metavar="SECONDS",
                    help="per-run time limit; a run past it is killed and recorded as timeout")
    ap.add_argument("--repeat", type=int, default=None, metavar="R",
                    help="timed runs per program and setting, each its own row (default: the "
                         "file's, else 1)")
    ap.add_argument("--counters", metavar="DIR",
                    help="also run the programs of DIR, a build configured with "
                         "-DSTREAMKWS_WORK_COUNTERS=ON, once per setting; their stats.txt "
                         "lines become columns")
    ap.add_argument("--retry-failed", action="store_true",
                    help="run again the runs whose recorded status is not ok")
    ap.add_argument("--rerun-changed", action="store_true",
                    help="run again the runs whose row was made by another program (sha256) "
                         "or environment (STREAMKWS_ variables); without it such a row stops "
                         "the sweep")
    ap.add_argument("--report", action="store_true",
                    help="at the end write OUT/report.html as tools/report OUT does")
    ap.add_argument("--break-lock", action="store_true",
                    help=f"take the output directory's {sweep_lock.NAME} even when a sweep on "
                         "another host holds it (one gone from this host is taken over anyway)")
    ap.add_argument("--slurm", action="store_true",
                    help="submit the runs still to do as one Slurm job array and wait for it; "
                         "the output directory and programs must be on a filesystem the "
                         "nodes share")
    ap.add_argument("--slurm-arg", action="append", default=[], metavar="ARG",
                    help="pass ARG to sbatch, e.g. --slurm-arg=--partition=short or "
                         "--slurm-arg=--exclusive")
    ap.add_argument("--poll", type=float, default=None, metavar="SECONDS",
                    help="with --slurm: how often to ask squeue (default 5)")
    ap.add_argument("--slurm-task", metavar="FILE", help=argparse.SUPPRESS)
    return ap.parse_args(argv)


def prepare(args):
    """Everything that can reject the sweep, before any run starts."""
    if args.experiment:
        doc = load_experiment_file(args.experiment)
        where = args.experiment
    elif args.set:
        doc, where = {}, "--set"
    else:
        raise BadInput("give an experiment file or at least one --set NAME=LIST")
    overrides = [parse_set(s) for s in args.set]
    programs = None
    if args.programs is not None:
        programs = [x.strip() for x in args.programs.split(",") if x.strip()]
    name, programs, timeout, settings = build_grid(doc, where, overrides, programs)
    repeat = file_repeat(doc, where)
    if args.repeat is not None:
        if args.repeat < 1:
            raise BadInput("--repeat must be at least 1")
        repeat = args.repeat
    if args.timeout is not None:
        if not positive_seconds(args.timeout):
            raise BadInput(f"--timeout must be a positive number of seconds, not {args.timeout}")
        timeout = args.timeout
    if args.slurm:
        missing = sweep_slurm.missing_tools()
        if missing:
            raise BadInput(f"--slurm needs Slurm's {', '.join(missing)} on PATH")
        if args.poll is not None and not positive_seconds(args.poll):
            raise BadInput(f"--poll must be a positive number of seconds, not {args.poll}")
    elif args.slurm_arg or args.poll is not None:
        raise BadInput("--slurm-arg and --poll go with --slurm")
    jobs = args.jobs
    if jobs is None and not args.slurm:
        jobs = len(os.sched_getaffinity(0))
    if jobs is not None and jobs < 1:
        raise BadInput("--jobs must be at least 1")
    paths = {prog: program_path(prog, getattr(args, prog) or default_program(prog),
                                f"build it or pass --{prog} PATH"
                                + (", or --programs fixplan" if prog == "liveplan" else ""))
             for prog in programs}
    counters = None
    if args.counters:
        cache = os.path.join(args.counters, "CMakeCache.txt")
        if "counters" not in build_options(cache if os.path.isfile(cache) else None).split("+"):
            raise BadInput(f"--counters {args.counters}: not a build directory configured "
                           "with -DSTREAMKWS_WORK_COUNTERS=ON")
        counters = {prog: program_path(prog, os.path.join(args.counters, prog, prog),
                                       f"build {args.counters}") for prog in programs}
    total = len(settings) * len(programs) * (repeat + bool(counters))
    if total > MAX_RUNS:
        raise BadInput(f"the sweep would make {total} runs ({len(settings)} settings x "
                       f"{len(programs)} programs x {repeat + bool(counters)} runs each); "
                       f"at most {MAX_RUNS}")
    out = args.out or os.path.join("out", name)
    runs = [Run(prog, paths[prog], s, r, build_options(build_cache(paths[prog])), out)
            for r in range(1, repeat + 1) for s in settings for prog in programs]
    if counters:
        runs += [Run(prog, counters[prog], s, None, build_options(build_cache(counters[prog])),
                     out) for s in settings for prog in programs]
    experiment = {"name": name, "programs": programs, "paths": paths, "counters": counters,
                  "timeout": timeout, "repeat": repeat, "jobs": jobs,
                  "backend": "slurm" if args.slurm else "local", "slurm_args": args.slurm_arg,
                  "settings": settings, "environment": runlib.run_environment(),
                  "provenance": {p: runlib.provenance(p, ran_here=False)
                                 for p in sorted({r.path for r in runs})}}
    return types.SimpleNamespace(name=name, programs=programs, timeout=timeout, jobs=jobs,
                                 repeat=repeat, settings=settings, out=out, runs=runs,
                                 counters=counters, experiment=experiment)


def program_path(prog, path, hint):
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise BadInput(f"{prog} program {path} is not an executable file; {hint}")
    return os.path.abspath(path)


def crosscheck(plan, rows_by_run, out):
    """One row per setting that both programs ran: the per-tick counts of the first
    successful run of each compared, and every other successful run's count against theirs."""
    result = []
    repeats = list(range(1, plan.repeat + 1)) + ([None] if plan.counters else [])
    for s in plan.settings:
        got = {prog: [rows_by_run[n] for n in (run_name(prog, s, r) for r in repeats)
                      if n in rows_by_run] for prog in PROGRAMS}
        if not got["fixplan"] or not got["liveplan"]:
            continue
        ok = {prog: [r for r in got[prog] if r["status"] == "ok"] for prog in PROGRAMS}
        first = {prog: (ok[prog] or got[prog])[0] for prog in PROGRAMS}
        row = dict(zip(VALUE_COLUMNS[:7], runlib.command_values(s)[:7]))
        row.update(agreement="not-compared", first_differing_tick="",
                   fixplan_count=first["fixplan"]["run_count"],
                   liveplan_count=first["liveplan"]["run_count"], note="")
        if not ok["fixplan"] or not ok["liveplan"]:
            row["note"] = "a run did not succeed"
            result.append(row)
            continue
        try:
            tick, _, _ = runlib.compare_counts(
                os.path.join(out, first["fixplan"]["run"], "result.txt"),
                os.path.join(out, first["liveplan"]["run"], "result.txt"))
        except OSError as e:
            row["note"] = f"cannot read {e.filename}"
            result.append(row)
            continue
        row["agreement"] = "agree" if tick is None else "differ"
        row["first_differing_tick"] = "" if tick is None else tick
        odd = [r for r in ok["fixplan"] + ok["liveplan"]
               if r["run_count"] != first["fixplan"]["run_count"]]
        if tick is None and odd:
            row["agreement"] = "differ"
            row["note"] = f"{odd[0]['run']} counted {odd[0]['run_count']}"
        result.append(row)
    return result


def write_report(out):
    """Runs tools/report on OUT, under the Python its first line names (the one with Debian's
    matplotlib for the figures); True when it wrote the page. It says what it did itself."""
    try:
        return subprocess.run([os.path.join(TOOLS, "report"), out],
                              stdin=subprocess.DEVNULL).returncode == 0
    except OSError as e:
        print(f"sweep: cannot run tools/report: {e.strerror}", file=sys.stderr)
        return False


def changed_rows(plan, rows):
    """[(run name, why)] of the rows that stand for a run of the plan made otherwise than it
    would be now: another program or environment."""
    runs = {r.name: r for r in plan.runs}
    changed = {}
    for row in rows:
        run = runs.get(row["run"])
        why = run.changed(row) if run else None
        if why:
            changed.setdefault(row["run"], why)
    return list(changed.items())


def on_terminate(signum, frame):
    # Ends like an interrupt, so the running programs are ended too.
    raise KeyboardInterrupt


def main(argv):
    try:
        args = parse_args(argv)
    except SystemExit as e:
        return EXIT_BAD_INPUT if e.code else EXIT_OK
    if args.slurm_task:
        return run_task(args.slurm_task)
    out = args.out or "out"
    try:
        plan = prepare(args)
        out = plan.out
        os.makedirs(out, exist_ok=True)
    except BadInput as e:
        print(f"sweep: {e}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except OSError as e:
        print(f"sweep: cannot use output directory {out}: {e.strerror}", file=sys.stderr)
        return EXIT_SWEEP_ERROR
    signal.signal(signal.SIGTERM, on_terminate)
    signal.signal(signal.SIGHUP, on_terminate)
    lock = sweep_lock.Lock(out)
    try:
        lock.take(args.break_lock, note=lambda text: print(text, file=sys.stderr))
        return sweep(args, plan)
    except (BadInput, sweep_lock.Busy) as e:
        print(f"sweep: {e}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        print("\nsweep: interrupted; run the same command again to resume", file=sys.stderr)
        return EXIT_INTERRUPTED
    except sweep_slurm.SlurmError as e:
        print(f"sweep: {e}", file=sys.stderr)
        return EXIT_SWEEP_ERROR
    except OSError as e:
        print(f"sweep: {e.filename or out}: {e.strerror}", file=sys.stderr)
        return EXIT_SWEEP_ERROR
    finally:
        lock.release()


def sweep(args, plan):
    """The sweep of a prepared plan, once it holds its output directory."""
    out = plan.out
    csv_path = os.path.join(out, "runs.csv")
    rows, rewrite = load_rows(csv_path)
    arrays = sweep_slurm.kept_arrays(out)
    if arrays and not args.slurm:
        raise BadInput(f"{out} has Slurm job {', '.join(a.job for a in arrays)} of an "
                       "earlier --slurm sweep: run that again to wait for it, or scancel "
                       f"it and remove {os.path.join(out, sweep_slurm.STATE_DIR)}")
    # The records of Slurm tasks that an earlier sweep did not live to collect are rows too.
    have = {r["run"] for r in rows}
    records = [rec for rec in (sweep_slurm.read_record(r.dir) for r in plan.runs
                               if r.name not in have) if rec is not None]
    changed = changed_rows(plan, rows + records)
    if changed and not args.rerun_changed:
        name, why = changed[0]
        raise BadInput(f"{csv_path}: the row of {name} {why}; --rerun-changed runs "
                       f"the {len(changed)} changed runs again, or use another --out")

    drop = {name for name, _ in changed}
    if args.retry_failed:
        drop |= {r["run"] for r in rows if r["status"] != "ok"}
    if drop or rewrite:
        for name in drop:  # a Slurm task's record would bring the row back
            record = os.path.join(out, name, sweep_slurm.RECORD)
            if os.path.exists(record):
                os.remove(record)
        rows = [r for r in rows if r["run"] not in drop]
        write_rows(csv_path, rows, CSV_COLUMNS)
    complete = {r["run"] for r in rows}
    pending = [r for r in plan.runs if r.name not in complete]
    skipped = len(plan.runs) - len(pending)
    if skipped:
        print(f"sweep: {skipped} of {len(plan.runs)} runs already complete in {csv_path}",
              file=sys.stderr)
    runlib.write_file(os.path.join(out, "experiment.json"),
                      json.dumps(plan.experiment, indent=1) + "\n")
    writer = RowWriter(csv_path)
    mine = {r.name for r in plan.runs}
    progress = sweep_progress.Progress(
        len(plan.runs), done=skipped,
        failed=sum(r["run"] in mine and r["status"] != "ok" for r in rows))

    def write_row(row):
        writer.write(row)
        progress.record(row)

    try:
        # The records that were left (those of changed runs are gone by now).
        for run in pending:
            record = sweep_slurm.read_record(run.dir)
            if record is not None:
                write_row(record)
                complete.add(run.name)
        pending = [r for r in pending if r.name not in complete]
        if args.slurm:
            cluster = sweep_slurm.Cluster(out, plan.name, SCRIPT,
                                          args.slurm_arg, plan.jobs, plan.timeout)
            sweep_slurm.watch(cluster, arrays, pending, mine, complete,
                              lambda desc: Run.from_desc(desc, out), write_row,
                              args.poll or 5.0, progress)
        else:
            run_all(pending, plan.jobs, plan.timeout, write_row, progress)
    finally:
        writer.close()
        progress.end()
    rows_by_run = {r["run"]: r for r in load_rows(csv_path)[0]}
    cross = crosscheck(plan, rows_by_run, out) if len(plan.programs) == 2 else []
    write_rows(os.path.join(out, "crosscheck.csv"), cross, CROSS_COLUMNS)

    mine = [rows_by_run[r.name] for r in plan.runs if r.name in rows_by_run]
    failed = [r for r in mine if r["status"] != "ok"]
    differ = [c for c in cross if c["agreement"] == "differ"]
    for c in differ:
        where = (f"from tick {c['first_differing_tick']}" if c["first_differing_tick"]
                 else f"between runs ({c['note']})")
        print(f"sweep: counts differ {where} at "
              + " ".join(f"{p.tag}={c[col]}" for p, col in zip(PARAMS, VALUE_COLUMNS)),
              file=sys.stderr)
    print(f"sweep: {len(mine)} runs, {len(failed)} failed, "
          f"{sum(c['agreement'] == 'agree' for c in cross)} of {len(cross)} pairs agree; "
          f"results in {csv_path}", file=sys.stderr)
    code = (EXIT_BOTH if failed and differ else EXIT_RUN_FAILED if failed
            else EXIT_DISAGREE if differ else EXIT_OK)
    if args.report and not write_report(out) and code == EXIT_OK:
        code = EXIT_SWEEP_ERROR
    return code
