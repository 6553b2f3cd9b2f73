"""tools/sweep --slurm on a real single-node Slurm cluster, started here by tools/slurm-cluster.

Needs root and Debian's munge, slurmctld, slurmd and slurm-client (.ci/run installs them);
without them it says why and exits 77, which CTest counts as skipped. See support.py for the
environment (FIXPLAN, LIVEPLAN, BUILD_DIR)."""

import collections
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from support import (FIXPLAN, LIVEPLAN, TINY, TOOLS, counters_build, read_csv,
                     require_programs, script, sweep_command)

CLUSTER = os.path.join(TOOLS, "slurm-cluster")
SKIPPED = 77
COMMANDS = ("munged", "mungekey", "slurmctld", "slurmd", "sbatch", "squeue", "scancel", "sinfo")


def why_not():
    """Why this machine cannot run the test, or None."""
    missing = [c for c in COMMANDS
               if not (shutil.which(c) or os.access(os.path.join("/usr/sbin", c), os.X_OK))]
    if missing:
        return ("Slurm is not installed (no " + ", ".join(missing) + "); as root: apt-get "
                "install munge slurmctld slurmd slurm-client (.ci/run does)")
    if os.geteuid() != 0:
        return "slurmd must run as root; run the tests as root"
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


class SlurmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="slurm-test-")
        os.chmod(cls.tmp.name, 0o755)  # munged's socket must be reachable by all
        cls.cluster = os.path.join(cls.tmp.name, "cluster")
        started = time.monotonic()
        # Four tasks at most, so that twelve runs go three to a task; the watch stops the
        # daemons should this process die before tearDownClass.
        p = subprocess.run([CLUSTER, "start", cls.cluster, "--watch", str(os.getpid()),
                            "MaxArraySize=4"], capture_output=True, text=True, timeout=60)
        if p.returncode != 0:
            raise AssertionError("tools/slurm-cluster start failed:\n" + p.stderr)
        print(f"\nslurm-cluster: up in {time.monotonic() - started:.1f} s", file=sys.stderr)
        cls.env = dict(os.environ, SLURM_CONF=os.path.join(cls.cluster, "slurm.conf"))
        cls.daemons = {}
        for name in ("munged", "slurmctld", "slurmd"):
            with open(os.path.join(cls.cluster, name + ".pid")) as f:
                cls.daemons[name] = int(f.read())

    @classmethod
    def tearDownClass(cls):
        started = time.monotonic()
        subprocess.run([CLUSTER, "stop", cls.cluster], timeout=60)
        print(f"slurm-cluster: stopped in {time.monotonic() - started:.1f} s", file=sys.stderr)
        running = [name for name, pid in cls.daemons.items() if alive(pid)]
        cls.tmp.cleanup()
        if running:
            raise AssertionError("still running after stop: " + ", ".join(running))

    def setUp(self):
        require_programs(self)
        self.dir = tempfile.mkdtemp(dir=self.tmp.name)
        self.calls = os.path.join(self.dir, "calls.txt")
        self.delay = os.path.join(self.dir, "delay")
        self.set_delay(0)
        # Both programs log their calls and first sleep for the delay the test sets. A sleep
        # ended by a signal (a cancelled task's, which may reach the sleep alone) ends the run
        # there, as the signal would have ended the program.
        self.programs = {
            prog: script(os.path.join(self.dir, prog), f"""\
                echo "{prog} $2" >> "{self.calls}"
                sleep "$(cat "{self.delay}")" || exit $?
                exec "{real}" "$@"
                """) for prog, real in (("fixplan", FIXPLAN), ("liveplan", LIVEPLAN))}

    def set_delay(self, seconds):
        with open(self.delay, "w") as f:
            f.write(f"{seconds}\n")

    def command(self, out, *args):
        return sweep_command(out, "--slurm", "--poll", "0.1", *args,
                             fixplan=self.programs["fixplan"],
                             liveplan=self.programs["liveplan"])

    def sweep(self, out, *args):
        return subprocess.run(self.command(out, *args), capture_output=True, text=True,
                              timeout=60, env=self.env)

    def start_slow(self, name, *args, seconds=1):
        """(out, sweep process, job id) of a sweep of runs that take `seconds` each, started
        in the background and returned once its array's first task runs."""
        self.set_delay(seconds)
        out = os.path.join(self.dir, name)
        sweep = subprocess.Popen(self.command(out, *args), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True, env=self.env)
        job = self.job_of(out)
        self.wait_for(job, "RUNNING")
        return out, sweep, job

    def calls_made(self):
        with open(self.calls) as f:
            return f.read().split("\n")[:-1]

    def job_of(self, out):
        """The id of the one array the sweep in out has submitted, once it has one."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for path in glob.glob(os.path.join(out, "slurm", "array-*.json")):
                with open(path) as f:
                    job = json.load(f).get("job")
                if job:
                    return job
            time.sleep(0.05)
        self.fail(f"no array submitted in {out}")

    def wait_for(self, job, state):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            p = subprocess.run(["squeue", "-h", "-r", "-t", "all", "-j", job, "-o", "%T"],
                               capture_output=True, text=True, env=self.env)
            if state in p.stdout.split():
                return
            time.sleep(0.05)
        self.fail(f"job {job} never {state}")

    def rows(self, out):
        return {r["run"]: r for r in read_csv(os.path.join(out, "runs.csv"))[1]}

    def test_counts_match_a_local_sweep_and_a_second_call_runs_nothing(self):
        counters, _ = counters_build(self.dir)
        args = [*TINY, "--set", "window=1,2", "--repeat", "2", "--counters", counters]
        local_out, out = os.path.join(self.dir, "local"), os.path.join(self.dir, "slurm")
        p = subprocess.run(sweep_command(local_out, "--jobs", "2", *args,
                                         fixplan=self.programs["fixplan"],
                                         liveplan=self.programs["liveplan"]),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        started = time.monotonic()
        p = self.sweep(out, "--jobs", "3", *args)
        took = time.monotonic() - started
        self.assertEqual(p.returncode, 0, p.stderr)
        print(f"slurm sweep of 12 runs: {took:.1f} s", file=sys.stderr)
        job = re.search(r"submitted 12 runs as Slurm job (\d+) \(4 tasks\)", p.stderr)
        self.assertTrue(job, p.stderr)
        # The status line, with the array's task states, and the last one.
        self.assertRegex(p.stderr, r"sweep: \d+ of 12 runs done, 0 failed(, \d+ running "
                                   r"\([\d%, .]+\))?, \d+ queued on Slurm \(job "
                                   + job.group(1) + r": \d+ [A-Z]+")
        self.assertIn("sweep: 12 of 12 runs done, 0 failed\n", p.stderr)

        local, rows = self.rows(local_out), self.rows(out)
        self.assertEqual(sorted(rows), sorted(local))
        header = read_csv(os.path.join(out, "runs.csv"))[0]
        # From the provenance columns on: what made the run, then its counters.
        measured = (["run_count", "setup_count", "build", "repeat"]
                    + header[header.index("source_revision"):])
        for name, r in rows.items():
            with self.subTest(run=name):
                self.assertEqual(r["status"], "ok")
                self.assertTrue(r["program_sha256"] and r["cpu_model"])
                self.assertEqual({c: r[c] for c in measured}, {c: local[name][c] for c in measured})
                self.assertEqual((r["node"], r["jobs"], r["max_concurrent"]),
                                 (socket.gethostname(), "", ""))
                self.assertRegex(r["slurm_job"], rf"^{job.group(1)}_[0-3]$")
        self.assertEqual(collections.Counter(r["slurm_job"] for r in rows.values()),
                         {f"{job.group(1)}_{t}": 3 for t in range(4)})
        self.assertEqual(read_csv(os.path.join(out, "crosscheck.csv")),
                         read_csv(os.path.join(local_out, "crosscheck.csv")))
        self.assertEqual([f for f in os.listdir(os.path.join(out, "slurm"))
                          if not f.endswith(".out")], [])

        before = len(self.calls_made())
        p = self.sweep(out, "--jobs", "3", *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("12 of 12 runs already complete", p.stderr)
        self.assertNotIn("submitted", p.stderr)
        self.assertEqual(len(self.calls_made()), before)

    def test_a_killed_sweep_is_waited_for_and_an_interrupted_one_submits_again(self):
        args = [*TINY, "--set", "window=1,2"]

        # Killed outright: its array runs on, and the next call waits for it.
        out, sweep, job = self.start_slow("killed", *args)
        sweep.kill()
        sweep.communicate(timeout=20)
        p = self.sweep(out, *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("submitted", p.stderr)
        rows = self.rows(out)
        self.assertEqual(len(rows), 4)
        self.assertEqual({r["slurm_job"].split("_")[0] for r in rows.values()}, {job})
        self.assertEqual(len(self.calls_made()), 4)

        # Interrupted (Ctrl-C, or SIGTERM as here): it cancels its array, and the next call
        # submits what did not finish.
        out, sweep, job = self.start_slow("interrupted", *args)
        sweep.send_signal(signal.SIGTERM)
        _, err = sweep.communicate(timeout=20)
        self.assertEqual(sweep.returncode, 130, err)
        self.assertIn(f"cancelled Slurm job {job}", err)
        self.set_delay(0)
        p = self.sweep(out, *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stderr, r"submitted \d cancelled runs again")
        rows = self.rows(out)
        self.assertEqual(sorted(r["status"] for r in rows.values()), ["ok"] * 4)

    def test_a_task_cancelled_from_outside_fails_its_runs(self):
        args = [*TINY, "--set", "window=1,2"]
        # Runs long enough that none ends before the cancel arrives on a loaded machine.
        out, sweep, job = self.start_slow("cancelled", *args, seconds=20)
        subprocess.run(["scancel", job], env=self.env, check=True)
        _, err = sweep.communicate(timeout=30)
        self.assertEqual(sweep.returncode, 3, err)
        for r in self.rows(out).values():
            with self.subTest(run=r["run"]):
                self.assertNotEqual(r["status"], "ok")
                self.assertRegex(r["message"], "cancelled|CANCELLED")
        self.set_delay(0)
        p = self.sweep(out, "--retry-failed", *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(r["status"] for r in self.rows(out).values()), ["ok"] * 4)


if __name__ == "__main__":
    reason = why_not()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(SKIPPED)
    unittest.main()
