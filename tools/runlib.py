"""Shared pieces of tools/sweep, tools/plot and bench/: the files a run of fixplan or liveplan
leaves in its directory, and a program started and measured the way every tool measures it.

Standard library only; tools/plot imports it under Debian's /usr/bin/python3 as well."""

import csv
import ctypes
import functools
import hashlib
import io
import math
import os
import signal
import subprocess
import sys
import time

# ---------------------------------------------------------------- the eleven values

INT_MAX = 2**31 - 1  # the programs saturate larger texts here


class BadValue(ValueError):
    """A value outside what the programs take; the message names it."""


class Value:
    """One value of the programs' command line: its runs.csv column and, for the seven a
    sweep varies, its names, kind, limits (high None: no upper limit), default, the tag of a
    run's directory, the symbol of a figure's title and the label of its axis."""

    def __init__(self, position, column, name=None, aliases=(), kind=int, low=0, high=None,
                 default=0, tag="", symbol="", meaning="", label=""):
        self.position, self.column, self.name = position, column, name
        self.aliases, self.kind, self.low, self.high = list(aliases), kind, low, high
        self.default, self.tag, self.symbol = default, tag, symbol
        self.meaning, self.label = meaning, label

    def check(self, value, where):
        """Returns the value as the program gets it, or raises BadValue."""
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise BadValue(f"{where}: {self.name} value {value!r} is not a number")
        if isinstance(value, float) and not math.isfinite(value):
            raise BadValue(f"{where}: {self.name} value {value!r} is not a finite number")
        if self.kind is int:
            if isinstance(value, float):
                if not value.is_integer():
                    raise BadValue(f"{where}: {self.name} value {value!r} is not a whole number")
                value = int(value)
        else:
            value = float(value)
        if value < self.low or (self.high is not None and value > self.high):
            raise BadValue(f"{where}: {self.name} value {value!r} is outside the limits; "
                           f"it must be {self.limits()}")
        return value

    def limits(self):
        return f"from {self.low} to {self.high}" if self.high is not None else f"at least {self.low}"

    def text(self, value):
        return repr(value) if self.kind is float else str(value)


# The limits are the programs' own (core/run_parameters.h and .cc; tools/tests checks them
# against both); probability has none there beyond not nan, but only 0..1 means anything.
VALUES = [
    Value(1, "quiet", "quiet", ["q"], int, 0, 1, 1, "q", "",
          "1 writes only the per-tick counts to result.txt", "quiet (0 or 1)"),
    Value(2, "window_minutes", "window", ["W", "window_minutes"], int, 1, 792, 1, "W", "W",
          "window length in minutes", "window length W (minutes)"),
    Value(3, "keywords", "keywords", ["K"], int, 0, 8, 2, "K", "K",
          "number of query keywords", "number of keywords K"),
    Value(4, "probability", "probability", ["p"], float, 0.0, 1.0, 0.5, "p", "p",
          "probability of each keyword", "keyword probability p"),
    Value(5, "streams", "streams", ["N"], int, 1, INT_MAX, 2, "N", "N",
          "number of streams", "number of streams N"),
    Value(6, "domain", "domain", ["D"], int, 0, 65535, 100, "D", "D",
          "column values are drawn from 1..D-1", "domain size D (column values)"),
    Value(7, "tmax", "tmax", ["Tmax", "T"], int, 1, INT_MAX, 3, "T", "Tmax",
          "most tuple sets in a candidate network", "Tmax (tuple sets per network)"),
    # Ignored by both programs, always 0.
    Value(8, "value8"), Value(9, "value9"), Value(10, "value10"),
    # 1: fixplan writes its own cn.txt; liveplan ignores it.
    Value(11, "generate_cn", default=1),
]
PARAMS = [v for v in VALUES if v.name]  # the seven a sweep varies, in command-line order
PARAM_BY_NAME = {n: v for v in PARAMS for n in [v.name] + v.aliases}
VALUE_COLUMNS = [v.column for v in VALUES]


def command_values(setting):
    """The eleven command-line texts of a setting {name: value} of the seven."""
    return [v.text(setting[v.name]) if v.name else str(v.default) for v in VALUES]


# ---------------------------------------------------------------- files that survive a crash


