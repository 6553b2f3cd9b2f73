"""bench/run and bench/compare on stand-in programs: no real build is made or timed.

A stand-in writes log.txt and result.txt as fixplan and liveplan do, with a count made from
the setting's values, and appends a line per run to $STANDIN_TRACE. Its environment steers
it: STANDIN_SHIFT adds to the count, STANDIN_SALT changes result.txt only, STANDIN_EXIT
makes it fail."""

import csv
import io
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH)
import benchlib  # noqa: E402
import series  # noqa: E402

STANDIN = """\
import os, sys
values = sys.argv[1:]
if len(values) != 11:
    sys.exit(2)
count = 1000 + 7 * int(values[4]) + int(os.environ.get("STANDIN_SHIFT", "0"))
with open(os.environ["STANDIN_TRACE"], "a") as f:
    f.write(f"{TAG} {PROG} {values[4]} {os.environ.get('STANDIN_TAG', '-')}\\n")
if os.environ.get("STANDIN_EXIT"):
    sys.exit(int(os.environ["STANDIN_EXIT"]))
with open("log.txt", "w") as f:
    if PROG == "fixplan":
        f.write("CPU time: 0\\nOutput counter: 0\\n")
    f.write(f"CPU time: 0.01\\nOutput counter: {count}\\n")
with open("result.txt", "w") as f:
    f.write(f"0\\n{count}\\n{os.environ.get('STANDIN_SALT', '')}\\n")
if STATS:
    with open("stats.txt", "w") as f:
        f.write(f"probe steps: 5\\npeak stored bytes: {count * 1024}\\n")
print("." * 180, file=sys.stderr)
"""


def make_build(directory, tag, stats=False, programs=benchlib.PROGRAMS):
    """A build directory of stand-ins: directory/fixplan/fixplan, directory/liveplan/liveplan."""
    for prog in programs:
        path = os.path.join(directory, prog, prog)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"#!{sys.executable}\nTAG, PROG, STATS = {tag!r}, {prog!r}, {stats!r}\n"
                    + STANDIN)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return directory


def csv_rows(stdout):
    """The CSV the scripts print after their table: from its header line to the first blank."""
    lines = stdout.splitlines()
    start = next(i for i, ln in enumerate(lines) if ln.startswith("program,"))
    end = next((i for i in range(start, len(lines)) if not lines[i].strip()), len(lines))
    return list(csv.DictReader(io.StringIO("\n".join(lines[start:end]))))


