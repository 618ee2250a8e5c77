"""Stochastic spike generators, spike-response models and neural-mass units (the special family)."""
import math

import pytest

import sc_dravik_engine as sc
from bitref import Xoshiro, uniform
from contract import *  # noqa: F401,F403 - the shared contract runs over ROWS
from contract import INF, NAN, Row, const_then_uniform
from sc_testing import panic_of, same_bits

TWO_PI = 6.283185307179586


def normal(g):
    """Box-Muller, cosine branch, from two consecutive uniforms."""
    u1 = uniform(g)
    u2 = uniform(g)
    return math.sqrt(-2.0 * math.log(max(u1, 1e-30))) * math.cos(TWO_PI * u2)


def bernoulli(g, p):
    return 1 if p > uniform(g) else 0


# ---------------------------------------------------------------- spike generators

class RefPoisson:
    keys = None

    def __init__(self, rate_hz=100.0, dt_ms=1.0, seed=42):
        self.g, self.rate_hz, self.dt_ms = Xoshiro(seed), rate_hz, dt_ms

    def step(self, rate_override=-1.0):
        r = self.rate_hz if rate_override < 0 else rate_override
        return bernoulli(self.g, r * self.dt_ms / 1000)

    def reset(self):
        pass


class RefInhomogeneousPoisson:
    keys = None

    def __init__(self, dt_ms=1.0, seed=42):
        self.g, self.dt_ms = Xoshiro(seed), dt_ms

    def step(self, rate_hz):
        r = rate_hz if rate_hz > 0 else 0.0
        return bernoulli(self.g, r * self.dt_ms / 1000)

    def reset(self):
        pass


class RefGammaRenewal:
    keys = None

    def __init__(self, rate_hz=50.0, shape_k=3, seed=42):
        self.g, self.rate_hz, self.dt, self.age, self.shape_k = Xoshiro(seed), rate_hz, 1.0, 0.0, shape_k

    def step(self, rate_override=-1.0):
        self.age = self.age + self.dt
        r = self.rate_hz if rate_override < 0 else rate_override
        k = float(self.shape_k)
        lam = r / 1000 * k
        x = self.age * lam
        if x > 0 or math.isnan(x):
            s, t = 0.0, 1.0
            for i in range(self.shape_k):  # every term, however small or large
                if i > 0:
                    t = t * x / i
                s = s + t
            F = 1 - math.exp(-x) * s
        else:
            F = 0.0
        if 1 - F > 1e-15:
            log_fact = 0.0
            for i in range(1, self.shape_k):
                log_fact = log_fact + math.log(i)
            hazard = math.exp(math.log(max(lam, 1e-30)) + (k - 1) * math.log(max(x, 1e-30)) - x - log_fact) / (1 - F)
        else:
            hazard = lam
        if self.dt * hazard > uniform(self.g):
            self.age = 0.0
            return 1
        return 0

    def reset(self):
        self.age = 0.0


class RefStochasticIF:
    keys = ("v",)

    def __init__(self, seed=42):
        self.g = Xoshiro(seed)
        self.v, self.v_rest, self.v_reset, self.theta = -70.0, -70.0, -70.0, -50.0
        self.tau, self.sigma, self.dt = 20.0, 3.0, 1.0

    def step(self, current):
        n = normal(self.g)
        self.v = ((current - (self.v - self.v_rest)) / self.tau * self.dt
                  + n * (self.sigma * math.sqrt(self.dt / self.tau))) + self.v
        if self.v >= self.theta:
            self.v = self.v_reset
            return 1
        return 0

    def reset(self):
        self.v = self.v_rest


class RefGalvesLocherbach:
    keys = ("v",)

    def __init__(self, seed=42):
        self.g = Xoshiro(seed)
        self.v, self.v_reset, self.leak, self.v_half, self.k, self.max_p = 0.0, 0.0, 0.95, 0.5, 5.0, 1.0

    def step(self, weighted_input):
        self.v = self.leak * self.v + weighted_input
        try:
            e = math.exp(-(self.v - self.v_half) * self.k)
        except OverflowError:
            e = INF
        p = self.max_p * (1 / (e + 1))
        if p > uniform(self.g):
            self.v = self.v_reset
            return 1
        return 0

    def reset(self):
        self.v = self.v_reset


