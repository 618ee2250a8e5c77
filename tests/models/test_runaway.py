"""The behaviour page (docs/behaviour.md) held against the models: its lists of the models that
leave the finite numbers under a constant input and of the integer models that fire under a
sustained inhibitory one, and its table of the spikes HodgkinHuxleyNeuron.step reports.

Each table row renders the page's line it stands for, so the page and the table cannot drift
apart; the rows' inputs are then stepped to show what the line says.
"""
import functools
import itertools
import math
import pathlib
import re
from dataclasses import dataclass, field

import numpy as np
import pytest

import sc_dravik_engine as sc
from sc_testing import SANITIZED, same_bits
from test_biophysical import RefHodgkinHuxley  # the family's reference, counting each sub-step's crossing

PAGE = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "behaviour.md").read_text(encoding="utf-8")

LOW, HIGH = -50, 50  # the sweep's inputs, every integer between
CALLS = 20000        # the sweep's calls per input

_names = sc.__all__
MODELS = ["Izhikevich"] + _names[_names.index("AdExNeuron"):_names.index("NetworkRunner")]

# Classes whose step takes a list (one value per unit), with their default sizes.
SIZED = {"AmariNeuralField": 64, "LeakyCompeteFireNeuron": 4}


def page_list(intro):
    """The bullet lines of the page's list that follows the paragraph holding intro."""
    lines = PAGE[PAGE.index(intro):].splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("- "))
    items = []
    for line in lines[start:]:
        if line.startswith("- "):
            items.append(line)
        elif not line.startswith("  "):
            break
    return items


def assert_page_lists(intro, rows):
    """The page's list after intro names exactly the rows' classes, in order, each line
    starting as its row renders it."""
    items = page_list(intro)
    assert [re.match(r"- `(\w+)`", line)[1] for line in items] == [row.name for row in rows]
    for row in rows:
        assert any(line.startswith(row.line()) for line in items), row.line()


def finite(value):
    """No NaN or infinity anywhere in a state (a dict, list, tuple, array or number)."""
    if isinstance(value, dict):
        value = value.values()
    elif isinstance(value, np.ndarray):
        return value.dtype.kind != "f" or bool(np.isfinite(value).all())
    elif not isinstance(value, (list, tuple)):
        return not isinstance(value, float) or math.isfinite(value)
    try:
        return all(map(math.isfinite, value))
    except TypeError:  # nested: lists, arrays or None among the values
        return all(finite(v) for v in value)


def first_nonfinite(name, x, calls):
    """The first call after which the state of a fresh object stepped at x holds a NaN or an
    infinity (its step's result where the class has no get_state), or None."""
    obj = getattr(sc, name)()
    arg = [x] * SIZED[name] if name in SIZED else x
    step, state = obj.step, getattr(obj, "get_state", None)
    for k in range(1, calls + 1):
        r = step(arg)
        if not finite(state() if state else r):
            return k
    return None


# ---------------------------------------------------------------- leaving the finite numbers

@dataclass
class Diverges:
    name: str
    runs: list                   # (lowest, highest input, calls within which each one diverges)
    note: str = ""               # page text between the runs' phrase and the rest of the line

    def line(self):
        def where(lo, hi):
            if (lo, hi) == (LOW, HIGH):
                return "any input"
            return f"{hi} and below" if lo == LOW else f"{lo} and above"
        return f"- `{self.name}`: " + "; ".join(
            f"{where(lo, hi)}{self.note if i == 0 else ''}, within {n} calls"
            for i, (lo, hi, n) in enumerate(self.runs))

    def diverging(self, x):
        return any(lo <= x <= hi for lo, hi, _ in self.runs)

    def borders(self):
        """The inputs of the sweep next to each run, which stay finite."""
        edges = [e for lo, hi, _ in self.runs for e in (lo - 1, hi + 1)]
        return [e for e in edges if LOW <= e <= HIGH and not self.diverging(e)]


DIVERGING = [
    Diverges("ChayNeuron", [(-50, 50, 176)]),
    Diverges("HodgkinHuxleyNeuron", [(-50, -31, 150)]),
    Diverges("TraubMilesNeuron", [(-50, -12, 450)]),
    Diverges("WangBuzsakiNeuron", [(-50, -12, 3500)]),
    Diverges("PinskyRinzelNeuron", [(-50, -11, 3500)]),
    Diverges("PlantR15Neuron", [(-50, -2, 350)]),
    Diverges("HindmarshRoseNeuron", [(-50, -3, 110), (46, 50, 12)]),
    Diverges("WilsonHRNeuron", [(-50, -18, 90), (14, 50, 15)]),
    Diverges("PospischilNeuron", [(6, 50, 1400)]),
    Diverges("WongWangUnit", [(25, 50, 2500)], note=" (`stim1`)"),
    Diverges("ErmentroutKopellPopulation", [(16, 50, 250)]),
]
BY_NAME = {row.name: row for row in DIVERGING}

