"""The page of tools/report in headless Chromium: opened as report.html#selftest it clicks a
header of its run table through the DOM and writes its verdict (rows, errors caught, whether
the column came out sorted both ways) into #selftest, which --dump-dom returns. Chromium's own
log must show no console message, and a screenshot of the page must not be blank.

Needs Debian's chromium (.ci/run installs it); without it the test says why and exits 77,
which CTest counts as skipped. See support.py for the environment."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from support import read_csv
from test_report import REPORT, make_sweep

SKIPPED = 77


def chromium():
    return shutil.which("chromium")


def png_pixels(path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG without interlace."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"{path}: PNG of depth {depth}, colour type {colour} not read here")
    step = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, step)])
        previous = line
    return width, height, rows


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="report-browser-")
        cls.out = make_sweep(cls.tmp.name)
        p = subprocess.run([REPORT, cls.out], capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            raise AssertionError("tools/report failed: " + p.stderr)
        cls.page = os.path.join(cls.out, "report.html")
        cls.runs = len(read_csv(os.path.join(cls.out, "runs.csv"))[1])
        cls.profiles = 0

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def browse(self, page, *args):
        """(stdout, stderr) of headless Chromium on page, with a fresh profile, no network
        services of its own and its console messages in its log."""
        BrowserTest.profiles += 1
        profile = os.path.join(self.tmp.name, f"profile-{self.profiles}")
        command = [chromium(), "--headless", "--disable-gpu", "--disable-quic",
                   "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                   "--enable-logging=stderr", "--v=0", *args, page]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
        env = dict(os.environ, HOME=self.tmp.name)
        p = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        return p.stdout, p.stderr

    def self_test(self, page):
        dom, log = self.browse("file://" + page + "#selftest", "--dump-dom")
        m = re.search(r'<pre id="selftest"[^>]*>(.*?)</pre>', dom, re.S)
        self.assertIsNotNone(m, "no #selftest element in the page: " + dom[:500])
        self.assertTrue(m.group(1), "the self-test wrote no verdict")
        consoles = [ln for ln in log.splitlines() if ":CONSOLE" in ln]
        return json.loads(m.group(1).replace("&quot;", '"').replace("&amp;", "&")), consoles

    def test_page_sorts_by_a_clicked_header_without_errors(self):
        verdict, consoles = self.self_test(self.page)
        self.assertEqual(consoles, [])
        self.assertEqual(verdict["errors"], [])
        self.assertEqual(verdict["rows"], self.runs)
        self.assertEqual(verdict["rowsAfterSort"], self.runs)
        self.assertEqual(verdict["column"], "user_cpu_s")
        self.assertEqual(verdict["sortedValues"], self.runs)
        self.assertTrue(verdict["ascending"] and verdict["descending"], verdict)
        self.assertEqual(verdict["figures"], 4)
        self.assertTrue(verdict["ok"], verdict)

    def test_self_test_catches_a_broken_sort_and_a_script_error(self):
        with open(self.page, encoding="utf-8") as f:
            text = f.read()
        broken = os.path.join(self.out, "broken.html")
        cases = [("sort", "return descending ? -order : order;", "return 0;"),
                 ("error", "</body>", "<script>notDefined();</script></body>")]
        for name, old, new in cases:
            with self.subTest(name):
                self.assertIn(old, text)
                with open(broken, "w", encoding="utf-8") as f:
                    f.write(text.replace(old, new))
                verdict, consoles = self.self_test(broken)
                self.assertFalse(verdict["ok"], verdict)
                if name == "sort":
                    self.assertFalse(verdict["ascending"], verdict)
                    self.assertEqual(consoles, [])
                else:
                    self.assertIn("notDefined", " ".join(verdict["errors"]))
                    self.assertTrue(any("notDefined" in c for c in consoles), consoles)

    def test_screenshot_is_not_blank(self):
        shot = os.path.join(self.tmp.name, "page.png")
        self.browse("file://" + self.page, "--screenshot=" + shot, "--window-size=1000,1400",
                    "--hide-scrollbars")
        width, height, rows = png_pixels(shot)
        self.assertEqual((width, height), (1000, 1400))
        grey = [sum(px) / 3 for row in rows[::4] for px in row[::4]]
        mean = sum(grey) / len(grey)
        variance = sum((g - mean) ** 2 for g in grey) / len(grey)
        inked = sum(g < 200 for g in grey) / len(grey)
        colours = {px for row in rows[::4] for px in row[::4]}
        # Text, tables and the figures' lines: a blank or one-colour page has none of these.
        self.assertGreater(variance, 100, f"grey variance {variance:.1f}")
        self.assertGreater(inked, 0.01, f"{inked:.3%} of the page is dark")
        self.assertGreater(len(colours), 20)


if __name__ == "__main__":
    if not chromium():
        print("skipped: chromium is not installed; as root: apt-get install -y chromium "
              "(.ci/run does)")
        sys.exit(SKIPPED)
    unittest.main()
