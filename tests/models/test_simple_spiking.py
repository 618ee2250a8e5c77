"""Low-dimensional, bursting and learning-rule spiking models, an adapting rate neuron and
integrate-and-fire models driven through synaptic state (the simple_spiking family)."""
import math

import pytest

import sc_dravik_engine as sc
from bitref import Xoshiro, uniform
from contract import *  # noqa: F401,F403 - the shared contract runs over ROWS
from contract import INF, NAN, Row, const_then_uniform
from sc_testing import same_bits
from sc_testing import c_div as div, c_exp as exp


def cosh(u):
    try:
        return math.cosh(u)
    except OverflowError:
        return INF


def L(u):
    return 1.0 / (1.0 + exp(u))


def at_least(x, bound):
    return x if x > bound else bound


def crossing(old, new, level):
    return 1 if old < level <= new else 0


class RefBendaHerz:
    keys = ("a",)

    def __init__(self, seed=42):
        self.g = Xoshiro(seed)
        self.a, self.f_max, self.k, self.I0, self.tau_a, self.a_gain, self.dt = 0.0, 200.0, 0.1, 5.0, 100.0, 0.5, 1.0

    def step(self, current):
        f = self.f_max / (math.exp(-self.k * (current - self.a - self.I0)) + 1)
        self.a = (self.a_gain * f - self.a / self.tau_a) * self.dt + self.a
        return int(f * self.dt / 1000 > uniform(self.g))

    def reset(self):
        self.a = 0.0


class RefAlpha:
    keys = ("v", "i_exc", "i_inh")

    def __init__(self):
        self.v, self.i_exc, self.i_inh, self.v_rest, self.v_threshold = 0.0, 0.0, 0.0, 0.0, 1.0
        self.tau_m, self.tau_exc, self.tau_inh, self.dt = 20.0, 5.0, 10.0, 1.0

    def step(self, exc_current, inh_current=0.0):
        dt = self.dt
        self.i_exc = dt * (exc_current - self.i_exc / self.tau_exc) + self.i_exc
        self.i_inh = dt * (inh_current - self.i_inh / self.tau_inh) + self.i_inh
        self.v = (self.i_exc - (self.v - self.v_rest) - self.i_inh) / self.tau_m * dt + self.v
        if self.v >= self.v_threshold:
            self.v = self.v_rest
            return 1
        return 0

    def reset(self):
        self.v, self.i_exc, self.i_inh = self.v_rest, 0.0, 0.0


class RefCOBALIF:
    keys = ("v", "g_e", "g_i")

    def __init__(self):
        self.v, self.g_e, self.g_i = -65.0, 0.0, 0.0
        self.C, self.g_L, self.E_L, self.E_e, self.E_i = 200.0, 10.0, -65.0, 0.0, -80.0
        self.tau_e, self.tau_i, self.v_threshold, self.v_reset, self.dt = 5.0, 10.0, -50.0, -65.0, 0.1

    def step(self, current, delta_ge=0.0, delta_gi=0.0):
        ge = self.g_e + delta_ge
        gi = self.g_i + delta_gi
        v = self.v
        self.v = (current + (-self.g_L * (v - self.E_L) - (ge * (v - self.E_e) + gi * (v - self.E_i)))) \
            / self.C * self.dt + v
        self.g_e = math.exp(-self.dt / self.tau_e) * ge
        self.g_i = math.exp(-self.dt / self.tau_i) * gi
        if self.v >= self.v_threshold:
            self.v = self.v_reset
            return 1
        return 0

    def reset(self):
        self.v, self.g_e, self.g_i = self.E_L, 0.0, 0.0


class RefChay:
    keys = ("v", "n", "ca")

    def __init__(self):
        self.reset()
        self.g_i, self.g_k, self.g_kca, self.g_l = 25.0, 1400.0, 12.0, 7.0
        self.e_i, self.e_k, self.e_l = 100.0, -75.0, -40.0
        self.rho, self.k_i, self.k_ca, self.dt, self.v_threshold = 1.5e-4, 0.002, 0.04, 0.02, -20.0

    def reset(self):
        self.v, self.n, self.ca = -50.0, 0.1, 0.1

    def step(self, current):
        v, n, ca, dt = self.v, self.n, self.ca, self.dt
        m_inf = L((v + 25.0) * -0.125)
        i_i = self.g_i * m_inf * (v - self.e_i)
        n_inf = L((v + 18.0) / -14.0)
        tau_n = 1.0 / (at_least(abs(v + 18.0), 0.01) * 0.01)
        self.v = v + dt * (-i_i - self.g_k * n * (v - self.e_k) - self.g_kca * (ca / (ca + 1.0)) * (v - self.e_k)
                           - self.g_l * (v - self.e_l) + current)
        self.n = n + dt * (n_inf - n) / at_least(tau_n, 0.01)
        self.ca = at_least(ca + dt * self.rho * (-self.k_i * i_i - self.k_ca * ca), 0.0)
        return crossing(v, self.v, self.v_threshold)


class RefChayKeizer:
    keys = ("v", "n", "ca")

    def __init__(self):
        self.reset()
        self.g_i, self.g_k, self.g_kca, self.g_l = 20.0, 25.0, 12.0, 0.1
        self.e_i, self.e_k, self.e_l = 100.0, -75.0, -40.0
        self.k_d, self.k_i, self.k_ca, self.dt, self.v_threshold = 1.0, 0.004, 0.03, 0.02, -20.0

    def reset(self):
        self.v, self.n, self.ca = -50.0, 0.01, 0.1

    def step(self, current):
        v, n, ca, dt = self.v, self.n, self.ca, self.dt
        m_inf = L((v + 25.0) * -0.125)
        i_i = self.g_i * m_inf * (v - self.e_i)
        n_inf = L((v + 18.0) / -7.0)
        self.v = v + dt * (-i_i - self.g_k * n * (v - self.e_k) - self.g_kca * (ca / (self.k_d + ca)) * (v - self.e_k)
                           - self.g_l * (v - self.e_l) + current)
        self.n = n + dt * (n_inf - n) / 20.0
        self.ca = at_least(ca + dt * (-self.k_i * i_i - self.k_ca * ca), 0.0)
        return crossing(v, self.v, self.v_threshold)


