"""NetworkRunner against Brian2 on the same network.

10,000 Izhikevich neurons in one population with a random 1% self-projection (each ordered
pair connected with probability 0.01, weight 5.0, about a million synapses), 1,000 steps of
1 ms. The engine runs with the default pool, and in child interpreters with 1, 2, 4 and 8
workers for the speed-up; Brian2 runs the same equations and connectivity on its numpy target
and as a C++ standalone program, single-threaded and with as many OpenMP threads as the pool
has workers, each in a child interpreter. Figures are steps per second of the simulation
alone: network construction is not timed, nor Brian2's code generation and compilation (the
C++ figure is the run time the compiled program measures itself).

Targets: at least 10x Brian2's numpy target; faster than its C++ standalone device both
single-threaded and with OpenMP threads; a near-linear speed-up from 1 to 8 workers.

Then the default pool against one worker, as a user who sets nothing meets it: Izhikevich
populations of 3,000, 10,000 and 30,000 neurons with a random 1% self-projection, and of
100,000 without, each on a fresh runner, run(5), then run(1000) timed. Each configuration runs
in child interpreters, the two alternating, and the figure is the median of their runs: once on
the idle machine, once with two cores kept busy by other processes. Targets: the default pool
no slower than one worker at every size, idle or busy (speed-up at least 0.95, timing noise
allowed); when idle, 30,000 neurons at least 2x and 100,000 at least 4x.

Then short runs, the way a user records a voltage trace: run(0) against copying the
population's voltages as a NumPy float64 array, at 10,000 and 100,000 neurons (targets: within
6x and 4x of the copy); and loops of run(1) and of run(10), whole calls timed (each call's
result built, then dropped at the next), on the same populations as above, the default pool against one worker, idle and
with two cores busy (from the same child runs as the long runs). Targets: at least 0.95x at
3,000, 10,000 and 30,000 neurons; at 100,000, run(1) at least 1.5x and run(10) at least 3x.

Then networks of several populations, the runner's usual case, against one population of the
same total size in the same child runs (default pool against one worker, medians of 7
alternating child runs, run(1000) after run(200), idle and with two cores busy): 8,000 + 2,000
with a random 1% projection between every ordered pair of populations beside 10,000 with a 1%
self-projection; 24,000 + 6,000 with 0.1% beside 30,000 with 0.1%; 30,000 + 1,024 beside 31,024,
without projections. Target: each network's speed-up at least 0.9 times that of its single
population, and at least 0.95.

Then the processor time of the whole process (all threads) per second of wall time, default pool
against one worker, each in child interpreters (medians of 3): a 30,000-neuron runner called
with run(10) every 10 ms and every 100 ms, for 5 s each (targets: at most 3 times one worker's
processor time), and the 5 s that follow a run(1000) with nothing to do (target: at most 0.05 s
of processor time).

Then the cost of a projection's delay: 20 projections from 200,000 source neurons to 10
targets (one entry per source row), at delays 0, 1 and 8. With silent sources (Izhikevich at
rest, 200 steps) a delayed projection should cost what an undelayed one does: target, delay 8
within 1.5x of delay 0. With sources that spike on every step (PerfectIntegrator neurons kept
firing by a self-projection, 20 steps) every row is delivered whatever the delay, and the
delay's bookkeeping is beside that: the figures are printed against delay 0. Their target, no
slower than the ring of flag arrays that delayed projections kept before, needs that build and
is not timed here.

Then networks that fire (the sections above time Izhikevich neurons at rest): a GalvesLocherbach
driver into Izhikevich targets, weight 1.0, each ordered pair of populations connected with the
given probability; run(500) timed after run(200) on fresh runners, the default pool against one
worker, medians of 5 alternating child runs on the idle machine. 2,000 -> 20,000 at 5% (target at
least 4x), 200 -> 20,000 at 5% (2.5x), 2,000 -> 50,000 at 1% (4x), 500 -> 100,000 at 1% (5x), and a
driver of 1,000 into a recurrent network of E 16,000 and I 4,000 at 2% between every ordered pair
of E and I and from the driver into both (weight 1.0 from the driver and E, -4.0 from I; 3x).
Then the 2,000 -> 20,000 network against Brian2's C++ standalone device, 500 steps, single-threaded
and with one OpenMP thread per processor, its driver a PoissonGroup at the engine's driver's mean
rate. Target: the engine's default pool faster than both.
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import timeit

import numpy as np

import sc_dravik_engine as sc
from timing import BRIAN_RUN, run_brian, run_self, verdict

N, P_CONN, WEIGHT, STEPS, REPEATS = 10_000, 0.01, 5.0, 1_000, 3

NOTES = """\
what differs between the two networks:
  - integration: the engine's Izhikevich step is two Euler half-steps of 0.5 ms per 1 ms step;
    Brian2 integrates the same equations by one Euler step of 1 ms, and its C++ build uses its
    own default flags (-O3 -ffast-math -march=native);
  - a spike's weights reach the target's input current of the next step in both (the engine's
    projection; Brian2's I_post += w, with I cleared after each step's update);
  - neither network receives outside input, so both stay at rest and fire nothing: the figures
    are the cost of stepping 10,000 neurons and looking for spikes, which is what the runner's
    step loop does for any network."""

# One Brian2 child for both comparisons: G, the engine's Izhikevich neurons, driven through
# Synapses by their own spikes, or by a PoissonGroup where the data file gives its rate. I is
# cleared after the state update, not after the resets: the resets follow the synapses' step
# and would erase their input. So a spike's weights reach the next step, as in the engine.
BRIAN_CHILD = r"""
import json, sys, time, warnings
warnings.filterwarnings("ignore")
import numpy as np
from brian2 import (Hz, ms, Network, NeuronGroup, PoissonGroup, SpikeMonitor, Synapses, defaultclock,
                    device, prefs, set_device)
