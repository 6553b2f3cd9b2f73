"""Every executable directly under tools/, bench/, fuzz/ and docs/ answers -h and --help with
its usage on stdout and status 0, and touches nothing; bad arguments are refused, status 2.

Each runs in a copy of the source tree, which must be byte for byte the same afterwards."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

from support import TOOLS

SOURCE = os.path.dirname(TOOLS)
DIRS = ("tools", "bench", "fuzz", "docs")


def snapshot(root):
    """Path -> (mode, sha256) of every file and directory under root."""
    seen = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(d, name)
            st = os.lstat(path)
            digest = ""
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            seen[os.path.relpath(path, root)] = (st.st_mode, digest)
    return seen


def changes(before, after):
    return sorted(p for p in before.keys() | after.keys() if before.get(p) != after.get(p))


class HelpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="help-test-")
        cls.tree = os.path.join(cls.tmp.name, "tree")
        # Build and output directories and git's own files are not part of the tree.
        shutil.copytree(SOURCE, cls.tree, symlinks=True,
                        ignore=lambda d, names: [n for n in names if d == SOURCE and (
                            n == ".git" or n.startswith("build") or n.startswith("out"))])
        # The test's own build directory must not be where a tool that misreads --help builds.
        cls.env = {k: v for k, v in os.environ.items()
                   if k not in ("BUILD_DIR", "CMAKE_ARGS", "FIXPLAN", "LIVEPLAN")}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_in_copy(self, argv):
        before = snapshot(self.tmp.name)
        p = subprocess.run(argv, cwd=self.tree, env=self.env, capture_output=True, text=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(changes(before, snapshot(self.tmp.name)), [],
                         f"{' '.join(argv)} changed files")
        return p

    def executables(self):
        found = []
        for d in DIRS:
            for name in sorted(os.listdir(os.path.join(self.tree, d))):
                path = os.path.join(d, name)
                if os.path.isfile(os.path.join(self.tree, path)) and \
                        os.access(os.path.join(self.tree, path), os.X_OK):
                    found.append(path)
        return found

    def test_every_executable_answers_help(self):
        tools = self.executables()
        for expected in ("tools/sweep", "tools/plot", "tools/check", "fuzz/run", "bench/run"):
            self.assertIn(expected, tools)
        for tool in tools:
            for flag in ("--help", "-h"):
                with self.subTest(tool=tool, flag=flag):
                    p = self.run_in_copy([os.path.join(self.tree, tool), flag])
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertRegex(p.stdout, r"\w+ \w+", "no usage on stdout")
                    self.assertEqual(p.stderr, "")

    def test_bad_arguments_refused_before_anything_runs(self):
        cases = [
            (["tools/check", "--verbose"], "takes no arguments"),
            (["fuzz/run", "ten"], "SECONDS must be a whole number"),
            (["fuzz/run", "0"], "SECONDS must be a whole number"),
            # Without a program to run it would be left without its corpus.
            (["fuzz/make-corpus", "no/such/fixplan"], "no/such/fixplan is not an executable"),
            (["fuzz/make-corpus", "a", "b"], "usage: fuzz/make-corpus"),
            (["tools/slurm-cluster", "--help", "extra"], "tools/slurm-cluster start DIR"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                p = self.run_in_copy([os.path.join(self.tree, argv[0]), *argv[1:]])
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertEqual(p.stdout, "")


if __name__ == "__main__":
    unittest.main()