class RefMcKean:
    keys = ("v", "w")

    def __init__(self):
        self.reset()
        self.a, self.eps, self.gamma, self.dt, self.v_threshold = 0.25, 0.01, 0.5, 0.1, 0.8

    def reset(self):
        self.v, self.w = 0.0, 0.0

    def step(self, current):
        v, a = self.v, self.a
        if v < 0.5 * a:
            f = -v
        elif v < (1.0 + a) * 0.5:
            f = v - a
        else:
            f = 1.0 - v
        self.v = v + self.dt * (current + (f - self.w))
        self.w = self.w + self.dt * self.eps * (self.v - self.gamma * self.w)
        return crossing(v, self.v, self.v_threshold)


class RefWilsonHR:
    keys = ("v", "r")

    def __init__(self):
        self.reset()
        self.tau_r, self.v_threshold, self.dt = 1.9, 0.4, 0.05

    def reset(self):
        self.v, self.r = -0.7, 0.1

    def step(self, current):
        v, r, dt = self.v, self.r, self.dt
        self.v = v + dt * ((v + 0.92) * (-26.0 * r) - (v - 0.55) * (32.63 * v * v + (47.71 * v + 17.81)) + current)
        self.r = r + dt * ((1.35 * self.v - r) + 1.03) / self.tau_r
        return crossing(v, self.v, self.v_threshold)


class RefEPropALIF:
    keys = ("v", "a", "e_trace")

    def __init__(self, tau_m=20.0, tau_a=200.0, dt=1.0):
        self.reset()
        self.decay_m, self.decay_a = exp(div(-dt, tau_m)), exp(div(-dt, tau_a))
        self.v_th, self.beta = 1.0, 0.07

    def reset(self):
        self.v, self.a, self.e_trace = 0.0, 0.0, 0.0

    def step(self, current):
        v = self.decay_m * self.v + current
        threshold = self.beta * self.a + self.v_th
        psi = at_least(0.3 * (1.0 - abs(v - threshold)), 0.0)
        self.e_trace = self.e_trace * self.decay_a + psi
        if v >= threshold:
            self.v, self.a = 0.0, self.a * self.decay_a + 1.0
            return 1
        self.v, self.a = v, self.a * self.decay_a
        return 0


class RefSuperSpike:
    keys = ("v", "trace")

    def __init__(self, tau_m=10.0, tau_e=10.0, dt=1.0):
        self.reset()
        self.decay_m, self.decay_e = exp(div(-dt, tau_m)), exp(div(-dt, tau_e))
        self.theta, self.v_reset, self.k = 1.0, 0.0, 10.0

    def reset(self):
        self.v, self.trace = 0.0, 0.0

    def step(self, current):
        v = self.decay_m * self.v + current
        d = self.k * abs(v - self.theta) + 1.0
        self.trace = self.decay_e * self.trace + 1.0 / (d * d)
        if v >= self.theta:
            self.v = self.v_reset
            return 1
        self.v = v
        return 0


class RefMorrisLecar:
    keys = ("v", "w")

    def __init__(self):
        self.reset()
        self.c_m, self.g_ca, self.g_k, self.g_l = 20.0, 4.0, 8.0, 2.0
        self.e_ca, self.e_k, self.e_l = 120.0, -84.0, -60.0
        self.v_half_m, self.v_slope_m, self.v_half_w, self.v_slope_w = -1.2, 18.0, 12.0, 17.4
        self.phi, self.dt, self.v_threshold = 1.0 / 15.0, 0.1, 0.0

    def reset(self):
        self.v, self.w = -60.0, 0.0

    def step(self, current):
        v, w, dt = self.v, self.w, self.dt
        m_inf = (math.tanh((v - self.v_half_m) / self.v_slope_m) + 1.0) * 0.5
        w_inf = (math.tanh((v - self.v_half_w) / self.v_slope_w) + 1.0) * 0.5
        lam = cosh((v - self.v_half_w) / (self.v_slope_w + self.v_slope_w)) * self.phi
        self.v = v + dt * ((self.g_ca * m_inf * (self.e_ca - v) - self.g_k * w * (v - self.e_k)
                            - self.g_l * (v - self.e_l) + current) / self.c_m)
        self.w = w + dt * ((w_inf - w) * lam)
        return crossing(v, self.v, self.v_threshold)


class RefPernarowski:
    keys = ("v", "w", "z")

    def __init__(self):
        self.reset()
        self.a, self.s, self.eps_w, self.eps_z, self.b, self.dt, self.v_threshold = 0.1, 0.5, 0.1, 0.001, 0.5, 0.1, 0.5

    def reset(self):
        self.v, self.w, self.z = -1.0, 0.0, 0.0

    def step(self, current):
        v, dt = self.v, self.dt
        self.v = v + dt * (v * v * v / -3.0 + v - self.w - self.z + current)
        self.w = self.w + dt * self.eps_w * (self.v - self.b * self.w + self.a)
        self.z = self.z + dt * self.eps_z * (self.s * (self.v + 0.7) - self.z)
        return crossing(v, self.v, self.v_threshold)


class RefHindmarshRose:
    keys = ("x", "y", "z")

    def __init__(self):
        self.reset()
        self.b, self.r, self.s, self.x_r, self.dt, self.v_threshold = 3.0, 0.001, 4.0, -1.6, 0.1, 1.0

    def reset(self):
        self.x, self.y, self.z = -1.6, -10.0, 2.0

    def step(self, current):
        x, y, z, dt = self.x, self.y, self.z, self.dt
        x2 = x * x
        self.x = x + dt * (self.b * x2 + (y - x * x2) - z + current)
        self.y = y + dt * (1.0 - 5.0 * x2 - y)
        self.z = z + dt * self.r * (self.s * (x - self.x_r) - z)
        return crossing(x, self.x, self.v_threshold)