# Beyond the sweep, on each side: where it starts, the calls within which it diverges, the
# finite neighbour, and the finite input the page names among the many that diverge.
MAINEN = {"up": (341, 25, 340, 606), "down": (-89, 80, -88, -90)}

SWEEP_INTRO = "Stepped 20,000 times at each constant"


def test_page_lists_exactly_the_diverging_classes():
    assert_page_lists(SWEEP_INTRO, DIVERGING)
    (up, n_up, _, odd_up), (down, n_down, _, odd_down) = MAINEN["up"], MAINEN["down"]
    text = " ".join(PAGE.split())
    assert (f"`MainenSejnowskiNeuron` stays finite over that sweep and turns NaN at most inputs beyond "
            f"it: from {up} up within {n_up} calls (once its axon spikes), and from {down} down within "
            f"{n_down} calls, with a few inputs between that stay finite (such as {odd_down} and {odd_up}).") in text


@pytest.mark.parametrize("row", DIVERGING, ids=lambda r: r.name)
def test_diverges_where_the_page_says(row):
    for lo, hi, calls in row.runs:
        first = [first_nonfinite(row.name, x, calls) for x in range(lo, hi + 1)]
        assert None not in first, [x for x, k in zip(range(lo, hi + 1), first) if k is None]
        # The figure is the run's slowest input, rounded up: not far above it.
        assert max(first) > calls // 2
    for x in row.borders():
        assert first_nonfinite(row.name, x, CALLS) is None, x


def test_mainen_sejnowski_diverges_beyond_the_sweep():
    for start, calls, neighbour, odd in MAINEN.values():
        side = range(start, 10 * start, 7 if start > 0 else -3)
        first = [first_nonfinite("MainenSejnowskiNeuron", x, calls) for x in side]
        assert first[0] is not None
        assert sum(k is not None for k in first) >= 0.95 * len(first)  # "most inputs"
        for x in (neighbour, odd):
            assert first_nonfinite("MainenSejnowskiNeuron", x, CALLS) is None, x
    obj = sc.MainenSejnowskiNeuron()
    spikes = [obj.step(MAINEN["up"][0]) for _ in range(MAINEN["up"][1])]
    assert 1 in spikes and not finite(obj.get_state())


def test_pospischil_settles_far_up_below_six():
    assert "near 70 mV at 2, 270 mV at 5" in " ".join(PAGE.split())
    for x, lo, hi in [(2, 60, 80), (5, 260, 280)]:
        obj = sc.PospischilNeuron()
        for _ in range(CALLS):
            obj.step(x)
        assert lo < obj.get_state()["v"] < hi


def _finite_inputs(name):
    """Where a class stays finite: in the release build every input of the sweep over a short
    run, and the sweep's ends over its full length; under the sanitizers a coarser grid and
    fewer calls. The diverging rows' borders are stepped in full by their own test."""
    row = BY_NAME.get(name)
    keep = [x for x in range(LOW, HIGH + 1) if not (row and row.diverging(x))]
    grid, short, full = (10, 50, 2000) if SANITIZED else (1, 500, CALLS)
    ends = [x for x in (LOW, HIGH) if x in keep]
    return [(x, short) for x in keep[::grid] if x not in ends] + [(x, full) for x in ends]


@pytest.mark.parametrize("name", MODELS)
def test_stays_finite_elsewhere(name):
    late = [(x, k) for x, calls in _finite_inputs(name) if (k := first_nonfinite(name, x, calls))]
    assert late == []


# ---------------------------------------------------------------- firing under inhibition

def _fixed_point_step(obj, x):
    return obj.step(16, 256, x)[0]


@dataclass
class Fires:
    name: str
    start: int                   # the page's "from" input
    calls: int                   # within which every firing input below fires
    fires: list                  # inputs at which it fires, the start first
    silent: list                 # inputs at which it stays silent over the sweep's calls
    step: object = field(default=lambda obj, x: obj.step(x))

    def line(self):
        what = "a weight of " if self.name == "AkidaNeuron" else "an `i_t` of " if self.name == "FixedPointLif" else ""
        lead = "with `leak_k` 16 and `gain_k` 256, " if self.name == "FixedPointLif" else ""
        return f"- `{self.name}`: {lead}from {what}{self.start}"

    def first_spike(self, x, calls):
        obj = getattr(sc, self.name)()
        for k in range(1, calls + 1):
            if self.step(obj, x) > 0:
                return k
        return None


