"""What the tools' tests share: the programs under test, stand-ins for them, and reading CSV.

FIXPLAN must name the built fixplan; LIVEPLAN the built liveplan, or be unset, in which case
fixplan stands in for it (it accepts the same eleven values). BUILD_DIR names the build they
come from: when it is configured with -DSTREAMKWS_WORK_COUNTERS=ON it serves as the sweeps'
--counters build, otherwise a stand-in does."""

import csv
import os
import stat
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
SWEEP = os.path.join(TOOLS, "sweep")
FIXPLAN = os.path.abspath(os.environ["FIXPLAN"]) if os.environ.get("FIXPLAN") else ""
LIVEPLAN = os.path.abspath(os.environ["LIVEPLAN"]) if os.environ.get("LIVEPLAN") else FIXPLAN
BUILD_DIR = os.environ.get("BUILD_DIR", "")

# A tiny setting: a quiet run takes a few hundredths of a second.
TINY = ["--set", "keywords=2", "--set", "streams=2", "--set", "tmax=3", "--set", "domain=100"]


def load_sweep_module():
    sys.dont_write_bytecode = True  # keep tools/ free of __pycache__
    if TOOLS not in sys.path:
        sys.path.insert(0, TOOLS)
    import sweeplib
    return sweeplib


def read_csv(path):
    with open(path, newline="") as f:
        reader = csv.DictReader(f)
        return reader.fieldnames, list(reader)


def script(path, body):
    """Writes an executable shell script."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + textwrap.dedent(body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def counters_build(where):
    """(a build directory for --counters, True when it is a stand-in made in where).

    The stand-in's programs run the real ones and then write a stats.txt whose probe steps
    are the window value and which has a line no known column takes (index steps)."""
    cache = os.path.join(BUILD_DIR, "CMakeCache.txt")
    if BUILD_DIR and os.path.isfile(cache):
        with open(cache) as f:
            if "STREAMKWS_WORK_COUNTERS:BOOL=ON" in f.read():
                return BUILD_DIR, False
    d = os.path.join(where, "counters-build")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "CMakeCache.txt"), "w") as f:
        f.write("STREAMKWS_TESTS:BOOL=ON\nSTREAMKWS_WORK_COUNTERS:BOOL=ON\n")
    for prog, real in (("fixplan", FIXPLAN), ("liveplan", LIVEPLAN)):
        script(os.path.join(d, prog, prog), f"""\
            "{real}" "$@" || exit $?
            printf 'probe steps: %s\\njoins created: 3\\nindex steps: 7\\n' "$2" > stats.txt
            """)
    return d, True


def require_programs(case):
    if not (FIXPLAN and os.access(FIXPLAN, os.X_OK)):
        case.fail("FIXPLAN must name the built fixplan program")


def sweep_command(out, *args, fixplan=None, liveplan=None):
    return [sys.executable, SWEEP, "--out", out, "--fixplan", fixplan or FIXPLAN,
            "--liveplan", liveplan or LIVEPLAN, *args]
