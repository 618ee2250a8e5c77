// Predictive XOR coding of spike trains.
#include "bindings.hpp"
#include "numpy.hpp"
#include "predictive_coding.hpp"

namespace py {

namespace pc = predictive_coding;
using I8 = np::Array<int8_t, 1>;
using U64 = np::Array<uint64_t, 1>;

// Builds the Python result of both encoders: a tuple of the coded values, moved into a numpy
// array, and the second value of the pair unchanged.
static Ref coded(std::pair<std::vector<int8_t>, std::size_t>&& r) {
    Ref arr = np::array(std::move(r.first));
    return Ref::check(to_py(std::make_tuple(std::move(arr), r.second)));
}

Ref prediction_error_function() {
    return function<[](U64 predicted, U64 actual, std::size_t length) {
        // Two statements: the arguments of one call are read in no fixed order.
        const auto p = predicted.slice("predicted array must be contiguous: ");
        const auto a = actual.slice("actual array must be contiguous: ");
        // Both slices are taken before the call, so a non-contiguous `predicted` array is reported
        // before `actual` is checked.
        return pc::prediction_error(p, a, length);
    }>("py_prediction_error", {arg("predicted"), arg("actual"), arg("length")});
}

Ref predict_xor_ema_function() {
    return function<[](I8 spikes, std::size_t n, double alpha, double threshold) {
        // A non-contiguous `spikes` array stops with the message prefix given here. The pair the
        // encoder returns becomes an (array, number) tuple through `coded`.
        return coded(pc::predict_and_xor_ema(spikes.slice("spikes must be contiguous: "), n, alpha, threshold));
    }>("py_predict_xor_ema", {arg("spikes"), arg("n_channels"), arg("alpha"), arg("threshold")});
}

Ref predict_xor_lfsr_function() {
    return function<[](I8 spikes, std::size_t n, int32_t alpha_q8, uint16_t seed) {
        // The LFSR form takes an integer `alpha_q8` and a 16-bit seed in place of the EMA form's
        // two doubles.
        return coded(pc::predict_and_xor_lfsr(spikes.slice("spikes must be contiguous: "), n, alpha_q8, seed));
    }>("py_predict_xor_lfsr", {arg("spikes"), arg("n_channels"), arg("alpha_q8"), arg("seed")});
}

Ref recover_xor_ema_function() {
    return function<[](I8 errors, std::size_t n, double alpha, double threshold) {
        // Unlike the encoders, recovery returns a single numpy array, not a tuple.
        return np::array(pc::xor_and_recover_ema(errors.slice("errors must be contiguous: "), n, alpha, threshold));
    }>("py_recover_xor_ema", {arg("errors"), arg("n_channels"), arg("alpha"), arg("threshold")});
}

Ref recover_xor_lfsr_function() {
    return function<[](I8 errors, std::size_t n, int32_t alpha_q8, uint16_t seed) {
        return np::array(pc::xor_and_recover_lfsr(errors.slice("errors must be contiguous: "), n, alpha_q8, seed));
    }>("py_recover_xor_lfsr", {arg("errors"), arg("n_channels"), arg("alpha_q8"), arg("seed")});
}

}  // namespace py
