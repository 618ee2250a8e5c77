"""Conductance-based, burster and generalized integrate-and-fire models (the biophysical family)."""
import math

import pytest

import sc_dravik_engine as sc
from bitref import Xoshiro, uniform
from contract import *  # noqa: F401,F403 - the shared contract runs over ROWS
from contract import INF, NAN, Row, const_then_uniform
from sc_testing import same_bits
from sc_testing import c_exp as cexp


def logistic(x):
    """1 / (1 + exp(x))."""
    return 1.0 / (1.0 + cexp(x))


def quotient(a, x, s, guard):
    """a * x / (1 - exp(x / s)), or the model's guard value within 1e-7 of the singular point."""
    if abs(x) < 1e-7:
        return guard
    return a * x / (1.0 - cexp(x / s))


def hh_rates(u, s1, s2, s3, s4, s5, s6):
    """The shared Hodgkin-Huxley rate set: alpha_m, beta_m, alpha_h, beta_h, alpha_n, beta_n."""
    return (quotient(0.1, u + s1, -10.0, 1.0),
            4.0 * cexp(-(u + s2) / 18.0),
            0.07 * cexp(-(u + s3) / 20.0),
            1.0 / (1.0 + cexp(-(u + s4) / 10.0)),
            quotient(0.01, u + s5, -10.0, 0.1),
            0.125 * cexp(-(u + s6) / 80.0))


def ab(x, alpha, beta, dt):
    return x + dt * (alpha * (1.0 - x) - beta * x)


def relax(x, x_inf, tau, dt):
    return x + dt * (x_inf - x) / tau


def pool(x):
    """Not above zero (NaN included) becomes +0.0."""
    return x if x > 0.0 else 0.0


def floor_at(x, bound):
    """max(x, bound) where a NaN x gives the bound."""
    return x if x > bound else bound


def crossing(v_entry, v_now, level):
    return 1 if v_entry < level <= v_now else 0


class Model:
    """A reference whose state fields, in key order, start (and reset) at START."""
    START = {}

    def __init__(self):
        self.reset()

    def reset(self):
        for k, v in self.START.items():
            setattr(self, k, v)


def model(cls):
    """Gives the class its get_state keys, the names of START in order."""
    cls.keys = tuple(cls.START)
    return cls


# ---------------------------------------------------------------- sub-stepped models

@model
class RefHodgkinHuxley(Model):
    START = {"v": -65.0, "m": 0.05, "h": 0.6, "n": 0.32}
    c_m, g_na, g_k, g_l, e_na, e_k, e_l, dt, v_threshold = 1.0, 120.0, 36.0, 0.3, 50.0, -77.0, -54.4, 0.01, 0.0

    def step(self, current):
        v_entry = self.v
        q = 1.0 / self.dt
        steps = int(q) if q > 0 else 0  # a finite, positive quotient here
        self.peak = v_entry  # the highest sub-step voltage of the call
        self.crossings = 0   # the sub-steps that crossed the spike level upward
        for _ in range(steps):
            v, m, h, n = self.v, self.m, self.h, self.n
            am, bm, ah, bh, an, bn = hh_rates(v, 40.0, 65.0, 65.0, 35.0, 55.0, 65.0)
            m, h, n = ab(m, am, bm, self.dt), ab(h, ah, bh, self.dt), ab(n, an, bn, self.dt)
            i_ion = (current - self.g_na * (m * m * m) * h * (v - self.e_na)
                     - self.g_k * (n * n * n * n) * (v - self.e_k) - self.g_l * (v - self.e_l))
            self.v, self.m, self.h, self.n = v + self.dt * i_ion / self.c_m, m, h, n
            self.peak = max(self.peak, self.v)
            self.crossings += crossing(v, self.v, self.v_threshold)
        return crossing(v_entry, self.v, self.v_threshold)


@model
class RefTraubMiles(Model):
    START = {"v": -67.0, "m": 0.05, "h": 0.6, "n": 0.3}
    g_na, g_k, g_l, e_na, e_k, e_l, dt, v_threshold = 100.0, 80.0, 0.1, 50.0, -100.0, -67.0, 0.01, -20.0

    def step(self, current):
        v_entry, dt = self.v, self.dt
        for _ in range(10):
            v = self.v
            am = quotient(0.32, v + 54.0, -4.0, 8.0)
            bm = quotient(-0.28, v + 27.0, 5.0, 5.6)
            ah = 0.128 * cexp(-(v + 50.0) / 18.0)
            bh = 4.0 / (1.0 + cexp(-(v + 27.0) / 5.0))
            an = quotient(0.032, v + 52.0, -5.0, 0.32)
            bn = 0.5 * cexp(-(v + 57.0) / 40.0)
            m, h, n = ab(self.m, am, bm, dt), ab(self.h, ah, bh, dt), ab(self.n, an, bn, dt)
            self.v = v + dt * (current - self.g_na * (m * m * m) * h * (v - self.e_na)
                               - self.g_k * (n * n * n * n) * (v - self.e_k) - self.g_l * (v - self.e_l))
            self.m, self.h, self.n = m, h, n
        return crossing(v_entry, self.v, self.v_threshold)


@model
class RefWangBuzsaki(Model):
    START = {"v": -65.0, "h": 0.8, "n": 0.1}
    g_na, g_k, g_l, e_na, e_k, e_l, c_m, phi = 35.0, 9.0, 0.1, 55.0, -90.0, -65.0, 1.0, 5.0
    dt, v_threshold = 0.01, -20.0

    def step(self, current):
        v_entry, dt = self.v, self.dt
        for _ in range(10):
            v = self.v
            am, bm, ah, bh, an, bn = hh_rates(v, 35.0, 60.0, 58.0, 28.0, 34.0, 44.0)
            m_inf = am / (am + bm)
            self.h = self.h + dt * self.phi * (ah * (1.0 - self.h) - bh * self.h)
            self.n = self.n + dt * self.phi * (an * (1.0 - self.n) - bn * self.n)
            h, n = self.h, self.n
            self.v = v + dt * (current - self.g_na * (m_inf * m_inf * m_inf) * h * (v - self.e_na)
                               - self.g_k * (n * n * n * n) * (v - self.e_k) - self.g_l * (v - self.e_l)) / self.c_m
        return crossing(v_entry, self.v, self.v_threshold)


