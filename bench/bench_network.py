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

Then the cost of a projection's delay: 20 projections from 200,000 source neurons to 10
targets (one entry per source row), at delays 0, 1 and 8. With silent sources (Izhikevich at
rest, 200 steps) a delayed projection should cost what an undelayed one does: target, delay 8
within 1.5x of delay 0. With sources that spike on every step (PerfectIntegrator neurons kept
firing by a self-projection, 20 steps) every row is delivered whatever the delay, and the
delay's bookkeeping is beside that: the figures are printed against delay 0. Their target, no
slower than the ring of flag arrays that delayed projections kept before, needs that build and
is not timed here.
"""
import json
import os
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

BRIAN_CHILD = r"""
import json, sys, time, warnings
warnings.filterwarnings("ignore")
import numpy as np
from brian2 import (ms, Network, NeuronGroup, SpikeMonitor, Synapses, defaultclock, device, prefs,
                    set_device)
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
G.run_regularly("I = 0", when="after_resets")
S = Synapses(G, G, "w : 1", on_pre="I_post += w")
S.connect(i=d["sources"], j=d["targets"])
S.w = float(d["weight"])
M = SpikeMonitor(G, record=False)
net = Network(G, S, M)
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


def speedup_runs():
    """{load: (one worker, default pool)}, each {size: {figure: [us per step of each round]}},
    for the idle machine (load 0) and with 2 cores kept busy."""
    runs = {}
    for busy_cores in (0, 2):
        burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(busy_cores)]
        try:
            one, default = {}, {}
            for _ in range(SPEEDUP_ROUNDS):
                for store, w in ((one, 1), (default, None)):
                    for n, figures in run_self(__file__, "--steps", w).items():
                        for key, us in figures.items():
                            store.setdefault(int(n), {}).setdefault(key, []).append(us)
        finally:
            for p in burners:
                p.kill()
                p.wait()
        runs[busy_cores] = (one, default)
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


def main():
    if "--delays" in sys.argv:
        delay_section()
        return 0
    if "--steps" in sys.argv:
        print(json.dumps(step_microseconds()))
        return 0
    if "--speedup" in sys.argv:
        runs = speedup_runs()
        speedup_section(runs)
        run0_section()
        short_runs_section(runs)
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
    delay_section()
    return 0


if __name__ == "__main__":
    sys.exit(main())
