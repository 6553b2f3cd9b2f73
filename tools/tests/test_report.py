"""tools/report on a real tiny sweep with a failing run: what the page holds, that it needs
nothing from outside itself, and its refusals. test_report_browser.py opens it in Chromium.

Needs Debian's /usr/bin/python3 with python3-matplotlib for the figures. See support.py for
the environment (FIXPLAN, LIVEPLAN, BUILD_DIR)."""

import csv
import html
import html.parser
import os
import re
import resource
import subprocess
import tempfile
import unittest

from support import FIXPLAN, TOOLS, counters_build, read_csv, script, sweep_command

REPORT = os.path.join(TOOLS, "report")
FAILURE = 'stand-in: window <3> & "worse"'


def make_sweep(where):
    """A sweep in where/sweep of windows 1 to 3, two repeats and counters, whose fixplan
    fails at window 3 with FAILURE on standard error. Returns its output directory."""
    if not (FIXPLAN and os.access(FIXPLAN, os.X_OK)):
        raise AssertionError("FIXPLAN must name the built fixplan program")
    fixplan = script(os.path.join(where, "failing", "fixplan"), f"""\
        if [ "$2" = 3 ]; then echo '{FAILURE}' >&2; exit 1; fi
        exec "{FIXPLAN}" "$@"
        """)
    counters, _ = counters_build(where)
    out = os.path.join(where, "sweep")
    p = subprocess.run(sweep_command(out, "--jobs", "2", "--repeat", "2", "--counters",
                                     counters, "--set", "window=1,2,3", "--set", "keywords=2",
                                     "--set", "streams=2", "--set", "tmax=3",
                                     fixplan=fixplan),
                       capture_output=True, text=True, timeout=120)
    if p.returncode != 3:  # a run failed
        raise AssertionError(f"sweep exited {p.returncode}: {p.stderr}")
    return out


class Page(html.parser.HTMLParser):
    """The parts of the page the tests look at."""

    def __init__(self, text):
        super().__init__()
        self.ids, self.references, self.scripts, self.svgs = [], [], [], 0
        self.tables, self.headers, self.meta = {}, {}, []
        self.table, self.row, self.cell = None, None, None
        self.raw = text
        self.feed(text)

    def text(self, element_id):
        """The text of the element with that id, tags left out."""
        m = re.search(r"<(\w+)[^>]*\bid=[\"']?" + re.escape(element_id) + r"\b[^>]*>(.*?)</\1>",
                      self.raw, re.S)
        return html.unescape(re.sub(r"<[^>]+>", "", m.group(2))) if m else ""

    def all_text(self):
        return html.unescape(re.sub(r"<[^>]+>", " ", self.raw))

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids.append(a["id"])
        self.references += [(tag, k, v) for k, v in attrs if k in ("src", "href", "xlink:href")
                            or (v and "url(" in v and "url(#" not in v)]
        if tag == "script":
            self.scripts.append(a)
        if tag == "svg":
            self.svgs += 1
        if tag == "meta":
            self.meta.append(a)
        if tag == "table":
            self.table = a.get("id")
            self.tables[self.table] = []
            self.headers[self.table] = []
        if tag == "tr" and self.table:
            self.row = []
        if tag in ("td", "th") and self.row is not None:
            self.cell = []

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.row.append("".join(self.cell))
            self.cell = None
        elif tag == "tr" and self.row is not None:
            if self.headers[self.table]:
                self.tables[self.table].append(self.row)
            else:
                self.headers[self.table] = self.row
            self.row = None
        elif tag == "table":
            self.table = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell.append(data)


class ReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="report-test-")
        cls.out = make_sweep(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def report(self, out, preexec_fn=None):
        return subprocess.run([REPORT, out], capture_output=True, text=True, timeout=120,
                              preexec_fn=preexec_fn)

    def page(self, out):
        p = self.report(out)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(out, "report.html"), encoding="utf-8") as f:
            return Page(f.read())

    def test_page_holds_every_run_the_verdict_the_failures_and_figures(self):
        page = self.page(self.out)
        columns, rows = read_csv(os.path.join(self.out, "runs.csv"))
        self.assertEqual(page.headers["runs"], columns)
        self.assertEqual(page.tables["runs"], [[r[c] for c in columns] for r in rows])
        # Window 3's counter run did not fail: it stands for fixplan in the cross-check.
        self.assertEqual(page.text("verdict"),
                         "fixplan and liveplan agree on every tick of all 3 settings.")
        failed = [dict(zip(page.headers["failures"], r)) for r in page.tables["failures"]]
        self.assertEqual(len(failed), 2)
        self.assertEqual({r["message"] for r in failed}, {FAILURE})
        self.assertEqual({r["program"] for r in failed}, {"fixplan"})
        # CPU time, peak memory, result count, work counters.
        self.assertEqual(page.svgs, 4)
        for title in ("CPU time", "Peak memory", "Result count", "Work counters"):
            self.assertIn(title, "".join(page.text(f"figure-{i}") for i in range(4)))
        self.assertEqual(len(page.ids), len(set(page.ids)), "ids repeat across figures")

    def test_page_needs_nothing_from_outside(self):
        page = self.page(self.out)
        self.assertEqual([r for r in page.references
                          if not (r[2].startswith("#") or r[2].startswith("data:"))], [])
        self.assertTrue(page.scripts)
        self.assertEqual([s for s in page.scripts if "src" in s], [])
        policy = [m["content"] for m in page.meta
                  if m.get("http-equiv") == "Content-Security-Policy"]
        self.assertEqual(len(policy), 1)
        self.assertIn("default-src 'none'", policy[0])

    def test_verdict_names_what_did_not_agree(self):
        with open(os.path.join(self.out, "crosscheck.csv"), newline="") as f:
            reader = csv.DictReader(f)
            columns, rows = reader.fieldnames, list(reader)
        cases = [
            ({}, "agree on every tick of all 3 settings", None),
            ({1: "differ"}, "2 of 3 settings agree; 1 differ.", 1),
            ({0: "not-compared", 2: "differ"}, "1 of 3 settings agree; 1 differ, 1 not-compared.",
             2),
        ]
        for changes, verdict, listed in cases:
            with self.subTest(changes=changes):
                out = os.path.join(self.tmp.name, "verdict")
                os.makedirs(out, exist_ok=True)
                with open(os.path.join(self.out, "runs.csv"), "rb") as src, \
                        open(os.path.join(out, "runs.csv"), "wb") as dst:
                    dst.write(src.read())
                with open(os.path.join(out, "crosscheck.csv"), "w", newline="") as f:
                    w = csv.DictWriter(f, fieldnames=columns)
                    w.writeheader()
                    w.writerows({**r, "agreement": changes.get(i, r["agreement"])}
                                for i, r in enumerate(rows))
                page = self.page(out)
                self.assertIn(verdict, page.text("verdict"))
                self.assertEqual(len(page.tables.get("crosscheck", [])), listed or 0)

    def test_provenance_columns_are_shown_when_present(self):
        out = os.path.join(self.tmp.name, "provenance")
        os.mkdir(out)
        columns, rows = read_csv(os.path.join(self.out, "runs.csv"))
        given = {"source_revision": "4f2a9c1-dirty-77ab", "compiler": "GNU 12.2.0",
                 "cpu_model": "Test CPU @ 2.0GHz", "program_sha256": "",
                 "environment": "STREAMKWS_STORES=indexed"}
        with open(os.path.join(out, "runs.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=columns + list(given))
            w.writeheader()
            w.writerows({**r, **given, "program_sha256": r["program"][:2] * 32} for r in rows)
        text = self.page(out).all_text()
        for column, value in given.items():
            if column != "program_sha256":
                self.assertIn(value, text)
        # Each program's digest, named.
        self.assertRegex(text, r"fixplan:\s+(fi){32}")
        self.assertRegex(text, r"liveplan:\s+(li){32}")
        self.assertIn("STREAMKWS_STORES=indexed; 2 timed runs per point; revision 4f2a9c1",
                      text)
        # The sweep itself wrote none of them yet or all of them.
        plain = self.page(self.out).all_text()
        self.assertTrue("not recorded" in plain or "source_revision" in columns)

    def test_refusals_leave_no_page(self):
        with open(os.path.join(self.out, "runs.csv"), "rb") as f:
            good = f.read().split(b"\n")
        cases = [
            ("missing", None, "holds no runs.csv"),
            ("not-utf8", good[:2] + [b"1,\xff\xfe"] + good[2:], "line 3 is not UTF-8 text"),
            ("open-quote", good[:3] + [b'1,"never closed'] + good[3:],
             "line 4 opens a quoted cell that never closes"),
            ("short-row", good[:2] + [b"1,2,3"] + good[2:], "line 3 has 3 cells"),
        ]
        for name, lines, message in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp.name, name)
                os.mkdir(out)
                if lines is not None:
                    with open(os.path.join(out, "runs.csv"), "wb") as f:
                        f.write(b"\n".join(lines))
                p = self.report(out)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "report.html")))

    def test_a_failed_write_leaves_no_page(self):
        out = os.path.join(self.tmp.name, "full")
        os.mkdir(out)
        with open(os.path.join(self.out, "runs.csv"), "rb") as src, \
                open(os.path.join(out, "runs.csv"), "wb") as dst:
            dst.write(src.read())
        # A file size limit stands in for a full disk.
        limit = os.path.getsize(os.path.join(out, "runs.csv")) + 1000
        p = self.report(out, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE,
                                                                   (limit, limit)))
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertRegex(p.stderr, r"^report: cannot write .*report\.html: File too large\n$")
        self.assertEqual(os.listdir(out), ["runs.csv"])

    def test_write_report_is_importable(self):
        code = ("import sys; sys.dont_write_bytecode = True; sys.path.insert(0, sys.argv[1]); "
                "import report; print(report.write_report(sys.argv[2]))")
        p = subprocess.run(["/usr/bin/python3", "-c", code, TOOLS, self.out],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.strip(), os.path.join(self.out, "report.html"))


if __name__ == "__main__":
    unittest.main()