class RefSpikeResponse:
    keys = ("v", "time_since_spike")

    def __init__(self):
        self.v, self.v_threshold, self.tau_refr, self.tau_m, self.eta0 = 0.0, 1.0, 10.0, 5.0, -5.0
        self.time_since_spike, self.dt = 1000.0, 1.0

    def step(self, current):
        self.time_since_spike = self.time_since_spike + self.dt
        self.v = (1 - math.exp(-self.dt / self.tau_m)) * current \
            + math.exp(-self.time_since_spike / self.tau_refr) * self.eta0
        if self.v >= self.v_threshold:
            self.time_since_spike = 0.0
            return 1
        return 0

    def reset(self):
        self.v, self.time_since_spike = 0.0, 1000.0


class RefGLM:
    keys = None

    def __init__(self, n_k=10, n_h=20, seed=42):
        self.k, self.h = [0.1] * n_k, [-0.5] * n_h
        self.stim, self.spikes = [0.0] * n_k, [0.0] * n_h
        self.bias, self.dt, self.g = -3.0, 1.0, Xoshiro(seed)

    @staticmethod
    def push(hist, value):
        if hist:
            hist[1:] = hist[:-1]
            hist[0] = value

    def step(self, stimulus):
        self.push(self.stim, stimulus)
        drive_k = -0.0
        for f, s in zip(self.k, self.stim):
            drive_k += f * s
        drive_h = -0.0
        for f, s in zip(self.h, self.spikes):
            drive_h += f * s
        try:
            lam = math.exp(drive_k + drive_h + self.bias)
        except OverflowError:
            lam = INF
        fired = uniform(self.g) < lam * self.dt / 1000
        self.push(self.spikes, 1.0 if fired else 0.0)
        return 1 if fired else 0

    def reset(self):
        self.stim = [0.0] * len(self.stim)
        self.spikes = [0.0] * len(self.spikes)


# ---------------------------------------------------------------- neural-mass units

def sig(x, e0, v_half, r):
    """The Jansen-Rit sigmoid; an infinite exponential gives 0."""
    try:
        e = math.exp((v_half - x) * r)
    except OverflowError:
        e = INF
    return (2 * e0) / (e + 1)


class RefWilsonCowan:
    keys = ("e", "i")

    def __init__(self):
        self.e, self.i = 0.1, 0.05
        self.w_ee, self.w_ei, self.w_ie, self.w_ii = 10.0, 6.0, 10.0, 1.0
        self.tau_e, self.tau_i, self.a, self.theta, self.dt = 1.0, 2.0, 1.2, 4.0, 0.1

    def step(self, ext_input=0.0):
        e, i = self.e, self.i
        s_e = 1 / (math.exp(((self.w_ee * e - self.w_ei * i) + ext_input - self.theta) * (-self.a)) + 1)
        s_i = 1 / (math.exp(((self.w_ie * e - self.w_ii * i) - self.theta) * (-self.a)) + 1)
        self.e = self.dt * ((s_e - e) / self.tau_e) + e
        self.i = self.dt * ((s_i - i) / self.tau_i) + i
        return self.e

    def reset(self):
        self.e, self.i = 0.1, 0.05


class RefJansenRit:
    keys = ("y",)

    def __init__(self):
        self.y = [0.0] * 6
        self.A, self.B, self.a, self.b, self.C = 3.25, 22.0, 100.0, 50.0, 135.0
        self.e0, self.v_half, self.r, self.dt = 2.5, 6.0, 0.56, 0.001

    def step(self, p_ext=220.0):
        y0, y1, y2, y3, y4, y5 = self.y
        A, B, a, b, C, dt = self.A, self.B, self.a, self.b, self.C, self.dt
        S = lambda x: sig(x, self.e0, self.v_half, self.r)  # noqa: E731
        s1, s2, s3 = S(y1 - y2), S((0.8 * C) * y0), S((0.25 * C) * y0)
        dy3 = (s1 * (a * A) - y3 * (a + a)) - y0 * (a * a)
        dy4 = ((a * A) * (s2 * (0.8 * C) + p_ext) - (a + a) * y4) - (a * a) * y1
        dy5 = ((0.25 * ((B * b) * C)) * s3 - (b + b) * y5) - (b * b) * y2
        self.y = [y3 * dt + y0, y4 * dt + y1, y5 * dt + y2, dy3 * dt + y3, dy4 * dt + y4, dy5 * dt + y5]
        return self.y[1] - self.y[2]

    def reset(self):
        self.y = [0.0] * 6


