"""tools/sweep against the real fixplan (and liveplan when built) and small stand-ins.

See support.py for the environment (FIXPLAN, LIVEPLAN, BUILD_DIR)."""

import hashlib
import io
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import unittest.mock

from support import (FIXPLAN, HERE, LIVEPLAN, SWEEP, TINY, counters_build, load_sweep_module,
                     read_csv, require_programs, script, sweep_command)

sweep_tool = load_sweep_module()
runlib = sweep_tool.runlib


class SweepCase(unittest.TestCase):
    def setUp(self):
        require_programs(self)
        self.tmp = tempfile.TemporaryDirectory(prefix="sweep-test-")
        self.dir = self.tmp.name
        self.out = os.path.join(self.dir, "out")
        self.calls = os.path.join(self.dir, "calls.txt")

    def tearDown(self):
        self.tmp.cleanup()

    def stand_in(self, name, body):
        """A shell script that logs its window value to calls.txt, then runs body."""
        return script(os.path.join(self.dir, name),
                      f'echo "{name} $2" >> "{self.calls}"\n' + textwrap.dedent(body))

    def calls_made(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().split("\n")[:-1]

    def sweep(self, *args, fixplan=None, liveplan=None, timeout=60):
        cmd = sweep_command(self.out, "--jobs", "2", *args, fixplan=fixplan, liveplan=liveplan)
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)

    def rows(self):
        return read_csv(os.path.join(self.out, "runs.csv"))[1]


class GridTest(SweepCase):
    def test_every_run_has_a_row_and_both_programs_agree(self):
        p = self.sweep(*TINY, "--set", "window=1,2")
        self.assertEqual(p.returncode, 0, p.stderr)
        header, rows = read_csv(os.path.join(self.out, "runs.csv"))
        self.assertEqual(header, sweep_tool.CSV_COLUMNS)
        self.assertEqual(sorted((r["program"], r["window_minutes"]) for r in rows),
                         [("fixplan", "1"), ("fixplan", "2"), ("liveplan", "1"), ("liveplan", "2")])
        for r in rows:
            with self.subTest(run=r["run"]):
                self.assertEqual([r[c] for c in sweep_tool.VALUE_COLUMNS],
                                 ["1", r["window_minutes"], "2", "0.5", "2", "100", "3",
                                  "0", "0", "0", "1"])
                self.assertEqual((r["status"], r["exit_status"]), ("ok", "0"))
                run_dir = os.path.join(self.out, r["run"])
                with open(os.path.join(run_dir, "result.txt")) as f:
                    last = f.read().split("\n")[-2]
                self.assertEqual(r["run_count"], last)
                self.assertGreater(int(r["run_count"]), 0)
                float(r["run_cpu_s"]), float(r["user_cpu_s"]), float(r["system_cpu_s"])
                self.assertGreater(float(r["wall_s"]), 0)
                self.assertGreater(int(r["max_rss_kib"]), 0)
                self.assertIn(r["rss_source"], ("rusage", "proc"))
                self.assertEqual(r["jobs"], "2")
                self.assertIn(r["max_concurrent"], ("1", "2"))
                self.assertEqual((r["repeat"], r["node"], r["slurm_job"]),
                                 ("1", socket.gethostname(), ""))
                self.assertIn(r["build"].split("+")[0], ("default", "indexed", "counters", "sanitize"))
                if r["program"] == "fixplan":
                    self.assertEqual(r["setup_count"], "0")
                    float(r["setup_cpu_s"])
                    self.assertTrue(os.path.getsize(os.path.join(run_dir, "cn.txt")) > 0)
        self.assertEqual(len({r["run"] for r in rows}), 4)
        # Not a terminal: the first status line at once, then one every 30 s, and the last.
        status = [ln for ln in p.stderr.splitlines() if " runs done, " in ln]
        self.assertRegex(status[0], r"^sweep: 0 of 4 runs done, 0 failed, 2 running \(\d+%, "
                                    r"\d+%\), 2 waiting; (time left not known yet|about "
                                    r"\d+:\d\d left)$")
        self.assertEqual(status[-1], "sweep: 4 of 4 runs done, 0 failed")

        header, cross = read_csv(os.path.join(self.out, "crosscheck.csv"))
        self.assertEqual(header, sweep_tool.CROSS_COLUMNS)
        self.assertEqual([(c["window_minutes"], c["agreement"], c["first_differing_tick"])
                          for c in cross], [("1", "agree", ""), ("2", "agree", "")])

    def test_report_writes_the_page_at_the_end(self):
        p = self.sweep(*TINY, "--set", "window=1,2", "--report")
        self.assertEqual(p.returncode, 0, p.stderr)
        page = os.path.join(self.out, "report.html")
        self.assertIn(f"report: wrote {page}", p.stderr)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for r in self.rows():
            self.assertIn(r["run"], text)

    def test_a_count_that_differs_is_reported_at_its_tick(self):
        # Same counts as fixplan except from tick 500 on.
        wrong = self.stand_in("liveplan", f"""\
            "{FIXPLAN}" "$@" || exit $?
            awk 'NR >= 500 {{ $0 = $0 + 1 }} {{ print }}' result.txt > r && mv r result.txt
            """)
        p = self.sweep(*TINY, "--set", "window=1", liveplan=wrong)
        self.assertEqual(p.returncode, sweep_tool.EXIT_DISAGREE, p.stderr)
        _, cross = read_csv(os.path.join(self.out, "crosscheck.csv"))
        self.assertEqual([(c["agreement"], c["first_differing_tick"]) for c in cross],
                         [("differ", "500")])
        self.assertIn("tick 500", p.stderr)