target, data_path, build_dir, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
d = np.load(data_path)
steps = int(d["steps"])
if target == "cpp_standalone":
    set_device("cpp_standalone", directory=build_dir)
    prefs.devices.cpp_standalone.openmp_threads = threads
else:
    prefs.codegen.target = "numpy"
defaultclock.dt = 1 * ms
eqs = '''
dv/dt = (0.04 * v**2 + 5 * v + 140 - u + I) / ms : 1
du/dt = a * (b * v - u) / ms : 1
I : 1
a : 1
b : 1
c : 1
dd : 1
'''
G = NeuronGroup(int(d["n"]), eqs, threshold="v >= 30", reset="v = c; u += dd", method="euler")
G.a, G.b, G.c, G.dd = 0.02, 0.2, -65.0, 8.0
G.v = -65.0
G.u = 0.2 * -65.0
G.run_regularly("I = 0", when="after_groups")
P = PoissonGroup(int(d["n_sources"]), rates=float(d["rate"]) * Hz) if "rate" in d.files else G
S = Synapses(P, G, "w : 1", on_pre="I_post += w")
S.connect(i=d["sources"], j=d["targets"])
S.w = float(d["weight"])
M = SpikeMonitor(G, record=False)
net = Network(G, S, M)
if P is not G:
    M_sources = SpikeMonitor(P, record=False)
    net.add(P, M_sources)