class RefWongWang:
    keys = ("s1", "s2")

    def __init__(self, seed=42):
        self.g = Xoshiro(seed)
        self.s1, self.s2 = 0.1, 0.1
        self.tau_s, self.gamma, self.J_self, self.J_cross = 0.1, 0.641, 0.2609, 0.0497
        self.I0, self.sigma, self.dt = 0.3255, 0.02, 0.001

    @staticmethod
    def rate(x):
        L = x * 270 + (-108)
        d = 1 - math.exp(L * (-0.154))
        return 6.4935064935064934 if abs(d) < 1e-10 else L / d

    def step(self, stim1=0.0, stim2=0.0):
        n1, n2 = normal(self.g), normal(self.g)
        s1, s2 = self.s1, self.s2
        x1 = self.sigma * n1 + (stim1 + (self.I0 + (self.J_self * s1 - s2 * self.J_cross)))
        x2 = self.sigma * n2 + (stim2 + (self.I0 + (self.J_self * s2 - s1 * self.J_cross)))
        r1, r2 = self.rate(x1), self.rate(x2)
        self.s1 = self.dt * ((self.gamma * (1 - s1)) * r1 - s1 / self.tau_s) + s1
        self.s2 = self.dt * ((self.gamma * (1 - s2)) * r2 - s2 / self.tau_s) + s2
        return (r1, r2)

    def reset(self):
        self.s1, self.s2 = 0.1, 0.1


class RefErmentroutKopell:
    keys = ("r", "v")

    def __init__(self):
        self.r, self.v = 0.1, -2.0
        self.tau, self.Delta, self.eta, self.J, self.dt = 1.0, 1.0, -5.0, 15.0, 0.01

    def step(self, ext_input=0.0):
        r, v, tau = self.r, self.v, self.tau
        r_new = ((r + r) * v + self.Delta / (3.141592653589793 * tau)) / tau * self.dt + r
        self.v = (r * r * (tau * tau * (-9.869604401089358)) + (self.J * tau * r + (v * v + self.eta + ext_input))) \
            / tau * self.dt + v
        self.r = r_new if r_new > 0 else 0.0
        return self.r

    def reset(self):
        self.r, self.v = 0.1, -2.0


class RefWendling:
    keys = None

    def __init__(self):
        self.reset()
        self.A, self.B, self.G, self.a, self.b, self.g = 3.25, 22.0, 10.0, 100.0, 500.0, 20.0
        self.C, self.e0, self.v_half, self.r, self.dt = 135.0, 2.5, 6.0, 0.56, 0.001

    def step(self, p_ext=220.0):
        (y0, y1, y2, y3), (z0, z1, z2, z3) = self.y, self.z
        A, B, G, a, b, g, C, dt = self.A, self.B, self.G, self.a, self.b, self.g, self.C, self.dt
        S = lambda x: sig(x, self.e0, self.v_half, self.r)  # noqa: E731
        s1, s2, s3, s4 = S(y1 - y2 - y3), S((0.8 * C) * y0), S((0.25 * C) * y0), S((0.1 * C) * y0)
        self.y = [z0 * dt + y0, z1 * dt + y1, z2 * dt + y2, z3 * dt + y3]
        self.z = [
            ((A * a) * s1 - (a + a) * z0 - (a * a) * y0) * dt + z0,
            ((A * a) * (s2 * (0.8 * C) + p_ext) - (a + a) * z1 - (a * a) * y1) * dt + z1,
            (s3 * ((C * (B * b)) * 0.25) - (b + b) * z2 - (b * b) * y2) * dt + z2,
            (s4 * ((C * (G * g)) * 0.1) - (g + g) * z3 - (g * g) * y3) * dt + z3,
        ]
        return self.y[1] - self.y[2] - self.y[3]

    def reset(self):
        self.y, self.z = [0.0] * 4, [0.0] * 4


