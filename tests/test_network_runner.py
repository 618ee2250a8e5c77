"""NetworkRunner, the model names it accepts, the dispatch of each network model, and
py_batch_simulate."""
import itertools
import os
import random

import numpy as np
import pytest

import _sc_runner_table as runner_table
import sc_dravik_engine as sc
from bitref import Xoshiro, uniform
from sc_testing import c_exp, panic_of, run_child_json, same_bits

# The network models in variant order: (short name, second name, Python class and its
# arguments matching the factory's record, how the soma value reads from get_state).
V = "v"
VARIANTS = [
    ("Izhikevich", None, "Izhikevich", {}, V),
    ("AdEx", "AdExNeuron", "AdExNeuron", {}, V),
    ("ExpIF", "ExpIfNeuron", "ExpIFNeuron", {}, V),
    ("Lapicque", "LapicqueNeuron", "LapicqueNeuron", {}, V),
    ("HomeostaticLif", None, None, {}, V),
    ("HodgkinHuxley", "HodgkinHuxleyNeuron", "HodgkinHuxleyNeuron", {}, V),
    ("TraubMiles", "TraubMilesNeuron", "TraubMilesNeuron", {}, V),
    ("WangBuzsaki", "WangBuzsakiNeuron", "WangBuzsakiNeuron", {}, V),
    ("ConnorStevens", "ConnorStevensNeuron", "ConnorStevensNeuron", {}, V),
    ("DestexheThalamic", "DestexheThalamicNeuron", "DestexheThalamicNeuron", {}, V),
    ("HuberBraun", "HuberBraunNeuron", "HuberBraunNeuron", {}, V),
    ("GolombFS", "GolombFSNeuron", "GolombFSNeuron", {}, V),
    ("Pospischil", "PospischilNeuron", "PospischilNeuron", {}, V),
    ("MainenSejnowski", "MainenSejnowskiNeuron", "MainenSejnowskiNeuron", {}, "vs"),
    ("DeSchutterPurkinje", "DeSchutterPurkinjeNeuron", "DeSchutterPurkinjeNeuron", {}, V),
    ("PlantR15", "PlantR15Neuron", "PlantR15Neuron", {}, V),
    ("Prescott", "PrescottNeuron", "PrescottNeuron", {}, V),
    ("MihalasNiebur", "MihalasNieburNeuron", "MihalasNieburNeuron", {}, V),
    ("GLIF", "GLIFNeuron", "GLIFNeuron", {}, V),
    ("GIFPopulation", "GIFPopulationNeuron", "GIFPopulationNeuron", {}, V),
    ("AvRonCardiac", "AvRonCardiacNeuron", "AvRonCardiacNeuron", {}, V),
    ("DurstewitzDopamine", "DurstewitzDopamineNeuron", "DurstewitzDopamineNeuron", {}, V),
    ("HillTononi", "HillTononiNeuron", "HillTononiNeuron", {}, V),
    ("BertramPhantom", "BertramPhantomBurster", "BertramPhantomBurster", {}, V),
    ("Yamada", "YamadaNeuron", "YamadaNeuron", {}, V),
    ("FitzHughNagumo", "FitzHughNagumoNeuron", "FitzHughNagumoNeuron", {}, V),
    ("MorrisLecar", "MorrisLecarNeuron", "MorrisLecarNeuron", {}, V),
    ("HindmarshRose", "HindmarshRoseNeuron", "HindmarshRoseNeuron", {}, "x"),
    ("ResonateAndFire", "ResonateAndFireNeuron", "ResonateAndFireNeuron", {}, "x"),
    ("FitzHughRinzel", "FitzHughRinzelNeuron", "FitzHughRinzelNeuron", {}, V),
    ("McKean", "McKeanNeuron", "McKeanNeuron", {}, V),
    ("TermanWang", "TermanWangOscillator", "TermanWangOscillator", {}, V),
    ("GutkinErmentrout", "GutkinErmentroutNeuron", "GutkinErmentroutNeuron", {}, V),
    ("WilsonHR", "WilsonHRNeuron", "WilsonHRNeuron", {}, V),
    ("Chay", "ChayNeuron", "ChayNeuron", {}, V),
    ("ChayKeizer", "ChayKeizerNeuron", "ChayKeizerNeuron", {}, V),
    ("ShermanRinzelKeizer", "ShermanRinzelKeizerNeuron", "ShermanRinzelKeizerNeuron", {}, V),
    ("ButeraRespiratory", "ButeraRespiratoryNeuron", "ButeraRespiratoryNeuron", {}, V),
    ("EPropALIF", "EPropALIFNeuron", "EPropALIFNeuron", {}, V),
    ("SuperSpike", "SuperSpikeNeuron", "SuperSpikeNeuron", {}, V),
    ("LearnableNeuron", "LearnableNeuronModel", "LearnableNeuronModel", {}, V),
    ("Pernarowski", "PernarowskiNeuron", "PernarowskiNeuron", {}, V),
    ("QuadraticIF", "QuadraticIFNeuron", "QuadraticIFNeuron", {}, V),
    ("Theta", "ThetaNeuron", "ThetaNeuron", {}, "theta"),
    ("PerfectIntegrator", "PerfectIntegratorNeuron", "PerfectIntegratorNeuron", {}, V),
    ("GatedLIF", "GatedLIFNeuron", "GatedLIFNeuron", {}, V),
    ("NonlinearLIF", "NonlinearLIFNeuron", "NonlinearLIFNeuron", {}, V),
    ("SFA", "SFANeuron", "SFANeuron", {}, V),
    ("MAT", "MATNeuron", "MATNeuron", {}, V),
    ("KLIF", "KLIFNeuron", "KLIFNeuron", {}, V),
    ("InhibitoryLIF", "InhibitoryLIFNeuron", "InhibitoryLIFNeuron", {}, V),
    ("ComplementaryLIF", "ComplementaryLIFNeuron", "ComplementaryLIFNeuron", {}, "v_pos"),
    ("ParametricLIF", "ParametricLIFNeuron", "ParametricLIFNeuron", {}, V),
    ("NonResettingLIF", "NonResettingLIFNeuron", "NonResettingLIFNeuron", {}, V),
    ("AdaptiveThresholdIF", "AdaptiveThresholdIFNeuron", "AdaptiveThresholdIFNeuron", {}, V),
    ("SigmaDelta", "SigmaDeltaNeuron", "SigmaDeltaNeuron", {}, "sigma"),
    ("EnergyLIF", "EnergyLIFNeuron", "EnergyLIFNeuron", {}, V),
    ("ClosedFormContinuous", "ClosedFormContinuousNeuron", "ClosedFormContinuousNeuron", {}, "x"),
    ("ChialvoMap", "ChialvoMapNeuron", "ChialvoMapNeuron", {}, "x"),
    ("RulkovMap", "RulkovMapNeuron", "RulkovMapNeuron", {}, "x"),
    ("IbarzTanakaMap", "IbarzTanakaMapNeuron", "IbarzTanakaMapNeuron", {}, "x"),
    ("MedvedevMap", "MedvedevMapNeuron", "MedvedevMapNeuron", {}, "x"),
    ("CazellesMap", "CazellesMapNeuron", "CazellesMapNeuron", {}, "x"),
    ("CourageNekorkinMap", "CourageNekorkinMapNeuron", "CourageNekorkinMapNeuron", {}, "x"),
    ("BrainScaleSAdEx", "BrainScaleSAdExNeuron", "BrainScaleSAdExNeuron", {}, V),
    ("SpiNNakerLIF", "SpiNNakerLIFNeuron", "SpiNNakerLIFNeuron", {}, V),
    ("NeuroGrid", "NeuroGridNeuron", "NeuroGridNeuron", {}, "v_s"),
    ("DPI", "DPINeuron", "DPINeuron", {}, "i_mem"),
    ("MarderSTG", "MarderSTGNeuron", "MarderSTGNeuron", {}, V),
    ("RallCable", "RallCableNeuron", "RallCableNeuron", {}, lambda s: s["v"][0]),
    ("BoothRinzel", "BoothRinzelNeuron", "BoothRinzelNeuron", {}, "vs"),
    ("Dendrify", "DendrifyNeuron", "DendrifyNeuron", {}, "v_s"),
    ("LiquidTimeConstant", "LiquidTimeConstantNeuron", "LiquidTimeConstantNeuron", {}, "x"),
    # The factory's kernel and threshold differ from the class's defaults; no state to read.
    ("ParallelSpiking", "ParallelSpikingNeuron", "ParallelSpikingNeuron",
     {"kernel_size": 4, "v_threshold": 0.5}, 0.0),
    ("FractionalLIF", "FractionalLIFNeuron", "FractionalLIFNeuron", {}, V),
    ("StochasticIF", "StochasticIFNeuron", "StochasticIFNeuron", {}, V),
    ("GalvesLocherbach", "GalvesLocherbachNeuron", "GalvesLocherbachNeuron", {}, V),
    ("SpikeResponse", "SpikeResponseNeuron", "SpikeResponseNeuron", {}, V),
    ("GLM", "GLMNeuron", "GLMNeuron", {"n_k": 5, "n_h": 10}, -3.0),
    ("Arcane", "ArcaneNeuron", "ArcaneNeuron", {}, "v_fast"),
]
# Rows that supported_models() leaves out, and rows it lists under their second name.
UNLISTED = {"HuberBraun", "GolombFS", "Pospischil", "MainenSejnowski", "DeSchutterPurkinje", "PlantR15",
            "Prescott", "MihalasNiebur", "GLIF", "GIFPopulation", "AvRonCardiac", "DurstewitzDopamine",
            "HillTononi", "BertramPhantom", "Yamada"}
