"""runlib's table of the eleven values against the limits the programs apply.

See support.py for the environment (FIXPLAN, LIVEPLAN)."""

import os
import re
import subprocess
import unittest

from support import FIXPLAN, LIVEPLAN, TOOLS, load_sweep_module, require_programs

runlib = load_sweep_module().runlib
CORE = os.path.join(os.path.dirname(TOOLS), "core")
# A setting every program accepts; each case changes one value of it.
VALID = ["1", "1", "2", "0.5", "2", "100", "3", "0", "0", "0", "1"]


def source(name):
    with open(os.path.join(CORE, name)) as f:
        return f.read()


class SourceLimitsTest(unittest.TestCase):
    def test_the_table_has_the_limits_of_run_parameters(self):
        header, body = source("run_parameters.h"), source("run_parameters.cc")
        constants = dict(re.findall(r"constexpr int (k\w+) = (\d+);", header))
        self.assertEqual(int(constants["kValueCount"]), len(runlib.VALUES))
        self.assertEqual([v.position for v in runlib.VALUES], list(range(1, 12)))
        by_position = {v.position: v for v in runlib.VALUES}
        self.assertEqual(by_position[2].high, int(constants["kMaxWindowMinutes"]))
        self.assertEqual(by_position[3].high, int(constants["kMaxKeywords"]))
        # The programs saturate larger texts at INT_MAX, so that is the top of an open limit.
        constants["INT_MAX"] = runlib.INT_MAX
        checks = re.findall(r'IntLimit k\w+\{(\d+), "[^"]*", (\w+), (\w+)\};', body)
        self.assertGreaterEqual(len(checks), 4)  # window, keywords, streams, Tmax
        for position, low, high in checks:
            with self.subTest(position=position, limit=(low, high)):
                v = by_position[int(position)]
                self.assertEqual((v.low, v.high), (int(constants[low]), int(constants[high])))
        self.assertIn("std::uint16_t domainSize", header)
        self.assertEqual(by_position[6].high, 2**16 - 1)


class ProgramLimitsTest(unittest.TestCase):
    """Each program refuses a value just past a limit, naming its position, and takes the
    limit itself: that a later value's message comes instead shows it got past the check."""

    def setUp(self):
        require_programs(self)

    def refusal(self, program, changes):
        argv = list(VALID)
        for position, text in changes.items():
            argv[position - 1] = text
        p = subprocess.run([program] + argv, capture_output=True, text=True, timeout=30,
                           cwd=os.path.dirname(program))
        return p.returncode, p.stderr

    def test_limits_at_the_programs(self):
        v = {x.name: x for x in runlib.PARAMS}
        bad_keywords = {3: str(v["keywords"].high + 1)}
        cases = [
            # (changes, position named in the refusal)
            ({2: str(v["window"].low - 1)}, 2),
            ({2: str(v["window"].high + 1)}, 2),
            ({2: str(v["window"].high), **bad_keywords}, 3),
            ({2: str(v["window"].low), **bad_keywords}, 3),
            ({3: str(v["keywords"].low - 1)}, 3),
            ({3: str(v["keywords"].high), 4: "nan"}, 4),
            ({3: str(v["keywords"].low), 4: "nan"}, 4),
            ({5: str(v["streams"].low - 1)}, 5),
            ({5: str(v["streams"].low), 7: "0"}, 7),
            ({7: str(v["tmax"].low - 1)}, 7),
        ]
        for program in sorted({FIXPLAN, LIVEPLAN}):
            for changes, position in cases:
                with self.subTest(program=os.path.basename(program), changes=changes):
                    code, err = self.refusal(program, changes)
                    self.assertEqual(code, 2, err)
                    self.assertIn(f"value {position} (", err)


class CheckTest(unittest.TestCase):
    def test_values_outside_the_table_are_refused(self):
        v = {x.name: x for x in runlib.PARAMS}
        cases = [
            ("probability", float("nan"), "not a finite number"),
            ("probability", float("inf"), "not a finite number"),
            ("probability", -0.1, "from 0.0 to 1.0"),
            ("streams", 3000000000, "from 1 to 2147483647"),
            ("streams", 1e30, "from 1 to 2147483647"),
            ("window", 2.5, "not a whole number"),
            ("domain", 65536, "from 0 to 65535"),
            ("keywords", True, "not a number"),
        ]
        for name, value, fragment in cases:
            with self.subTest(name=name, value=value):
                with self.assertRaises(runlib.BadValue) as cm:
                    v[name].check(value, "here")
                self.assertIn(fragment, str(cm.exception))
        self.assertEqual(v["streams"].check(runlib.INT_MAX, "here"), runlib.INT_MAX)
        self.assertEqual(v["tmax"].check(4.0, "here"), 4)


class EnvironmentTest(unittest.TestCase):
    def test_only_the_projects_variables_in_name_order_each_on_one_line(self):
        env = {"STREAMKWS_STORES": "scan", "PATH": "/bin", "STREAMKWS_ODD": "a\nb",
               "STREAMKWS_MEMORY_LIMIT": "8G"}
        self.assertEqual(runlib.run_environment(env), "STREAMKWS_MEMORY_LIMIT=8G;"
                         "STREAMKWS_ODD=a\\nb;STREAMKWS_STORES=scan")
        self.assertEqual(runlib.run_environment({"HOME": "/root"}), "")


if __name__ == "__main__":
    unittest.main()