class RefLarterBreakspear:
    keys = ("v", "w", "z")

    def __init__(self):
        self.v, self.w, self.z = -0.5, 0.0, 0.0
        self.g_Ca, self.g_Na, self.g_K, self.g_L = 1.1, 6.7, 2.0, 0.5
        self.V_Ca, self.V_Na, self.V_K, self.V_L = 1.0, 0.53, -0.7, -0.5
        self.phi, self.tau_K, self.b, self.a_ee, self.I_bias, self.dt = 0.7, 1.0, 0.1, 0.36, 0.3, 0.01

    def step(self, coupling=0.0):
        v, w, z = self.v, self.w, self.z
        m_ca = (math.tanh((0.01 + v) / 0.15) + 1) * 0.5
        m_na = (math.tanh((-0.12 + v) / 0.15) + 1) * 0.5
        m_k = (math.tanh(v / 0.3) + 1) * 0.5
        ionic = (((-(v - self.V_Ca)) * (m_ca * self.g_Ca) - (m_na * self.g_Na) * (v - self.V_Na))
                 - (w * self.g_K) * (v - self.V_K)) - (v - self.V_L) * self.g_L
        dv = self.a_ee * v + ((ionic + self.I_bias) + coupling)
        dw = (m_k - w) * self.phi / self.tau_K
        self.z = (((0.5 + v) - z) * self.b) * self.dt + z
        self.v = self.dt * dv + v
        self.w = self.dt * dw + w
        return self.v

    def reset(self):
        self.v, self.w, self.z = -0.5, 0.0, 0.0


# ---------------------------------------------------------------- traces

def choices(*options, lo=0.0, hi=1.0):
    """Each step picks one of the argument tuples `options`, or one uniform value in [lo, hi)."""
    def trace(rng, n):
        return [rng.choice(options) if options and rng.random() < 0.3 else (rng.uniform(lo, hi),)
                for _ in range(n)]
    return trace


# The extreme probabilities (0, at or above 1, NaN) still draw, so a miscount shifts every later spike.
poisson_inputs = choices((), (-1.0,), (-2.0,), (0.0,), (1000.0,), (5000.0,), (NAN,), (INF,), lo=0.0, hi=900.0)
inhomogeneous_inputs = choices((-10.0,), (0.0,), (NAN,), (INF,), (1000.0,), (2e9,), lo=0.0, hi=900.0)
gamma_inputs = choices((), (), (), (-1.0,), (0.0,), (NAN,), (1e6,), lo=0.0, hi=200.0)
glm_inputs = choices((0.0,), (-50.0,), (NAN,), (1e3,), lo=-2.0, hi=11.0)


def rate_inputs(*options, lo, hi):
    """A neural-mass trace: the default input, listed values or uniform ones (kept finite)."""
    return choices((), *options, lo=lo, hi=hi)


def ermentrout_inputs(rng, n):
    # A rare kick far below makes the next r_new negative, which the clamp turns into 0.
    return [(-1e4,) if rng.random() < 0.01 else () if rng.random() < 0.2 else (rng.uniform(-20.0, 8.0),)
            for _ in range(n)]


def wong_wang_inputs(rng, n):
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.2:
            out.append(())
        elif r < 0.4:
            out.append((rng.uniform(-0.2, 0.4),))
        else:
            out.append((rng.uniform(-0.2, 0.4), rng.uniform(-0.2, 0.4)))
    return out