"""
# BRIAN_RUN's last line again, with the sources' spikes beside the targets' (run_brian reads the
# last line; the sources' count is the timed run's only on the C++ target, which times no warm-up).
BRIAN_SOURCES = """
print(json.dumps({"run_time": run_time, "spikes": [spikes, int(M_sources.num_spikes)]}))
"""


def network(seed=7):
    """CSR rows of the self-projection: targets of each source, i != j with probability P_CONN."""
    rng = np.random.default_rng(seed)
    offsets, cols = [0], []
    for i in range(N):
        t = np.nonzero(rng.random(N) < P_CONN)[0]
        t = t[t != i]
        cols.append(t)
        offsets.append(offsets[-1] + len(t))
    return np.array(offsets, np.int64), np.concatenate(cols).astype(np.int64)


def engine_seconds(offsets, cols):
    best, spikes = float("inf"), 0
    row_offsets, col_indices, values = offsets.tolist(), cols.tolist(), [WEIGHT] * len(cols)
    for _ in range(REPEATS):
        r = sc.NetworkRunner()
        r.add_population("Izhikevich", N)
        r.add_projection(0, 0, row_offsets, col_indices, values)
        r.run(5)  # the pool wakes up
        start = time.perf_counter()
        out = r.run(STEPS)
        best = min(best, time.perf_counter() - start)
        spikes = int(out["spike_counts"].sum())
    return best, spikes


SPEEDUP_SIZES = (3_000, 10_000, 30_000, 100_000)
SPEEDUP_STEPS, SPEEDUP_ROUNDS = 1_000, 7
# The least speed-up of the default pool over one worker, by size: everywhere no loss (0.95,
# for timing noise), and where the population is large, a gain when the machine is idle.
SPEEDUP_TARGETS = {30_000: 2.0, 100_000: 4.0}
NO_LOSS = 0.95


def random_projection(n, seed):
    """CSR rows of a self-projection of n neurons, each ordered pair i != j connected with
    probability P_CONN (drawn per row as a count, then its targets; a target may repeat)."""
    rng = np.random.default_rng(seed)
    counts = rng.binomial(n - 1, P_CONN, n)
    sources = np.repeat(np.arange(n), counts)
    cols = rng.integers(0, n - 1, int(counts.sum()))
    cols += cols >= sources  # never the source itself
    offsets = np.concatenate([[0], np.cumsum(counts)])
    return offsets.tolist(), cols.tolist()


# Loops of short runs: run(k) called until SHORT_STEPS steps have run, for each k.
SHORT_KS, SHORT_STEPS = (1, 10), 1_000
# The least speed-up of short-run loops, by size and k: no loss, and at 100,000 neurons a gain.
SHORT_TARGETS = {(100_000, 1): 1.5, (100_000, 10): 3.0}


def speedup_runner(n, proj):
    r = sc.NetworkRunner()
    r.add_population("Izhikevich", n)
    if proj:
        r.add_projection(0, 0, proj[0], proj[1], [WEIGHT] * len(proj[1]))
    r.run(5)
    return r


def step_microseconds():
    """Per size: microseconds per step of run(SPEEDUP_STEPS) on a fresh runner after run(5), the
    best of REPEATS runners; and of a loop of run(k) calls over SHORT_STEPS steps, whole calls,
    for each k of SHORT_KS."""
    out = {}
    for n in SPEEDUP_SIZES:
        proj = random_projection(n, 11) if n < 100_000 else None
        best = float("inf")
        for _ in range(REPEATS):
            r = speedup_runner(n, proj)
            start = time.perf_counter()
            r.run(SPEEDUP_STEPS)
            best = min(best, time.perf_counter() - start)
        out[n] = {"long": best / SPEEDUP_STEPS * 1e6}
        for k in SHORT_KS:
            best = float("inf")
            for _ in range(REPEATS):
                r = speedup_runner(n, proj)
                start = time.perf_counter()
                for _ in range(SHORT_STEPS // k):
                    result = r.run(k)  # noqa: F841 (kept until the next call, as a caller would)
                best = min(best, time.perf_counter() - start)
            out[n][f"run{k}"] = best / SHORT_STEPS * 1e6
    return out


def alternating(flag, rounds, busy_cores=0):
    """(one worker, default pool): for each key of the JSON object that `flag` prints in a child
    run, its values in `rounds` child runs of each, alternating, with `busy_cores` cores kept
    busy by other processes meanwhile."""
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(busy_cores)]
    try:
        one, default = {}, {}
        for _ in range(rounds):
            for store, w in ((one, 1), (default, None)):
                for key, value in run_self(__file__, flag, w).items():
                    store.setdefault(key, []).append(value)
    finally:
        for p in burners:
            p.kill()
            p.wait()
    return one, default


def speedup_runs():
    """{load: (one worker, default pool)}, each {size: {figure: [us per step of each round]}},
    for the idle machine (load 0) and with 2 cores kept busy."""
    runs = {}
    for busy_cores in (0, 2):
        pair = alternating("--steps", SPEEDUP_ROUNDS, busy_cores)
        runs[busy_cores] = tuple({int(n): {key: [figures[key] for figures in rounds] for key in rounds[0]}
                                  for n, rounds in store.items()} for store in pair)
    return runs


def load_label(busy_cores):
    return "  idle:" if busy_cores == 0 else f"  with {busy_cores} cores kept busy by other processes:"


def speedup_section(runs):
    workers = len(os.sched_getaffinity(0))
    print(f"Default pool ({workers} workers) against one worker: Izhikevich populations, 1% "
          f"self-projection (100,000 without), run({SPEEDUP_STEPS}) after run(5); medians of "
          f"{SPEEDUP_ROUNDS} alternating child runs each")
    for busy_cores, (one, default) in runs.items():
        print(load_label(busy_cores))
        for n in SPEEDUP_SIZES:
            m1, md = statistics.median(one[n]["long"]), statistics.median(default[n]["long"])
            need = SPEEDUP_TARGETS.get(n, NO_LOSS) if busy_cores == 0 else NO_LOSS
            print(f"    {n:>7,} neurons: 1 worker {m1:7.1f} us/step, default pool {md:7.1f} us/step: "
                  f"{m1 / md:5.2f}x  (target at least {need:g}x: {verdict(m1 / md >= need)})")


def run0_section():
    """run(0) against a NumPy copy of the population's voltages, in this process."""
    print("run(0) against copying the voltages as a NumPy float64 array (medians of 2,000 calls, "
          "default pool):")
    for n, need in ((10_000, 6.0), (100_000, 4.0)):
        r = speedup_runner(n, None)
        v = np.linspace(-70.0, 30.0, n)
        run0 = statistics.median(timeit.repeat(lambda: r.run(0), number=1, repeat=2_000))
        copy = statistics.median(timeit.repeat(v.copy, number=1, repeat=2_000))
        print(f"  {n:>7,} neurons: run(0) {run0 * 1e6:6.1f} us, copy {copy * 1e6:6.1f} us: "
              f"{run0 / copy:5.2f}x the copy  (target within {need:g}x: {verdict(run0 <= need * copy)})")