@model
class RefConnorStevens(Model):
    START = {"v": -68.0, "m": 0.01, "h": 0.99, "n": 0.1, "a": 0.5, "b": 0.1}
    g_na, g_k, g_a, g_l, e_na, e_k, e_a, e_l = 120.0, 20.0, 47.7, 0.3, 55.0, -72.0, -75.0, -17.0
    c_m, dt, v_threshold = 1.0, 0.01, 0.0

    def step(self, current):
        v_entry, dt = self.v, self.dt
        for _ in range(10):
            v = self.v
            am, bm, ah, bh, an, bn = hh_rates(v, 29.7, 54.7, 48.0, 18.0, 45.7, 55.7)
            m, h, n = ab(self.m, am, bm, dt), ab(self.h, ah, bh, dt), ab(self.n, an, bn, dt)
            a_inf = math.pow(0.0761 * cexp((v + 94.22) / 31.84) / (1.0 + cexp((v + 1.17) / 28.93)), 1.0 / 3)
            tau_a = 0.3632 + 1.158 / (1.0 + cexp((v + 55.96) / 20.12))
            b_inf = math.pow(1.0 / (1.0 + cexp((v + 53.3) / 14.54)), 4.0)
            tau_b = 1.24 + 2.678 / (1.0 + cexp((v + 50.0) / 16.027))
            a, b = relax(self.a, a_inf, tau_a, dt), relax(self.b, b_inf, tau_b, dt)
            self.v = v + dt * (current - self.g_na * (m * m * m) * h * (v - self.e_na)
                               - self.g_k * (n * n * n * n) * (v - self.e_k)
                               - self.g_a * (a * a * a) * b * (v - self.e_a) - self.g_l * (v - self.e_l)) / self.c_m
            self.m, self.h, self.n, self.a, self.b = m, h, n, a, b
        return crossing(v_entry, self.v, self.v_threshold)


def S(v, c, k):
    return 1.0 / (1.0 + cexp((v + c) / k))


@model
class RefDestexheThalamic(Model):
    START = {"v": -65.0, "h_na": 0.6, "n_k": 0.3, "m_t": 0.0, "h_t": 1.0}
    g_na, g_k, g_t, g_l, e_na, e_k, e_ca, e_l = 100.0, 10.0, 2.0, 0.05, 50.0, -100.0, 120.0, -70.0
    dt, v_threshold = 0.02, -20.0

    def step(self, current):
        v_entry, dt = self.v, self.dt
        for _ in range(5):
            v = self.v
            m_inf = 1.0 / (1.0 + cexp(-(v + 37.0) / 7.0))
            self.h_na = self.h_na + dt * (S(v, 41.0, 4.0) - self.h_na)
            self.n_k = self.n_k + dt * (S(v, 25.0, -12.0) - self.n_k) / 5.0
            self.m_t = self.m_t + dt * (S(v, 57.0, -6.2) - self.m_t)
            self.h_t = self.h_t + dt * (S(v, 81.0, 4.0) - self.h_t) / 20.0
            n_k, m_t = self.n_k, self.m_t
            self.v = v + dt * (current - self.g_na * (m_inf * m_inf * m_inf) * self.h_na * (v - self.e_na)
                               - self.g_k * (n_k * n_k * n_k * n_k) * (v - self.e_k)
                               - self.g_t * (m_t * m_t) * self.h_t * (v - self.e_ca) - self.g_l * (v - self.e_l))
        return crossing(v_entry, self.v, self.v_threshold)


@model
class RefGolombFS(Model):
    START = {"v": -65.0, "h": 0.9, "n": 0.1, "p": 0.0}
    g_na, g_kdr, g_p, g_l, e_na, e_k, e_l = 112.5, 225.0, 150.0, 0.25, 50.0, -90.0, -70.0
    dt, v_threshold = 0.01, -20.0

    def step(self, current):
        v_entry, dt = self.v, self.dt
        for _ in range(10):
            v = self.v
            m_inf = 1.0 / (1.0 + cexp(-(v + 24.0) / 11.5))
            h_inf = 1.0 / (1.0 + cexp((v + 58.3) / 6.7))
            n_inf = 1.0 / (1.0 + cexp(-(v + 12.4) / 6.8))
            p_inf = 1.0 / (1.0 + cexp(-(v + 3.0) / 10.0))
            self.h = self.h + dt * 2.0 * (h_inf - self.h)
            self.n = self.n + dt * 0.5 * (n_inf - self.n)
            self.p = self.p + dt * (p_inf - self.p)
            n = self.n
            self.v = v + dt * (current - self.g_na * (m_inf * m_inf * m_inf) * self.h * (v - self.e_na)
                               - self.g_kdr * (n * n) * (v - self.e_k) - self.g_p * self.p * (v - self.e_k)
                               - self.g_l * (v - self.e_l))
        return crossing(v_entry, self.v, self.v_threshold)


@model
class RefPospischil(Model):
    START = {"v": -70.0, "m": 0.05, "h": 0.6, "n": 0.3, "p": 0.0}
    g_na, g_k, g_m, g_l, e_na, e_k, e_l = 50.0, 5.0, 0.004, 0.01, 50.0, -90.0, -70.0
    v_rate_shift, dt, v_threshold = -56.2, 0.025, -20.0

    def step(self, current):
        v_entry, dt = self.v, self.dt
        for _ in range(4):
            v = self.v
            d = v - self.v_rate_shift
            # The exponent signs are the model's own (opposite to the Traub-Miles rates).
            am = quotient(-0.32, d - 13.0, 4.0, 8.0)
            bm = quotient(0.28, d - 40.0, -5.0, 5.6)
            ah = 0.128 * cexp(-(d - 17.0) / 18.0)
            bh = 4.0 / (1.0 + cexp(-(d - 40.0) / 5.0))
            an = quotient(-0.032, d - 15.0, 5.0, 0.32)
            bn = 0.5 * cexp(-(d - 10.0) / 40.0)
            p_inf = 1.0 / (1.0 + cexp(-(v + 35.0) / 10.0))
            m, h, n = ab(self.m, am, bm, dt), ab(self.h, ah, bh, dt), ab(self.n, an, bn, dt)
            p = relax(self.p, p_inf, 100.0, dt)
            self.v = v + dt * (current - self.g_na * (m * m * m) * h * (v - self.e_na)
                               - self.g_k * (n * n * n * n) * (v - self.e_k) - self.g_m * p * (v - self.e_k)
                               - self.g_l * (v - self.e_l))
            self.m, self.h, self.n, self.p = m, h, n, p
        return crossing(v_entry, self.v, self.v_threshold)