ROWS = [
    Row("PoissonNeuron", RefPoisson, signature="(rate_hz=100.0, dt_ms=1.0, seed=42)",
        cases=[({}, poisson_inputs), ({"rate_hz": -5.0}, poisson_inputs), ({"dt_ms": 0.25, "seed": 3}, poisson_inputs)],
        step_keys=("rate_override",), step_signature="($self, rate_override=...)", sample=(500.0,),
        ctor={"rate_hz": 300.0, "dt_ms": 0.5, "seed": 7}, stochastic=True),
    Row("InhomogeneousPoissonNeuron", RefInhomogeneousPoisson, signature="(dt_ms=1.0, seed=42)",
        cases=[({}, inhomogeneous_inputs), ({"dt_ms": 2.0, "seed": 5}, inhomogeneous_inputs)],
        step_keys=("rate_hz",), sample=(500.0,), ctor={"dt_ms": 0.5, "seed": 7}, stochastic=True),
    Row("GammaRenewalNeuron", RefGammaRenewal, signature="(rate_hz=50.0, shape_k=3, seed=42)",
        cases=[({}, gamma_inputs), ({"shape_k": 1}, gamma_inputs), ({"shape_k": 0}, gamma_inputs),
               ({"shape_k": 2, "rate_hz": 120.0}, gamma_inputs),
               # Terms that underflow to zero and terms that overflow to infinity.
               ({"shape_k": 300}, gamma_inputs)],
        step_keys=("rate_override",), step_signature="($self, rate_override=...)", sample=(200.0,),
        ctor={"rate_hz": 80.0, "shape_k": 2, "seed": 9}, stochastic=True),
    Row("StochasticIFNeuron", RefStochasticIF, signature="(seed=42)",
        cases=[({}, const_then_uniform(19.0, 0.0, 30.0)), ({"seed": 0}, const_then_uniform(25.0, -10.0, 40.0))],
        sample=(25.0,), ctor={"seed": 5}, stochastic=True, onto=([(403.6037460242478,)], "theta")),
    Row("GalvesLocherbachNeuron", RefGalvesLocherbach, signature="(seed=42)",
        cases=[({}, const_then_uniform(0.05, -0.5, 0.5))], step_keys=("weighted_input",), sample=(0.05,),
        ctor={"seed": 5}, stochastic=True),
    Row("SpikeResponseNeuron", RefSpikeResponse, cases=[({}, const_then_uniform(6.0, 0.0, 12.0))],
        # The membrane has no memory: a NaN input leaves no trace on the next call.
        nan_propagates=False, onto=([(5.516655566126993,)], "v_threshold")),
    Row("GLMNeuron", RefGLM, signature="(n_k=10, n_h=20, seed=42)",
        cases=[({}, glm_inputs), ({"n_k": 1, "n_h": 1}, choices(lo=40.0, hi=95.0)),
               ({"n_k": 4, "n_h": 0, "seed": 1}, choices(lo=10.0, hi=24.0))],
        step_keys=("stimulus",), sample=(8.0,), ctor={"n_k": 3, "n_h": 5, "seed": 11}, stochastic=True),
    Row("WilsonCowanUnit", RefWilsonCowan, cases=[({}, rate_inputs((0.0,), (4.0,), lo=-5.0, hi=10.0))],
        step_keys=("ext_input",), step_signature="($self, ext_input=0.0)", sample=(1.5,), spikes=False),
    Row("JansenRitUnit", RefJansenRit, cases=[({}, rate_inputs((220.0,), (0.0,), lo=100.0, hi=320.0))],
        step_keys=("p_ext",), step_signature="($self, p_ext=220.0)", sample=(180.0,), spikes=False),
    Row("WongWangUnit", RefWongWang, signature="(seed=42)", cases=[({}, wong_wang_inputs), ({"seed": 3}, wong_wang_inputs)],
        step_keys=("stim1", "stim2"), step_signature="($self, stim1=0.0, stim2=0.0)", sample=(0.1, 0.05),
        ctor={"seed": 5}, spikes=False, stochastic=True),
    Row("ErmentroutKopellPopulation", RefErmentroutKopell,
        cases=[({}, ermentrout_inputs)],
        step_keys=("ext_input",), step_signature="($self, ext_input=0.0)", sample=(3.0,), spikes=False),
    Row("WendlingNeuron", RefWendling, cases=[({}, rate_inputs((220.0,), (0.0,), lo=50.0, hi=400.0))],
        step_keys=("p_ext",), step_signature="($self, p_ext=220.0)", sample=(150.0,), spikes=False),
    Row("LarterBreakspearNeuron", RefLarterBreakspear, cases=[({}, rate_inputs((0.0,), (1.0,), lo=-1.0, hi=1.0))],
        step_keys=("coupling",), step_signature="($self, coupling=0.0)", sample=(0.4,), spikes=False),
]


# ---------------------------------------------------------------- family tests

@pytest.mark.parametrize("cls, kwargs, exc", [
    (sc.PoissonNeuron, {"seed": 2**64}, OverflowError),
    (sc.PoissonNeuron, {"rate_hz": "1"}, TypeError),
    (sc.GammaRenewalNeuron, {"shape_k": -1}, OverflowError),
    (sc.GammaRenewalNeuron, {"shape_k": 2**32}, OverflowError),
    (sc.GLMNeuron, {"n_k": -1}, OverflowError),
    (sc.WongWangUnit, {"seed": -1}, OverflowError),
])
def test_constructor_conversions(cls, kwargs, exc):
    with pytest.raises(exc):
        cls(**kwargs)