def short_runs_section(runs):
    print(f"Loops of short runs, {SHORT_STEPS:,} steps each, whole calls: default pool against one "
          f"worker (same populations and child runs as above)")
    for busy_cores, (one, default) in runs.items():
        print(load_label(busy_cores))
        for n in SPEEDUP_SIZES:
            for k in SHORT_KS:
                key = f"run{k}"
                m1, md = statistics.median(one[n][key]), statistics.median(default[n][key])
                need = SHORT_TARGETS.get((n, k), NO_LOSS)
                print(f"    {n:>7,} neurons, run({k}):{' ' * (3 - len(str(k)))}1 worker {m1:7.1f} us/step, "
                      f"default pool {md:7.1f} us/step: {m1 / md:5.2f}x  (target at least {need:g}x: "
                      f"{verdict(m1 / md >= need)})")


# Networks of several populations, each beside one population of its total size: (name, sizes,
# connection probability of every ordered pair of populations).
NETWORKS = (
    (("8,000 + 2,000", (8_000, 2_000), 0.01), ("10,000", (10_000,), 0.01)),
    (("24,000 + 6,000", (24_000, 6_000), 0.001), ("30,000", (30_000,), 0.001)),
    (("30,000 + 1,024", (30_000, 1_024), 0.0), ("31,024", (31_024,), 0.0)),
)
NETWORK_WARMUP, NETWORK_RATIO = 200, 0.9


def pair_projection(n_src, n_tgt, p, rng, same):
    """CSR rows from n_src to n_tgt neurons, each ordered pair connected with probability p
    (never a neuron to itself when source and target are one population)."""
    counts = rng.binomial(n_tgt - 1 if same else n_tgt, p, n_src)
    cols = rng.integers(0, n_tgt - 1 if same else n_tgt, int(counts.sum()))
    if same:
        cols += cols >= np.repeat(np.arange(n_src), counts)
    return np.concatenate([[0], np.cumsum(counts)]).tolist(), cols.tolist()


def timed_runs(populations, links, warmup, steps):
    """Microseconds per step of run(steps) after run(warmup), the best of REPEATS fresh runners of
    `populations` ((model, size) each) joined by `links` ((source, target, row offsets, columns,
    weight) each), and each population's spikes in the last timed run."""
    best = float("inf")
    for _ in range(REPEATS):
        r = sc.NetworkRunner()
        for model, n in populations:
            r.add_population(model, n)
        for a, b, offsets, cols, w in links:
            r.add_projection(a, b, offsets, cols, [w] * len(cols))
        r.run(warmup)
        start = time.perf_counter()
        out = r.run(steps)
        best = min(best, time.perf_counter() - start)
    return best / steps * 1e6, out["spike_counts"].tolist()


