"""The status line of a sweep: runs done of all, failed, how far the running runs are, and
the time left.

The time left comes from the ticks per second of the runs going now (their progress marks),
not from the runs that have ended: those of one sweep differ by orders of magnitude, and the
long ones are what a sweep waits for. A run not yet seen to move (in fixplan's set-up) counts
at the others' mean rate; with none seen moving the time left is not known yet."""

import time

import runlib


def format_duration(seconds):
    seconds = int(round(seconds))
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m}:{s:02d}"


def time_left(progress, waiting, ticks=runlib.TICKS):
    """Seconds left, or None: progress is [(ticks done, ticks per second or None)] of the
    running runs, waiting the number of runs not started, which go at the running ones' pace."""
    rates = [rate for _, rate in progress if rate]
    if not rates or not progress:
        return None
    pace = sum(rates) / len(rates) * len(progress)  # ticks per second of all running runs
    left = sum(ticks - done for done, _ in progress) + waiting * ticks
    return left / pace


class Progress:
    """Counts the rows written and shows the status line (runlib.StatusLine) of a sweep."""

    MOST_SHOWN = 4  # running runs whose percentage the line shows

    def __init__(self, total, done=0, failed=0, line=None, clock=time.monotonic):
        self.total, self.done, self.failed = total, done, failed
        self.line = line or runlib.StatusLine()
        self.clock = clock
        self.first_seen = {}  # run -> (time, ticks) when first seen running without a start

    def record(self, row):
        self.done += 1
        if row.get("status") != "ok":
            self.failed += 1

    def update(self, running, waiting, queue="", now=False):
        """running: [(run name, its stderr file, its start on this clock or None)]; waiting:
        runs not started yet, queued on Slurm when queue (the array's states) is given."""
        if not now and not self.line.due():
            return
        t = self.clock()
        progress = []
        for name, stderr_path, started in running:
            ticks = runlib.ticks_done(stderr_path)
            since, at = (started, 0) if started is not None else \
                self.first_seen.setdefault(name, (t, ticks))
            rate = (ticks - at) / (t - since) if t > since and ticks > at else None
            progress.append((ticks, rate))
        text = f"sweep: {self.done} of {self.total} runs done, {self.failed} failed"
        if running:
            shown = ", ".join(f"{100 * ticks // runlib.TICKS}%"
                              for ticks, _ in progress[:self.MOST_SHOWN])
            more = ", ..." if len(progress) > self.MOST_SHOWN else ""
            text += f", {len(running)} running ({shown}{more})"
        if queue:
            text += f", {waiting} queued on Slurm ({queue})"
        elif waiting:
            text += f", {waiting} waiting"
        left = time_left(progress, waiting)
        if not running and not waiting:
            pass  # the last line
        elif left is None:
            text += "; time left not known yet"
        else:
            text += f"; about {format_duration(left)} left"
        self.line.show(text, now=now)

    def note(self, text):
        self.line.note(text)

    def end(self):
        self.line.end()
