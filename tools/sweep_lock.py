"""One sweep per output directory: OUT/sweep.lock, held while a sweep reads and writes OUT.

The lock is made whole in a temporary file and linked into place, so it never exists without
its holder: host, pid, the process's start time (to tell a pid the kernel has given to another
process since) and the time it was taken. A holder on this host that is gone is taken over with
a note; one on another host cannot be checked from here and needs --break-lock."""

import json
import os
import socket
import time

import runlib

NAME = "sweep.lock"


class Busy(Exception):
    """The directory is held; the message names the holder."""


def process_start(pid):
    """The start time of process pid in clock ticks since boot, or None when there is none."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            stat = f.read()
    except OSError:
        return None
    try:
        return int(stat[stat.rindex(")") + 2:].split()[19])
    except (ValueError, IndexError):
        return None


def describe(holder):
    return (f"the sweep of pid {holder.get('pid')} on {holder.get('host')} "
            f"(since {holder.get('started')})")


class Lock:
    def __init__(self, out):
        self.path = os.path.join(out, NAME)
        self.mine = None

    def take(self, break_lock=False, note=print):
        """Takes the lock or raises Busy; note(text) is told of a lock taken over."""
        me = {"host": socket.gethostname(), "pid": os.getpid(),
              "process_start": process_start(os.getpid()),
              "started": time.strftime("%Y-%m-%d %H:%M:%S %z")}
        text = json.dumps(me) + "\n"
        tmp = f"{self.path}.{me['pid']}.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        try:
            for _ in range(3):
                try:
                    os.link(tmp, self.path)
                    runlib.sync_dir(os.path.dirname(self.path))
                    self.mine = text
                    return
                except FileExistsError:
                    pass
                holder, text_now = self.holder()
                if holder is None:
                    continue  # released meanwhile
                why = self.stale(holder, me["host"])
                if why is None and not break_lock:
                    hint = ("; if that sweep is gone, --break-lock takes the lock"
                            if holder.get("host") != me["host"] else "")
                    raise Busy(f"{os.path.dirname(self.path) or '.'} is in use by "
                               f"{describe(holder)}: one sweep per output directory{hint}")
                self._remove_if(text_now)
                note(f"sweep: took over the lock of {describe(holder)}: "
                     + (why or "--break-lock"))
            raise Busy(f"{self.path}: cannot take the lock; other sweeps keep taking it")
        finally:
            os.remove(tmp)

    def holder(self):
        """(holder, its text) of the lock there now; (None, None) when there is none. A lock
        that cannot be read holds nothing known: {} (taken over like a gone holder's)."""
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return None, None
        try:
            holder = json.loads(text)
        except ValueError:
            holder = None
        return (holder if isinstance(holder, dict) else {}), text

    @staticmethod
    def stale(holder, host):
        """Why the holder is known to be gone, or None."""
        if not holder:
            return "the lock file names no holder"
        if holder.get("host") != host:
            return None
        pid = holder.get("pid")
        if not isinstance(pid, int) or pid <= 0:
            return "the lock file names no pid"
        start = process_start(pid)
        if start is None:
            return f"there is no process {pid} on this host"
        if holder.get("process_start") not in (None, start):
            return f"process {pid} is another process now"
        return None

    def _remove_if(self, text):
        """Removes the lock if it still holds text (not one another sweep has just taken)."""
        _, now = self.holder()
        if now == text:
            try:
                os.remove(self.path)
            except FileNotFoundError:
                pass

    def release(self):
        if self.mine is not None:
            self._remove_if(self.mine)
            self.mine = None