def network_microseconds():
    """Microseconds per step of run(SPEEDUP_STEPS) after run(NETWORK_WARMUP), the best of
    REPEATS fresh runners, for every network and single population of NETWORKS."""
    out = {}
    for pair in NETWORKS:
        for name, sizes, p in pair:
            rng = np.random.default_rng(5)
            links = [(a, b, *pair_projection(na, nb, p, rng, a == b), WEIGHT)
                     for a, na in enumerate(sizes) for b, nb in enumerate(sizes)] if p else []
            out[name] = timed_runs([("Izhikevich", n) for n in sizes], links, NETWORK_WARMUP, SPEEDUP_STEPS)[0]
    return out


def networks_section():
    workers = len(os.sched_getaffinity(0))
    print(f"Networks of several populations against one population of the same size: default pool "
          f"({workers} workers) against one worker, run({SPEEDUP_STEPS}) after run({NETWORK_WARMUP}), "
          f"medians of {SPEEDUP_ROUNDS} alternating child runs")
    for busy_cores in (0, 2):
        one, default = alternating("--network-steps", SPEEDUP_ROUNDS, busy_cores)
        print(load_label(busy_cores))
        for (net, _, _), (single, _, _) in NETWORKS:
            gain = {name: statistics.median(one[name]) / statistics.median(default[name]) for name in (net, single)}
            need = max(NO_LOSS, NETWORK_RATIO * gain[single])
            print(f"    {net:>15}: {gain[net]:5.2f}x, {single:>7} alone: {gain[single]:5.2f}x  (target at least "
                  f"{NETWORK_RATIO:g} x {gain[single]:.2f} and {NO_LOSS:g}, {need:.2f}x: {verdict(gain[net] >= need)})")


# Processor time per second of wall time: run(CPU_K) every period on a fresh runner of CPU_N
# neurons, for CPU_SECONDS; and the CPU_SECONDS after a run(SPEEDUP_STEPS).
CPU_N, CPU_K, CPU_SECONDS, CPU_ROUNDS = 30_000, 10, 5.0, 3
CPU_PERIODS = (0.010, 0.100)
CPU_RATIO, CPU_AFTER = 3.0, 0.05


def process_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def cpu_figures():
    """{period: processor seconds per wall second of the loop, 'after': processor seconds of the
    CPU_SECONDS after a long run}, in this process."""
    out = {}
    r = sc.NetworkRunner()
    r.add_population("Izhikevich", CPU_N)
    r.run(NETWORK_WARMUP)
    for period in CPU_PERIODS:
        time.sleep(0.2)
        cpu0, start = process_seconds(), time.perf_counter()
        due = start
        while time.perf_counter() - start < CPU_SECONDS:
            r.run(CPU_K)
            due += period
            wait = due - time.perf_counter()
            if wait > 0:
                time.sleep(wait)
        out[str(period)] = (process_seconds() - cpu0) / (time.perf_counter() - start)
    r.run(SPEEDUP_STEPS)
    cpu0 = process_seconds()
    time.sleep(CPU_SECONDS)
    out["after"] = process_seconds() - cpu0
    return out


def cpu_section():
    print(f"Processor time of the whole process per second, {CPU_N:,} neurons: default pool against one "
          f"worker, medians of {CPU_ROUNDS} alternating child runs")
    one, default = alternating("--cpu-figures", CPU_ROUNDS)
    for period in CPU_PERIODS:
        m1, md = statistics.median(one[str(period)]), statistics.median(default[str(period)])
        print(f"  run({CPU_K}) every {period * 1e3:g} ms: 1 worker {m1:.3f} s/s, default pool {md:.3f} s/s: "
              f"{md / m1:5.2f}x  (target at most {CPU_RATIO:g}x: {verdict(md <= CPU_RATIO * m1)})")
    m1, md = statistics.median(one["after"]), statistics.median(default["after"])
    print(f"  the {CPU_SECONDS:g} s after run({SPEEDUP_STEPS}): 1 worker {m1:.3f} s, default pool {md:.3f} s  "
          f"(target at most {CPU_AFTER:g} s: {verdict(md <= CPU_AFTER)})")