class RefFitzHughNagumo:
    keys = ("v", "w")

    def __init__(self):
        self.reset()
        self.a, self.b, self.eps, self.dt, self.v_threshold = 0.7, 0.8, 0.08, 0.1, 1.0

    def reset(self):
        self.v, self.w = -1.0, -0.5

    def step(self, current):
        v, dt = self.v, self.dt
        self.v = v + dt * (v * v * v / -3.0 + v - self.w + current)
        self.w = self.w + dt * self.eps * (self.a + self.v - self.b * self.w)
        return crossing(v, self.v, self.v_threshold)


class RefFitzHughRinzel:
    keys = ("v", "w", "y")

    def __init__(self):
        self.reset()
        self.a, self.b, self.c, self.d, self.delta, self.mu = 0.7, 0.8, -0.775, 1.0, 0.08, 1e-4
        self.dt, self.v_threshold = 0.1, 1.0

    def reset(self):
        self.v, self.w, self.y = -1.0, -0.5, 0.0

    def step(self, current):
        v, dt = self.v, self.dt
        self.v = v + dt * (self.y + (v * v * v / -3.0 + v - self.w) + current)
        self.w = self.w + dt * self.delta * (self.a + self.v - self.b * self.w)
        self.y = self.y + dt * self.mu * (self.c - self.v - self.d * self.y)
        return crossing(v, self.v, self.v_threshold)


class RefLearnable:
    keys = ("v",)

    def __init__(self):
        self.reset()
        self.decay, self.gain, self.w_self, self.v_threshold, self.slope, self.midpoint = 0.9, 0.1, 0.05, 1.0, 5.0, 0.5

    def reset(self):
        self.v = 0.0

    def step(self, current):
        sigma = L(-(self.v - self.midpoint) * self.slope)
        v = self.w_self * sigma + (self.decay * self.v + self.gain * current)
        if v >= self.v_threshold:
            self.v = 0.0
            return 1
        self.v = v
        return 0


class RefTermanWang:
    keys = ("v", "w")

    def __init__(self):
        self.reset()
        self.gamma, self.beta, self.eps, self.rho, self.dt, self.v_threshold = 3.0, 0.2, 0.02, 0.0, 0.05, 1.5

    def reset(self):
        self.v, self.w = -1.5, -0.5

    def step(self, current):
        v, w, dt = self.v, self.w, self.dt
        self.v = v + dt * ((3.0 * v - v * v * v) + 2.0 - w + current + self.rho)
        self.w = w + dt * self.eps * (self.gamma * (1.0 + math.tanh(v / self.beta)) - w)
        return crossing(v, self.v, self.v_threshold)


class RefResonateAndFire:
    keys = ("x", "y")

    def __init__(self):
        self.reset()
        self.b, self.omega, self.radius, self.dt = -0.1, 1.0, 1.0, 0.05

    def reset(self):
        self.x, self.y = 0.0, 0.0

    def step(self, current):
        dt = self.dt
        x = self.x + dt * (self.b * self.x - self.omega * self.y + current)
        y = self.y + dt * (self.b * self.y + self.omega * x)
        if math.sqrt(y * y + x * x) >= self.radius:
            self.x, self.y = 0.0, 0.0
            return 1
        self.x, self.y = x, y
        return 0


class RefGutkinErmentrout:
    keys = ("v", "n")

    def __init__(self):
        self.reset()
        self.g_na, self.g_k, self.g_l, self.e_na, self.e_k, self.e_l = 20.0, 10.0, 8.0, 60.0, -90.0, -80.0
        self.dt, self.v_threshold = 0.05, -20.0

    def reset(self):
        self.v, self.n = -65.0, 0.1

    def step(self, current):
        v, dt = self.v, self.dt
        self.n = self.n + dt * (L((v + 25.0) / -5.0) - self.n)
        m_inf = L((v + 20.0) / -15.0)
        self.v = v + dt * (-self.g_na * m_inf * (v - self.e_na) - self.g_k * self.n * (v - self.e_k)
                           - self.g_l * (v - self.e_l) + current)
        return crossing(v, self.v, self.v_threshold)


class RefButeraRespiratory:
    keys = ("v", "n", "h_nap")

    def __init__(self):
        self.reset()
        self.g_na, self.g_nap, self.g_k, self.g_l = 28.0, 2.8, 11.2, 2.8
        self.e_na, self.e_k, self.e_l, self.tau_h, self.dt, self.v_threshold = 50.0, -85.0, -65.0, 10000.0, 0.1, -20.0

    def reset(self):
        self.v, self.n, self.h_nap = -50.0, 0.01, 0.5

    def step(self, current):
        v, n, h, dt = self.v, self.n, self.h_nap, self.dt
        m_inf = L((v + 34.0) / -5.0)
        h_f = L((v + 48.0) * 0.25)
        p_inf = L((v + 40.0) / -6.0)
        n_inf = L((v + 29.0) * -0.25)
        h_inf = L((v + 48.0) / 6.0)
        m3 = m_inf * m_inf * m_inf
        n4 = (n * n) * (n * n)
        self.v = v + dt * (-self.g_na * m3 * h_f * (v - self.e_na) - self.g_nap * p_inf * h * (v - self.e_na)
                           - self.g_k * n4 * (v - self.e_k) - self.g_l * (v - self.e_l) + current)
        self.n = n + dt * (n_inf - n) / 10.0
        self.h_nap = h + dt * (h_inf - h) / self.tau_h
        return crossing(v, self.v, self.v_threshold)


class RefShermanRinzelKeizer:
    keys = ("v", "n", "s")

    def __init__(self):
        self.reset()
        self.g_ca, self.g_k, self.g_s, self.e_ca, self.e_k = 3.6, 10.0, 4.0, 25.0, -75.0
        self.tau_s, self.dt, self.v_threshold = 5000.0, 0.5, -20.0

    def reset(self):
        self.v, self.n, self.s = -50.0, 0.1, 0.1

    def step(self, current):
        v, n, s, dt = self.v, self.n, self.s, self.dt
        m_inf = L((v + 20.0) / -12.0)
        n_inf = L((v + 16.0) / -5.6)
        s_inf = L((v + 35.0) / -10.0)
        self.v = v + dt * (-self.g_ca * m_inf * (v - self.e_ca) - self.g_k * n * (v - self.e_k)
                           - self.g_s * s * (v - self.e_k) + current) / 5.3
        self.n = n + dt * (n_inf - n) / 9.09
        self.s = s + dt * (s_inf - s) / self.tau_s
        return crossing(v, self.v, self.v_threshold)