@model
class RefMainenSejnowski(Model):
    START = {"vs": -65.0, "va": -65.0, "m": 0.05, "h": 0.6, "n": 0.3}
    kappa, g_na, g_k, g_l, e_na, e_k, e_l = 10.0, 3000.0, 1500.0, 1.0, 50.0, -90.0, -70.0
    c_soma, c_axon, dt, v_threshold = 1.0, 0.1, 0.005, -20.0

    def step(self, current):
        v_entry, dt = self.vs, self.dt
        for _ in range(20):
            vs, va = self.vs, self.va
            am, bm, ah, bh, an, bn = hh_rates(va, 40.0, 65.0, 65.0, 35.0, 55.0, 65.0)
            m, h, n = ab(self.m, am, bm, dt), ab(self.h, ah, bh, dt), ab(self.n, an, bn, dt)
            vs = vs + dt * (self.kappa * (va - vs) - self.g_l * (vs - self.e_l) + current) / self.c_soma
            va = va + dt * (-self.g_na * (m * m * m) * h * (va - self.e_na) - self.g_k * (n * n * n * n) * (va - self.e_k)
                            - self.kappa * (va - vs)) / self.c_axon
            self.vs, self.va, self.m, self.h, self.n = vs, va, m, h, n
        return crossing(v_entry, self.vs, self.v_threshold)


@model
class RefDeSchutterPurkinje(Model):
    START = {"v": -68.0, "h_na": 0.8, "n_k": 0.1, "m_cap": 0.0, "h_cap": 0.9, "q_kca": 0.0, "ca": 0.0001}
    g_na, g_k, g_cap, g_kca, g_l = 125.0, 10.0, 45.0, 35.0, 0.5
    e_na, e_k, e_ca, e_l = 45.0, -85.0, 135.0, -68.0
    ca_decay, k_ca, dt, v_threshold = 0.02, 0.00024, 0.01, -20.0

    def step(self, current):
        v_entry, dt = self.v, self.dt
        for _ in range(5):
            v, ca = self.v, self.ca
            m_inf = 1.0 / (1.0 + cexp(-(v + 30.0) / 9.0))
            self.h_na = self.h_na + dt * (S(v, 45.0, 7.0) - self.h_na)
            self.n_k = self.n_k + dt * (S(v, 25.0, -12.0) - self.n_k) / 3.0
            self.m_cap = self.m_cap + dt * (S(v, 19.0, -10.0) - self.m_cap)
            self.h_cap = self.h_cap + dt * (S(v, 39.0, 7.0) - self.h_cap) / 15.0
            self.q_kca = self.q_kca + dt * (ca / (ca + 0.001) - self.q_kca) / 5.0
            i_cap = self.g_cap * (self.m_cap * self.m_cap) * self.h_cap * (v - self.e_ca)
            n_k = self.n_k
            self.v = v + dt * (current - self.g_na * (m_inf * m_inf * m_inf) * self.h_na * (v - self.e_na)
                               - self.g_k * (n_k * n_k * n_k * n_k) * (v - self.e_k) - i_cap
                               - self.g_kca * self.q_kca * (v - self.e_k) - self.g_l * (v - self.e_l))
            self.ca = pool(ca + dt * (-self.k_ca * i_cap - self.ca_decay * ca))
        return crossing(v_entry, self.v, self.v_threshold)


@model
class RefPlantR15(Model):
    START = {"v": -50.0, "m": 0.05, "h": 0.6, "n": 0.3, "ca": 0.1}
    g_na, g_k, g_ca, g_l, g_kca = 4.0, 0.3, 0.004, 0.003, 0.03
    e_na, e_k, e_ca, e_l, c_m = 30.0, -75.0, 140.0, -40.0, 1.0
    k_ca, tau_ca, dt, v_threshold = 0.0085, 500.0, 0.05, -10.0

    def step(self, current):
        v_entry, dt = self.v, self.dt
        for _ in range(5):
            v, ca = self.v, self.ca
            am, bm, ah, bh, an, bn = hh_rates(v, 40.0, 65.0, 65.0, 35.0, 55.0, 65.0)
            m, h, n = ab(self.m, am, bm, dt), ab(self.h, ah, bh, dt), ab(self.n, an, bn, dt)
            i_ca = self.g_ca * (1.0 / (1.0 + cexp(-(v + 25.0) / 5.0))) * (v - self.e_ca)
            ratio = ca / (ca + 0.5)
            f = ratio if ratio < 1.0 else 1.0  # NaN gives the bound
            self.v = v + dt * (current - self.g_na * (m * m * m) * h * (v - self.e_na)
                               - self.g_k * (n * n * n * n) * (v - self.e_k) - i_ca
                               - self.g_kca * f * (v - self.e_k) - self.g_l * (v - self.e_l)) / self.c_m
            self.ca = pool(ca + dt * (-self.k_ca * i_ca - ca / self.tau_ca))
            self.m, self.h, self.n = m, h, n
        return crossing(v_entry, self.v, self.v_threshold)


# ---------------------------------------------------------------- single-step models

def sig(v, c, k):
    return 1.0 / (1.0 + cexp((v + c) / k))


@model
class RefHuberBraun(Model):
    START = {"v": -50.0, "a_sd": 0.0, "a_sr": 0.0}
    g_sd, g_sr, g_l, e_sd, e_sr, e_l, tau_sd, tau_sr = 1.5, 0.4, 0.1, 50.0, -90.0, -60.0, 10.0, 20.0
    dt, v_threshold = 0.1, -20.0

    def step(self, current):
        v = self.v
        self.a_sd = relax(self.a_sd, sig(v, 25.0, -5.0), self.tau_sd, self.dt)
        self.a_sr = relax(self.a_sr, sig(v, 40.0, 5.0), self.tau_sr, self.dt)
        self.v = v + self.dt * (current - self.g_sd * self.a_sd * (v - self.e_sd)
                                - self.g_sr * self.a_sr * (v - self.e_sr) - self.g_l * (v - self.e_l))
        return crossing(v, self.v, self.v_threshold)


@model
class RefPrescott(Model):
    START = {"v": -65.0, "w": 0.0}
    g_na, g_k, g_l, e_na, e_k, e_l = 20.0, 20.0, 2.0, 50.0, -100.0, -70.0
    beta_w, gamma_w, tau_w, phi_w, dt, v_threshold = -21.0, 15.0, 100.0, 0.15, 0.1, -20.0

    def step(self, current):
        v, w = self.v, self.w
        m_inf = 1.0 / (1.0 + cexp(-(v + 20.0) / 15.0))
        w_inf = 1.0 / (1.0 + cexp(-(v - self.beta_w) / self.gamma_w))
        self.v = v + self.dt * (current - self.g_na * m_inf * (v - self.e_na) - self.g_k * w * (v - self.e_k)
                                - self.g_l * (v - self.e_l))
        self.w = w + self.dt * self.phi_w * (w_inf - w) / self.tau_w
        return crossing(v, self.v, self.v_threshold)