D_SOURCES, D_TARGETS, D_PROJECTIONS = 200_000, 10, 20


def delay_runner(delay, spiking):
    """The delay workload: population 0 the sources, 1 the targets (2 the driver that starts
    spiking sources firing), projections 0 -> 1 at `delay`, warmed up so that the timed run
    starts in its steady state."""
    r = sc.NetworkRunner()
    r.add_population("PerfectIntegrator" if spiking else "Izhikevich", D_SOURCES)
    r.add_population("Izhikevich", D_TARGETS)
    rows = list(range(D_SOURCES + 1))
    to_targets = [k % D_TARGETS for k in range(D_SOURCES)]
    for _ in range(D_PROJECTIONS):
        r.add_projection(0, 1, rows, to_targets, [1.0] * D_SOURCES, delay)
    if spiking:
        # Once kicked by the driver, each source gets 100 from itself on every step: v = 10.
        r.add_population("GalvesLocherbach", 1)
        r.add_projection(2, 0, [0, D_SOURCES], list(range(D_SOURCES)), [100.0] * D_SOURCES)
        r.add_projection(0, 0, rows, list(range(D_SOURCES)), [100.0] * D_SOURCES)
    r.run(60 if spiking else 5)
    return r


def delay_seconds(delay, spiking):
    """Best of REPEATS runs of the delay workload, and its sources' spikes per step."""
    steps = 20 if spiking else 200
    r = delay_runner(delay, spiking)
    best, per_step = float("inf"), 0
    for _ in range(REPEATS):
        start = time.perf_counter()
        out = r.run(steps)
        best = min(best, time.perf_counter() - start)
        per_step = int(out["spike_counts"][0]) // steps
    return best, per_step


def delay_section():
    print(f"Delayed projections: {D_PROJECTIONS} projections from {D_SOURCES:,} sources to {D_TARGETS} "
          f"targets")
    for spiking in (False, True):
        times = {d: delay_seconds(d, spiking) for d in (0, 1, 8)}
        base = times[0][0]
        label = "sources spiking on every step, 20 steps" if spiking else "silent sources, 200 steps"
        print(f"  {label} ({times[0][1]:,} source spikes per step):")
        for d, (t, _) in times.items():
            line = f"    delay {d}: {t:.3f} s  ({t / base:.2f}x delay 0)"
            if d == 8 and not spiking:
                line += f"  (target within 1.5x of delay 0: {verdict(t <= 1.5 * base)})"
            print(line)


# Networks that fire: a GalvesLocherbach driver (population 0) into Izhikevich targets, each
# ordered pair of populations joined with probability p. (name, driver size, targets as (size,
# weight of its spikes), whether the targets project into each other too, p, least speed-up of
# the default pool over one worker.)
FIRING = (
    ("2,000 -> 20,000, 5%", 2_000, ((20_000, 1.0),), False, 0.05, 4.0),
    ("200 -> 20,000, 5%", 200, ((20_000, 1.0),), False, 0.05, 2.5),
    ("2,000 -> 50,000, 1%", 2_000, ((50_000, 1.0),), False, 0.01, 4.0),
    ("500 -> 100,000, 1%", 500, ((100_000, 1.0),), False, 0.01, 5.0),
    ("1,000 -> E 16,000 + I 4,000, 2%", 1_000, ((16_000, 1.0), (4_000, -4.0)), True, 0.02, 3.0),
)
FIRING_WARMUP, FIRING_STEPS, FIRING_ROUNDS = 200, 500, 5

FIRING_NOTES = """\
the runner seeds every neuron of a random model alike, so all GalvesLocherbach neurons of a
population fire on the same steps: a driver sends all its neurons' spikes on some steps and none
on the others. The spikes per step above are means over the timed run; the mean is what counts."""

FIRING_BRIAN_NOTES = """\
Brian2's PoissonGroup fires each source on its own at the engine's driver's mean rate, so its
targets get the same mean input spread over every step rather than in volleys, and fire
differently; its Izhikevich targets are integrated as in the first section (one Euler step of
1 ms against the engine's two half-steps)."""


