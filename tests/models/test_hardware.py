"""Neuron models after neuromorphic chips: five 32-bit integer models and four float models."""
import math
import random

import pytest

import sc_dravik_engine as sc
from contract import *  # noqa: F401,F403 - the shared contract runs over ROWS
from contract import INF, NAN, Row, const_then_uniform
from netref import wrap
from sc_testing import same_bits

I32_MIN, I32_MAX = -2**31, 2**31 - 1


def w32(x):
    return wrap(x, 32)


def tdiv(a, b):
    """Integer division truncating toward zero (Python's // floors)."""
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def sat32(x):
    """A float truncated toward zero into the i32 range; NaN is 0."""
    if math.isnan(x):
        return 0
    if x >= 2.0**31:
        return I32_MAX
    if x <= -2.0**31 - 1:
        return I32_MIN
    return int(x)


def power_by_squaring(base, rank):
    n = abs(rank)
    result = base if n & 1 else 1.0
    n >>= 1
    while n:
        base = base * base
        if n & 1:
            result = result * base
        n >>= 1
    return 1.0 / result if rank < 0 else result


# ---------------------------------------------------------------- integer references
# Python's ints are unbounded and its >> floors, so each sum is wrapped to 32 bits as it is formed.

class RefLoihiCUBA:
    keys = ("v", "u")

    def __init__(self):
        self.v, self.u = 0, 0
        self.v_decay, self.u_decay, self.v_threshold, self.v_reset = 10, 5, 1000, 0

    def step(self, x):
        self.u = w32(self.u - tdiv(self.u, self.u_decay) + x)
        self.v = w32(self.v - tdiv(self.v, self.v_decay) + self.u)
        if self.v >= self.v_threshold:
            self.v = self.v_reset
            return 1
        return 0

    def reset(self):
        self.v, self.u = 0, 0


def sh(k):
    return (1 if k < 2 else k) % 32


class RefLoihi2:
    keys = ("s1", "s2", "s3")

    def __init__(self):
        self.s1 = self.s2 = self.s3 = 0
        self.s1_shift, self.s2_shift, self.s3_shift = 10, 5, 50
        self.w_s1_s2, self.w_s1_s3, self.w_s2_s3 = 1, 0, 0
        self.v_threshold, self.s1_reset, self.s3_spike_increment = 1000, 0, 10

    def step(self, x):
        s1 = self.s1
        self.s2 = w32(self.s2 - (self.s2 >> sh(self.s2_shift)) + self.w_s1_s2 * s1)
        self.s3 = w32(self.s3 + self.w_s1_s3 * s1 - (self.s3 >> sh(self.s3_shift)) + self.w_s2_s3 * self.s2)
        self.s1 = w32(x + s1 + self.s2 - (s1 >> sh(self.s1_shift)))
        if self.s1 >= self.v_threshold:
            self.s1 = self.s1_reset
            self.s3 = w32(self.s3 + self.s3_spike_increment)
            return 1
        return 0

    def reset(self):
        self.s1 = self.s2 = self.s3 = 0


class RefTrueNorth:
    keys = ("v",)

    def __init__(self, threshold=100):
        self.v, self.leak, self.threshold, self.v_reset = 0, 0, threshold, 0

    def step(self, x):
        self.v = w32(self.v + (x - self.leak))
        if self.v >= self.threshold:
            self.v = self.v_reset
            return 1
        return 0

    def reset(self):
        self.v = 0


class RefSpiNNaker2:
    keys = ("v",)

    def __init__(self):
        self.v, self.refrac_count = 0, 0
        self.v_rest, self.v_reset, self.v_threshold = 0, 0, 1024
        self.decay_factor, self.decay_shift, self.refractory_period = 243, 8, 2

    def step(self, x):
        if self.refrac_count > 0:
            self.refrac_count -= 1
            return 0
        decayed = w32((self.v - self.v_rest) * self.decay_factor) >> (self.decay_shift % 32)
        self.v = w32(self.v_rest + x + decayed)
        if self.v >= self.v_threshold:
            self.v = self.v_reset
            self.refrac_count = self.refractory_period
            return 1
        return 0

    def reset(self):
        self.v, self.refrac_count = self.v_rest, 0


