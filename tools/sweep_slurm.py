"""The Slurm backend of tools/sweep.

The runs still to do go to the cluster as one job array (sbatch), several runs per task when
there are more runs than the cluster's MaxArraySize. Each task runs `tools/sweep --slurm-task`
on its node, which measures its runs as a local sweep does and leaves a record (record.json)
in each run's directory; the submitting sweep turns the records into rows of runs.csv.

Every submitted array is kept as OUT/slurm/array-N.json (its job id and the runs of each task)
until each of its runs has a row, so that a later call waits for it instead of submitting its
runs again. State comes from `squeue -t all` alone (no sacct: accounting is often off), which
forgets a job MinJobAge after it ended: a task whose runs have no record once it has ended, or
has left the queue, failed, with the last state seen in the row's message."""

import glob
import json
import math
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

import runlib

RECORD = "record.json"
STATE_DIR = "slurm"

# squeue's long state names that end a task; the rest (PENDING, RUNNING, COMPLETING, ...) do not.
ENDED = {"COMPLETED", "FAILED", "TIMEOUT", "CANCELLED", "OUT_OF_MEMORY", "NODE_FAIL",
         "BOOT_FAIL", "DEADLINE", "PREEMPTED", "REVOKED", "SPECIAL_EXIT"}
# Status and message of a run whose task ended in a state without leaving its record.
ENDED_WITHOUT_RECORD = {
    "TIMEOUT": ("timeout", "the Slurm task reached its time limit"),
    "OUT_OF_MEMORY": ("killed", "the Slurm task ran out of memory"),
    "NODE_FAIL": ("failed", "the Slurm task's node failed"),
    "CANCELLED": ("killed", "the Slurm task was cancelled"),
    "PREEMPTED": ("killed", "the Slurm task was preempted"),
    "BOOT_FAIL": ("failed", "the Slurm task's node failed to boot"),
    "DEADLINE": ("killed", "the Slurm task passed its deadline"),
}
DEFAULT_MAX_ARRAY_SIZE = 1001  # Slurm's default


class SlurmError(Exception):
    """The cluster refused or could not be asked; the message says what it said."""


def write_record(run_dir, row):
    runlib.write_file(os.path.join(run_dir, RECORD), json.dumps(row, indent=1) + "\n")


def read_record(run_dir):
    """The row a task recorded, or None. Lists the directory rather than stat the file, so a
    shared filesystem's cache of a missing name does not hide a record just written."""
    try:
        if RECORD not in os.listdir(run_dir):
            return None
        with open(os.path.join(run_dir, RECORD), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def missing_tools():
    return [t for t in ("sbatch", "squeue", "scancel") if shutil.which(t) is None]


class Array:
    """One submitted job array: OUT/slurm/array-N.json, kept until each of its runs has a row.

    tasks[i] lists the run descriptions (see Run.desc in tools/sweep) that task i runs in order;
    cancelled is set when a sweep cancelled it on Ctrl-C, so that its unfinished runs are to
    be submitted again rather than counted as failed."""

    def __init__(self, path, doc):
        self.path = path
        self.job = doc.get("job")
        self.timeout = doc.get("timeout")
        self.tasks = doc["tasks"]
        self.cancelled = bool(doc.get("cancelled"))
        self.resolved = set()  # run names that have a row or were handed back

    def names(self):
        return [desc["name"] for chunk in self.tasks for desc in chunk]

    def output(self, task):
        return f"{self.path[:-len('.json')]}_{task}.out"

    def save(self):
        runlib.write_file(self.path, json.dumps(
            {"job": self.job, "timeout": self.timeout, "cancelled": self.cancelled,
             "tasks": self.tasks}, indent=1) + "\n")

    def remove(self):
        for path in (self.path, self.path[:-len(".json")] + ".sh"):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
        for task in range(len(self.tasks)):
            out = self.output(task)
            if os.path.exists(out) and os.path.getsize(out) == 0:
                os.remove(out)


def kept_arrays(out):
    """The arrays earlier calls submitted and did not see to the end; a file without a job id
    (a submission that never got one) is dropped."""
    arrays = []
    for path in sorted(glob.glob(os.path.join(out, STATE_DIR, "array-*.json"))):
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError):
            continue
        array = Array(path, doc)
        if array.job:
            arrays.append(array)
        else:
            array.remove()
    return arrays