def alpha_inputs(rng, n):
    out = [(0.5,)] * 200
    while len(out) < n:
        exc, inh = rng.uniform(0, 0.8), rng.uniform(0, 0.1)
        out.append((exc,) if rng.random() < 0.3 else (exc, inh))
    return out


def coba_inputs(rng, n):
    out = []
    for _ in range(n):
        i = rng.uniform(0, 400)
        r = rng.random()
        if r < 0.3:
            out.append((i,))
        elif r < 0.6:
            out.append((i, rng.choice([0.0, 0.0, 1.0, 3.0])))
        else:
            out.append((i, rng.uniform(0, 2), rng.uniform(0, 2)))
    return out


def blocks(lo, hi, shortest, longest):
    """A trace of constant drives held for random spells: each onset or release can start
    or end a spike, where a drive redrawn on every call would mostly average out."""
    def trace(rng, n):
        out = []
        while len(out) < n:
            out += [(rng.uniform(lo, hi),)] * rng.randint(shortest, longest)
        return out[:n]
    return trace


def alternating(low, high, shortest, longest):
    """Spells of hyperpolarising and of depolarising drive, in turn."""
    def trace(rng, n):
        out = []
        while len(out) < n:
            out += [(rng.uniform(*low),)] * rng.randint(shortest, longest)
            out += [(rng.uniform(*high),)] * rng.randint(shortest, longest)
        return out[:n]
    return trace


EPROP_SIGNATURE = "(tau_m=20.0, tau_a=200.0, dt=1.0)"
SUPERSPIKE_SIGNATURE = "(tau_m=10.0, tau_e=10.0, dt=1.0)"

ROWS = [
    Row("FitzHughNagumoNeuron", RefFitzHughNagumo, cases=[({}, blocks(-1.0, 2.0, 20, 300))], sample=(0.5,)),
    Row("MorrisLecarNeuron", RefMorrisLecar, cases=[({}, blocks(0.0, 150.0, 50, 600))], sample=(60.0,)),
    Row("HindmarshRoseNeuron", RefHindmarshRose, cases=[({}, blocks(-2.0, 10.0, 50, 500))], sample=(3.0,)),
    # A drive of 25 fires on every call and leaves the state at its start: the sample is weaker.
    Row("ResonateAndFireNeuron", RefResonateAndFire, cases=[({}, blocks(-2.0, 2.0, 10, 200))], sample=(0.5,),
        onto=([(19.975046777556894,)], "radius")),
    Row("FitzHughRinzelNeuron", RefFitzHughRinzel, cases=[({}, blocks(-1.0, 2.0, 20, 300))], sample=(0.5,)),
    Row("McKeanNeuron", RefMcKean, cases=[({}, blocks(-0.5, 1.0, 10, 200))], sample=(0.3,)),
    Row("TermanWangOscillator", RefTermanWang, cases=[({}, blocks(-3.0, 3.0, 20, 200))], sample=(0.5,)),
    Row("BendaHerzNeuron", RefBendaHerz,
        # A drive of about a_gain * tau_a * f + I0 holds the adapted rate near f.
        cases=[({}, const_then_uniform(5005.0, -50.0, 8000.0)), ({"seed": 0}, const_then_uniform(30.0, -50.0, 8000.0))],
        signature="(seed=42)", sample=(5005.0,), ctor={"seed": 3}, stochastic=True),
    Row("AlphaNeuron", RefAlpha, cases=[({}, alpha_inputs)], step_keys=("exc_current", "inh_current"),
        step_signature="($self, exc_current, inh_current=0.0)", sample=(0.5, 0.25),
        onto=([(20.0, 0.0)], "v_threshold")),
    Row("COBALIFNeuron", RefCOBALIF, cases=[({}, coba_inputs)], step_keys=("current", "delta_ge", "delta_gi"),
        step_signature="($self, current, delta_ge=0.0, delta_gi=0.0)", sample=(160.0, 0.5, 0.25),
        onto=([(30000.0, 0.0, 0.0)], "v_threshold")),
    Row("GutkinErmentroutNeuron", RefGutkinErmentrout, cases=[({}, blocks(-20.0, 100.0, 20, 300))], sample=(10.0,)),
    Row("WilsonHRNeuron", RefWilsonHR, cases=[({}, blocks(-1.0, 8.0, 10, 100))], sample=(1.0,)),
    # Diverges to NaN within about 175 calls at its defaults whatever the drive; it fires
    # on the way, and the reset part-way through the trace starts it afresh.
    Row("ChayNeuron", RefChay, cases=[({}, const_then_uniform(0.0, -20.0, 20.0))], sample=(0.0,)),
    # A slow burster (its calcium pool relaxes over some 1600 calls): strong spells of both
    # signs are what make it fire more than once in a trace.
    Row("ChayKeizerNeuron", RefChayKeizer, cases=[({}, alternating((-200.0, 0.0), (200.0, 1500.0), 50, 300))],
        sample=(0.0,)),
    Row("ShermanRinzelKeizerNeuron", RefShermanRinzelKeizer, cases=[({}, blocks(-5.0, 20.0, 50, 500))],
        sample=(1.0,)),
    Row("ButeraRespiratoryNeuron", RefButeraRespiratory, cases=[({}, blocks(-20.0, 100.0, 20, 200))],
        sample=(20.0,)),
    Row("EPropALIFNeuron", RefEPropALIF,
        cases=[({}, const_then_uniform(0.3, -0.5, 1.5)),
               ({"tau_m": 5.0, "tau_a": 50.0, "dt": 0.5}, const_then_uniform(0.3, -0.5, 1.5))],
        signature=EPROP_SIGNATURE, sample=(0.5,), ctor={"tau_m": 7.0, "tau_a": 90.0, "dt": 0.25}),
    Row("SuperSpikeNeuron", RefSuperSpike,
        cases=[({}, const_then_uniform(0.15, -0.5, 1.0)),
               ({"tau_m": 4.0, "tau_e": 25.0, "dt": 0.5}, const_then_uniform(0.15, -0.5, 1.0))],
        signature=SUPERSPIKE_SIGNATURE, sample=(0.5,), ctor={"tau_m": 3.0, "tau_e": 30.0, "dt": 0.75}),
    Row("LearnableNeuronModel", RefLearnable, cases=[({}, const_then_uniform(1.0, -2.0, 4.0))], sample=(1.0,),
        onto=([(9.962070909989377,)], "v_threshold")),
    Row("PernarowskiNeuron", RefPernarowski, cases=[({}, blocks(-1.0, 2.0, 20, 300))], sample=(0.5,)),
]