class RefAkida:
    keys = ("v", "rank")

    def __init__(self, threshold=100):
        self.v, self.rank, self.fired, self.threshold, self.decay = 0, 0, False, threshold, 0.75

    def step(self, weight):
        if self.fired:
            return 0
        c = sat32(power_by_squaring(self.decay, self.rank) * float(weight))
        self.v = w32(self.v + c)
        self.rank = w32(self.rank + 1)
        if self.v >= self.threshold:
            self.fired = True
            return 1
        return 0

    def reset(self):
        self.v, self.rank, self.fired = 0, 0, False


# ---------------------------------------------------------------- float references

class RefDPI:
    keys = ("i_mem",)

    def __init__(self):
        self.i_mem, self.threshold, self.i_reset, self.i0, self.tau, self.gain, self.dt = \
            0.0, 1.0, 0.0, 0.01, 20.0, 1.0, 1.0

    def step(self, x):
        self.i_mem = ((self.gain * x - self.i_mem) + self.i0) / self.tau * self.dt + self.i_mem
        if self.i_mem >= self.threshold:
            self.i_mem = self.i_reset
            return 1
        return 0

    def reset(self):
        self.i_mem = 0.0


class RefSpiNNakerLIF:
    keys = ("v", "refrac_count")

    def __init__(self):
        self.v, self.refrac_count = -70.0, 0.0
        self.v_rest, self.v_reset, self.v_threshold = -70.0, -70.0, -50.0
        self.tau_m, self.i_offset, self.tau_refrac, self.dt = 20.0, 0.0, 2.0, 1.0

    def step(self, x):
        if self.refrac_count > 0:
            self.refrac_count = self.refrac_count - self.dt
            return 0
        self.v = self.v + self.dt * ((x - (self.v - self.v_rest)) + self.i_offset) / self.tau_m
        if self.v >= self.v_threshold:
            self.v = self.v_reset
            self.refrac_count = self.tau_refrac
            return 1
        return 0

    def reset(self):
        self.v, self.refrac_count = self.v_rest, 0.0


def clamp(x, lo, hi):
    if math.isnan(x):
        return x
    return lo if x < lo else hi if x > hi else x


class RefBrainScaleSAdEx:
    keys = ("v", "w")

    def __init__(self):
        self.v, self.w = -65.0, 0.0
        self.v_rest, self.v_reset, self.v_peak, self.Delta_T, self.v_T = -65.0, -68.0, -50.0, 2.0, -55.0
        self.tau_m, self.tau_w, self.a, self.b, self.dt = 20.0, 100.0, 0.5, 7.0, 0.1

    def step(self, x):
        v, w = self.v, self.w
        e = math.exp(clamp((v - self.v_T) / self.Delta_T, -20.0, 20.0))
        dv = (((self.Delta_T * e - (v - self.v_rest)) - w) + x) / self.tau_m
        dw = (self.a * (v - self.v_rest) - w) / self.tau_w
        self.v = v + self.dt * dv
        self.w = w + self.dt * dw
        if self.v >= self.v_peak:
            self.v = self.v_reset
            self.w = self.w + self.b
            return 1
        return 0

    def reset(self):
        self.v, self.w = self.v_rest, 0.0


class RefNeuroGrid:
    keys = ("v_s", "v_d")

    def __init__(self):
        self.v_s, self.v_d = -65.0, -65.0
        self.tau_s, self.tau_d, self.g_c, self.Delta_T = 20.0, 50.0, 0.5, 2.0
        self.v_rest, self.v_T, self.v_peak, self.v_reset, self.dt = -65.0, -50.0, 20.0, -65.0, 0.1

    def step(self, x):
        v_s = self.v_s
        self.v_d = self.v_d + self.dt * ((x - (self.v_d - self.v_rest)) - self.g_c * (self.v_d - v_s)) / self.tau_d
        z = (v_s - self.v_T) / self.Delta_T
        e = math.exp(z if z < 20.0 else 20.0)
        self.v_s = v_s + self.dt * ((self.g_c * (self.v_d - v_s) + self.Delta_T * e) - (v_s - self.v_rest)) / self.tau_s
        if self.v_s >= self.v_peak:
            self.v_s = self.v_reset
            return 1
        return 0

    def reset(self):
        self.v_s, self.v_d = -65.0, -65.0