class RefMihalasNiebur:
    keys = ("v", "theta", "i1", "i2")

    def __init__(self):
        self.e_l, self.v_reset, self.theta_reset, self.theta_inf = 0.0, 0.0, 1.0, 1.0
        self.tau_m, self.tau_theta, self.tau_i1, self.tau_i2 = 10.0, 100.0, 10.0, 200.0
        self.a_theta, self.v_reset_factor, self.delta_i1, self.delta_i2, self.dt = 0.0, 0.0, 0.0, 0.0, 1.0
        self.v, self.theta, self.i1, self.i2 = 0.0, 1.0, 0.0, 0.0

    def step(self, current):
        v, theta, i1, i2, dt = self.v, self.theta, self.i1, self.i2, self.dt
        v1 = v + dt * (i2 + (i1 - (v - self.e_l)) + current) / self.tau_m
        theta1 = theta + self.a_theta * (v1 - self.e_l) + dt * (self.theta_inf - theta) / self.tau_theta
        i1n = i1 - dt * i1 / self.tau_i1
        i2n = i2 - dt * i2 / self.tau_i2
        if theta1 <= v1:
            self.v = self.v_reset + self.v_reset_factor * (v1 - self.e_l)
            self.theta = self.theta_reset if self.theta_reset > theta1 else theta1
            self.i1, self.i2 = i1n + self.delta_i1, i2n + self.delta_i2
            return 1
        self.v, self.theta, self.i1, self.i2 = v1, theta1, i1n, i2n
        return 0

    def reset(self):
        self.v, self.theta, self.i1, self.i2 = self.e_l, self.theta_reset, 0.0, 0.0


class RefGLIF:
    keys = ("v", "theta", "i_asc1", "i_asc2")

    def __init__(self):
        self.theta_inf, self.e_l, self.v_reset, self.tau_m, self.tau_theta = -50.0, -70.0, -70.0, 10.0, 100.0
        self.tau_asc1, self.tau_asc2, self.a_theta, self.delta_theta = 10.0, 200.0, 0.01, 2.0
        self.delta_i_asc1, self.delta_i_asc2, self.r_m, self.dt = 1.0, 0.5, 1.0, 1.0
        self.v, self.theta, self.i_asc1, self.i_asc2 = -70.0, -50.0, 0.0, 0.0

    def step(self, current):
        v, theta, dt = self.v, self.theta, self.dt
        v1 = v + dt * (self.r_m * current - (v - self.e_l) + self.i_asc1 + self.i_asc2) / self.tau_m
        a1 = self.i_asc1 * math.exp(-dt / self.tau_asc1)
        a2 = self.i_asc2 * math.exp(-dt / self.tau_asc2)
        theta1 = theta + self.a_theta * (v1 - self.e_l) + dt * (self.theta_inf - theta) / self.tau_theta
        if v1 >= theta1:
            self.v, self.theta = self.v_reset, theta1 + self.delta_theta
            self.i_asc1, self.i_asc2 = a1 + self.delta_i_asc1, a2 + self.delta_i_asc2
            return 1
        self.v, self.theta, self.i_asc1, self.i_asc2 = v1, theta1, a1, a2
        return 0

    def reset(self):
        self.v, self.theta, self.i_asc1, self.i_asc2 = self.e_l, self.theta_inf, 0.0, 0.0


class RefGIFPopulation:
    keys = ("v", "theta", "eta")

    def __init__(self, seed=42):
        self.g = Xoshiro(seed)
        self.v, self.theta, self.eta = -65.0, -50.0, 0.0
        self.tau_m, self.tau_eta, self.delta_u, self.lambda0 = 20.0, 100.0, 2.0, 0.001
        self.eta_jump, self.v_rest, self.v_reset, self.dt = 5.0, -65.0, -65.0, 0.5

    def step(self, current):
        dt = self.dt
        v1 = self.v + dt * (current - (self.v - self.v_rest)) / self.tau_m
        eta1 = self.eta * math.exp(-dt / self.tau_eta)
        p = cexp((v1 - self.theta + eta1) / self.delta_u) * self.lambda0 * dt
        if p > uniform(self.g):  # one draw on every call
            self.v, self.eta = self.v_reset, eta1 + self.eta_jump
            return 1
        self.v, self.eta = v1, eta1
        return 0

    def reset(self):
        self.v, self.eta = -65.0, 0.0


@model
class RefAvRonCardiac(Model):
    START = {"v": -60.0, "h": 0.6, "n": 0.3, "s": 0.5}
    g_na, g_k, g_s, g_l, e_na, e_k, e_s, e_l = 80.0, 40.0, 20.0, 0.1, 40.0, -80.0, -25.0, -60.0
    dt, v_threshold = 0.02, -20.0

    def step(self, current):
        v, dt = self.v, self.dt
        self.h = self.h + dt * (sig(v, 55.0, 7.0) - self.h) / 1.5
        self.n = self.n + dt * 0.25 * (sig(v, 28.0, -15.0) - self.n)
        self.s = self.s + dt * (sig(v, 27.0, -5.0) - self.s) / 50.0
        m_inf = 1.0 / (1.0 + cexp(-(v + 35.0) / 7.8))
        n = self.n
        self.v = v + dt * (current - self.g_na * (m_inf * m_inf * m_inf) * self.h * (v - self.e_na)
                           - self.g_k * (n * n * n * n) * (v - self.e_k) - self.g_s * self.s * (v - self.e_s)
                           - self.g_l * (v - self.e_l))
        return crossing(v, self.v, self.v_threshold)


@model
class RefDurstewitzDopamine(Model):
    START = {"v": -65.0, "h_na": 0.7, "n_k": 0.2}
    g_na, g_k, g_nmda, g_l, e_na, e_k, e_nmda, e_l = 45.0, 18.0, 0.5, 0.02, 55.0, -80.0, 0.0, -65.0
    mg, dopamine, d_nmda, d_k, d_na, dt, v_threshold = 1.0, 0.0, 2.5, 1.5, -5.0, 0.05, -20.0

    def step(self, current):
        v, dt, D = self.v, self.dt, self.dopamine
        self.h_na = self.h_na + dt * (sig(v, 53.0, 7.0) - self.h_na)
        self.n_k = self.n_k + dt * 0.25 * (sig(v, 30.0, -10.0) - self.n_k)
        m_inf = 1.0 / (1.0 + cexp(-(self.d_na * D + v + 30.0) / 9.5))
        block = 1.0 / (1.0 + cexp(-0.062 * v) * self.mg / 3.57)
        n_k = self.n_k
        self.v = v + dt * (current - self.g_na * (m_inf * m_inf * m_inf) * self.h_na * (v - self.e_na)
                           - self.g_k * ((self.d_k - 1.0) * D + 1.0) * (n_k * n_k * n_k * n_k) * (v - self.e_k)
                           - self.g_nmda * ((self.d_nmda - 1.0) * D + 1.0) * block * (v - self.e_nmda)
                           - self.g_l * (v - self.e_l))
        return crossing(v, self.v, self.v_threshold)