def test_matching_errors():
    with pytest.raises(TypeError) as info:
        sc.AlphaNeuron().step(1.0, 2.0, 3.0)
    assert str(info.value) == "AlphaNeuron.step() takes from 1 to 2 positional arguments but 3 were given"


def test_coba_conductance_acts_on_the_same_call():
    n = sc.COBALIFNeuron()
    assert n.step(0.0, delta_ge=1.0) == 0
    state = n.get_state()
    assert state["v"] == (0.0 + (-10.0 * 0.0 - (1.0 * (-65.0 - 0.0) + 0.0 * (-65.0 - -80.0)))) / 200.0 * 0.1 - 65.0
    assert state["v"] > -65.0
    assert state["g_e"] == math.exp(-0.1 / 5.0)
    n.step(0.0)
    assert n.get_state()["g_e"] == math.exp(-0.1 / 5.0) * math.exp(-0.1 / 5.0)


def test_alpha_inhibition_lowers_v():
    n = sc.AlphaNeuron()
    for _ in range(10):
        assert n.step(0.0, 0.5) == 0
    state = n.get_state()
    assert state["v"] < 0.0 and state["i_inh"] > 0.0 and state["i_exc"] == 0.0


def test_benda_herz_adaptation_and_spike_draws():
    # A saturating drive: f = 200 Hz exactly (exp(-0.1 * (9995 - a)) vanishes beside 1), so a grows by
    # 0.5 * 200 - a / 100 per call, and each call spikes when 0.2 exceeds the seed's next draw.
    n, g = sc.BendaHerzNeuron(seed=11), Xoshiro(11)
    a = 0.0
    for _ in range(30):
        assert n.step(10000.0) == int(0.2 > uniform(g))
        a = (100.0 - a / 100.0) + a
        assert n.get_state() == {"a": a}
    assert n.get_state()["a"] > 2000.0
    # Now the adaptation outweighs a moderate drive: f is all but 0 and no call spikes, though
    # every call still draws.
    assert not any(n.step(20.0) for _ in range(200))
    n.reset()
    assert n.get_state() == {"a": 0.0}
    for _ in range(201):
        uniform(g)
    assert n.step(1000.0) == int(0.2 > uniform(g))


# ---------------------------------------------------------------- low-dimensional and bursting models