# ---------------------------------------------------------------- traces

EXTREMES = [I32_MIN, I32_MAX, I32_MIN + 1, I32_MAX - 1, 2**30, -2**30, 10**7, -10**7]


def ints(lo, hi, extreme=0.02):
    """Uniform ints in [lo, hi], and now and then a value that makes the sums and products wrap."""
    def trace(rng, n):
        return [(rng.choice(EXTREMES) if rng.random() < extreme else rng.randint(lo, hi),) for _ in range(n)]
    return trace


def loihi2_blocks(rng, n):
    # Stretches of mild drive, in which s2's feedback keeps s1 firing in bursts, alternate with
    # strong inhibition, under which s1 and s2 run away negative and wrap.
    out = []
    while len(out) < n:
        lo, hi = rng.choice([(-40, 60), (-3000, -500), (-20000, 0)])
        out += [(rng.choice(EXTREMES) if rng.random() < 0.005 else rng.randint(lo, hi),)
                for _ in range(rng.randint(20, 200))]
    return out[:n]


def akida_inputs(rng, n):
    # Only the first inputs after a start or a reset count much (decay^rank shrinks fast), so
    # the extremes that make v wrap come early; the contract resets at call 2000.
    return [(rng.choice(EXTREMES) if i % 2000 < 40 and rng.random() < 0.1 else rng.randint(-30, 40),)
            for i in range(n)]


ROWS = [
    Row("LoihiCUBANeuron", RefLoihiCUBA, cases=[({}, ints(-150, 250))],
        step_keys=("weighted_input",), sample=(25,), onto=([(1000,)], "v_threshold")),
    Row("Loihi2Neuron", RefLoihi2, cases=[({}, loihi2_blocks)],
        step_keys=("weighted_input",), sample=(25,)),
    Row("TrueNorthNeuron", RefTrueNorth,
        cases=[({}, ints(-40, 60)), ({"threshold": 5}, ints(-3, 4)), ({"threshold": -20}, ints(-30, 5)),
               ({"threshold": 2**30}, ints(-2**28, 2**28, extreme=0.1))],
        signature="(threshold=100)", step_keys=("weighted_input",), sample=(25,), ctor={"threshold": 60}),
    Row("BrainScaleSAdExNeuron", RefBrainScaleSAdEx, cases=[({}, const_then_uniform(30.0, -20.0, 60.0))],
        onto=([(2999.9865241060015,)], "v_peak")),
    Row("SpiNNakerLIFNeuron", RefSpiNNakerLIF, cases=[({}, const_then_uniform(30.0, -20.0, 60.0))],
        onto=([(400.0,)], "v_threshold")),
    Row("SpiNNaker2Neuron", RefSpiNNaker2, cases=[({}, ints(-100, 120))], sample=(25,)),
    Row("DPINeuron", RefDPI, cases=[({}, const_then_uniform(1.0, -1.0, 3.0))], sample=(0.5,),
        onto=([(19.99,)], "threshold")),
    Row("AkidaNeuron", RefAkida, cases=[({}, akida_inputs), ({"threshold": 2**30}, akida_inputs),
                                        ({"threshold": -5}, akida_inputs)],
        signature="(threshold=100)", step_keys=("weight",), sample=(25,), ctor={"threshold": 60}),
    Row("NeuroGridNeuron", RefNeuroGrid, cases=[({}, const_then_uniform(150.0, -50.0, 300.0))],
        onto=([(16999998.893831257,)], "v_peak")),
]


# ---------------------------------------------------------------- hand-derived steps