def firing_links(driver, targets, recurrent, p):
    """(source, target, row offsets, columns, weight) of every projection of a firing network."""
    rng = np.random.default_rng(9)
    sources = [(driver, 1.0)] + (list(targets) if recurrent else [])
    return [(a, b, *pair_projection(na, nb, p, rng, a == b), w)
            for a, (na, w) in enumerate(sources) for b, (nb, _) in enumerate(targets, 1)]


def firing_figures():
    """Per network of FIRING: microseconds per step of run(FIRING_STEPS) after run(FIRING_WARMUP),
    each population's spikes in the timed run and the driver's mean targets per row."""
    out = {}
    for name, driver, targets, recurrent, p, _ in FIRING:
        links = firing_links(driver, targets, recurrent, p)
        populations = [("GalvesLocherbach", driver)] + [("Izhikevich", n) for n, _ in targets]
        us, spikes = timed_runs(populations, links, FIRING_WARMUP, FIRING_STEPS)
        row = sum(len(cols) for a, _, _, cols, _ in links if a == 0) / driver
        out[name] = {"us": us, "spikes": spikes, "row": row}
    return out


def firing_section():
    workers = len(os.sched_getaffinity(0))
    print(f"Networks that fire, GalvesLocherbach drivers into Izhikevich targets: default pool ({workers} "
          f"workers) against one worker, run({FIRING_STEPS}) after run({FIRING_WARMUP}), medians of "
          f"{FIRING_ROUNDS} alternating child runs, idle (source spikes per step x mean targets per row; "
          f"for the recurrent network, its E and I spikes per step)")
    one, default = alternating("--firing-steps", FIRING_ROUNDS)
    for name, _, _, recurrent, _, need in FIRING:
        m1, md = (statistics.median(f["us"] for f in store[name]) for store in (one, default))
        per_step = [s / FIRING_STEPS for s in default[name][0]["spikes"]]
        work = (f"E {per_step[1]:,.0f} + I {per_step[2]:,.0f} spikes/step" if recurrent else
                f"{per_step[0]:,.0f} x {default[name][0]['row']:,.0f}")
        print(f"  {name:31}  {work:>24}: 1 worker {m1:6.1f} us/step, default pool {md:6.1f} us/step: "
              f"{m1 / md:5.2f}x  (target at least {need:g}x: {verdict(m1 / md >= need)})")
    print(textwrap.indent(FIRING_NOTES, "  "))
    figures = default[FIRING[0][0]]
    firing_brian_section(FIRING[0], statistics.median(f["us"] for f in figures), figures[0]["spikes"])


def firing_brian_section(network, engine_us, spikes):
    """A firing network of one target population against Brian2's C++ standalone device at 1
    thread and at one per processor, given the engine's default-pool figure and spike counts."""
    name, driver, targets, recurrent, p, _ = network
    (_, _, offsets, cols, weight), = firing_links(driver, targets, recurrent, p)
    rate = spikes[0] / FIRING_STEPS / driver * 1e3  # Hz, at 1 ms a step
    print(f"{name} against Brian2 C++ standalone, {FIRING_STEPS} steps, its driver a PoissonGroup at "
          f"{rate:.1f} Hz:")
    print(f"  {'engine, default pool':36s} {engine_us:8.1f} us/step  ({spikes[1]:,} target spikes, "
          f"{spikes[0]:,} source spikes)")
    ratios = []
    with tempfile.TemporaryDirectory() as workdir:
        data_path = os.path.join(workdir, "firing.npz")
        np.savez(data_path, n=targets[0][0], n_sources=driver, rate=rate, steps=FIRING_STEPS,
                 sources=np.repeat(np.arange(driver), np.diff(offsets)), targets=cols, weight=weight)
        for threads in (1, len(os.sched_getaffinity(0))):
            label = f"Brian2 C++ standalone, {threads} thread" + "s" * (threads > 1)
            result, error = run_brian(BRIAN_CHILD + BRIAN_RUN + BRIAN_SOURCES, "cpp_standalone",
                                      data_path, workdir, threads)
            if result is None:
                print(f"  {label:36s} could not run: {error}")
                ratios.append(None)
                continue
            seconds, (target_spikes, source_spikes) = result
            b_us = seconds / FIRING_STEPS * 1e6
            ratios.append(b_us / engine_us)
            print(f"  {label:36s} {b_us:8.1f} us/step  ({target_spikes:,} target spikes, {source_spikes:,} "
                  f"source spikes): engine {ratios[-1]:.2f}x as fast")
    met = "not measured" if None in ratios else verdict(min(ratios) > 1.0)
    print(f"  target, the engine faster than both: {met}")
    print(textwrap.indent(FIRING_BRIAN_NOTES, "  "))