# The first call from the initial state, worked out from the model equations with the defaults
# written in: (class, current, spike, state after the call).
FIRST_STEPS = [
    ("FitzHughNagumoNeuron", 0.5, 0, lambda: (lambda v: {
        "v": v, "w": -0.5 + 0.1 * 0.08 * (0.7 + v - 0.8 * -0.5)})(
        -1.0 + 0.1 * (-1.0 * -1.0 * -1.0 / -3.0 + -1.0 - -0.5 + 0.5))),
    ("MorrisLecarNeuron", 60.0, 0, lambda: {
        "v": -60.0 + 0.1 * ((4.0 * ((math.tanh((-60.0 - -1.2) / 18.0) + 1.0) * 0.5) * (120.0 - -60.0)
                             - 8.0 * 0.0 * (-60.0 - -84.0) - 2.0 * (-60.0 - -60.0) + 60.0) / 20.0),
        "w": 0.0 + 0.1 * (((math.tanh((-60.0 - 12.0) / 17.4) + 1.0) * 0.5 - 0.0)
                          * (math.cosh((-60.0 - 12.0) / (17.4 + 17.4)) * (1.0 / 15.0)))}),
    ("HindmarshRoseNeuron", 3.0, 0, lambda: {
        "x": -1.6 + 0.1 * (3.0 * (-1.6 * -1.6) + (-10.0 - -1.6 * (-1.6 * -1.6)) - 2.0 + 3.0),
        "y": -10.0 + 0.1 * (1.0 - 5.0 * (-1.6 * -1.6) - -10.0),
        "z": 2.0 + 0.1 * 0.001 * (4.0 * (-1.6 - -1.6) - 2.0)}),
    ("ResonateAndFireNeuron", 0.5, 0, lambda: {"x": 0.025, "y": 0.05 * (1.0 * 0.025)}),
    ("FitzHughRinzelNeuron", 0.5, 0, lambda: (lambda v: {
        "v": v, "w": -0.5 + 0.1 * 0.08 * (0.7 + v - 0.8 * -0.5), "y": 0.1 * 1e-4 * (-0.775 - v - 1.0 * 0.0)})(
        -1.0 + 0.1 * (0.0 + (-1.0 * -1.0 * -1.0 / -3.0 + -1.0 - -0.5) + 0.5))),
    # v = 0 is below a/2: the first piece, -v.
    ("McKeanNeuron", 0.3, 0, lambda: {"v": 0.1 * 0.3, "w": 0.1 * 0.01 * (0.1 * 0.3 - 0.5 * 0.0)}),
    ("TermanWangOscillator", 0.5, 0, lambda: {
        "v": -1.5 + 0.05 * ((3.0 * -1.5 - -1.5 * -1.5 * -1.5) + 2.0 - -0.5 + 0.5 + 0.0),
        "w": -0.5 + 0.05 * 0.02 * (3.0 * (1.0 + math.tanh(-1.5 / 0.2)) - -0.5)}),
    # n first: the voltage sees n' = 0.1 + 0.05 (L(8) - 0.1), not the old 0.1.
    ("GutkinErmentroutNeuron", 0.0, 0, lambda: (lambda n: {
        "v": -65.0 + 0.05 * (-20.0 * L(-45.0 / -15.0) * (-65.0 - 60.0) - 10.0 * n * (-65.0 - -90.0)
                             - 8.0 * (-65.0 - -80.0) + 0.0),
        "n": n})(0.1 + 0.05 * (L(8.0) - 0.1))),
    ("WilsonHRNeuron", 1.0, 0, lambda: (lambda v: {"v": v, "r": 0.1 + 0.05 * ((1.35 * v - 0.1) + 1.03) / 1.9})(
        -0.7 + 0.05 * ((-0.7 + 0.92) * (-26.0 * 0.1) - (-0.7 - 0.55) * (32.63 * -0.7 * -0.7 + (47.71 * -0.7 + 17.81))
                       + 1.0))),
    ("ChayNeuron", 0.0, 0, lambda: (lambda i_i: {
        "v": -50.0 + 0.02 * (-i_i - 1400.0 * 0.1 * (-50.0 - -75.0) - 12.0 * (0.1 / (0.1 + 1.0)) * (-50.0 - -75.0)
                             - 7.0 * (-50.0 - -40.0) + 0.0),
        "n": 0.1 + 0.02 * (L(-32.0 / -14.0) - 0.1) / (1.0 / (32.0 * 0.01)),
        "ca": 0.1 + 0.02 * 1.5e-4 * (-0.002 * i_i - 0.04 * 0.1)})(25.0 * L(-25.0 * -0.125) * (-50.0 - 100.0))),
    ("ChayKeizerNeuron", 0.0, 0, lambda: (lambda i_i: {
        "v": -50.0 + 0.02 * (-i_i - 25.0 * 0.01 * (-50.0 - -75.0) - 12.0 * (0.1 / (1.0 + 0.1)) * (-50.0 - -75.0)
                             - 0.1 * (-50.0 - -40.0) + 0.0),
        "n": 0.01 + 0.02 * (L(-32.0 / -7.0) - 0.01) / 20.0,
        "ca": 0.1 + 0.02 * (-0.004 * i_i - 0.03 * 0.1)})(20.0 * L(-25.0 * -0.125) * (-50.0 - 100.0))),
    ("ShermanRinzelKeizerNeuron", 1.0, 0, lambda: {
        "v": -50.0 + 0.5 * (-3.6 * L(-30.0 / -12.0) * (-50.0 - 25.0) - 10.0 * 0.1 * (-50.0 - -75.0)
                            - 4.0 * 0.1 * (-50.0 - -75.0) + 1.0) / 5.3,
        "n": 0.1 + 0.5 * (L(-34.0 / -5.6) - 0.1) / 9.09,
        "s": 0.1 + 0.5 * (L(-15.0 / -10.0) - 0.1) / 5000.0}),
    ("ButeraRespiratoryNeuron", 20.0, 0, lambda: (lambda m: {
        "v": -50.0 + 0.1 * (-28.0 * (m * m * m) * L(-2.0 * 0.25) * (-50.0 - 50.0)
                            - 2.8 * L(-10.0 / -6.0) * 0.5 * (-50.0 - 50.0)
                            - 11.2 * ((0.01 * 0.01) * (0.01 * 0.01)) * (-50.0 - -85.0) - 2.8 * (-50.0 - -65.0) + 20.0),
        "n": 0.01 + 0.1 * (L(-21.0 * -0.25) - 0.01) / 10.0,
        "h_nap": 0.5 + 0.1 * (L(-2.0 / 6.0) - 0.5) / 10000.0})(L(-16.0 / -5.0))),
    # Threshold 0.07 * 0 + 1.0 = 1.0 is met exactly: v to 0, a to 1, the trace takes 0.3 (1 - 0).
    ("EPropALIFNeuron", 1.0, 1, lambda: {"v": 0.0, "a": 1.0, "e_trace": 0.3}),
    ("SuperSpikeNeuron", 0.5, 0, lambda: {"v": 0.5, "trace": 1.0 / ((10.0 * 0.5 + 1.0) * (10.0 * 0.5 + 1.0))}),
    ("LearnableNeuronModel", 2.0, 0, lambda: {"v": 0.05 * L(2.5) + (0.9 * 0.0 + 0.1 * 2.0)}),
    ("PernarowskiNeuron", 0.5, 0, lambda: (lambda v: {
        "v": v, "w": 0.1 * 0.1 * (v - 0.5 * 0.0 + 0.1), "z": 0.1 * 0.001 * (0.5 * (v + 0.7) - 0.0)})(
        -1.0 + 0.1 * (-1.0 * -1.0 * -1.0 / -3.0 + -1.0 - 0.0 - 0.0 + 0.5))),
]


@pytest.mark.parametrize("name, current, spike, want", FIRST_STEPS, ids=[c[0] for c in FIRST_STEPS])
def test_first_call_from_the_initial_state(name, current, spike, want):
    n = getattr(sc, name)()
    assert n.step(current) == spike
    assert same_bits(n.get_state(), want())


def test_gutkin_ermentrout_voltage_uses_the_new_n():
    n_new = 0.1 + 0.05 * (L(8.0) - 0.1)
    v_with = lambda n: -65.0 + 0.05 * (-20.0 * L(3.0) * (-65.0 - 60.0) - 10.0 * n * (-65.0 - -90.0)
                                       - 8.0 * (-65.0 - -80.0) + 0.0)
    assert v_with(n_new) != v_with(0.1)
    g = sc.GutkinErmentroutNeuron()
    g.step(0.0)
    assert g.get_state() == {"v": v_with(n_new), "n": n_new}