FIRING = [
    Fires("Loihi2Neuron", -1, 30, [-1, -2, -1000, -2**31], [0]),
    Fires("IntegerQIFNeuron", -151, 20, [-151, -145, -147, -149, -175, -1000, -14336, -14337, -62464],
          [-144, -146, -148, -150, -62465, -2**31]),
    Fires("TrueNorthNeuron", -107375, CALLS, [-107375, -10**6, -2**30, -(2**31 - 50)], [-107374, -2**31]),
    Fires("SpiNNaker2Neuron", -448774, 250, [-448774, -10**6, -8084493, -8375415, -2139095041, -2**31],
          [-448773, -8375416, -10**7, -10**9, -2139095040]),
    Fires("LoihiCUBANeuron", -42949673, 200, [-42949673, -10**8, -2**31], [-42949672]),
    Fires("AkidaNeuron", -536870922, 70, [-536870922, -2**31], [-536870921]),
    Fires("FixedPointLif", -2048, 130, [-2048, -32768], [-2047], step=_fixed_point_step),
]

INHIBITION_INTRO = "Held at a constant negative input, these fire"


def test_page_lists_exactly_the_firing_integer_models():
    assert_page_lists(INHIBITION_INTRO, FIRING)


@pytest.mark.parametrize("row", FIRING, ids=lambda r: r.name)
def test_fires_under_inhibition_where_the_page_says(row):
    assert row.fires[0] == row.start
    late = [(x, k) for x in row.fires if (k := row.first_spike(x, row.calls)) is None]
    assert late == []
    assert [x for x in row.silent if row.first_spike(x, CALLS) is not None] == []


def test_true_north_fires_once_v_wraps():
    row = next(r for r in FIRING if r.name == "TrueNorthNeuron")
    for x in row.fires:
        assert row.first_spike(x, CALLS) == 2**31 // -x + 1


@pytest.mark.parametrize("x, every", [(-151, 1), (-1000, 1), (-14336, 1), (-14337, 2), (-62464, 2)])
def test_integer_qif_fires_on_every_call_or_every_other(x, every):
    obj = sc.IntegerQIFNeuron()
    codes = [obj.step(x) for _ in range(400)]
    start = codes.index(1)
    assert start < 20
    assert codes[start:] == [int((k - start) % every == 0) for k in range(start, 400)]


# ---------------------------------------------------------------- spikes within one call

HH_CALLS = 10000  # 10 s of 1 ms calls
HH_TABLE = "| input (uA/cm2) | reported by `step` | crossings on the sub-steps | reported low by |"


@functools.lru_cache(maxsize=None)
def hh_counts(current):
    """Spikes a fresh HodgkinHuxleyNeuron reports at a constant input over HH_CALLS calls, the
    upward crossings of its spike level on every sub-step of those calls, and the reported
    spikes of each 1000 calls. Each call's sub-steps are the reference's, started from the
    object's state at the call's start and ending on its state after the call, bit for bit:
    their voltages are the object's own."""
    obj, ref = sc.HodgkinHuxleyNeuron(), RefHodgkinHuxley()
    reported, crossings, per_second = 0, 0, [0] * (HH_CALLS // 1000)
    for k in range(HH_CALLS):
        for key, value in obj.get_state().items():
            setattr(ref, key, value)
        code = obj.step(current)
        assert code == ref.step(current)
        assert same_bits(obj.get_state(), {key: getattr(ref, key) for key in ref.keys}), k
        reported += code
        crossings += ref.crossings
        per_second[k // 1000] += code
    return reported, crossings, per_second


@dataclass
class Reported:
    current: float

    def line(self):
        reported, crossings, _ = hh_counts(self.current)
        seconds = HH_CALLS / 1000
        return (f"| {self.current:g} | {reported / seconds:.1f} Hz | {crossings / seconds:.1f} Hz | "
                f"{round(100 * (crossings - reported) / crossings)}% |")


HH_RATES = [Reported(10.0), Reported(20.0), Reported(40.0)]


def page_table(header):
    """The body lines of the page's table under header."""
    lines = PAGE[PAGE.index(header):].splitlines()[2:]
    return list(itertools.takewhile(lambda line: line.startswith("|"), lines))


def test_page_tables_exactly_the_hodgkin_huxley_rows():
    assert [float(line.split("|")[1]) for line in page_table(HH_TABLE)] == [r.current for r in HH_RATES]


@pytest.mark.parametrize("row", HH_RATES, ids=lambda r: f"{r.current:g}")
def test_hodgkin_huxley_reports_what_the_page_says(row):
    assert row.line() in page_table(HH_TABLE)
    reported, crossings, _ = hh_counts(row.current)
    assert 0 < reported < crossings
    # The network's model dispatch steps the same record and reports the same spikes.
    batch = sc.py_batch_simulate("HodgkinHuxley", HH_CALLS, np.full(HH_CALLS, row.current))
    assert len(batch["spikes"]) == reported


def test_hodgkin_huxley_count_swings_from_second_to_second_near_20():
    _, _, per_second = hh_counts(20.0)
    assert f"swings from {min(per_second)} to {max(per_second)} Hz" in " ".join(PAGE.split())