LISTED_AS_SECOND_NAME = {"Arcane"}
ACCEPTED = [n for short, long_, *_ in VARIANTS for n in (short, long_) if n]


class HomeostaticLif:
    """The network-only LIF whose threshold follows its running rate."""

    def __init__(self):
        self.v, self.theta, self.v_rest, self.v_reset, self.rate = 0.0, 1.0, 0.0, 0.0, 0.0
        self.target, self.eta, self.decay, self.theta0 = 0.1, 0.01, 0.95, 1.0

    def step(self, current):
        self.v = self.v + (current - (self.v - self.v_rest)) / 20.0
        spike = 0
        if self.v >= self.theta:
            spike, self.v = 1, self.v_reset
        self.rate = (1.0 - self.decay) * spike + self.rate * self.decay
        self.theta = self.theta + (self.rate - self.target) * self.eta
        if self.theta < 0.1:
            self.theta = 0.1
        if self.theta > 10.0 * self.theta0:
            self.theta = 10.0 * self.theta0
        return spike

    def get_state(self):
        return {"v": self.v}


def python_neuron(cls, kwargs):
    return HomeostaticLif() if cls is None else getattr(sc, cls)(**kwargs)


def soma_of(obj, soma):
    if isinstance(soma, float):
        return soma
    state = obj.get_state()
    return soma(state) if callable(soma) else state[soma]


# A first input that takes a network-only model from rest exactly onto its threshold, where its
# spike rule's >= shows (the class models have such rows in their own tables).
ONTO_THRESHOLD = {"HomeostaticLif": 20.0}