class ProgressTest(SweepCase):
    def test_time_left_from_the_pace_of_the_running_runs(self):
        ticks = runlib.TICKS
        cases = [
            # (ticks done and ticks per second of each running run, runs waiting, seconds left)
            ("nothing moves yet", [(0, None), (0, None)], 3, None),
            ("one run, half way", [(ticks // 2, 900.0)], 0, 10.0),
            ("two runs and two waiting", [(0, 900.0), (ticks // 2, 900.0)], 2, 35.0),
            # A run still in its set-up goes at the pace of the others.
            ("one in its set-up", [(ticks // 2, 1800.0), (0, None)], 0, 7.5),
            ("none running", [], 4, None),
        ]
        for name, progress, waiting, want in cases:
            with self.subTest(name):
                self.assertEqual(sweep_tool.sweep_progress.time_left(progress, waiting), want)

    def test_status_line_on_a_terminal_and_in_a_file(self):
        clock = [0.0]
        for tty, shown in [(False, ["a\n", "c\n", "note\n"]),
                           (True, ["\r\x1b[Ka", "\r\x1b[Kb", "\r\x1b[Knote\nb"])]:
            with self.subTest(tty=tty):
                stream = io.StringIO()
                line = runlib.StatusLine(stream, every=30, redraw=0.5, tty=tty,
                                         clock=lambda: clock[0])
                got = []

                def at(t, text):
                    clock[0] = t
                    before = stream.tell()
                    line.show(text) if text != "note" else line.note(text)
                    if stream.tell() > before:
                        got.append(stream.getvalue()[before:])

                at(0, "a")     # the first at once
                at(0.1, "b")   # too soon for either
                at(0.6, "b")   # a terminal redraws
                at(1.0, "b")   # unchanged: a terminal does not redraw
                at(30, "c" if not tty else "b")  # a file gets a line every 30 s
                at(31, "note")
                self.assertEqual(got, shown)

    def test_a_terminal_shows_how_far_the_running_run_is(self):
        hold = os.path.join(self.dir, "hold")
        open(hold, "w").close()
        half = "." * (runlib.TICKS // runlib.TICKS_PER_MARK // 2)
        program = self.stand_in("fixplan", f"""\
            printf '{half}' >&2
            while [ -e "{hold}" ]; do sleep 0.05; done
            exec "{FIXPLAN}" "$@"
            """)
        master, slave = pty.openpty()
        sweep = subprocess.Popen(
            sweep_command(self.out, "--jobs", "1", "--programs", "fixplan", *TINY,
                          "--set", "window=1,2", fixplan=program),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        seen, deadline = b"", time.monotonic() + 30
        wanted = re.compile(rb"\r\x1b\[Ksweep: 0 of 2 runs done, 0 failed, 1 running \(50%\), "
                            rb"1 waiting; about \d+:\d\d left")
        try:
            while time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.1)
                if ready:
                    try:
                        seen += os.read(master, 4096)
                    except OSError:  # the sweep has closed it
                        break
                if wanted.search(seen) and os.path.exists(hold):
                    os.remove(hold)
        finally:
            os.close(master)
            if os.path.exists(hold):
                os.remove(hold)
        self.assertEqual(sweep.wait(timeout=30), 0, seen)
        self.assertRegex(seen, wanted)
        self.assertIn(b"\r\x1b[Ksweep: 2 of 2 runs done, 0 failed\r\n", seen)  # a pty: CR LF


class CountLinesTest(unittest.TestCase):
    """The cross-check reads the count lines of quiet and of printing runs alike."""

    QUIET = "0\n1\n1\n3\n"
    PRINTING = ("now: 1\n\n0\nnow: 2\n\ntimestamp: 2 keywords: 0 stream: 0 columns: 1 2 3 4 \n"
                "timestamp: 2 keywords: 1 stream: 1 columns: 4 3 2 1 \n\n1\nnow: 3\n\n1\n"
                "now: 4\n\ntimestamp: 4 keywords: 0 1 stream: 1 columns: 5 5 5 5 \n\n"
                "timestamp: 4 keywords: 0 1 stream: 0 columns: 5 5 5 5 \n\n3\n")

    def compare(self, a, b):
        with tempfile.TemporaryDirectory() as d:
            pa, pb = os.path.join(d, "a"), os.path.join(d, "b")
            with open(pa, "w") as f:
                f.write(a)
            with open(pb, "w") as f:
                f.write(b)
            return runlib.compare_counts(pa, pb)

    def test_cases(self):
        cases = [
            ("same quiet", self.QUIET, self.QUIET, (None, "3", "3")),
            ("quiet against printing", self.QUIET, self.PRINTING, (None, "3", "3")),
            ("differs at tick 3", self.QUIET, "0\n1\n2\n3\n", (3, "3", "3")),
            ("cut short after tick 2", self.PRINTING, "0\n1\n", (3, "3", "1")),
            ("empty", "", self.QUIET, (1, "", "3")),
        ]
        for name, a, b, want in cases:
            with self.subTest(name):
                self.assertEqual(self.compare(a, b), want)


class FailureTest(SweepCase):
    def test_time_limit_and_failing_program_are_recorded_and_the_sweep_goes_on(self):
        fixed = os.path.join(self.dir, "fixed")
        flaky = self.stand_in("liveplan", f"""\
            [ -e "{fixed}" ] || case "$2" in
              2) sleep 30 ;;
              3) echo "liveplan: cannot write result.txt: No space left on device" >&2; exit 1 ;;
            esac
            exec "{FIXPLAN}" "$@"
            """)
        started = time.monotonic()
        p = self.sweep(*TINY, "--set", "window=1,2,3,4", "--timeout", "1.5", liveplan=flaky)
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(p.returncode, sweep_tool.EXIT_RUN_FAILED, p.stderr)
        got = {(r["program"], r["window_minutes"]): r for r in self.rows()}
        self.assertEqual(len(got), 8)
        timeout = got[("liveplan", "2")]
        self.assertEqual(timeout["status"], "timeout")
        self.assertIn("time limit", timeout["message"])
        self.assertGreaterEqual(float(timeout["wall_s"]), 1.5)
        self.assertLess(float(timeout["wall_s"]), 10)
        failed = got[("liveplan", "3")]
        self.assertEqual((failed["status"], failed["exit_status"]), ("failed", "1"))
        self.assertIn("No space left", failed["message"])
        for key in [("fixplan", w) for w in "1234"] + [("liveplan", "1"), ("liveplan", "4")]:
            self.assertEqual(got[key]["status"], "ok", key)
        for row in (timeout, failed):  # no run pair, but what the kernel measured
            self.assertEqual((row["run_cpu_s"], row["run_count"]), ("", ""))
            float(row["user_cpu_s"]), int(row["max_rss_kib"])
        _, cross = read_csv(os.path.join(self.out, "crosscheck.csv"))
        self.assertEqual([c["agreement"] for c in cross],
                         ["agree", "not-compared", "not-compared", "agree"])
        self.assertEqual(cross[1]["liveplan_count"], "")
        self.assertEqual(cross[1]["fixplan_count"], got[("fixplan", "2")]["run_count"])

        # Recorded failures are complete runs: a second sweep runs nothing and still says 3,
        # until asked to run them again.
        before = len(self.calls_made())
        p = self.sweep(*TINY, "--set", "window=1,2,3,4", "--timeout", "1.5", liveplan=flaky)
        self.assertEqual(p.returncode, sweep_tool.EXIT_RUN_FAILED, p.stderr)
        self.assertEqual(len(self.calls_made()), before)
        open(fixed, "w").close()
        p = self.sweep(*TINY, "--set", "window=1,2,3,4", "--retry-failed", liveplan=flaky)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(self.calls_made()[before:]), ["liveplan 2", "liveplan 3"])
        self.assertEqual(sorted(r["status"] for r in self.rows()), ["ok"] * 8)

    def test_a_run_past_its_limit_gets_sigterm_then_sigkill_and_no_run_pair(self):
        result = "result.txt"
        program = self.stand_in("fixplan", f"""\
            case "$2" in
              1) trap 'echo "last whole line" >> {result}; exit 143' TERM
                 printf 'CPU time: 0.01\\nOutput counter: 0\\n' > log.txt
                 sleep 30 & wait ;;
              2) trap '' TERM; sleep 30 ;;
              3) printf 'CPU time: 0.01\\nOutput counter: 0\\n' > log.txt
                 echo "fixplan: out of memory" >&2; exit 1 ;;
            esac
            """)
        started = time.monotonic()
        p = self.sweep("--programs", "fixplan", *TINY, "--set", "window=1,2,3", "--timeout", "1",
                       "--jobs", "3", fixplan=program)
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(p.returncode, sweep_tool.EXIT_RUN_FAILED, p.stderr)
        got = {r["window_minutes"]: r for r in self.rows()}
        grace = runlib.Child.GRACE_SECONDS
        cases = [
            # window, status, exit status, message, shortest wall
            ("1", "timeout", "143", "ended by SIGTERM (exit status 143)", 1),
            ("2", "timeout", "-9", "killed", 1 + grace),
            ("3", "failed", "1", "out of memory", 0),
        ]
        for window, status, code, message, wall in cases:
            with self.subTest(window=window):
                r = got[window]
                self.assertEqual((r["status"], r["exit_status"]), (status, code))
                self.assertIn(message, r["message"])
                self.assertGreaterEqual(float(r["wall_s"]), wall)
                # fixplan's set-up pair is not its run pair.
                self.assertEqual((r["run_cpu_s"], r["run_count"]), ("", ""))
        with open(os.path.join(self.out, got["1"]["run"], result)) as f:
            self.assertEqual(f.read(), "last whole line\n")

    def test_a_program_that_cannot_start_is_a_failed_run(self):
        broken = os.path.join(self.dir, "liveplan")
        with open(broken, "w") as f:
            f.write("not a program\n")
        os.chmod(broken, 0o755)
        p = self.sweep(*TINY, "--set", "window=1", liveplan=broken)
        self.assertEqual(p.returncode, sweep_tool.EXIT_RUN_FAILED, p.stderr)
        got = {r["program"]: r for r in self.rows()}
        self.assertEqual(got["fixplan"]["status"], "ok")
        self.assertEqual(got["liveplan"]["status"], "failed")


class ResumeTest(SweepCase):
    def test_an_interrupted_sweep_reruns_only_the_partial_run(self):
        slow_flag = os.path.join(self.dir, "slow")
        open(slow_flag, "w").close()
        wrapped = self.stand_in("fixplan", f"""\
            if [ "$2" = 3 ] && [ -e "{slow_flag}" ]; then
              echo partial > result.txt
              touch stale.txt
              exec sleep 60
            fi
            exec "{FIXPLAN}" "$@"
            """)
        args = [sys.executable, SWEEP, "--out", self.out, "--jobs", "1", "--programs", "fixplan",
                "--fixplan", wrapped, *TINY, "--set", "window=1,2,3"]
        sweep = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        partial = os.path.join(self.out, sweep_tool.run_name(
            "fixplan", dict(quiet=1, window=3, keywords=2, probability=0.5, streams=2,
                            domain=100, tmax=3)))
        deadline = time.monotonic() + 20
        while not os.path.exists(os.path.join(partial, "result.txt")):
            self.assertLess(time.monotonic(), deadline, "the third run never started")
            time.sleep(0.05)
        sweep.send_signal(signal.SIGTERM)
        _, err = sweep.communicate(timeout=20)
        self.assertEqual(sweep.returncode, sweep_tool.EXIT_INTERRUPTED, err)
        self.assertEqual(sorted(r["window_minutes"] for r in self.rows()), ["1", "2"])

        os.remove(slow_flag)
        p = subprocess.run(args, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.calls_made(), ["fixplan 1", "fixplan 2", "fixplan 3", "fixplan 3"])
        self.assertEqual(sorted(r["window_minutes"] for r in self.rows()), ["1", "2", "3"])
        with open(os.path.join(partial, "result.txt")) as f:
            self.assertEqual(len(f.read().split("\n")), 18001)
        self.assertFalse(os.path.exists(os.path.join(partial, "stale.txt")))

    def test_a_runs_csv_that_cannot_be_read_whole_is_refused_naming_the_line(self):
        wrapped = self.stand_in("fixplan", f'exec "{FIXPLAN}" "$@"\n')
        args = ["--programs", "fixplan", *TINY, "--set", "window=1,2,3"]
        self.assertEqual(self.sweep(*args, fixplan=wrapped).returncode, 0)
        csv_path = os.path.join(self.out, "runs.csv")
        with open(csv_path, "rb") as f:
            good = f.read().split(b"\n")
        cases = [  # (what, line 3 as it is damaged, fragment)
            ("not UTF-8", lambda ln: ln.replace(b"ok", b"\xff\xfe"), "line 3 is not UTF-8"),
            ("an unclosed quote", lambda ln: ln.replace(b",ok,", b',"ok,'),
             "line 3 opens a quoted cell that never closes"),
            ("too few cells", lambda ln: ln.rsplit(b",", 3)[0], "line 3 has"),
        ]
        open(self.calls, "w").close()
        for what, damage, fragment in cases:
            with self.subTest(what):
                bad = b"\n".join(good[:2] + [damage(good[2])] + good[3:])
                with open(csv_path, "wb") as f:
                    f.write(bad)
                p = self.sweep(*args, fixplan=wrapped)
                self.assertEqual(p.returncode, sweep_tool.EXIT_BAD_INPUT, p.stderr)
                self.assertEqual(len(p.stderr.strip().split("\n")), 1, p.stderr)
                self.assertIn(fragment, p.stderr)
                self.assertEqual(self.calls_made(), [])
                with open(csv_path, "rb") as f:
                    self.assertEqual(f.read(), bad)

    @staticmethod
    def pids(path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [int(x) for x in f.read().split()]

    def test_the_programs_die_with_the_sweep(self):
        pids = os.path.join(self.dir, "pids")
        slow = self.stand_in("fixplan", f'echo $$ >> "{pids}"\nexec sleep 60\n')
        # SIGHUP ends the sweep as Ctrl-C does; SIGKILL leaves it no time, so the kernel ends
        # its programs.
        cases = [(signal.SIGHUP, sweep_tool.EXIT_INTERRUPTED), (signal.SIGKILL, -9)]
        def end_left_over():
            for pid in self.pids(pids):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.addCleanup(end_left_over)
        for signum, code in cases:
            with self.subTest(signal=signum.name):
                end_left_over()
                if os.path.exists(pids):
                    os.remove(pids)
                sweep = subprocess.Popen(
                    sweep_command(self.out, "--jobs", "2", "--programs", "fixplan", *TINY,
                                  "--set", "window=1,2", fixplan=slow),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 20
                while len(self.pids(pids)) < 2:
                    self.assertLess(time.monotonic(), deadline, "the runs never started")
                    time.sleep(0.05)
                time.sleep(0.2)  # past the exec of sleep
                sweep.send_signal(signum)
                self.assertEqual(sweep.wait(timeout=20), code)
                running = self.pids(pids)
                deadline = time.monotonic() + 10
                while any(sweep_tool.sweep_lock.process_start(pid) for pid in running):
                    self.assertLess(time.monotonic(), deadline, f"{running} outlived the sweep")
                    time.sleep(0.05)

    def test_a_slurm_tasks_record_left_behind_is_a_row_only_when_made_the_same_way(self):
        wrapped = self.stand_in("fixplan", f'exec "{FIXPLAN}" "$@"\n')
        args = ["--programs", "fixplan", *TINY, "--set", "window=1"]
        self.assertEqual(self.sweep(*args, fixplan=wrapped).returncode, 0)
        csv_path = os.path.join(self.out, "runs.csv")
        [row] = self.rows()
        record = os.path.join(self.out, row["run"], "record.json")
        cases = [  # (what, the record's sha256, extra arguments, exit status, runs made)
            ("made the same way", row["program_sha256"], [], 0, []),
            ("by another program", "0" * 64, [], sweep_tool.EXIT_BAD_INPUT, []),
            ("by another program, run again", "0" * 64, ["--rerun-changed"], 0, ["fixplan 1"]),
        ]
        for what, sha, extra, code, made in cases:
            with self.subTest(what):
                # As if the sweep that submitted the task died before it wrote the row.
                sweep_tool.write_rows(csv_path, [], sweep_tool.CSV_COLUMNS)
                sweep_tool.sweep_slurm.write_record(os.path.dirname(record),
                                                    {**row, "program_sha256": sha})
                open(self.calls, "w").close()
                p = self.sweep(*args, *extra, fixplan=wrapped)
                self.assertEqual(p.returncode, code, p.stderr)
                self.assertEqual(self.calls_made(), made)
                if code == 0:
                    self.assertEqual([r["program_sha256"] for r in self.rows()],
                                     [row["program_sha256"]])
                else:
                    self.assertIn(f"the row of {row['run']} was made by another fixplan",
                                  p.stderr)

    def test_a_row_cut_short_does_not_count(self):
        args = ["--programs", "fixplan", *TINY, "--set", "window=1,2"]
        wrapped = self.stand_in("fixplan", f'exec "{FIXPLAN}" "$@"\n')
        self.assertEqual(self.sweep(*args, fixplan=wrapped).returncode, 0)
        csv_path = os.path.join(self.out, "runs.csv")
        with open(csv_path, "rb") as f:
            data = f.read()
        with open(csv_path, "wb") as f:
            f.write(data[:-10])  # as if the sweep died while writing the last row
        lost = data[:-1].rsplit(b"\n", 1)[1].split(b",")[1].decode()
        open(self.calls, "w").close()
        p = self.sweep(*args, fixplan=wrapped)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.calls_made(), [f"fixplan {lost}"])
        header, rows = read_csv(csv_path)
        self.assertEqual(sorted(r["window_minutes"] for r in rows), ["1", "2"])
        self.assertTrue(all(r["status"] == "ok" for r in rows))


class RepeatAndCountersTest(SweepCase):
    def test_repeats_have_rows_of_their_own_and_counters_their_own_runs(self):
        counters, stand_in = counters_build(self.dir)
        p = self.sweep(*TINY, "--set", "window=1,2", "--repeat", "2", "--counters", counters)
        self.assertEqual(p.returncode, 0, p.stderr)
        rows = self.rows()
        self.assertEqual(sorted((r["program"], r["window_minutes"], r["repeat"]) for r in rows),
                         sorted((prog, w, rep) for prog in ("fixplan", "liveplan")
                                for w in "12" for rep in ("1", "2", "")))
        for r in rows:
            with self.subTest(run=r["run"]):
                self.assertEqual(r["status"], "ok")
                counting = "counters" in r["build"].split("+")
                self.assertEqual(r["probe_steps"] != "", counting)
                if r["repeat"] == "":
                    self.assertTrue(r["run"].endswith("-counters"))
                    self.assertTrue(counting)
                    self.assertGreater(int(r["probe_steps"]), 0)
                    if stand_in:  # a line no known column takes keeps its value
                        self.assertEqual((r["probe_steps"], r["joins_created"], r["build"],
                                          r["other_counters"]),
                                         (r["window_minutes"], "3", "counters", "index_steps=7"))
                    else:
                        self.assertEqual(r["complete_results"], r["run_count"])
                else:
                    self.assertEqual(r["run"].endswith("-r2"), r["repeat"] == "2")
        # One cross-check per setting, and every run of it counted the same.
        _, cross = read_csv(os.path.join(self.out, "crosscheck.csv"))
        self.assertEqual([(c["window_minutes"], c["agreement"]) for c in cross],
                         [("1", "agree"), ("2", "agree")])

        # More repeats later run only the new ones.
        before = len(rows)
        p = self.sweep(*TINY, "--set", "window=1,2", "--repeat", "3", "--counters", counters)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("12 of 16 runs already complete", p.stderr)
        self.assertEqual(sorted(r["repeat"] for r in self.rows()[before:]), ["3"] * 4)

    def test_a_repeat_that_counts_otherwise_is_a_disagreement(self):
        # The second call of this liveplan reports one result more in its log.
        state = os.path.join(self.dir, "called")
        odd = self.stand_in("liveplan", f"""\
            "{FIXPLAN}" "$@" || exit $?
            if [ -e "{state}" ]; then
              awk '/^Output counter: / {{ $3 = $3 + 1 }} {{ print }}' log.txt > l && mv l log.txt
            fi
            touch "{state}"
            """)
        p = self.sweep(*TINY, "--set", "window=1", "--repeat", "2", "--jobs", "1", liveplan=odd)
        self.assertEqual(p.returncode, sweep_tool.EXIT_DISAGREE, p.stderr)
        _, cross = read_csv(os.path.join(self.out, "crosscheck.csv"))
        self.assertEqual([(c["agreement"], c["first_differing_tick"]) for c in cross],
                         [("differ", "")])
        self.assertIn("-r2 counted", cross[0]["note"])
        self.assertIn("counts differ between runs", p.stderr)


class ColumnsTest(SweepCase):
    def test_a_runs_csv_of_an_earlier_sweep_counts_as_changed_and_gets_the_new_columns(self):
        logged = self.stand_in("fixplan", f'exec "{FIXPLAN}" "$@"\n')
        args = ["--programs", "fixplan", *TINY]
        self.assertEqual(self.sweep(*args, "--set", "window=1,2", fixplan=logged).returncode, 0)
        csv_path = os.path.join(self.out, "runs.csv")
        header, rows = read_csv(csv_path)
        old = [c for c in header if c not in ("repeat", "node", "slurm_job", "build")
               and c not in runlib.COUNTER_COLUMNS + [runlib.OTHER_COUNTERS]
               and c not in runlib.PROVENANCE_COLUMNS]
        with open(csv_path, "w", newline="") as f:
            f.write(",".join(old) + "\n")
            for r in rows:
                f.write(",".join(r[c] for c in old) + "\n")
        with open(csv_path, "rb") as f:
            written = f.read()
        open(self.calls, "w").close()
        # Its rows tell not what made them: they stand for no run now.
        p = self.sweep(*args, "--set", "window=2,3", fixplan=logged)
        self.assertEqual(p.returncode, sweep_tool.EXIT_BAD_INPUT, p.stderr)
        self.assertIn("W2-K2", p.stderr)
        self.assertIn("without the program's sha256", p.stderr)
        self.assertEqual(self.calls_made(), [])
        with open(csv_path, "rb") as f:
            self.assertEqual(f.read(), written)

        p = self.sweep(*args, "--set", "window=2,3", "--rerun-changed", fixplan=logged)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(self.calls_made()), ["fixplan 2", "fixplan 3"])
        header, rows = read_csv(csv_path)
        self.assertEqual(header, sweep_tool.CSV_COLUMNS)
        self.assertEqual(sorted((r["window_minutes"], r["repeat"], r["program_sha256"] != "")
                                for r in rows), [("1", "1", False), ("2", "1", True),
                                                 ("3", "1", True)])

    def test_build_names_the_options_that_are_on(self):
        cases = [
            ("none on", "STREAMKWS_WORK_COUNTERS:BOOL=OFF\nSTREAMKWS_TESTS:BOOL=ON\n", "default"),
            ("counters", "STREAMKWS_WORK_COUNTERS:BOOL=ON\n", "counters"),
            ("indexed first", "STREAMKWS_WORK_COUNTERS:BOOL=ON\nSTREAMKWS_INDEXED:BOOL=ON\n",
             "indexed+counters"),
            ("sanitize last", "STREAMKWS_SANITIZE:BOOL=ON\nSTREAMKWS_WORK_COUNTERS:BOOL=1\n",
             "counters+sanitize"),
            ("an option not known yet", "STREAMKWS_FAST_PATH:BOOL=YES\nSTREAMKWS_INDEXED:BOOL=ON\n",
             "indexed+fast_path"),
            ("not a BOOL", "STREAMKWS_NAME:STRING=ON\n", "default"),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                cache = os.path.join(self.dir, "CMakeCache.txt")
                with open(cache, "w") as f:
                    f.write(text)
                self.assertEqual(sweep_tool.build_options(cache), want)
        self.assertEqual(sweep_tool.build_options(None), "")

    def test_stats_lines_become_counter_columns(self):
        path = os.path.join(self.dir, "stats.txt")
        with open(path, "w") as f:
            f.write("probe steps: 12\nPeak Live Joins: 3\nindex steps: 9\nnew  thing: 1\n")
        cells = runlib.counter_cells(runlib.read_stats(path))
        self.assertEqual((cells["probe_steps"], cells["peak_live_joins"], cells["purge_steps"],
                          cells["other_counters"]), ("12", "3", "", "index_steps=9;new_thing=1"))
        self.assertEqual(runlib.other_counter(cells["other_counters"], "new_thing"), "1")


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ProvenanceTest(SweepCase):
    ENV = {"STREAMKWS_STORES": "scan", "STREAMKWS_MEMORY_LIMIT": "8G", "OTHER_THING": "1"}

    def sweep_env(self, *args, fixplan=None, env=None):
        cmd = sweep_command(self.out, "--jobs", "2", "--programs", "fixplan", *TINY, *args,
                            fixplan=fixplan)
        env = {k: v for k, v in {**os.environ, **(env or self.ENV)}.items()
               if not k.startswith("STREAMKWS_") or k in (env or self.ENV)}
        return subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=env)

    def files(self):
        got = {}
        for name in ("runs.csv", "experiment.json"):
            with open(os.path.join(self.out, name), "rb") as f:
                got[name] = f.read()
        return got

    def test_rows_say_what_made_them_and_resume_only_with_the_same(self):
        p = self.sweep_env("--set", "window=1,2")
        self.assertEqual(p.returncode, 0, p.stderr)
        build_file = runlib.read_build_file(FIXPLAN)
        with open("/proc/cpuinfo") as f:
            cpu = [ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")][0]
        for r in self.rows():
            with self.subTest(run=r["run"]):
                self.assertEqual((r["source_revision"], r["compiler"]),
                                 (build_file["source_revision"], build_file["compiler"]))
                self.assertEqual((r["program_sha256"], r["cpu_model"], r["environment"]),
                                 (sha256_of(FIXPLAN), cpu,
                                  "STREAMKWS_MEMORY_LIMIT=8G;STREAMKWS_STORES=scan"))
        with open(os.path.join(self.out, "experiment.json")) as f:
            self.assertEqual(json.load(f)["provenance"][FIXPLAN]["program_sha256"],
                             sha256_of(FIXPLAN))
        before = self.files()

        # Another program (a copy, one byte longer: no build file beside it), or the same
        # program with another environment: refused, nothing run or written.
        copy = os.path.join(self.dir, "copy", "fixplan")
        os.makedirs(os.path.dirname(copy))
        shutil.copy(FIXPLAN, copy)
        with open(copy, "ab") as f:
            f.write(b"\0")
        cases = [("another program", copy, self.ENV, "another fixplan"),
                 ("another store mode", FIXPLAN, {**self.ENV, "STREAMKWS_STORES": "auto"},
                  "another environment (STREAMKWS_MEMORY_LIMIT=8G;STREAMKWS_STORES=scan, now "
                  "STREAMKWS_MEMORY_LIMIT=8G;STREAMKWS_STORES=auto)"),
                 ("no memory limit", FIXPLAN, {"STREAMKWS_STORES": "scan"},
                  "another environment")]
        for name, program, env, fragment in cases:
            with self.subTest(name):
                p = self.sweep_env("--set", "window=1,2", fixplan=program, env=env)
                self.assertEqual(p.returncode, sweep_tool.EXIT_BAD_INPUT, p.stderr)
                self.assertEqual(len(p.stderr.strip().split("\n")), 1, p.stderr)
                self.assertIn(f"the row of {self.rows()[0]['run']} ", p.stderr)
                self.assertIn(fragment, p.stderr)
                self.assertIn("--rerun-changed", p.stderr)
                self.assertEqual(self.files(), before)
                self.assertFalse(os.path.exists(os.path.join(self.out, "sweep.lock")))

        # --rerun-changed reruns the changed rows and keeps the others.
        p = self.sweep_env("--set", "window=1,2,3", "--rerun-changed", fixplan=copy)
        self.assertEqual(p.returncode, 0, p.stderr)
        rows = self.rows()
        self.assertEqual(sorted(r["window_minutes"] for r in rows), ["1", "2", "3"])
        for r in rows:
            self.assertEqual((r["program_sha256"], r["source_revision"], r["compiler"]),
                             (sha256_of(copy), "", ""))
        p = self.sweep_env("--set", "window=1,2,3", fixplan=copy)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("3 of 3 runs already complete", p.stderr)


class LockTest(SweepCase):
    def lock_path(self):
        return os.path.join(self.out, "sweep.lock")

    def test_a_second_sweep_on_the_same_directory_is_refused(self):
        hold = os.path.join(self.dir, "hold")
        open(hold, "w").close()
        slow = self.stand_in("fixplan", f"""\
            while [ "$2" = 2 ] && [ -e "{hold}" ]; do sleep 0.05; done
            exec "{FIXPLAN}" "$@"
            """)
        first = subprocess.Popen(sweep_command(self.out, "--jobs", "2", "--programs", "fixplan",
                                               *TINY, "--set", "window=1,2", fixplan=slow),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 20
            while "fixplan 2" not in self.calls_made():
                self.assertLess(time.monotonic(), deadline, "the first sweep never started")
                time.sleep(0.05)
            p = self.sweep("--programs", "fixplan", *TINY, "--set", "window=1,2,3", fixplan=slow)
            self.assertEqual(p.returncode, sweep_tool.EXIT_BAD_INPUT, p.stderr)
            self.assertEqual(len(p.stderr.strip().split("\n")), 1, p.stderr)
            self.assertIn(f"in use by the sweep of pid {first.pid} on {socket.gethostname()}",
                          p.stderr)
            self.assertNotIn("fixplan 3", self.calls_made())
        finally:
            os.remove(hold)
            _, err = first.communicate(timeout=30)
        self.assertEqual(first.returncode, 0, err)
        self.assertEqual(sorted(r["window_minutes"] for r in self.rows()), ["1", "2"])
        self.assertFalse(os.path.exists(self.lock_path()))

    def test_a_lock_whose_holder_is_gone_is_taken_over_and_another_hosts_is_not(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        here = socket.gethostname()
        me = {"host": here, "pid": os.getpid(), "started": "then",
              "process_start": sweep_tool.sweep_lock.process_start(os.getpid())}
        cases = [
            ("gone from this host", {**me, "pid": gone.pid}, [], 0, "no process"),
            ("pid given to another process", {**me, "process_start": 1}, [], 0,
             "another process now"),
            ("unreadable", "{not json", [], 0, "names no holder"),
            ("alive here", me, [], 2, f"in use by the sweep of pid {os.getpid()} on {here}"),
            ("on another host", {**me, "host": "elsewhere"}, [], 2, "--break-lock takes"),
            ("broken from another host", {**me, "host": "elsewhere"}, ["--break-lock"], 0,
             "took over the lock of the sweep of pid"),
        ]
        for name, holder, args, code, fragment in cases:
            with self.subTest(name):
                os.makedirs(self.out, exist_ok=True)
                text = holder if isinstance(holder, str) else json.dumps(holder)
                with open(self.lock_path(), "w") as f:
                    f.write(text)
                p = self.sweep("--programs", "fixplan", *TINY, "--set", "window=1", *args)
                self.assertEqual(p.returncode, code, p.stderr)
                self.assertIn(fragment, p.stderr)
                if code == 0:
                    self.assertIn("took over the lock", p.stderr)
                    self.assertFalse(os.path.exists(self.lock_path()))
                else:
                    with open(self.lock_path()) as f:
                        self.assertEqual(f.read(), text)
                    os.remove(self.lock_path())


class DurableWriteTest(unittest.TestCase):
    """Records and CSV files are whole after a crash: written aside, fsynced, renamed, and
    the directory fsynced after the rename."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="durable-test-")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def calls(self, write):
        """The fsync and rename calls that write() makes, in order."""
        seen = []
        real_fsync, real_replace = os.fsync, os.replace

        def fsync(fd):
            path = os.readlink(f"/proc/self/fd/{fd}")
            seen.append(("fsync", os.path.relpath(path, self.dir)))
            real_fsync(fd)

        def replace(a, b):
            seen.append(("rename", os.path.basename(a), os.path.basename(b)))
            real_replace(a, b)

        with unittest.mock.patch("os.fsync", fsync), unittest.mock.patch("os.replace", replace):
            write()
        return seen

    def test_writes_are_synced_renamed_and_the_directory_synced(self):
        runs = os.path.join(self.dir, "runs.csv")
        run_dir = os.path.join(self.dir, "run")
        os.makedirs(run_dir)
        cases = [
            ("runs.csv", lambda: sweep_tool.write_rows(runs, [{"a": "1"}], ["a"]),
             [("fsync", "runs.csv.tmp"), ("rename", "runs.csv.tmp", "runs.csv"),
              ("fsync", ".")]),
            ("a Slurm task's record", lambda: sweep_tool.sweep_slurm.write_record(
                run_dir, {"run": "x"}),
             [("fsync", "run/record.json.tmp"), ("rename", "record.json.tmp", "record.json"),
              ("fsync", "run")]),
        ]
        for name, write, want in cases:
            with self.subTest(name):
                self.assertEqual(self.calls(write), want)

    def test_a_write_that_fails_leaves_the_old_file(self):
        path = os.path.join(self.dir, "runs.csv")
        sweep_tool.write_rows(path, [{"a": "1"}], ["a"])

        def broken(f):
            f.write("a\n2\n")
            raise OSError(28, "No space left on device")

        with self.assertRaises(OSError):
            runlib.write_file(path, broken)
        with open(path) as f:
            self.assertEqual(f.read(), "a\n1\n")
        self.assertEqual(os.listdir(self.dir), ["runs.csv"])


class BuildFileTest(unittest.TestCase):
    """cmake/provenance.cmake, which the build runs to write PROGRAM.provenance."""

    SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "cmake", "provenance.cmake")

    def setUp(self):
        self.cmake = os.environ.get("CMAKE_COMMAND") or shutil.which("cmake")
        if not self.cmake or not shutil.which("git"):
            self.skipTest("needs cmake and git")
        self.tmp = tempfile.TemporaryDirectory(prefix="provenance-test-")
        self.repo = os.path.join(self.tmp.name, "repo")
        self.out = os.path.join(self.tmp.name, "fixplan.provenance")
        os.makedirs(self.repo)

    def tearDown(self):
        self.tmp.cleanup()

    def git(self, *args):
        return subprocess.run(["git", "-C", self.repo, "-c", "user.name=t", "-c",
                               "user.email=t@example.org", *args], check=True,
                              capture_output=True, text=True).stdout.strip()

    def revision(self):
        subprocess.run([self.cmake, f"-DSOURCE={self.repo}", f"-DOUT={self.out}",
                        "-DCOMPILER=GNU 12.2.0", "-P", self.SCRIPT], check=True)
        self.assertEqual(runlib.read_build_file(self.out[:-len(".provenance")])["compiler"],
                         "GNU 12.2.0")
        return runlib.read_build_file(self.out[:-len(".provenance")])["source_revision"]

    def test_revision_of_clean_dirty_and_unversioned_trees(self):
        self.assertEqual(self.revision(), "")  # not a git tree
        self.git("init", "-q")
        with open(os.path.join(self.repo, "a.cc"), "w") as f:
            f.write("int a;\n")
        self.git("add", "a.cc")
        self.git("commit", "-qm", "a")
        head = self.git("rev-parse", "HEAD")
        self.assertEqual(self.revision(), head)
        written = os.stat(self.out).st_mtime_ns
        time.sleep(0.01)
        self.revision()
        self.assertEqual(os.stat(self.out).st_mtime_ns, written, "rewritten unchanged")

        with open(os.path.join(self.repo, "a.cc"), "w") as f:
            f.write("int a = 1;\n")
        dirty = self.revision()
        self.assertRegex(dirty, f"^{head}-dirty-[0-9a-f]{{12}}$")
        with open(os.path.join(self.repo, "a.cc"), "w") as f:
            f.write("int a = 2;\n")
        self.assertNotEqual(self.revision(), dirty)
        self.git("checkout", "-q", "a.cc")
        with open(os.path.join(self.repo, "new.cc"), "w") as f:
            f.write("int b;\n")
        self.assertRegex(self.revision(), f"^{head}-dirty-")

    def test_the_build_writes_one_beside_each_program(self):
        for program in sorted({FIXPLAN, LIVEPLAN}):
            with self.subTest(program=program):
                found = runlib.read_build_file(program)
                self.assertTrue(found["compiler"], f"no {program}.provenance")
                source = os.path.dirname(os.path.dirname(HERE))
                head = subprocess.run(["git", "-C", source, "rev-parse", "HEAD"],
                                      capture_output=True, text=True)
                if head.returncode == 0:
                    self.assertTrue(found["source_revision"].startswith(head.stdout.strip()))


class BadExperimentTest(SweepCase):
    CASES = [
        ("unknown parameter", "x.json", '{"parameters": {"windw": [1, 2]}}', "unknown parameter 'windw'"),
        ("unknown key", "x.json", '{"parameter": {"window": 1}}', "unknown key 'parameter'"),
        ("window 0", "x.json", '{"parameters": {"window": [1, 0]}}', "window value 0"),
        ("window 793", "x.json", '{"parameters": {"window": 793}}', "from 1 to 792"),
        ("keywords 9", "x.json", '{"parameters": {"K": [2, 9]}}', "keywords value 9"),
        ("no streams", "x.json", '{"parameters": {"streams": 0}}', "from 1 to"),
        ("tmax 0", "x.json", '{"parameters": {"tmax": [0]}}', "tmax value 0"),
        ("probability", "x.json", '{"parameters": {"p": 1.5}}', "probability value 1.5"),
        ("text for a number", "x.json", '{"parameters": {"window": "5"}}', "is not a number"),
        ("fraction of a minute", "x.json", '{"parameters": {"window": 1.5}}', "not a whole number"),
        ("empty list", "x.json", '{"parameters": {"window": []}}', "empty list"),
        ("unknown program", "x.json", '{"programs": ["fixplan", "x"], "parameters": {}}', "programs"),
        ("malformed JSON", "x.json", '{"parameters": {"window": [1, 2}', "not valid JSON"),
        ("malformed TOML", "x.toml", "[parameters]\nwindow = [1, 2\n", "not valid TOML"),
        ("TOML out of limits", "x.toml", "[parameters]\nkeywords = 12\n", "keywords value 12"),
        ("repeat 0", "x.json", '{"repeat": 0, "parameters": {}}', "repeat must be"),
        ("NaN probability", "x.json", '{"parameters": {"p": NaN}}', "not a finite number"),
        ("streams past the int range", "x.json", '{"parameters": {"N": 3000000000}}',
         "from 1 to 2147483647"),
        ("streams 1e30", "x.json", '{"parameters": {"N": 1e30}}', "from 1 to 2147483647"),
        ("NaN timeout", "x.json", '{"timeout": NaN, "parameters": {}}', "not nan"),
        ("grid too large", "x.json",
         '{"parameters": {"window": %s, "streams": %s}}' % (list(range(1, 401)),
                                                            list(range(1, 401))),
         "the grid has 160000 settings (400 window x 400 streams); a sweep makes at most"),
    ]

    def test_refused_before_any_run(self):
        logged = self.stand_in("fixplan", f'exec "{FIXPLAN}" "$@"\n')
        for name, file_name, text, fragment in self.CASES:
            with self.subTest(name):
                path = os.path.join(self.dir, file_name)
                with open(path, "w") as f:
                    f.write(text)
                p = self.sweep(path, fixplan=logged, liveplan=logged)
                self.assertEqual(p.returncode, sweep_tool.EXIT_BAD_INPUT, p.stderr)
                lines = p.stderr.strip().split("\n")
                self.assertEqual(len(lines), 1, p.stderr)
                self.assertIn(fragment, lines[0])
                self.assertEqual(self.calls_made(), [])
                self.assertFalse(os.path.exists(os.path.join(self.out, "runs.csv")))

    def test_command_line_lists_are_checked_too(self):
        for args, fragment in [(["--set", "window=0..3"], "window value 0"),
                               (["--set", "streams=two"], "'two' is not a number"),
                               (["--set", "colour=1"], "unknown parameter 'colour'"),
                               (["--set", "window=1", "--liveplan", "/nonexistent/liveplan"],
                                "/nonexistent/liveplan is not an executable file"),
                               (["--set", "window=1", "--repeat", "0"], "--repeat must be"),
                               (["--set", "window=1", "--counters", self.dir],
                                "configured with -DSTREAMKWS_WORK_COUNTERS=ON"),
                               (["--set", "window=1", "--slurm-arg=--exclusive"],
                                "go with --slurm"),
                               (["--set", "probability=nan"], "not a finite number"),
                               (["--set", "streams=3000000000"], "from 1 to 2147483647"),
                               (["--set", "window=1", "--timeout", "nan"], "not nan"),
                               (["--set", "window=1", "--timeout", "inf"], "not inf"),
                               (["--set", "streams=1..30000000", "--set", "window=1..792"],
                                "has 30000000 values; a sweep makes at most 100000 runs"),
                               (["--set", "streams=1..1000", "--set", "window=1..792"],
                                "the grid has 792000 settings (792 window x 1000 streams)"),
                               (["--set", "window=1..10", "--repeat", "10000"],
                                "would make 200000 runs")]:
            with self.subTest(args=args):
                started = time.monotonic()
                p = self.sweep(*args)
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual(p.returncode, sweep_tool.EXIT_BAD_INPUT, p.stderr)
                self.assertIn(fragment, p.stderr)
                self.assertEqual(len(p.stderr.strip().split("\n")), 1, p.stderr)


    def test_a_local_sweep_leaves_an_earlier_slurm_sweeps_jobs_alone(self):
        os.makedirs(os.path.join(self.out, "slurm"))
        with open(os.path.join(self.out, "slurm", "array-1.json"), "w") as f:
            json.dump({"job": "4711", "timeout": None, "tasks": [[]]}, f)
        p = self.sweep("--set", "window=1")
        self.assertEqual(p.returncode, sweep_tool.EXIT_BAD_INPUT, p.stderr)
        self.assertIn("Slurm job 4711", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.out, "runs.csv")))


class ShippedExperimentsTest(unittest.TestCase):
    def test_every_experiment_file_is_accepted(self):
        root = os.path.join(os.path.dirname(os.path.dirname(HERE)), "experiments")
        files = sorted(f for f in os.listdir(root) if f.endswith((".json", ".toml")))
        self.assertTrue(files)
        for name in files:
            with self.subTest(name):
                path = os.path.join(root, name)
                doc = sweep_tool.load_experiment_file(path)
                _, programs, _, settings = sweep_tool.build_grid(doc, path, [], None)
                self.assertEqual(programs, ["fixplan", "liveplan"])
                self.assertGreater(len(settings), 1)


if __name__ == "__main__":
    unittest.main()