# Two constant drives per class over a few hundred calls: the spike indices agree with the
# reference, and at least one of the drives makes the model fire.
SPIKE_LISTS = [
    ("FitzHughNagumoNeuron", RefFitzHughNagumo, (0.0, 1.0), 500),
    ("MorrisLecarNeuron", RefMorrisLecar, (0.0, 100.0), 600),
    ("HindmarshRoseNeuron", RefHindmarshRose, (1.0, 5.0), 400),
    ("ResonateAndFireNeuron", RefResonateAndFire, (0.5, 1.0), 300),
    ("FitzHughRinzelNeuron", RefFitzHughRinzel, (0.0, 1.0), 500),
    ("McKeanNeuron", RefMcKean, (0.1, 0.5), 300),
    ("TermanWangOscillator", RefTermanWang, (-1.0, 0.5), 300),
    ("GutkinErmentroutNeuron", RefGutkinErmentrout, (2.0, 10.0), 400),
    ("WilsonHRNeuron", RefWilsonHR, (0.0, 2.0), 300),
    ("ChayNeuron", RefChay, (0.0, 5.0), 300),
    ("ChayKeizerNeuron", RefChayKeizer, (0.0, -50.0), 300),
    ("ShermanRinzelKeizerNeuron", RefShermanRinzelKeizer, (0.0, 5.0), 400),
    ("ButeraRespiratoryNeuron", RefButeraRespiratory, (10.0, 50.0), 300),
    ("EPropALIFNeuron", RefEPropALIF, (0.5, 1.0), 300),
    ("SuperSpikeNeuron", RefSuperSpike, (0.1, 0.5), 300),
    ("LearnableNeuronModel", RefLearnable, (0.5, 1.0), 300),
    ("PernarowskiNeuron", RefPernarowski, (0.0, 1.0), 500),
]


@pytest.mark.parametrize("name, ref, drives, steps", SPIKE_LISTS, ids=[c[0] for c in SPIKE_LISTS])
def test_spike_indices_at_two_drives(name, ref, drives, steps):
    fired = False
    for drive in drives:
        n, r = getattr(sc, name)(), ref()
        got = [i for i in range(steps) if n.step(drive)]
        assert got == [i for i in range(steps) if r.step(drive)], drive
        fired |= bool(got)
    assert fired


# A drive that carries the voltage over its level and keeps it there: only the crossing call
# fires, the calls that stay above return 0 (the first calls of FitzHugh-Nagumo at 10.0, for
# one, go on rising past 1.0 without a second spike).
CROSSINGS = [
    ("FitzHughNagumoNeuron", "v", 1.0, 10.0),
    ("MorrisLecarNeuron", "v", 0.0, 200.0),
    ("HindmarshRoseNeuron", "x", 1.0, 10.0),
    ("FitzHughRinzelNeuron", "v", 1.0, 10.0),
    ("McKeanNeuron", "v", 0.8, 5.0),
    ("TermanWangOscillator", "v", 1.5, 10.0),
    ("GutkinErmentroutNeuron", "v", -20.0, 500.0),
    ("WilsonHRNeuron", "v", 0.4, 5.0),
    ("ChayNeuron", "v", -20.0, 0.0),
    ("ChayKeizerNeuron", "v", -20.0, 100.0),
    ("ShermanRinzelKeizerNeuron", "v", -20.0, 50.0),
    ("ButeraRespiratoryNeuron", "v", -20.0, 1000.0),
    ("PernarowskiNeuron", "v", 0.5, 10.0),
]


@pytest.mark.parametrize("name, key, level, drive", CROSSINGS, ids=[c[0] for c in CROSSINGS])
def test_only_the_upward_crossing_fires(name, key, level, drive):
    n = getattr(sc, name)()
    spikes = stayed = 0
    old = n.get_state()[key]
    for _ in range(300):
        s = n.step(drive)
        new = n.get_state()[key]
        assert s == (1 if old < level <= new else 0), (old, new)
        spikes += s
        stayed += old >= level and new >= level
        old = new
    assert spikes >= 1 and stayed >= 1


@pytest.mark.parametrize("name", [c[0] for c in CROSSINGS] + ["ResonateAndFireNeuron", "EPropALIFNeuron",
                                                              "SuperSpikeNeuron", "LearnableNeuronModel"])
def test_at_rest_without_drive(name):
    # A model whose initial state is a rest at zero input stays silent. The others fire without
    # drive: the pacemakers (Sherman-Rinzel-Keizer, Pernarowski), the two whose initial state is
    # off their rest (Terman-Wang, Chay-Keizer: one spike on the way there) and the Chay model,
    # which diverges.
    self_firing = {"ChayNeuron", "ShermanRinzelKeizerNeuron", "PernarowskiNeuron", "TermanWangOscillator",
                   "ChayKeizerNeuron"}
    n = getattr(sc, name)()
    fired = any(n.step(0.0) for _ in range(3000))
    assert fired == (name in self_firing)


def test_resonate_and_fire_large_and_nan_inputs():
    r = sc.ResonateAndFireNeuron()
    assert r.step(1e6) == 1
    assert r.get_state() == {"x": 0.0, "y": 0.0}
    assert r.step(0.5) == 0
    assert r.get_state() == {"x": 0.025, "y": 0.05 * (1.0 * 0.025)}
    # A NaN radius never reaches the spiking radius, so the NaN is never cleared.
    assert r.step(NAN) == 0
    for current in (1e6, INF, 0.0):
        assert r.step(current) == 0
        state = r.get_state()
        assert math.isnan(state["x"]) and math.isnan(state["y"])


@pytest.mark.parametrize("name, ref", [("ChayNeuron", RefChay), ("ChayKeizerNeuron", RefChayKeizer)])
def test_chay_calcium_is_clipped_at_zero(name, ref):
    # A huge drive takes v far above e_i; the next call's inward current then drains more
    # calcium than the pool holds.
    n, r = getattr(sc, name)(), ref()
    for obj in (n, r):
        obj.step(5e9)
    v = r.v
    i_i = r.g_i * L((v + 25.0) * -0.125) * (v - r.e_i)
    rate = r.rho if name == "ChayNeuron" else 1.0
    assert r.ca + r.dt * rate * (-r.k_i * i_i - r.k_ca * r.ca) < 0.0
    n.step(0.0)
    assert same_bits(n.get_state()["ca"], 0.0)
    # A NaN voltage makes a NaN inward current: the pool stores 0.0, not NaN.
    n = getattr(sc, name)()
    n.step(NAN)
    n.step(0.0)
    state = n.get_state()
    assert math.isnan(state["v"]) and same_bits(state["ca"], 0.0)