@pytest.mark.parametrize(
    "name, ctor, calls",
    [
        # -7 / 5 and -7 / 10 truncate to -1 and 0: u = -7 + 1 + 3, v = -7 - 0 - 3.
        ("LoihiCUBANeuron", {}, [(-7, 0, {"v": -7, "u": -7}), (3, 0, {"v": -10, "u": -3}),
                                 # u = -3 - 0 + 1000; v = -10 + 1 + 997; then u = 997 - 199 + 20, v = 988 - 98 + 818.
                                 (1000, 0, {"v": 988, "u": 997}), (20, 1, {"v": 0, "u": 818})]),
        # u = 2^31 - 1 fires at once; then u - u / 5 + (2^31 - 1) wraps to a negative v.
        ("LoihiCUBANeuron", {}, [(I32_MAX, 1, {"v": 0, "u": I32_MAX}),
                                 (I32_MAX, 0, {"v": -429496731, "u": -429496731})]),
        # The first spike leaves s3 = 10, and 10 >> 18 is 0, so it stays 10; s2 takes the old s1.
        ("Loihi2Neuron", {}, [(1000, 1, {"s1": 0, "s2": 0, "s3": 10}), (0, 0, {"s1": 0, "s2": 0, "s3": 10}),
                              (500, 0, {"s1": 500, "s2": 0, "s3": 10}),
                              # s2 = 500; s1 = 0 + 500 + 500 - (500 >> 10) fires.
                              (0, 1, {"s1": 0, "s2": 500, "s3": 20}),
                              # s2 = 500 - 15 + 0; s1 = -100 + 0 + 485.
                              (-100, 0, {"s1": 385, "s2": 485, "s3": 20})]),
        # -1 >> 10 is -1, so a negative s1 loses one more than it would by truncation.
        ("Loihi2Neuron", {}, [(-1, 0, {"s1": -1, "s2": 0, "s3": 0}), (0, 0, {"s1": -1, "s2": -1, "s3": 0})]),
        ("TrueNorthNeuron", {"threshold": 5}, [(2, 0, {"v": 2}), (2, 0, {"v": 4}), (2, 1, {"v": 0})]),
        # 1 + 2^31 - 1 wraps to -2^31 and does not fire; one less wraps back to the top and fires.
        ("TrueNorthNeuron", {}, [(1, 0, {"v": 1}), (I32_MAX, 0, {"v": I32_MIN}), (-1, 1, {"v": 0})]),
        ("TrueNorthNeuron", {"threshold": I32_MIN}, [(0, 1, {"v": 0}), (I32_MIN, 1, {"v": 0})]),
        # After a spike two calls drop their input; the third integrates again.
        ("SpiNNaker2Neuron", {}, [(1024, 1, {"v": 0}), (5000, 0, {"v": 0}), (-5000, 0, {"v": 0}),
                                  (5, 0, {"v": 5}), (0, 0, {"v": 4})]),
        # -243 >> 8 is -1: a negative v never decays back to rest by itself.
        ("SpiNNaker2Neuron", {}, [(-1, 0, {"v": -1}), (0, 0, {"v": -1}), (0, 0, {"v": -1})]),
        # -10^7 * 243 wraps to 1864967296, and >> 8 gives a v high above the threshold.
        ("SpiNNaker2Neuron", {}, [(-10**7, 0, {"v": -10**7}), (0, 1, {"v": 0})]),
        # -2^31 * 243 wraps to -2^31; >> 8 gives -2^23.
        ("SpiNNaker2Neuron", {}, [(I32_MIN, 0, {"v": I32_MIN}), (0, 0, {"v": -2**23})]),
        # 0.75 * 4 = 3: fires at 11; afterwards v and rank are frozen.
        ("AkidaNeuron", {"threshold": 10}, [(8, 0, {"v": 8, "rank": 1}), (4, 1, {"v": 11, "rank": 2}),
                                            (100, 0, {"v": 11, "rank": 2}), (-100, 0, {"v": 11, "rank": 2})]),
        # 0.75 * -5 = -3.75 truncates toward zero; 0.5625 * 7 = 3.9375 to 3.
        ("AkidaNeuron", {}, [(0, 0, {"v": 0, "rank": 1}), (-5, 0, {"v": -3, "rank": 2}), (7, 0, {"v": 0, "rank": 3})]),
        # A weight of 2^31 - 1 at rank 0 adds exactly 2^31 - 1.
        ("AkidaNeuron", {"threshold": I32_MAX}, [(I32_MAX, 1, {"v": I32_MAX, "rank": 1})]),
        # -2^31 + 0.75 * -2^31 wraps to 2^29.
        ("AkidaNeuron", {}, [(I32_MIN, 0, {"v": I32_MIN, "rank": 1}), (I32_MIN, 1, {"v": 2**29, "rank": 2})]),
        # After a spike two calls count 2.0 down to 0.0 and drop their input; the third integrates.
        ("SpiNNakerLIFNeuron", {}, [(1000.0, 1, {"v": -70.0, "refrac_count": 2.0}),
                                    (1000.0, 0, {"v": -70.0, "refrac_count": 1.0}),
                                    (1000.0, 0, {"v": -70.0, "refrac_count": 0.0}),
                                    (20.0, 0, {"v": -69.0, "refrac_count": 0.0})]),
        ("DPINeuron", {}, [(1.0, 0, {"i_mem": 1.01 / 20.0}), (30.0, 1, {"i_mem": 0.0})]),
    ],
)
def test_hand_derived_steps(name, ctor, calls):
    n = getattr(sc, name)(**ctor)
    for i, (x, code, state) in enumerate(calls):
        assert n.step(x) == code, f"call {i}"
        assert n.get_state() == state, f"call {i}"
        assert all(type(v) is type(state[k]) for k, v in n.get_state().items())


