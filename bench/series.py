"""The sides of a comparison and the alternating series that runs them.

A side is a set of programs (a git revision or the working tree built with some CMake
arguments, or a directory of programs already built) and the environment they run with. The
series runs every side once per round, in an order that changes each round, and a side's
figures are compared with a baseline's run by run within a round: a noisy machine then slows
both runs of a pair alike."""

import re

from benchlib import BenchError, median

# [NAME=]REV[:CMAKE-ARG,...][@VAR=VALUE,...]; REV empty for the working tree, or a path
# (starting with / or .) to a directory of programs already built.
_SPEC = re.compile(r"^(?:(?P<name>[^=:@/.][^=:@]*)=)?(?P<rev>[^:]*?)"
                   r"(?::(?P<cmake>.*?))?(?:@(?P<env>[A-Za-z_][A-Za-z0-9_]*=.*))?$")
_ENV_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Side:
    """What one side runs: name, rev (None: the working tree), prebuilt (a directory or None),
    cmake (CMake arguments), env ({variable: value}), baseline; exes once built."""

    def __init__(self, name, rev=None, prebuilt=None, cmake=(), env=None, baseline=False):
        self.name = name
        self.rev = rev
        self.prebuilt = prebuilt
        self.cmake = tuple(cmake)
        self.env = dict(env or {})
        self.baseline = baseline
        self.exes = {}
        self.label = ""

    def build_key(self):
        """Sides with the same key run the same programs (their environments may differ)."""
        if self.prebuilt is not None:
            return ("dir", self.prebuilt)
        return ("rev" if self.rev else "work", self.rev or "", self.cmake)

    def twin(self):
        """The same programs and environment once more: the pairs of the two measure noise."""
        other = Side(self.name + "(2)", self.rev, self.prebuilt, self.cmake, self.env)
        other.exes, other.label = self.exes, self.label + ", run a second time"
        return other


def parse_side(text, baseline):
    """A Side from its command-line form; BenchError (status 2) naming what is wrong."""
    flag = "--baseline" if baseline else "--side"
    m = _SPEC.match(text)
    if not m:
        raise BenchError(f"{flag} {text!r}: not [NAME=]REV[:CMAKE-ARG,...][@VAR=VALUE,...]", 2)
    rev = m["rev"]
    cmake = [a for a in (m["cmake"] or "").split(",") if a]
    if m["cmake"] is not None and not cmake:
        raise BenchError(f"{flag} {text!r}: no CMake argument after ':'", 2)
    env = {}
    for item in (m["env"] or "").split(",") if m["env"] else []:
        var, sep, value = item.partition("=")
        if not sep or not _ENV_NAME.match(var):
            raise BenchError(f"{flag} {text!r}: {item!r} is not VAR=VALUE", 2)
        if var in env:
            raise BenchError(f"{flag} {text!r}: {var} given twice", 2)
        env[var] = value
    prebuilt = None
    if rev.startswith(("/", ".")):
        if cmake:
            raise BenchError(f"{flag} {text!r}: a directory of programs takes no CMake "
                             f"arguments", 2)
        prebuilt, rev = rev, None
    # The working tree's sides are named after what they add to it.
    name = m["name"] or ("work" + text if text.startswith(("@", ":")) or not text else text)
    return Side(name, rev or None, prebuilt, cmake, env, baseline)


def check_names(sides):
    seen = set()
    for side in sides:
        if side.name in seen:
            raise BenchError(f"two sides are named {side.name!r}; name them apart with "
                             f"NAME=...", 2)
        seen.add(side.name)


def comparisons(sides):
    """(side, baseline) pairs to report: every other side against every baseline, and each
    baseline against the ones given before it."""
    bases = [s for s in sides if s.baseline]
    out = [(s, b) for s in sides if not s.baseline for b in bases]
    out += [(bases[j], bases[i]) for j in range(len(bases)) for i in range(j)]
    return out


def round_order(items, round_index):
    """The order of a round. Rounds go forward and backward by turns, so any two sides swap
    places from one round to the next; each forward round starts one side further on, so no
    side always runs first."""
    k = (round_index // 2) % len(items)
    forward = items[k:] + items[:k]
    return forward if round_index % 2 == 0 else forward[::-1]


def run_series(sides, settings, programs, rounds_for, run, progress=None):
    """Runs each program on each setting rounds_for(setting) times per side.

    run(side, program, setting) returns a RunResult or None (the run failed). Returns
    {(program, setting): [{side name: RunResult} per round]}."""
    out = {}
    for setting in settings:
        n = rounds_for(setting)
        for i in range(n):
            order = round_order(sides, i)
            for prog in programs:
                got = {}
                for side in order:
                    if prog not in side.exes:
                        continue
                    if progress:
                        progress(f"{prog} {setting} round {i + 1}/{n} {side.name}")
                    r = run(side, prog, setting)
                    if r is not None:
                        got[side.name] = r
                out.setdefault((prog, setting), []).append(got)
    return out


def pair_ratios(rounds, side, base, attr):
    """side's figure over base's, for each round in which both ran."""
    out = []
    for got in rounds:
        if side in got and base in got:
            b = getattr(got[base], attr)
            out.append(getattr(got[side], attr) / b if b else float("nan"))
    return out


def side_median(rounds, side, attr):
    return median([getattr(got[side], attr) for got in rounds if side in got])


def spread(values):
    """(median, min, max), NaN when there are none."""
    if not values:
        nan = float("nan")
        return nan, nan, nan
    return median(values), min(values), max(values)