def _run(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return subprocess.CompletedProcess(argv, 255, "", str(e))


def max_array_size():
    p = _run(["scontrol", "show", "config"])
    m = re.search(r"^MaxArraySize\s*=\s*(\d+)", p.stdout, re.M) if p.returncode == 0 else None
    return int(m.group(1)) if m else DEFAULT_MAX_ARRAY_SIZE


class Cluster:
    """Submits, watches and cancels the arrays of one output directory."""

    def __init__(self, out, name, sweep_path, sbatch_args, throttle, timeout):
        self.out = out
        self.state = os.path.join(out, STATE_DIR)
        self.name = name
        self.sweep_path = sweep_path
        self.sbatch_args = list(sbatch_args)
        self.throttle = throttle
        self.timeout = timeout

    def submit(self, runs):
        """Submits runs (in order) as one array; returns its Array. Raises SlurmError."""
        os.makedirs(self.state, exist_ok=True)
        size = max_array_size()
        per_task = math.ceil(len(runs) / size)
        chunks = [runs[i:i + per_task] for i in range(0, len(runs), per_task)]
        taken = [int(m.group(1)) for p in os.listdir(self.state)
                 for m in [re.fullmatch(r"array-(\d+)\.json", p)] if m]
        base = os.path.join(self.state, f"array-{max(taken, default=0) + 1}")
        array = Array(base + ".json", {"timeout": self.timeout,
                                       "tasks": [[r.desc() for r in c] for c in chunks]})
        for r in runs:  # what is left of an earlier attempt; a run's directory then means
            if os.path.lexists(r.dir):  # that its task got to it
                shutil.rmtree(r.dir)
        runlib.write_file(base + ".sh",
                          "#!/bin/sh\n# tools/sweep: one task of a job array; see array-N.json\n"
                          f"exec {shlex.quote(sys.executable)} {shlex.quote(self.sweep_path)} "
                          f"--slurm-task {shlex.quote(os.path.abspath(array.path))}\n")
        argv = ["sbatch", "--parsable", f"--job-name=sweep-{self.name}",
                f"--array=0-{len(chunks) - 1}" + (f"%{self.throttle}" if self.throttle else ""),
                f"--output={os.path.abspath(base)}_%a.out"]
        if self.timeout:
            argv.append(f"--time={math.ceil(per_task * self.timeout / 60)}")
        argv += self.sbatch_args + [os.path.abspath(base + ".sh")]
        # No Ctrl-C between the submission and keeping its job id: a lost id is a lost array.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            array.save()
            p = _run(argv)
            if p.returncode != 0:
                array.remove()
                said = (p.stderr.strip() or p.stdout.strip()).splitlines()
                raise SlurmError("sbatch refused the array: " + (said[-1] if said else
                                                                 f"exit status {p.returncode}"))
            array.job = p.stdout.strip().split(";")[0]
            array.save()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        return array

    @staticmethod
    def states(arrays):
        """{job: {task: state}} of the arrays' jobs still known to squeue; None when squeue
        could not answer (the controller may be restarting: ask again later)."""
        jobs = [a.job for a in arrays]
        p = _run(["squeue", "-h", "-r", "-t", "all", "-j", ",".join(jobs), "-o", "%i|%T"])
        if p.returncode != 0:
            # squeue names no job at all when every one of them has been forgotten.
            return {} if "Invalid job id" in p.stderr else None
        found = {}
        for line in p.stdout.splitlines():
            ident, _, state = line.strip().partition("|")
            job, sep, task = ident.partition("_")
            if sep and task.isdigit():
                found.setdefault(job, {})[int(task)] = state.split()[0] if state else ""
        return found

    @staticmethod
    def cancel(arrays):
        jobs = [a.job for a in arrays]
        if jobs:
            _run(["scancel"] + jobs)
        for a in arrays:
            a.cancelled = True
            a.save()


def watch(cluster, arrays, runs, mine, complete, make_run, write_row, poll, progress):
    """Waits for the arrays, writing each run's row as its record appears or its task ends
    without one. runs: this sweep's runs still to do (without a row), in order; the ones no
    array holds are submitted first. mine: the names of all of this sweep's runs. complete:
    the names that have a row, kept up to date. make_run(desc) gives the Run of a desc.
    Ctrl-C cancels the arrays, which the next call then submits again."""
    held = {n for a in arrays for n in a.names()}
    todo = [r for r in runs if r.name not in held]
    if todo:
        arrays.append(cluster.submit(todo))
        progress.note(f"sweep: submitted {len(todo)} runs as Slurm job {arrays[-1].job} "
                      f"({len(arrays[-1].tasks)} tasks)")
    last_seen = {}  # (job, task) -> state
    ended_before = set()  # (job, task) seen ended (or gone) in an earlier poll
    try:
        while arrays:
            states = cluster.states(arrays)
            again = []
            for a in list(arrays):
                for task, chunk in enumerate(a.tasks):
                    key = (a.job, task)
                    state = None if states is None else states.get(a.job, {}).get(task)
                    last_seen[key] = state or last_seen.get(key)
                    if state == "PENDING":
                        continue  # no record yet
                    left = collect(cluster.out, a, chunk, complete, write_row)
                    if not left or states is None or (state is not None and state not in ENDED):
                        continue
                    if key not in ended_before:  # one more poll for a late record to show
                        ended_before.add(key)
                        continue
                    for desc in left:
                        a.resolved.add(desc["name"])
                        run = make_run(desc)
                        if a.cancelled:
                            again += [run] if run.name in mine else []
                            continue
                        status, message = without_record(a, task, last_seen[key], state is None,
                                                         os.path.isdir(run.dir))
                        write_row(run.failed_row(status, message, slurm_job=f"{a.job}_{task}"))
                        complete.add(run.name)
                if len(a.resolved) == len(a.names()):
                    a.remove()
                    arrays.remove(a)
            if again:
                arrays.append(cluster.submit(again))
                progress.note(f"sweep: submitted {len(again)} cancelled runs again as Slurm "
                              f"job {arrays[-1].job}")
            running, queued, queue = tally(arrays, states or {}, mine, complete)
            progress.update([(n, os.path.join(cluster.out, n, "stderr.txt"), None)
                             for n in running], queued, queue, now=not arrays)
            if arrays:
                time.sleep(poll)
    except KeyboardInterrupt:
        progress.end()
        if arrays:
            Cluster.cancel(arrays)
            progress.note("sweep: cancelled Slurm job " + ", ".join(a.job for a in arrays))
        raise


def collect(out, array, chunk, complete, write_row):
    """Writes the rows of the records that have appeared for a task's runs; returns the descriptions
    of its runs that are still without one."""
    left = []
    for desc in chunk:
        name = desc["name"]
        if name in array.resolved:
            continue
        if name not in complete:
            row = read_record(os.path.join(out, name))
            if row is None:
                left.append(desc)
                continue
            write_row(row)
            complete.add(name)
        array.resolved.add(name)
    return left


def without_record(array, task, state, gone, started):
    """(status, message) of a run whose task ended without leaving its record."""
    where = f"; the task's output is in {array.output(task)}"
    if not started:
        return "failed", (f"not run: the Slurm task ended ({state or 'left the queue'}) "
                          "before it came to this run" + where)
    if state in ENDED_WITHOUT_RECORD:
        status, why = ENDED_WITHOUT_RECORD[state]
        return status, why + where
    if gone and state not in ENDED:
        return "failed", (f"no record: the Slurm task left the queue while "
                          f"{state or 'never seen'}" + where)
    return "failed", f"no record: the Slurm task ended in state {state}" + where


def tally(arrays, states, mine, complete):
    """(names of the runs going now, number queued, the arrays' task states) of this sweep's
    runs; those of a task that has just ended without their records are neither until they
    get their rows."""
    running, queued, counts = [], 0, {}
    for a in arrays:
        for task, chunk in enumerate(a.tasks):
            state = states.get(a.job, {}).get(task)
            counts[state or "unknown"] = counts.get(state or "unknown", 0) + 1
            left = [s["name"] for s in chunk if s["name"] in mine and s["name"] not in complete]
            if state in ENDED or not left:
                continue
            # A task runs its runs one after the other.
            if state in ("RUNNING", "COMPLETING"):
                running.append(left[0])
                left = left[1:]
            queued += len(left)
    jobs = ", ".join(a.job for a in arrays)
    summary = ", ".join(f"{n} {state}" for state, n in sorted(counts.items()))
    return running, queued, f"job {jobs}: {summary}" if arrays else ""