def test_akida_stays_silent_until_reset():
    n = sc.AkidaNeuron(threshold=10)
    assert [n.step(8), n.step(4)] == [0, 1]
    assert not any(n.step(w) for w in (I32_MAX, 50, I32_MIN, 10))
    assert n.get_state() == {"v": 11, "rank": 2}
    n.reset()
    assert n.get_state() == {"v": 0, "rank": 0}
    assert n.step(10) == 1  # rank 0 again: the full weight counts


def test_loihi2_s3_shift_is_taken_modulo_32():
    # Firing on every call adds 10 to s3 each time; 50 taken modulo 32 shifts by 18, so the
    # decay starts to act only once s3 reaches 2^18 (a shift by 31 or none would not).
    n = sc.Loihi2Neuron()
    s3 = 0
    for _ in range(30000):
        assert n.step(1000) == 1
        s3 = s3 - (s3 >> 18) + 10
    assert s3 > 2**18 and n.get_state() == {"s1": 0, "s2": 0, "s3": s3}


def test_dpi_rises_toward_1_01_and_restarts():
    n = sc.DPINeuron()
    trace = []
    for _ in range(300):
        fired = n.step(1.0)
        trace.append((fired, n.get_state()["i_mem"]))
    spikes = [i for i, (s, _) in enumerate(trace) if s]
    first = spikes[0]
    rising = [i for _, i in trace[:first]]
    assert all(a < b < 1.0 for a, b in zip(rising, rising[1:]))
    # 1.01 - i_mem shrinks by 0.95 per call; it falls to 0.01 after about 90 calls.
    assert 85 <= first <= 95
    assert trace[first][1] == 0.0
    assert spikes[1] - spikes[0] == first + 1  # the same climb again from 0.0


def test_neurogrid_exponent_is_capped_from_above_only():
    # A strong inhibition drives the soma far below v_T; the spike term exp((v_s - v_T) / 2)
    # then underflows to 0 instead of being held at exp(-20).
    n = sc.NeuroGridNeuron()
    for _ in range(50):
        n.step(-1e7)
    s = n.get_state()
    assert (s["v_s"] - -50.0) / 2.0 < -800.0
    v_s, v_d = s["v_s"], s["v_d"]
    v_d = v_d + 0.1 * ((0.0 - (v_d - -65.0)) - 0.5 * (v_d - v_s)) / 50.0
    want = v_s + 0.1 * ((0.5 * (v_d - v_s) + 0.0) - (v_s - -65.0)) / 20.0
    assert n.step(0.0) == 0
    assert n.get_state() == {"v_s": want, "v_d": v_d}


