#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bitcore_util.hpp"
#include "child.hpp"
#include "network_runner.hpp"
#include "pool/pool.hpp"
#include "pool_probe.hpp"
#include "simd/features.hpp"

namespace {

using network_runner::PopulationRunner;

std::vector<std::string> all_models() {
    std::vector<std::string> names;
    std::apply([&](const auto&... m) { (names.emplace_back(m.name), ...); }, network_runner::kModels);
    return names;
}

// Spike flags and the bytes of every neuron's soma value after `steps` steps of varied input.
struct Trace {
    std::vector<uint8_t> spikes;
    std::vector<double> volts;
};

Trace run(const std::string& model, std::size_t n, int steps) {
    PopulationRunner p = network_runner::create_population(model, n);
    Trace t;
    for (int s = 0; s < steps; ++s) {
        for (std::size_t k = 0; k < n; ++k) p.currents[k] = ((k * 7 + s * 3) % 11) * 2.5 - 5.0;
        for (std::size_t c = 0; c < p.chunk_spikes.size(); ++c) network_runner::step_chunk(p, c);
        t.spikes.insert(t.spikes.end(), p.spikes.begin(), p.spikes.end());
        for (double x : p.currents) EXPECT_EQ(x, 0.0);  // each current is cleared once read
    }
    network_runner::NetworkRunner r;
    r.add_population(std::move(p));
    const network_runner::Voltages v = r.run(0).voltages[0];
    t.volts.assign(v.begin(), v.end());
    return t;
}

class NetworkStepTiers : public bitcore_test::TierTest {};

// The stepping loop each tier chooses (the wide one with AVX-512) gives the portable tier's
// one-neuron-at-a-time results, bit for bit, for every model, in full chunks and a partial one.
TEST_P(NetworkStepTiers, EveryModelStepsAsOnPortable) {
    for (const std::string& model : all_models()) {
        const Trace plain = on_portable([&] { return run(model, 300, 40); });
        const Trace wide = run(model, 300, 40);
        EXPECT_EQ(wide.spikes, plain.spikes) << model;
        ASSERT_EQ(wide.volts.size(), plain.volts.size());
        EXPECT_EQ(std::memcmp(wide.volts.data(), plain.volts.data(), wide.volts.size() * sizeof(double)), 0) << model;
    }
}

INSTANTIATE_TEST_SUITE_P(Network, NetworkStepTiers, bitcore_test::kWideTiers, bitcore_test::TierName());

// A slot gives back exactly the rows it kept, in ascending order, in both of its forms: at
// every density, for row counts on and off a word's boundary, and with flags beyond n_rows.
TEST(SpikeSlot, KeepsEveryDensity) {
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    const auto next = [&x] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    for (const std::size_t n_rows : {0, 1, 31, 32, 33, 64, 100, 257}) {
        for (const uint64_t per_64 : {0, 1, 2, 8, 32, 63, 64}) {
            std::vector<uint8_t> flags(n_rows + 40);
            std::vector<uint32_t> rows;
            for (std::size_t k = 0; k < flags.size(); ++k) {
                flags[k] = next() % 64 < per_64;
                if (flags[k] && k < n_rows) rows.push_back(static_cast<uint32_t>(k));
            }
            network_runner::SpikeSlot slot;
            slot.keep(rows, flags, n_rows);
            EXPECT_EQ(slot.bitmap, rows.size() > n_rows / 32) << n_rows << " " << per_64;
            EXPECT_LE(slot.words.size() * 4, std::max(rows.size() * 4, n_rows / 8 + 4));
            std::vector<uint32_t> back;
            slot.for_each([&](uint32_t r) { back.push_back(r); });
            EXPECT_EQ(back, rows) << n_rows << " " << per_64;
        }
    }
}

// A spiking network with delayed projections, run twice for 40 steps, the threads of each
// step given by `threads_for` (null: the network's own choice): every spike record and the
// bytes of every final voltage.
struct NetTrace {
    std::vector<std::vector<uint64_t>> spikes;
    std::vector<std::vector<uint8_t>> volts;
};

NetTrace run_network(std::size_t (*threads_for)(uint64_t)) {
    network_runner::NetworkRunner r;
    r.threads_for = threads_for;
    const std::vector<std::pair<const char*, std::size_t>> sizes = {
        {"GalvesLocherbach", 600}, {"Izhikevich", 3000}, {"HodgkinHuxley", 300}, {"SigmaDelta", 1100}};
    for (const auto& [model, n] : sizes) r.add_population(network_runner::create_population(model, n));
    uint64_t x = 0x2545F4914F6CDD1DULL;
    const auto next = [&x] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    // {source, target, delay, entries per row below}: the GalvesLocherbach neurons fire on their
    // own and drive the rest, and densely through rows of up to 400 entries over the twelve
    // chunks of the Izhikevich neurons, from several projections into them at delays 0, 1 and
    // 3, beside rows of a few entries. The rows are unsorted; those of the last five repeat
    // targets and reach past the end.
    const std::vector<std::array<std::size_t, 4>> links = {
        {0, 1, 0, 12}, {0, 2, 1, 12}, {0, 3, 2, 12}, {1, 1, 1, 12}, {1, 2, 0, 12}, {3, 1, 2, 12},
        {0, 1, 1, 400}, {1, 1, 0, 3}, {0, 1, 3, 400}, {0, 3, 0, 200}, {1, 1, 3, 40}};
    for (std::size_t l = 0; l < links.size(); ++l) {
        const auto [src, tgt, delay, most] = links[l];
        const bool rough = l >= 6;
        std::vector<std::size_t> offsets{0}, cols;
        std::vector<double> vals;
        for (std::size_t i = 0; i < sizes[src].second; ++i) {
            const std::size_t row = cols.size();
            for (uint64_t k = next() % most; k > 0; --k) {
                const bool again = rough && k % 4 == 0 && cols.size() > row;
                const std::size_t c = again ? cols[row + next() % (cols.size() - row)]
                                            : next() % (sizes[tgt].second + (rough ? 100 : 0));
                cols.push_back(c);
                vals.push_back(static_cast<double>(next() % 200) / 10.0 - 4.0);
            }
            offsets.push_back(cols.size());
        }
        r.add_projection(network_runner::ProjectionRunner(src, tgt, offsets, cols, vals, delay));
    }
    NetTrace out;
    for (int run = 0; run < 2; ++run) {
        const network_runner::RunResult res = r.run(40);
        for (std::size_t p = 0; p < sizes.size(); ++p) {
            out.spikes.push_back(res.spike_data[p]);
            const auto* b = reinterpret_cast<const uint8_t*>(res.voltages[p].data());
            out.volts.emplace_back(b, b + res.voltages[p].size() * sizeof(double));
        }
    }
    return out;
}

// However many threads step the network, and however that changes from step to step, the
// network gives the same spikes and voltages, bit for bit.
TEST(NetworkRunner, ResultsDoNotDependOnTheThreadsOfEachStep) {
    const NetTrace one = run_network([](uint64_t) -> std::size_t { return 1; });
    std::size_t spikes = 0;
    for (const auto& s : one.spikes) spikes += s.size();
    ASSERT_GT(spikes, 1000u);
    using Plan = std::size_t (*)(uint64_t);
    for (const Plan plan : {Plan{nullptr}, Plan{[](uint64_t) -> std::size_t { return 64; }},
                            Plan{[](uint64_t t) -> std::size_t { return t % 9 + 1; }},
                            Plan{[](uint64_t t) -> std::size_t { return t % 2 ? 2 : 3 + t % 5; }}}) {
        const NetTrace other = run_network(plan);
        EXPECT_EQ(other.spikes, one.spikes);
        EXPECT_EQ(other.volts, one.volts);
    }
}

// On a pool of several workers, a network chooses among as many threads as its populations
// have chunks together, up to the pool's size, and chooses anew when a population joins.
TEST(NetworkRunner, TheNetworkChoosesAmongTheThreadsOfAllItsChunks) {
    const int code = child_test::in_child([] {
        pool::build_global(4);
        network_runner::NetworkRunner r;
        const auto add = [&r](std::size_t chunks) {
            r.add_population(network_runner::create_population("Izhikevich", chunks * network_runner::kChunk));
            r.run(3);
            return r.choice.max_threads();
        };
        const std::size_t one = add(1), two = add(1), many = add(100);
        return one == 1 && two == 2 && many == 4 ? 0 : 10 * one + two;
    });
    EXPECT_EQ(code, 0);
}

// The helpers of a network's steps look for work from one step to the next, whatever the sizes
// of its populations: a population of one chunk beside a large one sends none of them to
// sleep. (The budget's clock stands still: nothing but a rule can send them to sleep.)
TEST(NetworkRunner, ASmallPopulationLeavesTheHelpersLooking) {
    const int code = child_test::in_child([] {
        pool::build_global(8);
        pool::set_budget_clock(&pool_probe::test_clock);
        if (pool_probe::threads_of_call(4) != 4) return 1;
        network_runner::NetworkRunner r;
        r.threads_for = [](uint64_t) -> std::size_t { return 4; };
        r.add_population(network_runner::create_population("Izhikevich", 16 * network_runner::kChunk));
        r.add_population(network_runner::create_population("Izhikevich", network_runner::kChunk / 2));
        r.run(20);
        if (!pool_probe::wait_until([] { return pool_probe::all_sleep(3, 8); })) return 2;
        return pool_probe::stay_awake(0, 3) ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << "1: not every thread came, 2: a worker no step wanted looks on, 3: a helper slept";
}

// After a stream of loops on one thread, the pool says that the workers a network's steps want
// do not look for work once they sleep, and the network's run then keeps its steps on the
// calling thread: it wakes none of them. (The budget's clock moves only when the test moves
// it.)
TEST(NetworkRunner, ARunAfterLoopsOnOneThreadWakesNoSleeper) {
    const int code = child_test::in_child([] {
        pool::build_global(4);
        pool::set_budget_clock(&pool_probe::test_clock);
        if (pool_probe::threads_of_call(4) != 4) return 1;
        pool_probe::move_clock(std::chrono::milliseconds(10));
        if (!pool_probe::workers_to_sleep()) return 2;
        for (int i = 0; i < 20; ++i) pool::parallel_seated(64, 1, [](std::size_t) {});
        if (pool::seated_workers_looking(4)) return 3;
        network_runner::NetworkRunner r;
        r.add_population(network_runner::create_population("Izhikevich", 4 * network_runner::kChunk));
        r.run(1);
        return pool_probe::all_sleep(0, 4) ? 0 : 4;
    });
    EXPECT_EQ(code, 0) << "1: not every thread came, 2: the workers did not sleep, 3: the pool says they "
                          "look, 4: the run woke a worker";
}

}  // namespace

namespace {

// A projection from n_src rows, each to `per_row` targets drawn from n_tgt (repeats allowed),
// regrouped as a run finds it: what its regrouping adds against its arrays as given.
struct Memory {
    network_runner::ProjectionRunner::Form form;
    std::size_t index, given;
};

Memory memory_of(std::size_t n_src, std::size_t n_tgt, std::size_t per_row) {
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    std::vector<std::size_t> offsets{0}, cols;
    for (std::size_t i = 0; i < n_src; ++i) {
        for (std::size_t k = 0; k < per_row; ++k) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            cols.push_back(x % n_tgt);
        }
        offsets.push_back(cols.size());
    }
    const std::size_t given = (offsets.size() + 2 * cols.size()) * 8;
    std::vector<double> vals(cols.size(), 1.0);
    network_runner::ProjectionRunner p(0, 1, offsets, cols, vals, 0);
    p.choose_form(n_src, n_tgt);
    return {p.form, p.bands.index_bytes(), given};
}

}  // namespace

// What the regrouping adds stays below half of a projection's arrays as given (its offsets,
// columns and weights), for the projections of the firing networks the benchmarks time (each
// with a tenth of its source rows: both figures grow with the rows alike) and for a sparse
// one, whose rows are too short to be worth regrouping.
TEST(ProjectionMemory, TheRegroupingAddsLessThanHalfTheArrays) {
    struct Shape {
        std::size_t n_src, n_tgt, per_row;
    };
    // 2,000 -> 20,000 and 200 -> 20,000 at 5%; 2,000 -> 50,000 and 500 -> 100,000 at 1%; the
    // recurrent network's E 16,000, I 4,000 and driver 1,000 at 2%.
    for (const Shape s : {Shape{200, 20'000, 1'000}, Shape{20, 20'000, 1'000}, Shape{200, 50'000, 500},
                          Shape{50, 100'000, 1'000}, Shape{1'600, 16'000, 320}, Shape{1'600, 4'000, 80},
                          Shape{400, 16'000, 320}, Shape{400, 4'000, 80}, Shape{100, 16'000, 320},
                          Shape{100, 4'000, 80}}) {
        const Memory m = memory_of(s.n_src, s.n_tgt, s.per_row);
        EXPECT_EQ(m.form, network_runner::ProjectionRunner::Form::bands) << s.n_src << " -> " << s.n_tgt;
        EXPECT_LT(2 * m.index, m.given) << s.n_src << " -> " << s.n_tgt;
    }
    const Memory sparse = memory_of(10'000, 100'000, 10);
    EXPECT_EQ(sparse.form, network_runner::ProjectionRunner::Form::given);
    EXPECT_EQ(sparse.index, 0u);
}