@model
class RefHillTononi(Model):
    START = {"v": -65.0, "h_na": 0.6, "n_k": 0.3, "m_h": 0.0, "h_t": 0.9, "na_i": 5.0}
    g_na, g_k, g_h, g_t, g_kna, g_l = 50.0, 5.0, 1.0, 3.0, 1.33, 0.02
    e_na, e_k, e_h, e_ca, e_l = 50.0, -90.0, -43.0, 120.0, -70.0
    na_pump, na_kd, dt, v_threshold = 20.0, 9.5, 0.05, -20.0

    def step(self, current):
        v, dt, na = self.v, self.dt, self.na_i
        tau_h = floor_at(10.0 / (1.0 + cexp((v + 40.0) / 10.0)) + 1.0, 0.1)
        x = (v + 50.0) / 25.0
        tau_n = cexp(floor_at(5.0 - 47.0 * (x * x), 0.1))
        tau_mh = floor_at(1000.0 / (cexp(-(v + 89.0) / 11.6) + cexp((v + 71.5) / 14.2)) + 20.0, 1.0)
        if v < -81.0:
            tau_ht = floor_at(211.4 * cexp((v + 115.2) / 5.0) / (1.0 + cexp((v + 86.0) / 3.2)) + 30.8, 0.1)
        else:
            tau_ht = 10.0
        self.h_na = relax(self.h_na, sig(v, 43.0, 6.0), tau_h, dt)
        self.n_k = relax(self.n_k, sig(v, 27.0, -11.5), tau_n, dt)
        self.m_h = relax(self.m_h, sig(v, 75.0, 5.5), tau_mh, dt)
        self.h_t = relax(self.h_t, sig(v, 83.0, 4.0), tau_ht, dt)
        m_inf = 1.0 / (1.0 + cexp(-(v + 38.0) / 10.0))
        mt_inf = 1.0 / (1.0 + cexp(-(v + 59.0) / 6.2))
        n_k = self.n_k
        i_na = self.g_na * (m_inf * m_inf * m_inf) * self.h_na * (v - self.e_na)
        i_k = self.g_k * (n_k * n_k * n_k * n_k) * (v - self.e_k)
        i_h = self.g_h * self.m_h * (v - self.e_h)
        i_t = self.g_t * (mt_inf * mt_inf) * self.h_t * (v - self.e_ca)
        i_kna = self.g_kna * 0.37 / (1.0 + math.pow(38.7 / floor_at(na, 0.01), 3.5)) * (v - self.e_k)
        self.v = v + dt * (current - i_na - i_k - i_h - i_t - i_kna - self.g_l * (v - self.e_l))
        self.na_i = pool(na + dt * (-0.001 * i_na - self.na_pump * na / (na + self.na_kd)))
        return crossing(v, self.v, self.v_threshold)


@model
class RefBertramPhantom(Model):
    START = {"v": -50.0, "s1": 0.1, "s2": 0.1}
    g_ca, g_k, g_s1, g_s2, g_l, e_ca, e_k, e_l, c_m = 3.6, 10.0, 4.0, 4.0, 0.2, 25.0, -75.0, -40.0, 5.3
    v_m_half, k_m, v_n_half, k_n = -20.0, 12.0, -16.0, 5.6
    v_s1_half, k_s1, v_s2_half, k_s2 = -35.0, 10.0, -35.0, 10.0
    tau_s1, tau_s2, dt, v_threshold = 20000.0, 100000.0, 0.5, -20.0

    def step(self, current):
        v, s1, s2, dt = self.v, self.s1, self.s2, self.dt

        def x_inf(half, k):
            return 1.0 / (1.0 + cexp(-(v - half) / k))
        self.v = v + dt * (current - self.g_ca * x_inf(self.v_m_half, self.k_m) * (v - self.e_ca)
                           - self.g_k * x_inf(self.v_n_half, self.k_n) * (v - self.e_k)
                           - self.g_s1 * s1 * (v - self.e_k) - self.g_s2 * s2 * (v - self.e_k)
                           - self.g_l * (v - self.e_l)) / self.c_m
        self.s1 = relax(s1, x_inf(self.v_s1_half, self.k_s1), self.tau_s1, dt)
        self.s2 = relax(s2, x_inf(self.v_s2_half, self.k_s2), self.tau_s2, dt)
        return crossing(v, self.v, self.v_threshold)


@model
class RefYamada(Model):
    START = {"v": -60.0, "n": 0.1, "q": 0.0}
    g_na, g_k, g_q, g_l, e_na, e_k, e_q, e_l = 20.0, 10.0, 5.0, 0.5, 60.0, -80.0, -80.0, -60.0
    tau_q, dt, v_threshold = 300.0, 0.05, -20.0

    def step(self, current):
        v, n, q, dt = self.v, self.n, self.q, self.dt
        m_inf = 1.0 / (1.0 + cexp(-(v + 30.0) / 9.5))
        self.v = v + dt * (current - self.g_na * (m_inf * m_inf * m_inf) * (1.0 - n) * (v - self.e_na)
                           - self.g_k * (n * n * n * n) * (v - self.e_k) - self.g_q * q * (v - self.e_q)
                           - self.g_l * (v - self.e_l))
        tau_n = 7.5 / (1.0 + cexp((v + 40.0) / 12.0)) + 1.0
        self.n = relax(n, sig(v, 30.0, -10.0), tau_n, dt)
        self.q = relax(q, sig(v, 50.0, -10.0), self.tau_q, dt)
        return crossing(v, self.v, self.v_threshold)


# ---------------------------------------------------------------- traces