def test_chay_diverges_at_its_defaults_without_harm():
    # The potassium conductance of 1400 makes the explicit step unstable: the voltage
    # oscillates ever wider, fires on the way, and ends as NaN, which never fires again.
    n = sc.ChayNeuron()
    spikes = [n.step(0.0) for _ in range(400)]
    assert 0 < sum(spikes[:175]) and sum(spikes[200:]) == 0
    state = n.get_state()
    assert math.isnan(state["v"]) and math.isnan(state["n"])
    assert same_bits(state["ca"], 0.0)
    n.reset()
    assert n.get_state() == {"v": -50.0, "n": 0.1, "ca": 0.1}


@pytest.mark.parametrize("name", ["ChayNeuron", "ChayKeizerNeuron"])
def test_chay_calcium_never_negative_on_a_trace(name):
    n = getattr(sc, name)()
    for current in [-200.0] * 300 + [1500.0] * 300 + [5e9] + [0.0] * 50:
        n.step(current)
        ca = n.get_state()["ca"]
        assert ca >= 0.0 and math.copysign(1.0, ca) == 1.0


# ---------------------------------------------------------------- threshold units for learning

def test_eprop_alif_first_call_and_adapted_threshold():
    n = sc.EPropALIFNeuron()
    decay_a = math.exp(-1.0 / 200.0)
    assert n.step(1.0) == 1
    assert n.get_state() == {"v": 0.0, "a": 1.0, "e_trace": 0.3}
    # The threshold is now 0.07 * 1.0 + 1.0 = 1.07, from a before this call's decay.
    assert n.step(1.06) == 0
    threshold = 0.07 * 1.0 + 1.0
    trace = 0.3 * decay_a + 0.3 * (1.0 - abs(1.06 - threshold))
    assert n.get_state() == {"v": 1.06, "a": decay_a, "e_trace": trace}
    n.reset()
    n.step(1.0)
    assert n.step(threshold) == 1
    assert n.get_state() == {"v": 0.0, "a": decay_a + 1.0, "e_trace": 0.3 * decay_a + 0.3}


@pytest.mark.parametrize("first, current", [(None, 0.0), (None, 2.0), (1.0, 5.0), (1.0, -3.0), (1.0, NAN)])
def test_eprop_alif_pseudo_derivative_clips_to_zero(first, current):
    # From rest the threshold is 1.0, so 0.0 and 2.0 sit at |v' - A| = 1 exactly and add
    # nothing; after a first spike (trace 0.3, v = 0) farther drives and NaN are clipped.
    n = sc.EPropALIFNeuron()
    if first is not None:
        assert n.step(first) == 1
    before = n.get_state()["e_trace"]
    n.step(current)
    assert same_bits(n.get_state()["e_trace"], before * math.exp(-1.0 / 200.0) + 0.0)
    assert first is None or before == 0.3


def test_superspike_trace_and_reset():
    n = sc.SuperSpikeNeuron()
    assert n.step(1.0) == 1  # v' = theta: the surrogate is 1 / (1 * 1)
    assert n.get_state() == {"v": 0.0, "trace": 1.0}
    assert n.step(3.0) == 1  # the trace is taken before the reset
    assert n.get_state() == {"v": 0.0, "trace": math.exp(-0.1) * 1.0 + 1.0 / ((10.0 * 2.0 + 1.0) * (10.0 * 2.0 + 1.0))}


def test_superspike_without_time_step_has_no_leak():
    n = sc.SuperSpikeNeuron(dt=0.0)
    trace = 0.0
    for k, want_v in enumerate([0.25, 0.5, 0.75]):
        assert n.step(0.25) == 0
        d = 10.0 * abs(want_v - 1.0) + 1.0
        trace = 1.0 * trace + 1.0 / (d * d)
        assert n.get_state() == {"v": want_v, "trace": trace}
    assert n.step(0.25) == 1
    assert n.get_state() == {"v": 0.0, "trace": trace + 1.0}


# Decay factors exp((-dt) / tau) from the constructor, seen through the membrane: one call of
# 0.5 from rest, then one of 0.0, leaves decay_m * 0.5. Zero and negative time constants are
# stored as the division gives them.
@pytest.mark.parametrize("cls", ["EPropALIFNeuron", "SuperSpikeNeuron"])
@pytest.mark.parametrize("tau_m, dt, decay", [
    (20.0, 1.0, math.exp(-1.0 / 20.0)),
    (3.0, 0.5, math.exp(-0.5 / 3.0)),
    (0.0, 1.0, 0.0),
    (-10.0, 1.0, math.exp(0.1)),
    (5.0, -2.0, math.exp(2.0 / 5.0)),
    (0.0, 0.0, NAN),
])
def test_membrane_decay_from_the_arguments(cls, tau_m, dt, decay):
    n = getattr(sc, cls)(tau_m=tau_m, dt=dt)
    n.step(0.5)
    assert n.step(0.0) == 0
    assert same_bits(n.get_state()["v"], decay * 0.5)


@pytest.mark.parametrize("cls, arg, field", [("EPropALIFNeuron", "tau_a", "a"), ("SuperSpikeNeuron", "tau_e", "trace")])
def test_second_decay_factor(cls, arg, field):
    # The adaptation (after a spike, a = 1) and the surrogate trace (after v' = theta, 1)
    # decay by exp((-dt) / tau) on a call that adds nothing.
    n = getattr(sc, cls)(**{arg: 4.0, "dt": 0.5})
    n.step(1.0)
    assert n.get_state()[field] == 1.0
    n.step(-1e9)
    want = 1.0 * math.exp(-0.5 / 4.0)
    if cls == "SuperSpikeNeuron":
        want = math.exp(-0.5 / 4.0) * 1.0 + 1.0 / ((10.0 * abs(-1e9 - 1.0) + 1.0) * (10.0 * abs(-1e9 - 1.0) + 1.0))
    assert same_bits(n.get_state()[field], want)


def test_learnable_neuron_resets_at_threshold():
    n = sc.LearnableNeuronModel()
    assert n.step(10.0) == 1  # 0.05 L(2.5) + 1.0 >= 1.0
    assert n.get_state() == {"v": 0.0}
    v = 0.0
    for _ in range(5):
        n.step(1.0)
        v = 0.05 * L(-(v - 0.5) * 5.0) + (0.9 * v + 0.1 * 1.0)
        assert n.get_state() == {"v": v}