def test_poisson_probability_edges():
    # Probability 1.0 beats every draw; a negative override selects the stored rate.
    always = sc.PoissonNeuron(rate_hz=1000.0)
    assert [always.step() for _ in range(200)] == [1] * 200
    assert [always.step(-2.0) for _ in range(200)] == [1] * 200
    silent = sc.PoissonNeuron(rate_hz=-5.0)
    assert [silent.step() for _ in range(500)] == [0] * 500
    assert sc.InhomogeneousPoissonNeuron().step(-10.0) == 0
    assert silent.reset() is None


@pytest.mark.parametrize("cls, args_a, args_b, probe", [
    # Both calls consume the same draws whatever probability they meet.
    (sc.PoissonNeuron, (0.0,), (1000.0,), (500.0,)),
    (sc.PoissonNeuron, (NAN,), (), (500.0,)),
    (sc.InhomogeneousPoissonNeuron, (-10.0,), (NAN,), (500.0,)),
    (sc.GammaRenewalNeuron, (NAN,), (0.0,), (500.0,)),
    (sc.GLMNeuron, (-1e3,), (1e3,), (8.0,)),
    (sc.GalvesLocherbachNeuron, (-1e3,), (1e3,), (0.2,)),
    (sc.StochasticIFNeuron, (-1e3,), (1e3,), (25.0,)),
    (sc.WongWangUnit, (-5.0, 5.0), (5.0, -5.0), (0.1, 0.1)),
])
def test_draws_per_step_do_not_depend_on_the_input(cls, args_a, args_b, probe):
    a, b = cls(seed=11), cls(seed=11)
    a.step(*args_a)
    b.step(*args_b)
    a.reset()
    b.reset()
    assert [a.step(*probe) for _ in range(300)] == [b.step(*probe) for _ in range(300)]


def test_gamma_renewal_shape_zero_always_spikes():
    # lambda is 0, so the hazard is exp(ln 1e-30 - ln 1e-30) = 1.0 with dt 1.0.
    n = sc.GammaRenewalNeuron(shape_k=0)
    assert [n.step() for _ in range(300)] == [1] * 300
    assert [n.step(80.0) for _ in range(50)] == [1] * 50


def test_gamma_renewal_large_shape_matches_the_full_sum():
    # Far past the point where the terms overflow or underflow; the reference sums every term.
    # With shape_k 720 at 1000 Hz the sum overflows while exp(-x) is still subnormal, so the
    # hazard is 0 on the first call after a spike and lambda on the second.
    for kwargs, override in [({"shape_k": 2000}, -1.0), ({"shape_k": 2000, "rate_hz": 0.001}, -1.0),
                             ({"shape_k": 1500}, 1e5), ({"shape_k": 720}, 1000.0)]:
        obj, ref = sc.GammaRenewalNeuron(**kwargs), RefGammaRenewal(**kwargs)
        assert [obj.step(override) for _ in range(60)] == [ref.step(override) for _ in range(60)]


@pytest.mark.failing_allocation
def test_glm_size_beyond_memory():
    with pytest.raises(MemoryError):
        sc.GLMNeuron(n_h=2**59)


def test_glm_without_filters_fires_at_the_bias_rate():
    # Empty sums leave lambda = exp(-3.0): a spike when a draw falls below exp(-3.0) / 1000.
    obj, ref = sc.GLMNeuron(n_k=0, n_h=0, seed=42), RefGLM(n_k=0, n_h=0, seed=42)
    got = [obj.step(1e6) for _ in range(60000)]
    assert got == [ref.step(1e6) for _ in range(60000)]
    assert 0 < sum(got) < 20


def test_glm_sizes():
    # A byte count that cannot be represented stops the call; one that no memory can hold is a
    # failed allocation.
    for kwargs in ({"n_k": 2**61}, {"n_h": 2**63}, {"n_k": 2**64 - 1}):
        assert str(panic_of(sc.GLMNeuron, **kwargs)) == "capacity overflow"
    n = sc.GLMNeuron(n_k=3, n_h=2)
    n.step(1.0)
    assert n.reset() is None


def test_spike_response_spike_keeps_v():
    n = sc.SpikeResponseNeuron()
    assert n.step(1.0) == 0
    assert n.get_state()["v"] == (1 - math.exp(-1.0 / 5.0)) * 1.0 + math.exp(-1001.0 / 10.0) * -5.0
    n.reset()
    assert n.step(10.0) == 1
    v = (1 - math.exp(-0.2)) * 10.0 + math.exp(-100.1) * -5.0
    assert n.get_state() == {"v": v, "time_since_spike": 0.0}
    n.step(10.0)
    assert n.get_state()["v"] == (1 - math.exp(-0.2)) * 10.0 + math.exp(-0.1) * -5.0