def test_neurogrid_spike_resets_soma_only():
    n = sc.NeuroGridNeuron()
    steps = 0
    while not n.step(60.0):
        steps += 1
        assert steps < 10000
    s = n.get_state()
    assert s["v_s"] == -65.0 and s["v_d"] > -65.0


# ---------------------------------------------------------------- BrainScaleS is AdEx

def adex_inputs(seed, n=1500):
    rng = random.Random(seed)
    specials = [NAN, INF, -INF, 1e300, -1e300, 1e6, -1e6, 5e3, -5e3, 0.0, -0.0]
    out = []
    for _ in range(n):
        r = rng.random()
        out.append(rng.choice(specials) if r < 0.02 else rng.gauss(25.0, 40.0) if r < 0.6 else rng.uniform(-10, 70))
    return out


@pytest.mark.parametrize("seed", range(4))
def test_brainscales_equals_adex(seed):
    a, b = sc.BrainScaleSAdExNeuron(), sc.AdExNeuron()
    assert same_bits(a.get_state(), b.get_state())
    rng = random.Random(seed + 100)
    nan_states = 0
    for i, x in enumerate(adex_inputs(seed)):
        # A NaN state stays NaN; a reset brings both back to finite values (and now and then
        # one comes at random).
        if math.isnan(a.get_state()["v"]) or rng.random() < 0.003:
            nan_states += math.isnan(a.get_state()["v"])
            assert a.reset() is None and b.reset() is None
        assert a.step(x) == b.step(x), f"step {i} {x}"
        assert same_bits(a.get_state(), b.get_state()), f"step {i} {x}"
    assert nan_states > 0


def test_brainscales_clamps_the_exponent_from_below():
    # After a deep hyperpolarisation the term is Delta_T * exp(-20), not a vanishing one.
    n, ref = sc.BrainScaleSAdExNeuron(), RefBrainScaleSAdEx()
    for x in (-1e6, 0.0, 0.0):
        assert n.step(x) == ref.step(x) == 0
        assert same_bits(n.get_state(), {"v": ref.v, "w": ref.w})
    v = n.get_state()["v"]
    assert (v - -55.0) / 2.0 < -1000.0
    w = n.get_state()["w"]
    dv = (((2.0 * math.exp(-20.0) - (v - -65.0)) - w) + 0.0) / 20.0
    n.step(0.0)
    assert n.get_state()["v"] == v + 0.1 * dv


# ---------------------------------------------------------------- integer arguments

INT_CLASSES = ["LoihiCUBANeuron", "Loihi2Neuron", "TrueNorthNeuron", "SpiNNaker2Neuron", "AkidaNeuron"]


@pytest.mark.parametrize("name", INT_CLASSES)
def test_integer_steps_take_32_bit_ints_only(name):
    n = getattr(sc, name)()
    before = n.get_state()
    for bad in (2**31, I32_MIN - 1):
        with pytest.raises(OverflowError) as info:
            n.step(bad)
        assert str(info.value) == "out of range integral type conversion attempted"
    with pytest.raises(TypeError) as info:
        n.step(1.0)
    assert str(info.value).startswith("argument '")
    assert n.get_state() == before


@pytest.mark.parametrize("name", ["TrueNorthNeuron", "AkidaNeuron"])
def test_threshold_argument_is_a_32_bit_int(name):
    cls = getattr(sc, name)
    for bad in (2**31, I32_MIN - 1):
        with pytest.raises(OverflowError):
            cls(threshold=bad)
    with pytest.raises(TypeError) as info:
        cls(threshold=1.0)
    assert str(info.value).startswith("argument 'threshold': ")
    assert cls(threshold=I32_MIN).step(I32_MIN) == 1
