// The layers and the other callers of the tiered code, run whole on each tier: every result
// built from counts, integer draws or element-wise float operations equals the portable
// tier's bit for bit. Each form below passes through the dispatchers named at the top of
// simd/kernels.hpp. Attention's float forms are left out: their dot products sum in each
// tier's own order and may differ in the last bits.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "attention.hpp"
#include "bitcore_util.hpp"
#include "bitstream.hpp"
#include "graph.hpp"
#include "layer.hpp"
#include "phi.hpp"
#include "rng.hpp"

namespace {

using namespace bitcore_test;

// A result as the bit patterns of its doubles and words.
using Bits = std::vector<uint64_t>;

void put(Bits& b, std::span<const double> v) {
    for (double x : v) b.push_back(std::bit_cast<uint64_t>(x));
}
void put(Bits& b, std::span<const uint64_t> w) { b.insert(b.end(), w.begin(), w.end()); }
Bits bits(std::span<const double> v) {
    Bits b;
    put(b, v);
    return b;
}

// Values in [0, 1] with the encoders' edges among them: 0 and 1 (which a byte-form stream
// takes without drawing) and 0.999 (the top byte threshold).
std::vector<double> values(std::size_t n, uint64_t seed) {
    rng::Xoshiro256pp g(seed);
    std::vector<double> v(n);
    for (double& x : v) x = g.next_f64();
    const double edges[] = {0.0, 1.0, 0.999};
    for (std::size_t i = 0; i < n && i < 3; ++i) v[i * 7 % n] = edges[i];
    return v;
}

// Streams of 1000 bits: 15 whole words through the vector loops and a partial one after them.
constexpr std::size_t kLength = 1000;
constexpr std::size_t kInputs = 5;

// Nine neurons: more than a layer keeps on the calling thread, so its input masks are encoded
// as a batch.
layer::DenseLayer dense() { return layer::DenseLayer::make(kInputs, 9, kLength, 2024); }

Bits dense_packing() {
    const layer::DenseLayer l = dense();
    Bits b;
    for (const auto& row : l.weights) put(b, row);
    put(b, l.packed_weights);
    return b;
}

Bits dense_forward() { return bits(dense().forward(values(kInputs, 1), 77)); }

Bits dense_forward_fused() {
    const layer::DenseLayer l = dense();
    Bits b = bits(l.forward_fused(values(kInputs, 2), 78));
    put(b, l.forward_fused_reference(values(kInputs, 2), 78));  // the fused encode-and-count
    return b;
}

Bits dense_forward_batch() {
    const std::size_t n = 4;
    const layer::DenseLayer l = dense();
    std::vector<double> out(n * l.n_neurons);
    l.forward_batch_into(values(n * kInputs, 3), n, 79, out);
    return bits(out);
}

// Inputs packed by the float form on a ChaCha8, as Python's batch encoders pack them.
Bits dense_forward_prepacked() {
    const layer::DenseLayer l = dense();
    rng::ChaCha8 g(80);
    std::vector<std::vector<uint64_t>> rows;
    std::vector<uint64_t> flat;
    for (double p : values(kInputs, 4)) {
        rows.push_back(bitstream::bernoulli_packed(p, kLength, g));
        flat.insert(flat.end(), rows.back().begin(), rows.back().end());
    }
    Bits b = bits(l.forward_prepacked(rows));
    put(b, l.forward_prepacked_2d(flat, kInputs, l.words));
    put(b, flat);
    return b;
}

constexpr std::size_t kNodes = 7, kFeatures = 4;

// Two entries in three nonzero: more than half, so the dense form scans its rows.
std::vector<double> adjacency() {
    std::vector<double> a = values(kNodes * kNodes, 5);
    for (std::size_t k = 0; k < a.size(); k += 3) a[k] = 0.0;
    return a;
}

Bits graph_forms(const graph::StochasticGraphLayer& l) {
    const std::vector<double> x = values(kNodes * kFeatures, 6);
    Bits b = bits(l.forward_sc(x, kLength, 81));
    put(b, l.forward(x));  // ordered element-wise sums: equal on every tier too
    return b;
}

Bits graph_dense() { return graph_forms(graph::StochasticGraphLayer::make(adjacency(), kNodes, kFeatures, 82)); }

Bits graph_sparse() {
    const auto l = graph::StochasticGraphLayer::from_dense_auto(adjacency(), kNodes, kFeatures, 82, 1.0);
    EXPECT_TRUE(l.is_sparse());
    return graph_forms(l);
}

Bits attention_forward_sc() {
    const std::size_t n_q = 3, n_k = 6, d = 4, d_v = 5;
    const std::vector<double> q = values(n_q * d, 7), k = values(n_k * d, 8), v = values(n_k * d_v, 9);
    const attention::StochasticAttention a = attention::StochasticAttention::make(d, std::nullopt);
    return bits(a.forward_sc({q, n_q, d}, {k, n_k, d}, {v, n_k, d_v}, kLength, 83));
}

// Five variables over enough samples that the sums run over several blocks.
Bits phi_star() {
    const std::size_t n = 5, T = 1500;
    rng::Xoshiro256pp g(10);
    std::vector<double> x(n * T);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t i = 0; i < n; ++i)
            x[i * T + t] = g.next_f64() - 0.5 + (t > 0 ? 0.6 * x[((i + 1) % n) * T + t - 1] : 0.0);
    const double r = phi::phi_star(x.data(), n, T, static_cast<std::ptrdiff_t>(T * sizeof(double)), sizeof(double), 1);
    return bits(std::span(&r, 1));
}

struct Form {
    const char* name;
    Bits (*run)();
};

const Form kForms[] = {
    {"dense layer: weights and packed weights", dense_packing},
    {"dense layer: forward", dense_forward},
    {"dense layer: forward_fused and its reference", dense_forward_fused},
    {"dense layer: batch forward", dense_forward_batch},
    {"dense layer: pre-packed forwards", dense_forward_prepacked},
    {"graph layer, dense adjacency", graph_dense},
    {"graph layer, CSR adjacency", graph_sparse},
    {"attention: forward_sc", attention_forward_sc},
    {"phi_star", phi_star},
};

std::string hex(uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

::testing::AssertionResult same_bits(const Bits& got, const Bits& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " values, the portable tier gives " << want.size();
    for (std::size_t k = 0; k < got.size(); ++k)
        if (got[k] != want[k])
            return ::testing::AssertionFailure() << "value " << k << " is " << hex(got[k]) << ", the portable tier's "
                                                 << hex(want[k]);
    return ::testing::AssertionSuccess();
}

class LayerTiers : public TierTest {};

TEST_P(LayerTiers, EveryFormGivesThePortableBits) {
    for (const Form& f : kForms) {
        const Bits want = on_portable(f.run);
        ASSERT_FALSE(want.empty()) << f.name;
        EXPECT_TRUE(same_bits(f.run(), want)) << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, LayerTiers, kWideTiers, TierName());

}  // namespace