def sync_dir(path):
    """Makes the names in directory path (a rename into it) survive a crash."""
    fd = os.open(path or ".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_file(path, fill):
    """Writes path whole or not at all: fill (a text, or a function given the open file) goes
    to a temporary file, which is fsynced, renamed into place, and its directory fsynced."""
    tmp = path + ".tmp"
    try:
        with open(tmp, "w", encoding="utf-8", newline="") as f:
            if callable(fill):
                fill(f)
            else:
                f.write(fill)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise
    sync_dir(os.path.dirname(path))


# ---------------------------------------------------------------- CSV files read whole


class BadTable(ValueError):
    """A CSV file that cannot be read whole; the message names the line."""


def parse_table(data, path):
    """(columns, rows as dicts) of CSV bytes data, the contents of file path; (None, []) when
    empty. Anything that would lose or shift a row raises BadTable naming its line."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise BadTable(f"{path}: line {line} is not UTF-8 text")
    # No cell of runs.csv or crosscheck.csv spans lines, so a quote still open at the end of
    # its line is a damaged row, which would swallow the rows after it.
    for number, line in enumerate(text.split("\n"), 1):
        if line.count('"') % 2:
            raise BadTable(f"{path}: line {number} opens a quoted cell that never closes")
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    try:
        table = [(reader.line_num, cells) for cells in reader if cells]
    except csv.Error as e:
        raise BadTable(f"{path}: line {reader.line_num}: {e}")
    if not table:
        return None, []
    columns = table[0][1]
    for number, cells in table[1:]:
        if len(cells) != len(columns):
            raise BadTable(f"{path}: line {number} has {len(cells)} cells, the header "
                           f"{len(columns)}")
    return columns, [dict(zip(columns, cells)) for _, cells in table[1:]]


# ---------------------------------------------------------------- provenance of a run

PROVENANCE_COLUMNS = ["source_revision", "compiler", "cpu_model", "program_sha256", "environment"]
ENV_PREFIX = "STREAMKWS_"


def read_build_file(program_path):
    """{source_revision, compiler} from PROGRAM.provenance, which the build writes beside each
    program; empty values when it is absent (a copied program)."""
    found = {"source_revision": "", "compiler": ""}
    try:
        with open(program_path + ".provenance", encoding="utf-8", errors="replace") as f:
            for line in f:
                key, sep, value = line.partition(":")
                if sep and key.strip() in found:
                    found[key.strip()] = value.strip()
    except OSError:
        pass
    return found


@functools.lru_cache(maxsize=None)
def _sha256(path, mtime_ns, size):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def program_sha256(path):
    """The program file's sha256, "" when it cannot be read; hashed again once it changes."""
    try:
        st = os.stat(path)
        return _sha256(os.path.realpath(path), st.st_mtime_ns, st.st_size)
    except OSError:
        return ""


def run_environment(env=None):
    """The STREAMKWS_ variables a program gets, as 'NAME=value;...' in name order; a line
    break in a value is written \\n, so that the cell stays on its line."""
    env = os.environ if env is None else env
    return ";".join(f"{k}={env[k]}".replace("\r", "\\r").replace("\n", "\\n")
                    for k in sorted(env) if k.startswith(ENV_PREFIX))


@functools.lru_cache(maxsize=None)
def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                key, sep, value = line.partition(":")
                if sep and key.strip() == "model name":
                    return value.strip()
    except OSError:
        pass
    return ""


def provenance(program_path, ran_here=True):
    """The provenance cells of a row of a run of program_path with this process's environment;
    cpu_model only when the run went on this machine."""
    cells = read_build_file(program_path)
    cells.update(cpu_model=cpu_model() if ran_here else "",
                 program_sha256=program_sha256(program_path), environment=run_environment())
    return cells


# ---------------------------------------------------------------- log.txt and result.txt


def read_log(path):
    """Returns the (cpu seconds, count) text pairs of log.txt, or None when unreadable.

    liveplan writes one pair, fixplan two (set-up, then the run)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    pairs, cpu = [], None
    for line in lines:
        if line.startswith("CPU time: "):
            cpu = line[len("CPU time: "):].strip()
        elif line.startswith("Output counter: ") and cpu is not None:
            pairs.append((cpu, line[len("Output counter: "):].strip()))
            cpu = None
    return pairs


def last_count(path):
    """The count of log.txt's last pair as an int, or None when there is none."""
    pairs = read_log(path)
    try:
        return int(pairs[-1][1]) if pairs else None
    except ValueError:
        return None


def count_lines(path):
    """The per-tick running counts of result.txt, tick 1 first.

    In a run that is not quiet the file also holds "now:" lines, empty lines and tuple
    lines; the count lines are exactly the lines that are a bare integer."""
    counts = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and (line.isdigit() or (line[0] == "-" and line[1:].isdigit())):
                counts.append(line)
    return counts


def compare_counts(path_a, path_b):
    """Returns (first differing tick or None, last count of a, last count of b)."""
    a, b = count_lines(path_a), count_lines(path_b)
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i + 1, a[-1], b[-1]
    if len(a) != len(b):
        return min(len(a), len(b)) + 1, (a[-1] if a else ""), (b[-1] if b else "")
    return None, (a[-1] if a else ""), (b[-1] if b else "")


# ---------------------------------------------------------------- stats.txt (work counters)

# The lines core/work_counters.cc writes, as columns: a line's name in lower case with spaces
# as underscores. A line that is not here (a counter added since) goes to OTHER_COUNTERS;
# append its column here to give it a column of its own.
COUNTER_COLUMNS = [
    "probe_steps", "purge_steps", "parent_calls", "stored_results_appended",
    "complete_results", "joins_created", "joins_released", "peak_live_joins",
    "peak_stored_results", "peak_stored_bytes",
]
OTHER_COUNTERS = "other_counters"


def counter_column(name):
    """'probe steps' -> 'probe_steps'."""
    return "_".join(name.strip().lower().split())


def read_stats(path):
    """Returns {column: value} of stats.txt in its order, or None when there is none."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    values = {}
    for line in lines:
        name, sep, value = line.partition(":")
        if sep and name.strip():
            values[counter_column(name)] = value.strip()
    return values


def counter_cells(stats):
    """The counter cells of a runs.csv row: known columns, the rest as 'name=value;...'."""
    cells = {c: "" for c in COUNTER_COLUMNS}
    other = []
    for column, value in (stats or {}).items():
        if column in cells:
            cells[column] = value
        else:
            other.append(f"{column}={value}")
    cells[OTHER_COUNTERS] = ";".join(other)
    return cells


def other_counter(cell, column):
    """The value of column in an other_counters cell, or None."""
    for item in (cell or "").split(";"):
        name, sep, value = item.partition("=")
        if sep and name == column:
            return value
    return None


# ---------------------------------------------------------------- progress of a run

TICKS = 18000  # of every run
TICKS_PER_MARK = 100  # the programs write one "." to standard error per 100 ticks


def ticks_done(stderr_path):
    """How far a run has come, from the marks its standard error holds so far."""
    try:
        with open(stderr_path, "rb") as f:
            marks = f.read().count(b".")
    except OSError:
        return 0
    return min(marks * TICKS_PER_MARK, TICKS)


class StatusLine:
    """One line of status on a stream: redrawn in place on a terminal (at most every `redraw`
    seconds), elsewhere written as a line of its own at most every `every` seconds, so that a
    log file gets a line now and then rather than one per change."""

    def __init__(self, stream=None, every=30.0, redraw=0.5, clock=time.monotonic, tty=None):
        self.stream = stream or sys.stderr
        self.tty = self.stream.isatty() if tty is None else tty
        self.every = redraw if self.tty else every
        self.clock = clock
        self.last = None  # when it was last drawn or written
        self.text = None
        self.drawn = False  # a terminal line is on the screen, without its newline

    def due(self):
        """Whether a show() now could draw: lets a caller skip the work of its text."""
        return self.last is None or self.clock() - self.last >= self.every

    def show(self, text, now=False):
        """Shows text when its time has come, or at once with now=True."""
        t = self.clock()
        if not now and self.last is not None and (t - self.last < self.every or
                                                  (self.tty and text == self.text)):
            return
        self.last, self.text = t, text
        if self.tty:
            self.stream.write("\r\x1b[K" + text)
            self.drawn = True
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def note(self, text):
        """A line of its own above the status line, which is drawn again after it."""
        if self.drawn:
            self.stream.write("\r\x1b[K")
        self.stream.write(text + "\n")
        if self.drawn and self.text is not None:
            self.stream.write(self.text)
        self.stream.flush()

    def end(self):
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()
            self.drawn = False


# ---------------------------------------------------------------- a measured program


def own_peak_kib():
    """This process's peak resident memory so far (VmHWM), 0 when unknown."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


PR_SET_PDEATHSIG = 1
try:
    _prctl = ctypes.CDLL(None, use_errno=True).prctl
except (OSError, AttributeError):
    _prctl = None


def _dies_with(parent):
    """The child's first step after fork: it gets SIGKILL when parent dies, however it dies
    (even by SIGKILL, which leaves it no time to end its programs)."""
    def before_exec():
        if _prctl is not None:
            _prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:  # it died before the request took hold
            os._exit(1)
    return before_exec


class Child:
    """A program running in its own session, so that a kill reaches all it started, and
    killed by the kernel should this process die first.

    CPU times come from wait4 on the child alone. Peak memory: wait4's figure counts the forked
    image of this process (Linux keeps its high-water mark across exec), which is at most this
    process's own peak, so when the figure is not above that, the peak is the program's own
    VmHWM, read from /proc at every poll while it runs; peak_kib() says which it took.

    Past its deadline the program gets SIGTERM, to end with whole lines, and SIGKILL only
    GRACE_SECONDS later. After poll() has returned True: code (exit status, negative: ended
    by that signal), usage (None when it never started), wall (seconds), timed_out,
    hard_killed (it needed the SIGKILL), error (why it could not start, else None)."""

    POLL_SECONDS = 0.02
    GRACE_SECONDS = 2.0  # from SIGTERM at the deadline to SIGKILL

    def __init__(self, argv, cwd, stdout_path, stderr_path, timeout=None):
        self.argv = argv
        self.code, self.usage, self.wall = None, None, 0.0
        self.timed_out = self.hard_killed = False
        self.kill_at = None
        self.error = None
        self.proc = None
        self.hwm_kib = None
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            self.started = time.monotonic()
            try:
                self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=err, start_new_session=True,
                                             preexec_fn=_dies_with(os.getpid()))
            except OSError as e:
                self.error = f"cannot start {argv[0]}: {e.strerror}"
                self.code = 127
        self.floor_kib = own_peak_kib()  # read after the fork: the image it copied is no larger
        self.deadline = self.started + timeout if timeout else None

    def poll(self, now=None):
        """True once the program has ended and been reaped; kills it past its deadline."""
        if self.proc is None or self.proc.returncode is not None:
            return True
        pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
        if pid == 0:
            self._sample_hwm()
            now = time.monotonic() if now is None else now
            if self.deadline is not None and now >= self.deadline and not self.timed_out:
                self.timed_out = True
                self.kill_at = now + self.GRACE_SECONDS
                self.signal(signal.SIGTERM)
            elif self.kill_at is not None and now >= self.kill_at:
                self.kill_at = None
                self.hard_killed = True
                self.kill()
            return False
        self._ended(status, usage)
        return True

    def wait(self):
        """Polls until the program has ended; on any exception kills and reaps it first."""
        try:
            while not self.poll():
                time.sleep(self.POLL_SECONDS)
        except BaseException:
            self.kill_and_reap()
            raise

    def signal(self, signum):
        """Sends signum to the program's process group, all it started included."""
        if self.proc is None or self.proc.returncode is not None:
            return
        try:
            os.killpg(self.proc.pid, signum)
        except ProcessLookupError:
            pass

    def kill(self):
        self.signal(signal.SIGKILL)

    def kill_and_reap(self):
        if self.proc is None or self.proc.returncode is not None:
            return
        self.kill()
        try:
            _, status, usage = os.wait4(self.proc.pid, 0)
        except ChildProcessError:
            self.proc.returncode = -signal.SIGKILL
            return
        self._ended(status, usage)

    def _ended(self, status, usage):
        self.wall = time.monotonic() - self.started
        self.code = self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.usage = usage

    def _sample_hwm(self):
        """The program's own peak so far, once it has replaced the forked copy of us."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            return
        if fields.get("Name", "").strip() != os.path.basename(self.argv[0])[:15]:
            return
        hwm = fields.get("VmHWM", "").split()
        if hwm:
            self.hwm_kib = max(self.hwm_kib or 0, int(hwm[0]))

    def peak_kib(self):
        """(peak resident KiB, source), or (None, "") when it never ran."""
        if self.usage is None:
            return None, ""
        if self.usage.ru_maxrss > self.floor_kib or self.hwm_kib is None:
            return self.usage.ru_maxrss, "rusage"
        return self.hwm_kib, "proc"