class StandIns(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="bench-test-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.trace = os.path.join(self.dir, "trace")
        self.a = make_build(os.path.join(self.dir, "a"), "A")
        self.b = make_build(os.path.join(self.dir, "b"), "B")
        self.c = make_build(os.path.join(self.dir, "c"), "C")

    def bench(self, script, *args):
        # The suite may run with a store mode set, which bench would note for every side.
        env = {k: v for k, v in os.environ.items() if not k.startswith("STREAMKWS_")}
        env["STANDIN_TRACE"] = self.trace
        return subprocess.run([sys.executable, os.path.join(BENCH, script),
                               "--build-dir", os.path.join(self.dir, "build"), *args],
                              capture_output=True, text=True, env=env, timeout=120)

    def traced(self):
        with open(self.trace) as f:
            return [ln.split() for ln in f]


class CompareTest(StandIns):
    def test_several_baselines_in_one_alternating_series(self):
        out_csv = os.path.join(self.dir, "out.csv")
        p = self.bench("compare", "--baseline", f"a={self.a}", "--baseline", f"b={self.b}",
                       "--side", f"c={self.c}@STANDIN_TAG=one",
                       "--side", f"d={self.c}@STANDIN_TAG=two",
                       "--settings", "B1,B3", "--runs", "3", "--csv", out_csv)
        self.assertEqual(p.returncode, 0, p.stderr)
        rows = csv_rows(p.stdout)
        with open(out_csv) as f:
            self.assertEqual(list(csv.DictReader(f)), rows)
        self.assertEqual(
            [(r["program"], r["setting"], r["side"], r["baseline"]) for r in rows],
            [(prog, s, side, base) for s in ("B1", "B3") for prog in ("fixplan", "liveplan")
             for side, base in (("c", "a"), ("c", "b"), ("d", "a"), ("d", "b"), ("b", "a"))])
        for r in rows:
            self.assertEqual(r["pairs"], "3")
            self.assertEqual(r["count"], str(1000 + 7 * (13 if r["setting"] == "B1" else 4)))
            self.assertLessEqual(float(r["user_ratio_min"]), float(r["user_ratio"]))
            self.assertLessEqual(float(r["user_ratio"]), float(r["user_ratio_max"]))
            self.assertLessEqual(float(r["same_ratio_min"]), float(r["same_ratio_max"]))
            self.assertGreater(int(r["rss_kib"]), 0)
        # The table above the CSV holds the same rows, aligned under its header.
        table = p.stdout[:p.stdout.index("program,")].strip().splitlines()
        start = next(i for i, ln in enumerate(table) if ln.startswith("program "))
        self.assertEqual(len(table) - start - 2, len(rows))
        self.assertEqual(table[start + 1].replace("-", "").strip(), "")

        # Sides in series order: a, b, c, d and c's programs once more, each with its own
        # environment. Rounds go forward and back by turns, the forward ones starting one
        # side further on each time.
        order = [(tag, env) for tag, _, _, env in self.traced()]
        a, b, c, d = ("A", "-"), ("B", "-"), ("C", "one"), ("C", "two")
        rounds = [[a, b, c, d, c], [c, d, c, b, a], [b, c, d, c, a]]
        per_round = len(rounds[0]) * 2
        self.assertEqual(len(order), 2 * 3 * per_round)
        for n in range(6):
            self.assertEqual(order[n * per_round:n * per_round + 5], rounds[n % 3])

    def test_results_must_agree_across_sides(self):
        cases = [
            ("STANDIN_SHIFT=1", "COUNT MISMATCH on B1 fixplan: 1091 (a x2); 1092 (c x2, c(2) x2)"),
            ("STANDIN_SALT=x", "result.txt DIFFERS on B1 fixplan (counts agree)"),
            ("STANDIN_EXIT=3", "c fixplan B1 FAILED: exit status 3"),
        ]
        for env, message in cases:
            with self.subTest(env=env):
                p = self.bench("compare", "--baseline", f"a={self.a}",
                               "--side", f"c={self.c}@{env}", "--settings", "B1",
                               "--runs", "2", "--programs", "fixplan")
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertIn("PROBLEM(S)", p.stdout)

    def test_bad_input_is_refused_before_anything_runs(self):
        side = f"c={self.c}"
        cases = [
            ([], "no baseline"),
            (["--baseline", "HEAD:", "--side", side], "no CMake argument after ':'"),
            (["--baseline", "HEAD@X=1,junk", "--side", side], "'junk' is not VAR=VALUE"),
            (["--baseline", f"{self.a}:-DX=1", "--side", side], "takes no CMake arguments"),
            (["--baseline", f"c={self.a}", "--side", side], "two sides are named 'c'"),
            (["--baseline", "no-such-revision-here", "--side", side], "unknown git revision"),
            (["--baseline", os.path.join(self.dir, "none"), "--side", side], "no fixplan"),
            (["--baseline", f"a={self.a}", "--side", side, "--noise", "x"], "--noise x"),
            (["--baseline", f"a={self.a}", "--side", side, "--runs", "0"], "at least 1"),
            (["--baseline", f"a={self.a}", "--side", side, "--settings", "B9"], "B9"),
            (["--baseline", f"a={self.a}", "--side", side, "--timeout", "nan"], "--timeout"),
            (["--baseline", f"a={self.a}", "--side", side, "--pin", "100000"], "--pin"),
            (["--baseline", f"a={self.a}", "--side", side, "--csv", "/no/such/dir/x.csv"],
             "--csv"),
            # Checked before the revision would be built.
            (["--baseline", "HEAD", "--side", os.path.join(self.dir, "none")], "no fixplan"),
            (["--baseline", f"a={self.a}", "--side", side, "--new-cmake=-DX=1"],
             "--new-cmake"),
            (["--no-such-flag"], "--no-such-flag"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = self.bench("compare", *args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertIn(message, p.stderr)
                # Nothing ran, nothing was built.
                self.assertEqual(sorted(os.listdir(self.dir)), ["a", "b", "c"])


class RunTest(StandIns):
    def test_table_with_stored_bytes_of_the_counters_build(self):
        build = os.path.join(self.dir, "build")
        make_build(build, "R")
        make_build(build + "-counters", "K", stats=True)
        p = self.bench("run", "--no-build", "--settings", "B3,B6", "--runs", "2")
        self.assertEqual(p.returncode, 0, p.stderr)
        rows = csv_rows(p.stdout)
        self.assertEqual([(r["program"], r["setting"]) for r in rows],
                         [(prog, s) for s in ("B3", "B6") for prog in ("fixplan", "liveplan")])
        for r in rows:
            count = 1000 + 7 * 4
            self.assertEqual((r["runs"], r["count"], r["peak_stored_kib"]),
                             ("2", str(count), str(count)))
        self.assertEqual(sorted({tag for tag, *_ in self.traced()}), ["K", "R"])

    def test_count_disagreement_between_programs_fails(self):
        build = make_build(os.path.join(self.dir, "build"), "R")
        with open(os.path.join(build, "liveplan", "liveplan"), "a") as f:
            f.write("open('log.txt', 'a').write('CPU time: 0\\nOutput counter: 5\\n')\n")
        p = self.bench("run", "--no-build", "--no-stored", "--settings", "B1", "--runs", "1")
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("COUNT MISMATCH between programs on B1: fixplan 1091, liveplan 5",
                      p.stderr)


class HelpTest(StandIns):
    def test_help_alone_prints_usage_and_does_nothing_else(self):
        for script in ("run", "compare"):
            for flag in ("-h", "--help"):
                with self.subTest(script=script, flag=flag):
                    p = subprocess.run([sys.executable, os.path.join(BENCH, script), flag],
                                       capture_output=True, text=True, timeout=30)
                    self.assertEqual((p.returncode, p.stderr), (0, ""))
                    self.assertTrue(p.stdout.startswith(f"usage: bench/{script} "))
        self.assertEqual(sorted(os.listdir(self.dir)), ["a", "b", "c"])


class SeriesTest(unittest.TestCase):
    def test_side_specs(self):
        cases = [
            ("ca24aa7", ("ca24aa7", "ca24aa7", None, (), {})),
            ("ca24aa7:-DSTREAMKWS_INDEXED=ON",
             ("ca24aa7:-DSTREAMKWS_INDEXED=ON", "ca24aa7", None, ("-DSTREAMKWS_INDEXED=ON",),
              {})),
            ("idx=HEAD~1:-DA=1,-DB=2@X=1,Y=a=b",
             ("idx", "HEAD~1", None, ("-DA=1", "-DB=2"), {"X": "1", "Y": "a=b"})),
            ("scan=@STREAMKWS_STORES=scan", ("scan", None, None, (), {"STREAMKWS_STORES": "scan"})),
            ("@STREAMKWS_STORES=auto",
             ("work@STREAMKWS_STORES=auto", None, None, (), {"STREAMKWS_STORES": "auto"})),
            (":-DX=ON", ("work:-DX=ON", None, None, ("-DX=ON",), {})),
            ("HEAD@{1}", ("HEAD@{1}", "HEAD@{1}", None, (), {})),
            ("old=./build@X=", ("old", None, "./build", (), {"X": ""})),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                s = series.parse_side(text, baseline=True)
                self.assertEqual((s.name, s.rev, s.prebuilt, s.cmake, s.env), want)

    def test_one_build_per_tree_and_arguments(self):
        keys = [series.parse_side(t, True).build_key() for t in
                ("ca24aa7", "x=ca24aa7@S=scan", "ca24aa7:-DI=ON", "@S=scan", "", "/d", "y=/d@S=1")]
        self.assertEqual(len(set(keys)), 4)
        self.assertEqual(keys[0], keys[1])
        self.assertEqual(keys[3], keys[4])
        self.assertEqual(keys[5], keys[6])

    def test_comparisons(self):
        a, b = series.Side("a", baseline=True), series.Side("b", baseline=True)
        c, d = series.Side("c"), series.Side("d")
        got = [(s.name, t.name) for s, t in series.comparisons([a, b, c, d])]
        self.assertEqual(got, [("c", "a"), ("c", "b"), ("d", "a"), ("d", "b"), ("b", "a")])

    def test_pair_ratios_take_runs_of_one_round(self):
        def run(user):
            return benchlib.RunResult(user, 0, 0, 0, 1, "")
        # Round 3's baseline run failed: that round has no pair.
        rounds = [{"a": run(1.0), "b": run(2.0)}, {"a": run(2.0), "b": run(2.0)},
                  {"b": run(9.0)}, {"a": run(0.5), "b": run(2.0)}]
        ratios = series.pair_ratios(rounds, "b", "a", "user")
        self.assertEqual(ratios, [2.0, 1.0, 4.0])
        self.assertEqual(series.spread(ratios), (2.0, 1.0, 4.0))
        self.assertEqual(series.side_median(rounds, "b", "user"), 2.0)

    def test_a_stamped_build_is_reused_only_as_it_was(self):
        with tempfile.TemporaryDirectory() as d:
            make_build(d, "S")
            digests = {p: benchlib._sha256(os.path.join(d, p, p)) for p in benchlib.PROGRAMS}

            def stamp(**changes):
                content = {"tree": "t1", "cmake_args": ["-DX=1"], "programs": digests,
                           "absent": []}
                content.update(changes)
                with open(os.path.join(d, benchlib.STAMP), "w") as f:
                    json.dump(content, f)
                return benchlib.stamped_programs(d, "t1", ("-DX=1",), benchlib.PROGRAMS)

            self.assertEqual(sorted(stamp()), sorted(benchlib.PROGRAMS))
            self.assertIsNone(stamp(tree="t2"))
            self.assertIsNone(stamp(cmake_args=[]))
            self.assertIsNone(stamp(programs={"fixplan": digests["fixplan"]}))
            self.assertEqual(list(stamp(programs={"fixplan": digests["fixplan"]},
                                        absent=["liveplan"])), ["fixplan"])
            self.assertIsNone(stamp(programs=dict(digests, liveplan="0" * 64)))


if __name__ == "__main__":
    unittest.main()
