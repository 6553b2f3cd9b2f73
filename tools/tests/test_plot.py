"""tools/plot draws a real tiny sweep, and made-up runs.csv files, to PNG and SVG.

Needs Debian's /usr/bin/python3 with python3-matplotlib, which tools/plot runs under.
See support.py for the environment (FIXPLAN, LIVEPLAN, BUILD_DIR)."""

import csv
import itertools
import os
import re
import resource
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from support import FIXPLAN, TOOLS, counters_build, sweep_command

SVG = "{http://www.w3.org/2000/svg}"


class PlotTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        have = subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"],
                              capture_output=True)
        if have.returncode != 0:
            raise AssertionError("tools/plot needs /usr/bin/python3 with matplotlib: "
                                 "apt-get install -y python3-matplotlib")
        if not (FIXPLAN and os.access(FIXPLAN, os.X_OK)):
            raise AssertionError("FIXPLAN must name the built fixplan program")
        cls.tmp = tempfile.TemporaryDirectory(prefix="plot-test-")
        cls.out = os.path.join(cls.tmp.name, "sweep")
        cls.counters, cls.stand_in = counters_build(cls.tmp.name)
        p = subprocess.run(sweep_command(cls.out, "--jobs", "2", "--repeat", "2",
                                         "--counters", cls.counters, "--set", "window=1,2,3",
                                         "--set", "keywords=2", "--set", "streams=2",
                                         "--set", "tmax=3"),
                           capture_output=True, text=True, timeout=60)
        if p.returncode != 0:
            raise AssertionError("sweep failed: " + p.stderr)
        cls.csv = os.path.join(cls.out, "runs.csv")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def plot(self, *args, preexec_fn=None):
        # Run as a program, so its own interpreter line picks the Python with matplotlib.
        return subprocess.run([os.path.join(TOOLS, "plot"), *args], capture_output=True,
                              text=True, timeout=60, preexec_fn=preexec_fn)

    def made_up(self, name, cpu, memory_mib=3.0, extra=None, repeats=1):
        """A runs.csv of the real sweep's first row at windows 1 to 50, both programs, with
        user CPU times cpu(window) (a tenth more in each further repeat) and the extra
        columns' values."""
        with open(self.csv, newline="") as f:
            reader = csv.DictReader(f)
            fields, template = reader.fieldnames, next(reader)
        fields = fields + [c for c in (extra or {}) if c not in fields]
        path = os.path.join(self.tmp.name, name + ".csv")
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=fields)
            w.writeheader()
            for i, window in enumerate((1, 2, 5, 10, 20, 50)):
                for program, repeat in itertools.product(("fixplan", "liveplan"),
                                                         range(1, repeats + 1)):
                    value = cpu(window)
                    if repeat > 1:
                        value *= 1 + (repeat - 1) / 10
                    w.writerow({**template, **(extra or {}), "window_minutes": window,
                                "program": program, "run": f"{program}-{i}-r{repeat}",
                                "repeat": repeat, "user_cpu_s": value,
                                "max_rss_kib": int(memory_mib * 1024 * (1 + window / 25)),
                                "probe_steps": 10 ** 8 * (1 + window / 50)})
        return path

    def tick_labels(self, svg_path, axis):
        root = ET.parse(svg_path).getroot()
        return [t.strip() for el in root.iter(SVG + "g")
                if re.fullmatch(axis + r"tick_\d+", el.get("id") or "")
                for text in el.iter(SVG + "text") for t in text.itertext() if t.strip()]

    def series(self, svg_path, kind="series-"):
        root = ET.parse(svg_path).getroot()
        return {el.get("id") for el in root.iter(SVG + "g")
                if (el.get("id") or "").startswith(kind)}, \
               " ".join(t for el in root.iter(SVG + "text") for t in el.itertext())

    def x_tick_labels(self, svg_path):
        return self.tick_labels(svg_path, "x")

    def test_cpu_figure_with_both_programs(self):
        prefix = os.path.join(self.tmp.name, "cpu")
        p = self.plot(self.csv, "--x", "window", "--out", prefix)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(prefix + ".png", "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        ids, text = self.series(prefix + ".svg")
        self.assertEqual(ids, {"series-cpu-fixplan", "series-cpu-liveplan"})
        for label in ("fixplan", "liveplan", "user CPU time (s)", "window length W (minutes)"):
            self.assertIn(label, text)

    def test_all_metrics_and_log_scale_default_axis(self):
        # The only parameter that varies is taken for the x axis.
        p = self.plot(self.csv, "--all", "--log")
        self.assertEqual(p.returncode, 0, p.stderr)
        ids, text = self.series(os.path.join(self.out, "window-cpu-memory-results.svg"))
        self.assertEqual(ids, {f"series-{m}-{prog}" for m in ("cpu", "memory", "results")
                               for prog in ("fixplan", "liveplan")})
        self.assertIn("peak resident memory (MiB)", text)
        self.assertIn("results (count)", text)
        self.assertTrue(os.path.exists(os.path.join(self.out, "window-cpu-memory-results.png")))

    def test_repeats_are_drawn_as_median_and_spread_on_whole_number_ticks(self):
        # The real sweep's repeats can take the same milliseconds: made-up ones differ.
        prefix = os.path.join(self.tmp.name, "spread")
        p = self.plot(self.made_up("repeats", lambda w: w, repeats=2), "--out", prefix)
        self.assertEqual(p.returncode, 0, p.stderr)
        ids, text = self.series(prefix + ".svg", "spread-")
        self.assertEqual(ids, {"spread-cpu-fixplan", "spread-cpu-liveplan"})
        self.assertIn("median of the runs", text)
        p = self.plot(self.csv, "--out", prefix)
        self.assertEqual(p.returncode, 0, p.stderr)
        labels = self.x_tick_labels(prefix + ".svg")
        self.assertTrue(labels)
        self.assertTrue(all(re.fullmatch(r"\d+", t) for t in labels), labels)
        p = self.plot(self.csv, "--logx", "--out", prefix + "-log")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.x_tick_labels(prefix + "-log.svg"), ["1", "2", "3"])

    def test_work_counters_are_metrics(self):
        prefix = os.path.join(self.tmp.name, "counters")
        names = ["probe_steps", "joins created"] + (["index_steps"] if self.stand_in else [])
        p = self.plot(self.csv, "-m", ",".join(names), "--out", prefix)
        self.assertEqual(p.returncode, 0, p.stderr)
        ids, text = self.series(prefix + ".svg")
        self.assertEqual(ids, {f"series-{m.replace(' ', '_')}-{prog}" for m in names
                               for prog in ("fixplan", "liveplan")})
        self.assertIn("probe steps (count)", text)
        # Counts do not vary between runs: nothing to spread.
        self.assertEqual(self.series(prefix + ".svg", "spread-")[0], set())

    def test_axes_label_every_decade_or_plain_numbers(self):
        cases = [
            # (name, plot arguments, metric, cpu of a window, y labels wanted or a pattern)
            ("decades", ["--log"], "cpu", lambda w: w * 0.9, ["0.1", "1", "10", "100"]),
            ("big", ["--log"], "cpu", lambda w: 3 * 10 ** (w / 5.0),
             ["10⁰", "10¹", "10²", "10³", "10⁴", "10⁵", "10⁶", "10⁷", "10⁸", "10⁹", "10¹⁰", "10¹¹"]),
            # Less than a decade: a linear axis of plain numbers, not 3×10⁰ ... 6×10⁰.
            ("narrow", ["--log"], "memory", lambda w: 1, r"\d(\.\d+)?"),
            # Counts of 10⁸ and more: whole numbers, no offset or 1e8 above the axis.
            ("offset", [], "probe_steps", lambda w: 1, r"\d{9}"),
        ]
        for name, args, m, cpu, wanted in cases:
            with self.subTest(name=name):
                source = self.made_up(name, cpu)
                prefix = os.path.join(self.tmp.name, "axes-" + name)
                p = self.plot(source, "-m", m, "--out", prefix, *args)
                self.assertEqual(p.returncode, 0, p.stderr)
                labels = self.tick_labels(prefix + ".svg", "y")
                if isinstance(wanted, list):
                    self.assertEqual(labels, wanted)
                else:
                    self.assertTrue(labels)
                    for label in labels:
                        self.assertRegex(label, "^" + wanted + "$")
                # The footer's revision is hex, which may hold "1e4".
                text = re.sub(r"revision \S+", "", self.series(prefix + ".svg")[1])
                self.assertNotRegex(text, r"1e\d|×|\+\d")

    def test_footer_names_build_runs_and_revision(self):
        cases = [
            # The build named whatever the suite's own build is.
            ({"build": "default", "source_revision": "", "environment": ""},
             "build default; 1 timed run per point; revision not recorded"),
            ({"build": "counters", "source_revision": "4f2a9c1-dirty-77ab", "environment":
              "STREAMKWS_STORES=scan"}, "build counters; STREAMKWS_STORES=scan; "
             "1 timed run per point; revision 4f2a9c1-dirty-77ab"),
        ]
        for extra, footer in cases:
            with self.subTest(extra=extra):
                source = self.made_up("footer", lambda w: w, extra=extra)
                prefix = os.path.join(self.tmp.name, "footer")
                p = self.plot(source, "--out", prefix)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(footer, self.series(prefix + ".svg")[1])
        # The real sweep ran each setting twice.
        prefix = os.path.join(self.tmp.name, "footer-real")
        self.assertEqual(self.plot(self.csv, "--out", prefix).returncode, 0)
        self.assertIn("; 2 timed runs per point; revision", self.series(prefix + ".svg")[1])

    def test_bad_values_and_a_failed_write_leave_no_figure(self):
        for value in ("nan", "inf", "-inf"):
            with self.subTest(cpu=value):
                source = self.made_up("bad-" + value, lambda w: value if w == 5 else 1)
                prefix = os.path.join(self.tmp.name, "bad-figure")
                p = self.plot(source, "--out", prefix)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(f"has cpu {value.replace('inf', 'inf')}, not a finite number",
                              p.stderr)
                self.assertFalse(os.path.exists(prefix + ".png"))
        # A file size limit stands in for a full disk: the image breaks off half written.
        where = os.path.join(self.tmp.name, "full")
        os.mkdir(where)
        p = self.plot(self.csv, "--out", os.path.join(where, "cpu"), preexec_fn=lambda:
                      resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000)))
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertRegex(p.stderr, r"^plot: cannot write .*cpu\.png: File too large\n$")
        self.assertEqual(os.listdir(where), [])

    def test_refusals(self):
        not_csv = os.path.join(self.tmp.name, "other.csv")
        with open(not_csv, "w") as f:
            f.write("a,b\n1,2\n")
        without_counters = os.path.join(self.tmp.name, "timed.csv")
        with open(self.csv, newline="") as f:
            reader = csv.DictReader(f)
            rows, fields = list(reader), reader.fieldnames
        for r in rows:
            for c in fields[fields.index("run") + 1:]:
                r[c] = ""
        with open(without_counters, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=fields)
            w.writeheader()
            w.writerows(rows)
        # A quote that never closes would hide every row after it.
        open_quote = os.path.join(self.tmp.name, "open-quote.csv")
        with open(self.csv) as f:
            lines = f.read().split("\n")
        with open(open_quote, "w") as f:
            f.write("\n".join(lines[:2] + ['1,"never closed'] + lines[2:]))
        for args, fragment in [((self.csv, "--x", "colour"), "unknown parameter 'colour'"),
                               ((open_quote,), "line 3 opens a quoted cell that never closes"),
                               ((without_counters, "-m", "probe_steps"),
                                "no successful run has probe_steps"),
                               ((self.csv, "--metric", "cpu,heat"), "unknown metric 'heat'"),
                               ((self.csv, "--where", "window=9"), "no successful runs"),
                               ((self.csv, "--x", "streams"),
                                "--x streams: streams is 2 in every run drawn"),
                               ((not_csv,), "is not a runs.csv"),
                               ((os.path.join(self.tmp.name, "none.csv"),), "No such file")]:
            with self.subTest(args=args):
                p = self.plot(*args)
                self.assertNotEqual(p.returncode, 0)
                self.assertEqual(len(p.stderr.strip().split("\n")), 1, p.stderr)
                self.assertIn(fragment, p.stderr)

    def test_failed_runs_are_left_out(self):
        with open(self.csv, newline="") as f:
            reader = csv.DictReader(f)
            rows, fields = list(reader), reader.fieldnames
        rows[0]["status"] = "timeout"
        broken = os.path.join(self.tmp.name, "with-failure.csv")
        with open(broken, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=fields)
            w.writeheader()
            w.writerows(rows)
        p = self.plot(broken, "--out", os.path.join(self.tmp.name, "partial"))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("1 runs that did not succeed are left out", p.stderr)


if __name__ == "__main__":
    unittest.main()