@pytest.mark.parametrize("name, calls, want", [
    ("WilsonCowanUnit", 1, {"result": 0.09187, "e": 0.09187}),
    ("JansenRitUnit", 1, {"result": 0.0}),
    ("JansenRitUnit", 2, {"result": 0.0712}),
    ("ErmentroutKopellPopulation", 1, {"result": 0.1, "v": -2.0}),
    ("LarterBreakspearNeuron", 1, {"result": -0.5, "w": 2.41e-4, "z": 0.0}),
    ("WendlingNeuron", 1, {"result": 0.0}),
])
def test_first_steps_from_rest(name, calls, want):
    obj = getattr(sc, name)()
    for _ in range(calls):
        result = obj.step()
    state = obj.get_state() if hasattr(obj, "get_state") else {}
    for key, value in want.items():
        got = result if key == "result" else state[key]
        assert got == pytest.approx(value, rel=2e-2, abs=1e-12), key


def test_jansen_rit_first_step_moves_only_the_derivatives():
    n = sc.JansenRitUnit()
    assert n.step() == 0.0
    y = n.get_state()["y"]
    assert y[:3] == [0.0, 0.0, 0.0]
    assert y[3:] == pytest.approx([0.05455, 77.391, 6.2313], rel=1e-4)
    n.reset()
    assert n.get_state()["y"] == [0.0] * 6


def test_wilson_cowan_input_reaches_only_the_excitatory_population():
    a, b = sc.WilsonCowanUnit(), sc.WilsonCowanUnit()
    a.step(6.0)
    b.step()
    assert a.get_state()["i"] == b.get_state()["i"]
    assert a.get_state()["e"] > b.get_state()["e"]


def test_ermentrout_kopell_rate_is_never_negative():
    n = sc.ErmentroutKopellPopulation()
    n.step(-1e6)  # v falls far, so the next r_new is negative
    r = n.step()
    assert r == 0.0 and math.copysign(1.0, r) == 1.0 and n.get_state()["r"] == 0.0
    n.reset()
    assert n.step(NAN) == pytest.approx(0.1, rel=1e-2)  # the rate moves with the old v
    assert math.isnan(n.get_state()["v"])
    assert n.step() == 0.0  # a NaN r_new becomes 0


@pytest.mark.parametrize("name, args", [
    ("WilsonCowanUnit", (NAN,)),
    ("JansenRitUnit", (NAN,)),
    ("LarterBreakspearNeuron", (NAN,)),
    ("WendlingNeuron", (NAN,)),
    ("WongWangUnit", (NAN, 0.0)),
])
def test_nan_input_propagates(name, args):
    n = getattr(sc, name)()
    n.step(*args)
    out = n.step()
    assert any(math.isnan(v) for v in (out if isinstance(out, tuple) else (out,)))


def test_wong_wang_rate_limit_where_the_division_is_zero_over_zero():
    # Choose stim1 so that L1 = x1 * 270 - 108 lands next to 0, using this seed's first noise value.
    g = Xoshiro(42)
    n1 = normal(g)
    stim1 = 0.4 - (0.3255 + (0.2609 * 0.1 - 0.1 * 0.0497)) - 0.02 * n1
    x1 = 0.02 * n1 + (stim1 + (0.3255 + (0.2609 * 0.1 - 0.1 * 0.0497)))
    assert abs(1 - math.exp((x1 * 270 + (-108)) * (-0.154))) < 1e-10
    r1, r2 = sc.WongWangUnit().step(stim1, 0.0)
    assert r1 == 6.4935064935064934
    assert r2 != r1


def test_wong_wang_same_seed_same_tuples_and_noise_separates_equal_populations():
    a, b = sc.WongWangUnit(seed=9), sc.WongWangUnit(seed=9)
    seq = [a.step(0.1, 0.1) for _ in range(100)]
    assert seq == [b.step(0.1, 0.1) for _ in range(100)]
    assert all(type(t) is tuple and len(t) == 2 for t in seq)
    assert all(r1 != r2 for r1, r2 in seq)