# The flags of child runs, each with the figures it prints as JSON, and of the sections that run
# alone.
CHILD_FLAGS = {"--steps": step_microseconds, "--network-steps": network_microseconds,
               "--cpu-figures": cpu_figures, "--firing-steps": firing_figures}
SECTION_FLAGS = {"--delays": delay_section, "--networks": networks_section, "--cpu": cpu_section,
                 "--firing": firing_section}


def main():
    for flag, figures in CHILD_FLAGS.items():
        if flag in sys.argv:
            print(json.dumps(figures()))
            return 0
    for flag, section in SECTION_FLAGS.items():
        if flag in sys.argv:
            section()
            return 0
    if "--speedup" in sys.argv:
        runs = speedup_runs()
        speedup_section(runs)
        run0_section()
        short_runs_section(runs)
        networks_section()
        cpu_section()
        return 0
    offsets, cols = network()
    if "--child" in sys.argv:
        print(json.dumps(engine_seconds(offsets, cols)[0]))
        return 0
    workers = len(os.sched_getaffinity(0))
    print(f"Izhikevich network: {N:,} neurons, {len(cols):,} synapses (p = {P_CONN}), {STEPS:,} steps "
          f"of 1 ms, default pool of {workers} workers")
    seconds, spikes = engine_seconds(offsets, cols)
    engine_sps = STEPS / seconds
    print(f"  engine NetworkRunner.run     {engine_sps:10,.0f} steps/s  ({seconds:.3f} s, best of "
          f"{REPEATS}; {spikes} spikes)")
    by_workers = {w: run_self(__file__, "--child", w) for w in (1, 2, 4, 8)}
    one = by_workers[1]
    print("  speed-up over 1 worker: " + ", ".join(
        f"{w}: {one / t:.2f}x" for w, t in by_workers.items()) +
        f"  (target near-linear, 8 workers at least 6x: {verdict(one / by_workers[8] >= 6.0)})")

    with tempfile.TemporaryDirectory() as workdir:
        data_path = os.path.join(workdir, "net.npz")
        sources = np.repeat(np.arange(N), np.diff(offsets))
        np.savez(data_path, n=N, steps=STEPS, sources=sources, targets=cols, weight=WEIGHT)
        runs = [("numpy", 1, "Brian2 numpy target", 10.0, "at least 10x"),
                ("cpp_standalone", 1, "Brian2 C++ standalone, 1 thread", 1.0, "above 1x"),
                ("cpp_standalone", workers, f"Brian2 C++ standalone, {workers} threads", 1.0, "above 1x")]
        for target, threads, label, need, need_text in runs:
            result, error = run_brian(BRIAN_CHILD + BRIAN_RUN, target, data_path, workdir, threads)
            if result is None:
                print(f"  {label:36s} could not run: {error}")
                print(f"    engine / {label}: not measured  (target {need_text})")
                continue
            b_seconds, b_spikes = result
            b_sps = STEPS / b_seconds
            ratio = engine_sps / b_sps
            print(f"  {label:36s} {b_sps:10,.0f} steps/s  ({b_seconds:.3f} s; {b_spikes} spikes)")
            met = ratio >= need if need > 1.0 else ratio > need
            print(f"    engine / {label}: {ratio:.2f}x  (target {need_text}: {verdict(met)})")
    print(textwrap.indent(NOTES, "  "))
    runs = speedup_runs()
    speedup_section(runs)
    run0_section()
    short_runs_section(runs)
    networks_section()
    cpu_section()
    delay_section()
    firing_section()
    return 0


if __name__ == "__main__":
    sys.exit(main())