def varied_trace(name, n=400):
    """Inputs of several scales, so that models of every unit meet both quiet and strong drive."""
    rng = random.Random(name)
    scales = [0.05, 0.5, 2.0, 10.0, 40.0]
    trace = [rng.uniform(-0.5, 1.0) * rng.choice(scales) for _ in range(n)]
    trace[n // 2: n // 2 + 30] = [rng.choice(scales)] * 30  # a held drive
    if name in ONTO_THRESHOLD:
        trace[0] = ONTO_THRESHOLD[name]
    return np.array(trace)


# ---------------------------------------------------------------- names

def test_supported_models():
    names = sc.NetworkRunner.supported_models()
    assert sc.NetworkRunner.supported_models.__text_signature__ == "()"
    assert names == [long_ if short in LISTED_AS_SECOND_NAME else short
                     for short, long_, *_ in VARIANTS if short not in UNLISTED]
    assert all(type(n) is str for n in names)
    assert names is not sc.NetworkRunner.supported_models()


def test_every_table_row_has_its_variant_row():
    # Only a row of VARIANTS steps a model against its class, so every row of the runner's
    # table needs one, listed or not: in the same order, with the same second name.
    table = runner_table.rows()
    shorts = {short for short, *_ in VARIANTS}
    assert [name for name, *_ in table if name not in shorts] == [], "table rows without a row in VARIANTS"
    assert [(name, long_) for name, long_, _ in table] == [(short, long_) for short, long_, *_ in VARIANTS]


def test_every_accepted_name_builds_its_variant():
    assert len(ACCEPTED) == len(set(ACCEPTED))
    for short, long_, *_ in VARIANTS:
        trace = varied_trace(short, 50)
        want = sc.py_batch_simulate(short, 50, trace)
        if long_:
            assert same_bits(sc.py_batch_simulate(long_, 50, trace), want), long_


@pytest.mark.parametrize("name", [
    "IzhikevichNeuron", "HomeostaticLifNeuron", "ExpIFNeuron", "hodgkinhuxley", "HodgkinHuxley ",
    " AdEx", "", "Adex", "Poisson", "PoissonNeuron", "AlphaNeuron", "WilsonCowanUnit", "LoihiCUBANeuron",
    "PinskyRinzelNeuron", "MultiTimescaleNeuron", "FixedPointLif", "BertramPhantomNeuron",
    "TermanWangNeuron", "LearnableNeuronNeuron", "NativeContinuousAttractorNeuron", "Arcane\0",
])
def test_refused_names(name):
    with pytest.raises(ValueError) as info:
        sc.py_batch_simulate(name, 1, np.zeros(1))
    assert str(info.value) == f"Unsupported model: '{name}'"
    r = sc.NetworkRunner()
    for n in (1, 2**32 + 1):  # the name is checked before the size
        with pytest.raises(ValueError) as info:
            r.add_population(name, n)
        assert str(info.value) == f"Unsupported model: '{name}'"
    # With no neurons the name is never looked up.
    assert r.add_population(name, 0) == 0


# ---------------------------------------------------------------- dispatch

@pytest.mark.parametrize("short, long_, cls, kwargs, soma", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_dispatch_steps_the_class_record(short, long_, cls, kwargs, soma):
    trace = varied_trace(short)
    got = sc.py_batch_simulate(short, len(trace), trace)
    obj = python_neuron(cls, kwargs)
    codes, volts = [], []
    for x in trace:
        codes.append(obj.step(float(x)))
        volts.append(soma_of(obj, soma))
    assert list(got) == ["voltages", "spikes", "n_steps"]
    assert got["n_steps"] == len(trace)
    assert got["spikes"].dtype == np.uint64 and got["voltages"].dtype == np.float64
    assert got["spikes"].tolist() == [i for i, c in enumerate(codes) if c != 0]
    assert same_bits(got["voltages"], np.array(volts))


# The runner's models whose records are not plain blocks of words, kept record by record; and
# the drives that make those of them fire that a weight of 20 leaves silent.
RECORD_STORED = {"RallCable", "ParallelSpiking", "FractionalLIF", "GLM"}
DRIVE = {"RallCable": 500.0, "GLM": 100.0}


@pytest.mark.parametrize("short, long_, cls, kwargs, soma", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_runner_steps_the_class_record(short, long_, cls, kwargs, soma):
    # A population of 300 neurons (a full chunk and a partial one) driven by one
    # GalvesLocherbach neuron, all but the last neuron of each chunk, which get no input: each
    # must pass through the states of the class's object fed the same currents (weight 20, or
    # the model's drive, on the step after each driver spike, or nothing). A chunk whose last
    # neuron is silent still records the spikes of the others.
    idle = {255, 299}
    driven = [k for k in range(300) if k not in idle]
    w = DRIVE.get(short, 20.0)
    r = sc.NetworkRunner()
    r.add_population("GalvesLocherbach", 1)
    r.add_population(short, 300)
    r.add_projection(0, 1, [0, len(driven)], driven, [w] * len(driven))
    out = r.run(200)
    driver = {t for _, t in spikes_of(out["spike_data"][0])}
    obj, rest = python_neuron(cls, kwargs), python_neuron(cls, kwargs)
    fired = {t for t in range(200) if obj.step(w if t - 1 in driver else 0.0) != 0}
    fired_at_rest = {t for t in range(200) if rest.step(0.0) != 0}
    want = [(k, t) for t in range(200) for k in range(300) if t in (fired_at_rest if k in idle else fired)]
    assert spikes_of(out["spike_data"][1]) == want
    volts = np.full(300, soma_of(obj, soma))
    volts[sorted(idle)] = soma_of(rest, soma)
    assert same_bits(out["voltages"][1], volts)
    if short in RECORD_STORED:
        assert fired - fired_at_rest, "the driven neurons fire where the idle ones do not"


def test_ternary_codes_and_fixed_soma_values():
    # SigmaDelta's negative events count as spikes; ParallelSpiking reads 0.0, GLM its bias.
    got = sc.py_batch_simulate("SigmaDelta", 3, np.array([-2.25, 0.0, 2.0]))
    assert got["spikes"].tolist() == [0, 1, 2]
    assert sc.py_batch_simulate("ParallelSpiking", 20, np.ones(20))["voltages"].tolist() == [0.0] * 20
    assert sc.py_batch_simulate("GLM", 20, np.full(20, 50.0))["voltages"].tolist() == [-3.0] * 20


def test_random_variants_start_alike():
    # Every neuron of a random model is seeded 42: equal inputs, equal trains.
    trace = np.full(300, 30.0)
    for name in ("StochasticIF", "GalvesLocherbach", "GIFPopulation", "GLM"):
        a, b = (sc.py_batch_simulate(name, 300, trace) for _ in range(2))
        assert same_bits(a, b)
    r = sc.NetworkRunner()
    r.add_population("GalvesLocherbach", 3)
    r.add_population("GalvesLocherbachNeuron", 2)
    out = r.run(200)
    data = [np.asarray(d) for d in out["spike_data"]]
    steps = [sorted((d & 0xFFFFFFFF)[(d >> 32) == k].tolist()) for d, n in zip(data, (3, 2)) for k in range(n)]
    assert all(s == steps[0] for s in steps) and steps[0]


# ---------------------------------------------------------------- py_batch_simulate

def test_batch_simulate_signature_and_lengths():
    assert sc.py_batch_simulate.__text_signature__ == "(model_name, n_steps, current_trace)"
    assert sc.py_batch_simulate.__doc__ == (
        "Run a named neuron model for n_steps with a current trace, returning\nvoltage trace + spike "
        "indices. Entire simulation in Native.")
    trace = np.full(10, 20.0)
    long_run = sc.py_batch_simulate("Izhikevich", 50, trace)
    assert long_run["n_steps"] == 10 and len(long_run["voltages"]) == 10
    short = sc.py_batch_simulate("Izhikevich", 4, trace)
    assert short["n_steps"] == 4 and same_bits(short["voltages"], long_run["voltages"][:4])
    empty = sc.py_batch_simulate("Izhikevich", 5, np.zeros(0))
    assert empty["n_steps"] == 0 and empty["voltages"].shape == (0,) and empty["spikes"].shape == (0,)
    assert empty["spikes"].dtype == np.uint64


def test_batch_simulate_argument_errors():
    with pytest.raises(TypeError) as info:
        sc.py_batch_simulate("Izhikevich", 5, np.zeros(5)[::2])
    assert str(info.value) == "The given array is not contiguous or is misaligned."
    # The name is checked before the trace's layout.
    with pytest.raises(ValueError):
        sc.py_batch_simulate("Nope", 5, np.zeros(5)[::2])
    for bad in (np.zeros(5, np.float32), np.zeros((1, 5)), [0.0] * 5):
        with pytest.raises(TypeError, match="^argument 'current_trace': "):
            sc.py_batch_simulate("Izhikevich", 5, bad)
    with pytest.raises(OverflowError):
        sc.py_batch_simulate("Izhikevich", -1, np.zeros(5))
    with pytest.raises(TypeError, match="^argument 'model_name': "):
        sc.py_batch_simulate(3, 5, np.zeros(5))


# ---------------------------------------------------------------- the runner

def spikes_of(record):
    return [(int(r) >> 32, int(r) & 0xFFFFFFFF) for r in record]


def test_empty_runner():
    r = sc.NetworkRunner()
    assert sc.NetworkRunner.__text_signature__ == "()"
    out = r.run(10)
    assert list(out) == ["spike_counts", "spike_data", "voltages"]
    assert out["spike_counts"].dtype == np.uint64 and out["spike_counts"].shape == (0,)
    assert out["spike_data"] == [] and out["voltages"] == []


def test_signatures():
    assert sc.NetworkRunner.add_population.__text_signature__ == "($self, model, n)"
    assert sc.NetworkRunner.add_projection.__text_signature__ == (
        "($self, src, tgt, row_offsets, col_indices, values, delay=0)")
    assert sc.NetworkRunner.run.__text_signature__ == "($self, n_steps)"


class GalvesLocherbach:
    """A GalvesLocherbach neuron seeded 42 (it fires on its own, with probability
    1 / (e^2.5 + 1) per step at rest). Every such neuron draws the same uniforms, one a step,
    so they are drawn once for all of them."""

    draws, generator = [], Xoshiro(42)

    def __init__(self):
        self.t, self.v = 0, 0.0

    def step(self, x):
        draws = GalvesLocherbach.draws
        if self.t == len(draws):
            draws.extend(uniform(GalvesLocherbach.generator) for _ in range(256))
        self.t += 1
        self.v = 0.95 * self.v + x
        fired = 1.0 * (1.0 / (c_exp(-(self.v - 0.5) * 5.0) + 1.0)) > draws[self.t - 1]
        if fired:
            self.v = 0.0
        return fired


class PerfectIntegrator:
    def __init__(self):
        self.v = 0.0

    def step(self, x):
        self.v = (x / 1.0) * 0.1 + self.v
        fired = self.v >= 1.0
        if fired:
            self.v = 0.0
        return fired


def galves_locherbach_run(inputs):
    """Spike steps and final v of a GalvesLocherbach neuron."""
    n = GalvesLocherbach()
    return [t for t, x in enumerate(inputs) if n.step(x)], n.v


def lapicque_run(arrivals, n_steps):
    """(spike steps, final v) of a Lapicque neuron (tau 20, R 1, threshold 1, dt 1) given the
    current at each step."""
    v, out = 0.0, []
    for t in range(n_steps):
        i = arrivals.get(t, 0.0)
        v = v + ((i * 1.0 - (v - 0.0)) / 20.0) * 1.0
        if v >= 1.0:
            v = 0.0
            out.append(t)
    return out, v


def chain(delay):
    """Population 0: two GalvesLocherbach neurons, alike, firing on their own; population 1:
    two Lapicque neurons receiving weight 25.0 from neuron 0 and 9.0 from neuron 1 of
    population 0, `delay` steps late."""
    r = sc.NetworkRunner()
    assert r.add_population("GalvesLocherbach", 2) == 0
    assert r.add_population("LapicqueNeuron", 2) == 1
    r.add_projection(0, 1, [0, 1, 2], [0, 1], [25.0, 9.0], delay)
    return r


@pytest.mark.parametrize("delay", [0, 1, 3])
def test_delayed_projection_follows_hand_derivation(delay):
    n_steps = 300
    source, v_source = galves_locherbach_run([0.0] * n_steps)
    assert len(source) > 10
    out = chain(delay).run(n_steps)
    # Both source neurons draw alike and spike together.
    assert spikes_of(out["spike_data"][0]) == [(k, t) for t in source for k in (0, 1)]
    # A spike at step t reaches the currents of step t + 1 + delay.
    for k, w in enumerate((25.0, 9.0)):
        steps, v = lapicque_run({t + 1 + delay: w for t in source}, n_steps)
        assert steps
        assert [t for kk, t in spikes_of(out["spike_data"][1]) if kk == k] == steps
        assert out["voltages"][1][k] == v
    assert out["voltages"][0].tolist() == [v_source] * 2
    assert out["spike_counts"].tolist() == [2 * len(source), len(out["spike_data"][1])]
    # The record of neuron k's spike at step t is (k << 32) | t.
    assert int(out["spike_data"][0][1]) == (1 << 32) | source[0]


def test_runs_continue_where_they_stopped():
    whole = chain(2).run(900)
    split = chain(2)
    a, b = split.run(450), split.run(450)
    for pop in range(2):
        joined = spikes_of(a["spike_data"][pop]) + [(k, t + 450) for k, t in spikes_of(b["spike_data"][pop])]
        assert joined == spikes_of(whole["spike_data"][pop])
        assert same_bits(b["voltages"][pop], whole["voltages"][pop])
    assert (a["spike_counts"] + b["spike_counts"]).tolist() == whole["spike_counts"].tolist()
    # Zero steps: no records, the voltages as they stand.
    again = split.run(0)
    assert again["spike_counts"].tolist() == [0, 0]
    assert same_bits(again["voltages"], b["voltages"])


def test_self_projection_reads_the_previous_step():
    # Neuron 0's spikes drive neuron 1 with a weight that makes it fire for sure on the next
    # step; read from the flags being computed, it would fire in the same step instead.
    r = sc.NetworkRunner()
    r.add_population("GalvesLocherbach", 2)
    r.add_projection(0, 0, [0, 1, 1], [1], [500.0])
    out = spikes_of(r.run(300)["spike_data"][0])
    first = [t for k, t in out if k == 0]
    second = {t for k, t in out if k == 1}
    source, _ = galves_locherbach_run([0.0] * 300)
    assert first == source
    assert {t + 1 for t in first if t + 1 < 300} <= second


def test_out_of_range_entries():
    # Targets beyond the target population are skipped.
    r = chain(0)
    r.add_projection(0, 1, [0, 2, 3], [7, 0, 99], [1.0, 2.0, 3.0])
    skipped = r.run(300)
    r = chain(0)
    r.add_projection(0, 1, [0, 1, 1], [0], [2.0])
    assert same_bits(skipped, r.run(300))
    # An offset beyond col_indices stops the run when its neuron first spikes.
    r = chain(0)
    r.add_projection(0, 1, [0, 5, 5], [0, 1], [1.0, 1.0])
    assert str(panic_of(r.run, 300)).startswith("index out of bounds")
    # A weight missing for an entry that reaches the population.
    r = chain(0)
    r.add_projection(0, 1, [0, 2, 2], [0, 1], [1.0])
    assert str(panic_of(r.run, 300)).startswith("index out of bounds")
    # Populations that do not exist stop the first step, also when source and target agree;
    # with both bad, the source is the one reported.
    for src, tgt in ((0, 5), (5, 0), (5, 5), (5, 9), (9, 5)):
        r = chain(0)
        r.add_projection(src, tgt, [0, 1], [0], [1.0])
        bad = src if src >= 2 else tgt
        assert str(panic_of(r.run, 3)) == f"index out of bounds: the len is 2 but the index is {bad}"
        assert r.run(0)["spike_counts"].tolist() == [0, 0]  # still usable


class RingNetwork:
    """The runner written from its rules alone, for GalvesLocherbach and PerfectIntegrator
    populations. Each step delivers the spikes of the last one: projection by projection in
    the order they were added, the rows that deliver ascending, each row's entries in their
    order, `currents[c] = values[j] + currents[c]` for a column c within the target. A delayed
    projection keeps a ring of `delay` spike-flag arrays, each created as `rows` false flags;
    each step it puts a copy of the source's flags in place of slot ring_pos, moves on and
    delivers the slot it took out. An entry past col_indices, or a weight missing for an entry
    within the target, stops the run (as the engine's index panic) where it is reached: the
    step's neurons are not stepped, the rings already moved stay moved."""

    def __init__(self):
        self.pops, self.projections = [], []

    def add_population(self, model, n):
        cls = {"GalvesLocherbach": GalvesLocherbach, "PerfectIntegrator": PerfectIntegrator}[model]
        self.pops.append({"neurons": [cls() for _ in range(n)], "flags": [False] * n})

    def add_projection(self, src, tgt, offsets, cols, vals, delay=0):
        rows = max(len(offsets) - 1, 0)
        self.projections.append({"src": src, "tgt": tgt, "offsets": offsets, "cols": cols, "vals": vals,
                                 "delay": delay, "ring": [[False] * rows for _ in range(delay)], "pos": 0})

    def run(self, n_steps):
        records = [[] for _ in self.pops]
        for t in range(n_steps):
            currents = [[0.0] * len(p["flags"]) for p in self.pops]
            for pr in self.projections:
                flags = self.pops[pr["src"]]["flags"]
                if pr["delay"]:
                    delivered = pr["ring"][pr["pos"]]
                    pr["ring"][pr["pos"]] = list(flags)
                    pr["pos"] = (pr["pos"] + 1) % pr["delay"]
                else:
                    delivered = flags
                cur, off, cols, vals = currents[pr["tgt"]], pr["offsets"], pr["cols"], pr["vals"]
                for i in range(min(max(len(off) - 1, 0), len(delivered))):
                    if delivered[i]:
                        for j in range(off[i], off[i + 1]):
                            if j >= len(cols):
                                raise IndexError(f"index out of bounds: the len is {len(cols)} but the index is {j}")
                            c = cols[j]
                            if c < len(cur):
                                if j >= len(vals):
                                    raise IndexError(f"index out of bounds: the len is {len(vals)} but the index is {j}")
                                cur[c] = vals[j] + cur[c]
            for pi, pop in enumerate(self.pops):
                pop["flags"] = [n.step(x) for n, x in zip(pop["neurons"], currents[pi])]
                records[pi] += [(k, t) for k, f in enumerate(pop["flags"]) if f]
        return records, [[n.v for n in p["neurons"]] for p in self.pops]


def assert_runs_alike(out, records, volts):
    """The engine's run is the reference's: spike records and voltages, bit for bit (a failure
    names the first record or neuron that differs)."""
    assert len(out["spike_data"]) == len(records) == len(out["voltages"]) == len(volts)
    for pi, (data, want, v, v_want) in enumerate(zip(out["spike_data"], records, out["voltages"], volts)):
        got = spikes_of(data)
        if got != want:
            i = next(i for i, (a, b) in enumerate(itertools.zip_longest(got, want)) if a != b)
            pytest.fail(f"population {pi}, spike record {i}: {got[i:i + 1]}, the reference's {want[i:i + 1]}")
        v_want = np.array(v_want)
        if not same_bits(v, v_want):
            k = next(k for k in range(len(v)) if not same_bits(v[k:k + 1], v_want[k:k + 1]))
            pytest.fail(f"population {pi}, neuron {k}: voltage {v[k]!r}, the reference's {v_want[k]!r}")
    assert out["spike_counts"].tolist() == [len(x) for x in records]


def delay_network(r):
    """A driver; six GalvesLocherbach neurons that it and they themselves drive; 100 integrators
    that fire one by one on the six's input and all together on the driver's; and four
    integrators fed by the six and the hundred at delays 0 to 8. The projections have rows
    fewer and more than their sources, entries beyond the targets, and weights whose sums
    depend on their order; the four feed back."""
    r.add_population("GalvesLocherbach", 1)
    r.add_population("GalvesLocherbach", 6)
    r.add_population("PerfectIntegrator", 4)
    r.add_population("PerfectIntegrator", 100)
    r.add_projection(0, 1, [0, 6], list(range(6)), [-2.0, -0.5, 0.0, 0.4, 1.0, 3.0], 2)
    r.add_projection(1, 1, list(range(7)), [1, 2, 3, 4, 5, 0], [0.7, -0.3, 0.7, 0.2, 0.9, -1.1], 3)
    r.add_projection(0, 3, [0, 100], list(range(100)), [10.0] * 100)
    rng = random.Random(11)
    r.add_projection(1, 3, [0, 5, 10, 15, 20, 25, 30], [rng.randrange(100) for _ in range(30)],
                     [rng.uniform(3.0, 11.0) for _ in range(30)])
    for delay in range(9):
        for src, n_rows in ((1, (3, 6, 9)[delay % 3]), (3, (64, 100, 130)[delay % 3])):
            counts = [rng.randrange(0, 5) for _ in range(n_rows)]
            offsets = [0]
            for c in counts:
                offsets.append(offsets[-1] + c)
            cols = [rng.randrange(0, 6) for _ in range(offsets[-1])]
            # The hundred's weights are small, so that their sums reach the integrators whole.
            vals = [rng.uniform(0.002, 0.03) if src == 3 else rng.uniform(0.05, 0.7) for _ in range(offsets[-1])]
            r.add_projection(src, 2, offsets, cols, vals, delay)
    r.add_projection(2, 1, [0, 1, 2, 2, 3], [0, 5, 2], [1.3, 0.8, -0.6], 5)


def test_delays_follow_the_ring_of_flags_across_runs():
    engine, ref = sc.NetworkRunner(), RingNetwork()
    delay_network(engine)
    delay_network(ref)
    for n_steps in (60, 0, 90):
        out = engine.run(n_steps)
        records, volts = ref.run(n_steps)
        assert_runs_alike(out, records, volts)
        assert all(records) or n_steps == 0


# Populations of several chunks (300, 600 and 1000 neurons: full chunks and a partial last one)
# and one of a single chunk. Each but the last has another after it, which input that strayed
# past its end would reach.
DELIVERY_POPS = (("GalvesLocherbach", 300), ("PerfectIntegrator", 600), ("PerfectIntegrator", 200),
                 ("GalvesLocherbach", 1000))
# Neurons of population 2 that no entry reaches: they never fire, so their rows are never read.
SILENT = range(150, 200)


def size(pop):
    return DELIVERY_POPS[pop][1]


def weight(rng, scale=1.0):
    """Mixed magnitudes, mostly positive: a sum of three or more depends on their order."""
    return rng.choice((1e-3, 0.06, 0.7, 5.0)) * rng.uniform(-0.4, 1.0) * scale


def column(rng, tgt):
    return rng.randrange(SILENT.start if tgt == 2 else size(tgt))


# Rows: each a list of (column, weight) for a target population.

def spread(most, scale=1.0):
    """Up to `most` columns anywhere in the target, in no order (empty rows among them)."""
    return lambda rng, tgt: [(column(rng, tgt), weight(rng, scale)) for _ in range(rng.randrange(most + 1))]


def one(rng, tgt):
    return [(column(rng, tgt), weight(rng))]


def straddling(rng, tgt):
    """A stretch of neighbouring columns over a chunk boundary of the target, ascending or
    descending, then the first and last neurons of one of its chunks (small weights: the few
    neurons there receive the rows of every source neuron)."""
    n = SILENT.start if tgt == 2 else size(tgt)
    edge = rng.choice(range(256, n, 256) or [n // 2])
    cols = list(range(max(0, edge - rng.randrange(1, 12)), min(n, edge + rng.randrange(1, 12))))
    if rng.random() < 0.5:
        cols.reverse()
    first = 256 * rng.randrange(-(-n // 256))
    cols += [first, min(first + 255, n - 1)]
    return [(c, weight(rng, 0.1)) for c in cols]


def with_duplicates(most):
    """As spread, with a few of the columns repeated up to three more times (with weights of
    their own), the whole row shuffled."""
    def make(rng, tgt):
        row = spread(most)(rng, tgt)
        row += [(c, weight(rng)) for c, _ in row[:3] for _ in range(rng.randrange(1, 4))]
        rng.shuffle(row)
        return row
    return make


def beyond(rng, tgt):
    """Columns at and past the target's end, inside its last chunk's 256 and beyond it up to
    the largest index, among a few within it; weights that would show wherever they landed."""
    n = size(tgt)
    end = -(-n // 256) * 256
    row = [(c, 40.0) for c in (n, n + 1, rng.randrange(n, end), end - 1, end, end + 256, 10**6, 2**64 - 1)]
    row += spread(4)(rng, tgt)
    rng.shuffle(row)
    return row


# Projections: each (offsets, cols, vals) from a source population to a target one.

def rows(make_row, n_rows=None):
    """A row made by make_row for each source neuron (or n_rows rows)."""
    def make(rng, src, tgt):
        offsets, cols, vals = [0], [], []
        for _ in range(size(src) if n_rows is None else n_rows):
            for c, w in make_row(rng, tgt):
                cols.append(c)
                vals.append(w)
            offsets.append(len(cols))
        return offsets, cols, vals
    return make


def silent_rows_malformed(rng, src, tgt):
    """From population 2: the rows of two silent neurons reach past the weights and past
    col_indices, never read."""
    offsets, cols, vals = rows(spread(6), n_rows=size(src) - 2)(rng, src, tgt)
    cols += [column(rng, tgt) for _ in range(3)]
    return offsets + [len(cols), len(cols) + 4], cols, vals


def rows_past_the_source(rng, src, tgt):
    """A hundred rows more than the source has neurons, reaching far past col_indices."""
    offsets, cols, vals = rows(spread(8))(rng, src, tgt)
    return offsets + [2**40 + k for k in range(100)], cols, vals


def tangled(rng, src, tgt):
    """Rows that share entries with their neighbours and rows that end before they start,
    the first starting past entry 0."""
    _, cols, vals = rows(spread(12))(rng, src, tgt)
    offsets = [min(len(cols), max(1, 6 * i + rng.randrange(-8, 9))) for i in range(size(src) + 1)]
    return offsets, cols, vals


def weight_missing_past_the_target(rng, src, tgt):
    """The last row's last entry lies past the target and has no weight, which is never read."""
    offsets, cols, vals = rows(spread(6))(rng, src, tgt)
    cols.append(size(tgt) + 3)
    offsets[-1] += 1
    return offsets, cols, vals


def no_entries(rng, src, tgt):
    return [0] * (size(src) + 1), [], []


def no_rows(rng, src, tgt):
    return [], [], []


# Tables of projections (source, target, delay, how its rows are made), each aimed at one way
# that delivering spikes can slip; "all" adds every table's projections in turn. Each table
# starts with STIR, which sets the GalvesLocherbach neurons apart after their first spike
# (alike, they would fire all at once or not at all), so that spikes are under way at every
# step, across runs included.
STIR = [(3, 0, 0, rows(spread(2, 0.3))), (0, 3, 0, rows(spread(4, 0.3)))]
DELIVERY_CASES = {
    # Long rows over every chunk of their targets, and stretches of neighbouring columns over
    # the chunks' boundaries: no entry delivered twice or lost at a boundary, nor in a last
    # partial chunk.
    "rows_across_chunks": [(0, 1, 0, rows(straddling)), (0, 3, 0, rows(spread(40))),
                           (3, 1, 1, rows(straddling)), (0, 2, 0, rows(straddling)), (0, 0, 0, rows(straddling))],
    # Repeated columns within a row, unsorted: their weights add up in the row's order.
    "duplicates": [(0, 1, 0, rows(with_duplicates(20))), (3, 3, 0, rows(with_duplicates(4))),
                   (0, 2, 1, rows(with_duplicates(6)))],
    # Projections into one population from several sources, long rows and short ones (one
    # entry, a few) taking turns: their input adds up projection by projection.
    "order_of_projections": [(0, 1, 0, rows(spread(30))), (3, 1, 0, rows(one)), (0, 2, 0, rows(spread(6))),
                             (0, 1, 0, rows(with_duplicates(20))), (2, 1, 0, rows(spread(2))),
                             (3, 1, 0, rows(spread(3))), (1, 1, 0, rows(spread(15))), (0, 1, 0, rows(one)),
                             (3, 1, 0, rows(spread(12))), (0, 1, 0, rows(spread(20)))],
    # One source into one population at delays 0, 1 and 3, and delayed projections elsewhere.
    "delays": [(0, 1, 3, rows(spread(25))), (0, 1, 0, rows(spread(25))), (0, 1, 1, rows(spread(25))),
               (3, 1, 3, rows(one)), (1, 2, 1, rows(spread(8))), (3, 3, 3, rows(spread(5))), (0, 3, 1, rows(straddling))],
    # Self-projections and projections both ways between two populations: each reads the flags
    # of the last step, whichever population's chunks were stepped first.
    "self_and_back": [(0, 1, 0, rows(spread(30))), (1, 1, 0, rows(straddling)), (3, 3, 0, rows(spread(6))),
                      (1, 3, 0, rows(spread(20))), (3, 1, 0, rows(spread(3))), (0, 0, 0, rows(straddling)),
                      (3, 0, 0, rows(one))],
    # Columns at and past the end of each population, also inside its last chunk's range.
    "beyond_the_target": [(0, 0, 0, rows(beyond)), (0, 1, 0, rows(beyond)), (0, 2, 0, rows(beyond)),
                          (0, 3, 0, rows(beyond)), (3, 1, 3, rows(beyond)), (3, 2, 1, rows(beyond))],
    # Projections of odd shape between well-formed ones into the same population: no entries,
    # no rows, rows fewer and more than the source, tangled rows, silent malformed rows.
    "odd_shapes": [(0, 1, 0, rows(spread(20))), (0, 2, 0, rows(spread(10))), (2, 1, 0, silent_rows_malformed),
                   (0, 1, 0, tangled), (0, 1, 2, rows_past_the_source), (0, 1, 0, rows(spread(20))),
                   (3, 1, 1, rows(spread(5), n_rows=700)), (0, 1, 0, no_entries), (3, 1, 2, no_rows),
                   (3, 1, 0, rows(one)), (2, 1, 3, silent_rows_malformed), (0, 1, 0, weight_missing_past_the_target),
                   (0, 1, 0, rows(spread(20))), (3, 1, 0, rows(spread(8)))],
}


def delivery_links(case):
    """The projections of a table: (src, tgt, offsets, cols, vals, delay). Those of all tables
    together have their weights scaled down, so that their sum drives the neurons no harder
    than one table's does."""
    rng = random.Random(case)
    if case != "all":
        return [(src, tgt, *make(rng, src, tgt), delay) for src, tgt, delay, make in STIR + DELIVERY_CASES[case]]
    links = [link for c in DELIVERY_CASES for link in delivery_links(c)]
    return [(src, tgt, offsets, cols, [w * 0.1 for w in vals], delay) for src, tgt, offsets, cols, vals, delay in links]


@pytest.mark.parametrize("case", [*DELIVERY_CASES, "all"])
def test_delivery_adds_up_in_the_reference_order(case):
    # Spikes and voltages (order-sensitive sums) bit for bit as the reference's, in runs that
    # continue one another; the table's last two projections join after the first run.
    engine, ref = sc.NetworkRunner(), RingNetwork()
    links = delivery_links(case)
    for net in (engine, ref):
        for model, n in DELIVERY_POPS:
            net.add_population(model, n)
    fired = set()
    for late, n_steps in ((links[:-2], 30), (links[-2:], 1), ([], 0), ([], 2), ([], 25)):
        for net in (engine, ref):
            for link in late:
                net.add_projection(*link)
        out = engine.run(n_steps)
        records, volts = ref.run(n_steps)
        assert_runs_alike(out, records, volts)
        fired |= {(pi, k) for pi, rec in enumerate(records) for k, _ in rec}
    # Every population that a table drives fired, and the silent neurons never did.
    assert {pi for pi, _ in fired} >= {tgt for _, tgt, *_ in links}
    assert not fired & {(2, k) for k in SILENT}


def malformed_network(r):
    """Two GalvesLocherbach neurons drive three of four integrators (each fires at most every
    other step); those four feed three integrators through projections in turn well-formed
    and not: a row past col_indices, a weight missing within the target, one missing past it,
    and rows of the fourth (which never fires) past col_indices. Delayed projections on both
    sides of the malformed ones."""
    r.add_population("GalvesLocherbach", 2)
    r.add_population("PerfectIntegrator", 4)
    r.add_population("PerfectIntegrator", 3)
    r.add_projection(0, 1, [0, 3, 6], [0, 1, 2, 2, 1, 0], [4.5, 2.5, 3.1, 1.4, 3.7, 2.9])
    r.add_projection(0, 2, [0, 2, 3], [0, 2, 1], [0.3, 0.6, 1.2], 2)
    r.add_projection(1, 2, [0, 1, 3, 6, 9], [1, 0, 2, 1], [0.4, 0.7, 1e-3, 0.2], 1)
    r.add_projection(1, 2, [0, 2, 4, 7, 20], [2, 0, 1, 2, 7, 0, 1], [0.9, 0.05, 0.6, 0.3], 3)
    r.add_projection(2, 2, [0, 2, 3, 4], [1, 2, 0, 1], [0.25, 0.5, 0.125, 0.75], 3)
    r.add_projection(1, 2, [0, 1, 2, 3, 4], [0, 1, 2, 0], [0.01, 0.3, 5.0, 0.7])


def test_a_malformed_row_stops_the_run_where_it_is_reached():
    # A row that is reached and runs past col_indices, or lacks a weight within the target,
    # stops the run with the index panic of the first such entry, on the step that delivers
    # it; the next run goes on from what the stopped one left (its neurons not stepped, the
    # rings up to the stopping projection moved on), as the reference does. A missing weight
    # past the target, and rows of a neuron that never fires, stop nothing.
    engine, ref = sc.NetworkRunner(), RingNetwork()
    malformed_network(engine)
    malformed_network(ref)
    stopped, ran = set(), 0
    for n_steps in (40, 40, 5, 40, 1, 40, 40, 40, 40, 40):
        try:
            records, volts = ref.run(n_steps)
        except IndexError as e:
            stopped.add(str(e))
            assert str(panic_of(engine.run, n_steps)) == str(e)
            records, volts = ref.run(0)
            out = engine.run(0)
        else:
            out = engine.run(n_steps)
            ran += 1
        assert_runs_alike(out, records, volts)
    assert ran and stopped == {"index out of bounds: the len is 4 but the index is 4",
                               "index out of bounds: the len is 4 but the index is 5"}


def test_rows_beyond_the_source_contribute_nothing():
    # 300 sources (a full chunk of 256 and a partial one), a projection with 1000 rows: rows
    # 300..999 have no neuron and their entries must never be reached.
    def runner(rows):
        r = sc.NetworkRunner()
        r.add_population("GalvesLocherbach", 300)
        r.add_population("PerfectIntegrator", 2)
        offsets = [min(i, 300) for i in range(301)] + list(range(301, rows + 1))
        r.add_projection(0, 1, offsets, [0] * 300 + [1] * (rows - 300), [0.05] * 300 + [100.0] * (rows - 300))
        return r.run(100)
    long_, trimmed = runner(1000), runner(300)
    assert same_bits(long_, trimmed)
    assert long_["spike_counts"][1] > 0 and not any(k == 1 for k, _ in spikes_of(long_["spike_data"][1]))


def test_run_and_argument_errors():
    r = chain(0)
    with pytest.raises(ValueError) as info:
        r.run(2**32 + 1)
    assert str(info.value) == "A run takes at most 4294967296 steps, got 4294967297."
    with pytest.raises(OverflowError):
        r.run(-1)
    with pytest.raises(OverflowError):
        r.add_population("Izhikevich", -1)
    with pytest.raises(TypeError, match="^argument 'row_offsets': "):
        r.add_projection(0, 1, "01", [0], [1.0])
    with pytest.raises(OverflowError):
        r.add_projection(0, 1, [0, -1], [0], [1.0])
    with pytest.raises(TypeError, match="^argument 'values': "):
        r.add_projection(0, 1, [0, 1], [0], ["x"])
    with pytest.raises(ValueError) as info:
        r.add_population("Izhikevich", 2**32 + 1)
    assert str(info.value) == "A population holds at most 4294967296 neurons, got 4294967297."


def test_populations_of_equal_neurons_behave_alike():
    r = sc.NetworkRunner()
    r.add_population("Izhikevich", 1000)
    r.add_population("GalvesLocherbach", 1)
    # Every neuron of population 0 gets the same drive from the lone neuron of population 1.
    r.add_projection(1, 0, [0, 1000], list(range(1000)), [40.0] * 1000)
    out = r.run(300)
    steps = {}
    for k, t in spikes_of(out["spike_data"][0]):
        steps.setdefault(k, []).append(t)
    assert len(steps) == 1000 and all(s == steps[0] for s in steps.values())
    assert len(set(out["voltages"][0].tolist())) == 1


THREADS = r"""
import json, numpy as np, sc_dravik_engine as sc
sizes = (("GalvesLocherbach", 600), ("Izhikevich", 1500), ("HodgkinHuxley", 300), ("StochasticIF", 700),
         ("SigmaDelta", 257))
def build():
    r = sc.NetworkRunner()
    for model, n in sizes:
        r.add_population(model, n)
    for link in links:
        r.add_projection(*link)
    return r
rng = np.random.default_rng(4)
# (source, target, entries per row below, delay): the GalvesLocherbach neurons fire on their
# own and drive the rest, and densely, through rows of up to 300 entries over all six chunks
# of the Izhikevich neurons, several projections into them at delays 0, 1 and 3.
table = ((0, 1, 20, 0), (0, 2, 20, 0), (0, 3, 20, 0), (1, 1, 20, 1), (1, 2, 20, 1), (3, 4, 20, 0), (4, 1, 20, 1),
         (0, 4, 20, 0), (0, 1, 300, 1), (3, 1, 3, 0), (0, 1, 300, 3), (1, 1, 40, 0), (0, 1, 60, 0))
links = []
for src, tgt, most, delay in table:
    n_src, n_tgt = sizes[src][1], sizes[tgt][1]
    offsets, cols = [0], []
    for _ in range(n_src):
        # Unsorted, some past the target's end, a quarter of them repeated.
        row = rng.integers(0, n_tgt + 5, rng.integers(0, most))
        row = np.concatenate([row, rng.choice(row, len(row) // 4)]) if len(row) else row
        rng.shuffle(row)
        cols += row.tolist()
        offsets.append(len(cols))
    links.append((src, tgt, offsets, cols, rng.normal(6.0, 4.0, len(cols)).tolist(), delay))
r = build()
out = [r.run(60) for _ in range(2)]
# The same 120 steps in runs of 1 to 10 steps, some of them called back to back: each run's
# records number its own steps.
split, start, steps = build(), 0, {p: [] for p in range(len(sizes))}
for k in (1, 1, 2, 1, 10, 3, 1, 1, 7, 10, 1, 2, 5, 1, 1, 4, 10, 10, 1, 1, 9, 3, 1, 10, 8, 1, 1, 10, 1, 3):
    o = split.run(k)
    for p, d in enumerate(o["spike_data"]):
        steps[p] += [int(x) + start for x in d]
    start += k
assert start == 120
print(json.dumps([[[o["spike_counts"].tolist(), [d.tolist() for d in o["spike_data"]],
                    [v.tobytes().hex() for v in o["voltages"]]] for o in out],
                  [[steps[p] for p in range(len(sizes))], [v.tobytes().hex() for v in o["voltages"]]]]))
"""


@pytest.fixture(scope="module")
def one_worker():
    one = run_child_json(THREADS, threads=1)
    whole, (split_records, split_volts) = one
    assert all(sum(counts) > 0 for counts, _, _ in whole)
    # The short runs are the long ones: the records of both runs of 60, the last run's
    # voltages.
    assert split_records == [first + [x + 60 for x in second]
                             for first, second in zip(whole[0][1], whole[1][1])]
    assert split_volts == whole[1][2]
    return one


# Spikes and voltages, bit for bit, whatever the pool's size (and so whichever threads the
# runner chooses for each step), in long runs and in short ones, also where its threads
# outnumber the processors they may use and keep meeting on one.
@pytest.mark.parametrize("threads, processors", [(2, None), (3, None), (8, None), (4, 2)])
def test_results_do_not_depend_on_the_worker_count(one_worker, threads, processors):
    affinity = sorted(os.sched_getaffinity(0))[:processors] if processors else None
    assert run_child_json(THREADS, threads=threads, affinity=affinity) == one_worker