def blocks(low, high, length):
    """Alternating blocks of `length` calls, each holding one current drawn from its (lo, hi)
    span: the low blocks pull the membrane back so that the high ones can cross again."""
    def trace(rng, n):
        out = []
        while len(out) < n:
            span = low if (len(out) // length) % 2 == 0 else high
            out += [(rng.uniform(*span),)] * length
        return out[:n]
    return trace


def mainen_sejnowski_inputs(rng, n):
    # Any axon spike takes the axon's Euler step out of its stable range (the state becomes NaN),
    # so the first 2000 calls stay below spiking and the last third, after the contract's reset,
    # holds a current that fires once.
    return [(rng.uniform(-50.0, 40.0),) for _ in range(2000)] + [(400.0,)] * (n - 2000)


ROWS = [
    Row("HodgkinHuxleyNeuron", RefHodgkinHuxley, cases=[({}, const_then_uniform(10.0, 0.0, 15.0))]),
    Row("TraubMilesNeuron", RefTraubMiles, cases=[({}, const_then_uniform(5.0, -5.0, 20.0))]),
    Row("WangBuzsakiNeuron", RefWangBuzsaki, cases=[({}, const_then_uniform(2.0, -5.0, 15.0))]),
    Row("ConnorStevensNeuron", RefConnorStevens, cases=[({}, const_then_uniform(20.0, 0.0, 40.0))]),
    Row("DestexheThalamicNeuron", RefDestexheThalamic, cases=[({}, blocks((-6.0, -2.0), (0.0, 5.0), 150))]),
    Row("HuberBraunNeuron", RefHuberBraun, cases=[({}, blocks((-100.0, -50.0), (10.0, 40.0), 150))]),
    Row("GolombFSNeuron", RefGolombFS, cases=[({}, blocks((-50.0, 0.0), (150.0, 300.0), 100))]),
    Row("PospischilNeuron", RefPospischil, cases=[({}, blocks((-25.0, -10.0), (0.0, 5.0), 100))]),
    Row("MainenSejnowskiNeuron", RefMainenSejnowski, cases=[({}, mainen_sejnowski_inputs)]),
    Row("DeSchutterPurkinjeNeuron", RefDeSchutterPurkinje, cases=[({}, blocks((-300.0, -100.0), (1000.0, 3000.0), 100))]),
    Row("PlantR15Neuron", RefPlantR15, cases=[({}, blocks((0.0, 2.0), (5.0, 15.0), 100))]),
    Row("PrescottNeuron", RefPrescott, cases=[({}, blocks((-800.0, -400.0), (0.0, 60.0), 40))]),
    # At 25.0 every call fires and resets to the start state; 0.5 moves v without firing.
    Row("MihalasNieburNeuron", RefMihalasNiebur, cases=[({}, const_then_uniform(2.0, 0.0, 3.0))], sample=(0.5,),
        onto=([(10.0,)], "theta")),
    Row("GLIFNeuron", RefGLIF, cases=[({}, const_then_uniform(50.0, 0.0, 100.0))],
        onto=([(202.020202020202,)], "theta")),
    Row("GIFPopulationNeuron", RefGIFPopulation, signature="(seed=42)",
        cases=[({}, const_then_uniform(20.0, 0.0, 25.0))],
        sample=(20.0,), ctor={"seed": 5}, stochastic=True),
    Row("AvRonCardiacNeuron", RefAvRonCardiac, cases=[({}, blocks((-300.0, -100.0), (-20.0, 20.0), 100))]),
    Row("DurstewitzDopamineNeuron", RefDurstewitzDopamine, cases=[({}, const_then_uniform(5.0, -5.0, 50.0))]),
    Row("HillTononiNeuron", RefHillTononi, cases=[({}, blocks((-40.0, -20.0), (0.0, 15.0), 200))]),
    Row("BertramPhantomBurster", RefBertramPhantom, cases=[({}, blocks((0.0, 50.0), (100.0, 250.0), 100))]),
    Row("YamadaNeuron", RefYamada, cases=[({}, const_then_uniform(50.0, 0.0, 100.0))]),
]

REFS = {row.name: row.ref for row in ROWS}


# ---------------------------------------------------------------- family tests

def test_hodgkin_huxley_fires_tonically_above_rheobase():
    # One call is 1 ms (100 sub-steps): at 10 uA/cm2 the classic model fires at about 65-70 Hz,
    # and below about 6.2 uA/cm2 it gives at most one spike.
    def spikes_in_one_second(current):
        n = sc.HodgkinHuxleyNeuron()
        return sum(n.step(current) for _ in range(1000))
    assert 60 <= spikes_in_one_second(10.0) <= 75
    assert spikes_in_one_second(5.0) <= 2


# Two inputs per class over a few hundred calls. A class that settles above its level after
# the first crossing (HuberBraunNeuron, PrescottNeuron, AvRonCardiacNeuron, HillTononiNeuron, ...)
# reports that one call only.
SPIKE_LIST_CASES = [
    ("HodgkinHuxleyNeuron", 6.5, 10.0, 300),
    ("TraubMilesNeuron", 1.0, 20.0, 400),
    ("WangBuzsakiNeuron", 5.0, 50.0, 400),
    ("ConnorStevensNeuron", 20.0, 100.0, 400),
    ("DestexheThalamicNeuron", 0.0, 1.0, 800),
    ("HuberBraunNeuron", 5.0, 10.0, 300),
    ("GolombFSNeuron", 200.0, 400.0, 300),
    ("PospischilNeuron", 0.0, 5.0, 300),
    ("MainenSejnowskiNeuron", 400.0, 1000.0, 50),
    ("DeSchutterPurkinjeNeuron", 50.0, 200.0, 300),
    ("PlantR15Neuron", 1.0, 10.0, 300),
    ("PrescottNeuron", 0.0, 1000.0, 300),
    ("MihalasNieburNeuron", 2.0, 5.0, 300),
    ("GLIFNeuron", 50.0, 200.0, 300),
    ("GIFPopulationNeuron", 20.0, 50.0, 300),
    ("AvRonCardiacNeuron", 0.0, 200.0, 300),
    ("DurstewitzDopamineNeuron", 1.0, 50.0, 400),
    ("HillTononiNeuron", 0.0, 100.0, 300),
    ("BertramPhantomBurster", 200.0, 400.0, 300),
    ("YamadaNeuron", 20.0, 200.0, 300),
]


@pytest.mark.parametrize("name, current_a, current_b, calls", SPIKE_LIST_CASES,
                         ids=[c[0] for c in SPIKE_LIST_CASES])
def test_spike_indices_match_the_reference(name, current_a, current_b, calls):
    lists = []
    for current in (current_a, current_b):
        obj, ref = getattr(sc, name)(), REFS[name]()
        got = [k for k in range(calls) if obj.step(current)]
        want = [k for k in range(calls) if ref.step(current)]
        assert got == want, current
        lists.append(got)
    assert any(lists)


def logistic_of(x):
    return 1.0 / (1.0 + math.exp(x))


def close(got, want, rel=1e-12):
    return all(math.isclose(got[k], want[k], rel_tol=rel, abs_tol=1e-300) for k in want) and list(got) == list(want)


# The first call from the defaults, with the defaults substituted and the terms that vanish
# (zero gates, a zero leak driving force) dropped. The arithmetic is regrouped, so these agree
# to 1e-12 relative rather than bit for bit.
def huber_braun_first(i):
    a_sd = 0.01 * logistic_of(5.0)    # 0.1 * sigma(25, -5) / 10 at v = -50
    a_sr = 0.005 * logistic_of(-2.0)  # 0.1 * sigma(40, 5) / 20
    return {"v": -50.0 + 0.1 * (i + 150.0 * a_sd - 16.0 * a_sr - 1.0), "a_sd": a_sd, "a_sr": a_sr}


def prescott_first(i):
    m_inf, w_inf = logistic_of(3.0), logistic_of(44.0 / 15.0)
    return {"v": -65.0 + 0.1 * (i + 2300.0 * m_inf - 10.0), "w": 1.5e-4 * w_inf}


def yamada_first(i):
    m_inf = logistic_of(30.0 / 9.5)
    tau_n = 7.5 * logistic_of(-20.0 / 12.0) + 1.0
    return {"v": -60.0 + 0.05 * (i + 2160.0 * m_inf ** 3 - 0.02),
            "n": 0.1 + 0.05 * (logistic_of(3.0) - 0.1) / tau_n, "q": 0.05 / 300.0 * logistic_of(1.0)}


def av_ron_first(i):
    h = 0.6 + 0.02 * (logistic_of(-5.0 / 7.0) - 0.6) / 1.5
    n = 0.3 + 0.005 * (logistic_of(32.0 / 15.0) - 0.3)
    s = 0.5 + 0.02 * (logistic_of(33.0 / 5.0) - 0.5) / 50.0
    m_inf = logistic_of(25.0 / 7.8)
    return {"v": -60.0 + 0.02 * (i + 8000.0 * m_inf ** 3 * h - 800.0 * n ** 4 + 700.0 * s), "h": h, "n": n, "s": s}


def bertram_first(i):
    x_m, x_n, x_s = logistic_of(2.5), logistic_of(34.0 / 5.6), logistic_of(1.5)
    return {"v": -50.0 + 0.5 * (i + 270.0 * x_m - 250.0 * x_n - 18.0) / 5.3,
            "s1": 0.1 + 0.5 * (x_s - 0.1) / 20000.0, "s2": 0.1 + 0.5 * (x_s - 0.1) / 100000.0}


def hill_tononi_first(i):
    # At v = -65: tau_n's exponent is floored at 0.1 and tau_ht is 10 (v is above -81).
    tau_h = 10.0 * logistic_of(-2.5) + 1.0
    tau_n = math.exp(0.1)
    tau_mh = 1000.0 / (math.exp(-24.0 / 11.6) + math.exp(6.5 / 14.2)) + 20.0
    h_na = 0.6 + 0.05 * (logistic_of(-22.0 / 6.0) - 0.6) / tau_h
    n_k = 0.3 + 0.05 * (logistic_of(38.0 / 11.5) - 0.3) / tau_n
    m_h = 0.05 * logistic_of(10.0 / 5.5) / tau_mh
    h_t = 0.9 + 0.05 * (logistic_of(4.5) - 0.9) / 10.0
    m_inf, mt_inf = logistic_of(2.7), logistic_of(6.0 / 6.2)
    i_na = -50.0 * 115.0 * m_inf ** 3 * h_na
    i_kna = 1.33 * 0.37 * 25.0 / (1.0 + (38.7 / 5.0) ** 3.5)
    v = -65.0 + 0.05 * (i - i_na - 125.0 * n_k ** 4 + 22.0 * m_h + 555.0 * mt_inf ** 2 * h_t - i_kna - 0.1)
    return {"v": v, "h_na": h_na, "n_k": n_k, "m_h": m_h, "h_t": h_t,
            "na_i": 5.0 + 0.05 * (-0.001 * i_na - 100.0 / 14.5)}


@pytest.mark.parametrize("name, first", [
    ("HuberBraunNeuron", huber_braun_first),
    ("PrescottNeuron", prescott_first),
    ("YamadaNeuron", yamada_first),
    ("AvRonCardiacNeuron", av_ron_first),
    ("BertramPhantomBurster", bertram_first),
    ("HillTononiNeuron", hill_tononi_first),
])
@pytest.mark.parametrize("current", [0.0, 7.5, -40.0])
def test_first_call_by_hand(name, first, current):
    n = getattr(sc, name)()
    assert n.step(current) == 0
    assert close(n.get_state(), first(current))


def test_glif_spike_resets_and_raises_the_threshold():
    n = sc.GLIFNeuron()
    # v' = -70 + 100 / 10 = -60 stays below theta' = -50 + 0.01 * 10 = -49.9.
    assert n.step(100.0) == 0
    assert n.get_state() == {"v": -60.0, "theta": -50.0 + 0.01 * 10.0 + 0.0, "i_asc1": 0.0, "i_asc2": 0.0}
    n.reset()
    # v' = 30 reaches theta' = -50 + 0.01 * 100 = -49: reset, theta' + 2, the jumps on the decayed currents.
    assert n.step(1000.0) == 1
    assert n.get_state() == {"v": -70.0, "theta": -47.0, "i_asc1": 1.0, "i_asc2": 0.5}
    assert n.step(1000.0) == 1
    v1 = -70.0 + (1000.0 + 1.0 + 0.5) / 10.0
    theta1 = -47.0 + 0.01 * (v1 + 70.0) + (-50.0 + 47.0) / 100.0
    assert n.get_state() == {"v": -70.0, "theta": theta1 + 2.0,
                             "i_asc1": math.exp(-0.1) + 1.0, "i_asc2": 0.5 * math.exp(-1.0 / 200.0) + 0.5}
    # Below threshold the currents just decay and drive v.
    assert n.step(0.0) == 0
    st = n.get_state()
    a1, a2 = math.exp(-0.1) + 1.0, 0.5 * math.exp(-1.0 / 200.0) + 0.5
    assert st["v"] == -70.0 + (0.0 + a1 + a2) / 10.0
    assert st["i_asc1"] == a1 * math.exp(-0.1) and st["i_asc2"] == a2 * math.exp(-1.0 / 200.0)


def test_mihalas_niebur_is_a_leaky_integrator_at_its_defaults():
    n = sc.MihalasNieburNeuron()
    assert [n.step(0.2) for _ in range(500)] == [0] * 500
    assert n.get_state()["v"] < 0.2
    n = sc.MihalasNieburNeuron()
    v = 0.0
    for _ in range(6):
        assert n.step(2.0) == 0
        v = v + (2.0 - v) / 10.0
        assert n.get_state() == {"v": v, "theta": 1.0, "i1": 0.0, "i2": 0.0}
    assert 1.0 <= v + (2.0 - v) / 10.0 < 1.05
    # The seventh call crosses 1.0: v resets to exactly 0 and theta stays at theta_reset.
    assert n.step(2.0) == 1
    assert n.get_state() == {"v": 0.0, "theta": 1.0, "i1": 0.0, "i2": 0.0}


def test_gif_population_spikes_and_reset_keep_theta():
    n = sc.GIFPopulationNeuron()
    # v' = -65 + 0.5 * 1e4 / 20 = 185: the hazard is far above 1, a spike is certain.
    assert n.step(1e4) == 1
    assert n.get_state() == {"v": -65.0, "theta": -50.0, "eta": 5.0}
    assert n.step(1e4) == 1
    assert n.get_state() == {"v": -65.0, "theta": -50.0, "eta": 5.0 * math.exp(-0.5 / 100.0) + 5.0}
    # A NaN voltage makes p NaN: no spike; eta decays on its own.
    assert n.step(NAN) == 0
    st = n.get_state()
    assert math.isnan(st["v"]) and st["eta"] == (5.0 * math.exp(-0.005) + 5.0) * math.exp(-0.005)
    n.reset()
    assert n.get_state() == {"v": -65.0, "theta": -50.0, "eta": 0.0}


def test_gif_population_draws_once_per_call():
    # Zero hazard, certain spikes and NaN all draw exactly once, so after equal call counts the
    # generators stand at the same place, and after reset the objects agree with a reference
    # whose generator has advanced by that count.
    calls = 37
    quiet, busy, odd = sc.GIFPopulationNeuron(seed=9), sc.GIFPopulationNeuron(seed=9), sc.GIFPopulationNeuron(seed=9)
    for k in range(calls):
        assert quiet.step(-1e3) == 0
        assert busy.step(1e4) == 1
        odd.step(NAN if k % 2 else 1e4)
    ref = RefGIFPopulation(seed=9)
    for _ in range(calls):
        uniform(ref.g)
    for obj in (quiet, busy, odd):
        obj.reset()
    for _ in range(400):
        want = ref.step(20.0)
        assert quiet.step(20.0) == busy.step(20.0) == odd.step(20.0) == want
    assert same_bits(quiet.get_state(), {k: getattr(ref, k) for k in ref.keys})


def test_durstewitz_dopamine_level_zero():
    # Dopamine is 0 in every record, so the Na half-point is -30 and g_k, g_nmda act unscaled;
    # with those terms written out of the formula the values are the same bit for bit.
    n = sc.DurstewitzDopamineNeuron()
    v, h, nk = -65.0, 0.7, 0.2
    for current in (3.0, 40.0, 40.0, -10.0, 0.0):
        h = h + 0.05 * (logistic_of((v + 53.0) / 7.0) - h)
        nk = nk + 0.05 * 0.25 * (logistic_of((v + 30.0) / -10.0) - nk)
        m = logistic_of(-(v + 30.0) / 9.5)
        block = 1.0 / (1.0 + math.exp(-0.062 * v) * 1.0 / 3.57)
        v_new = v + 0.05 * (current - 45.0 * (m * m * m) * h * (v - 55.0) - 18.0 * (nk * nk * nk * nk) * (v + 80.0)
                            - 0.5 * block * (v - 0.0) - 0.02 * (v + 65.0))
        assert n.step(current) == (1 if v < -20.0 <= v_new else 0)
        v = v_new
        assert n.get_state() == {"v": v, "h_na": h, "n_k": nk}


@pytest.mark.parametrize("name, key, current, calls", [
    ("PlantR15Neuron", "ca", 100.0, 160),
    ("DeSchutterPurkinjeNeuron", "ca", 1e4, 20),
    # Below 0.01 the sodium-activated K current uses 0.01; the agreement covers it.
    ("HillTononiNeuron", "na_i", 500.0, 60),
    ("HillTononiNeuron", "na_i", 1000.0, 60),
])
def test_pools_never_go_negative(name, key, current, calls):
    # A strong depolarization past the reversal potential reverses the influx: the pool is
    # clipped to exactly +0.0 and the state still matches the reference.
    obj, ref = getattr(sc, name)(), REFS[name]()
    lowest = INF
    for k in range(calls):
        assert obj.step(current) == ref.step(current)
        st = obj.get_state()
        assert same_bits(st, {kk: getattr(ref, kk) for kk in ref.keys}), k
        assert st[key] >= 0.0 and math.copysign(1.0, st[key]) == 1.0
        assert math.isfinite(st["v"])
        lowest = min(lowest, st[key])
    assert lowest < 0.01
    if name != "HillTononiNeuron" or current > 500.0:
        assert lowest == 0.0


def test_a_spike_inside_one_call_is_not_reported():
    # One Hodgkin-Huxley call is 1 ms; at 50.0 many spikes rise above 0 and fall back within a
    # call, and only the crossings between a call's entry and its end count.
    obj, ref = sc.HodgkinHuxleyNeuron(), RefHodgkinHuxley()
    hidden = 0
    for _ in range(400):
        v_entry = ref.v
        code = ref.step(50.0)
        assert obj.step(50.0) == code
        hidden += code == 0 and v_entry < 0.0 <= ref.peak and ref.v < 0.0
    assert hidden > 10


def test_held_above_the_level_reports_only_the_first_call():
    # HuberBraunNeuron settles near 46 mV at 5.0: one crossing, then silence while it stays up.
    n = sc.HuberBraunNeuron()
    codes = [n.step(5.0) for _ in range(400)]
    assert sum(codes) == 1
    assert n.get_state()["v"] > -20.0
    # Pulled below the level and released, it crosses again.
    for _ in range(300):
        n.step(-100.0)
    assert n.get_state()["v"] < -20.0
    assert sum(n.step(30.0) for _ in range(300)) == 1


def test_mainen_sejnowski_reports_the_soma():
    # The input enters the soma, which crosses first while the axon is still below the level;
    # the axon's own crossing a call later is no spike.
    n = sc.MainenSejnowskiNeuron()
    before = n.get_state()
    soma_spike_axon_below = axon_crossing_silent = False
    for _ in range(20):
        code = n.step(345.0)
        st = n.get_state()
        assert code == (1 if before["vs"] < -20.0 <= st["vs"] else 0)
        soma_spike_axon_below |= code == 1 and st["va"] < -20.0
        axon_crossing_silent |= before["va"] < -20.0 <= st["va"] and code == 0
        before = st
    assert soma_spike_axon_below and axon_crossing_silent
