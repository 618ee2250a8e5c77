#include "thread_choice.hpp"

#include <algorithm>
#include <array>

namespace pool {
namespace {

constexpr std::size_t kNone = ~std::size_t{0};

// The mean without the largest quarter of the figures (calls that the system interrupted), or
// the smallest of fewer than three.
double robust_mean(const double* x, std::size_t n) {
    static_assert(ThreadChoice::kTimed <= 16 && ThreadChoice::kWindow <= 16);
    std::array<double, 16> sorted{};
    std::copy(x, x + n, sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + n);
    if (n < 3) return sorted[0];
    const std::size_t keep = n - std::max<std::size_t>(1, n / 4);
    double sum = 0.0;
    for (std::size_t i = 0; i < keep; ++i) sum += sorted[i];
    return sum / static_cast<double>(keep);
}

}  // namespace

ThreadChoice::ThreadChoice(std::size_t max_threads) {
    if (max_threads < 1) max_threads = 1;
    // 1, 2, 3, 4, 6, 8, 12, 16, ...: each about 1.5 times the last, and the most threads.
    for (std::size_t k = 1; k < max_threads;) {
        cand_.push_back(k);
        k = k < 4 ? k + 1 : (k & (k - 1)) == 0 ? k + k / 2 : k / 3 * 4;
    }
    cand_.push_back(max_threads);
    score_.assign(cand_.size(), 0.0);
    scored_.assign(cand_.size(), 0);
    cost_calls_.assign(cand_.size(), 0);
    // The first round starts with the most threads: where they pay, they pay the most, and
    // a loop too small for them costs little on them for a few calls.
    inc_ = cur_ = cand_.size() - 1;
    if (cand_.size() > 1) {
        start_round();
        warm_left_ = kWarmMore;  // the workers come from sleep
    }
}

bool ThreadChoice::wants_time() const {
    if (cand_.size() == 1 || skip_ > 0) return false;
    if (trying_) return warm_left_ == 0;
    return stay_calls_ % kTimeEvery == kTimeEvery - 1;
}

void ThreadChoice::call(bool timed, double time) {
    if (cand_.size() == 1) return;
    if (skip_ > 0) {
        --skip_;
        if (trying_) ++cost_calls_[cur_]; else ++stay_calls_;
        return;
    }
    if (trying_) {
        ++cost_calls_[cur_];
        if (warm_left_ > 0) {
            --warm_left_;
            return;
        }
        if (!timed) return;
        samples_[n_samples_++] = time;
        const double fastest = *std::min_element(samples_.begin(), samples_.begin() + n_samples_);
        const bool hopeless = n_samples_ >= 2 && cur_ != inc_ && scored_[inc_] && fastest > kAbandon * score_[inc_];
        if (n_samples_ == kTimed || hopeless) end_trial(robust_mean(samples_.data(), n_samples_));
        return;
    }
    ++stay_calls_;
    if (timed) {
        window_[n_window_ % kWindow] = time;
        ++n_window_;
        if (n_window_ >= kWindow && stay_calls_ >= kMinDrift) {
            const double now = robust_mean(window_.data(), kWindow), was = score_[inc_];
            if (now > kDrift * was || now * kDrift < was) {
                start_round();
                return;
            }
        }
    }
    if (stay_calls_ >= kMinStay && static_cast<double>(stay_calls_) * score_[inc_] >= wait_) start_round();
}

void ThreadChoice::start_round() {
    std::fill(scored_.begin(), scored_.end(), 0);
    std::fill(cost_calls_.begin(), cost_calls_.end(), 0);
    trying_ = true;
    // The choice in use was timed meanwhile: those calls are its figure.
    if (n_window_ >= kWindow) {
        score_[inc_] = robust_mean(window_.data(), kWindow);
        scored_[inc_] = 1;
        next_trial_or_end();
        return;
    }
    start_trial(inc_);
}

void ThreadChoice::next_trial_or_end() {
    const std::size_t next = next_trial();
    if (next == kNone) end_round(); else start_trial(next);
}

std::size_t ThreadChoice::next_trial() const {
    // The two ends first, where a change of load shows first, unless they rest.
    if (!scored_.back() && rest_[1] == 0) return cand_.size() - 1;
    if (!scored_.front() && rest_[0] == 0) return 0;
    for (const int d : {dir_, -dir_}) {
        if (d < 0 ? inc_ == 0 : inc_ + 1 == cand_.size()) continue;
        const std::size_t c = d < 0 ? inc_ - 1 : inc_ + 1;
        if (!scored_[c]) return c;
    }
    return kNone;
}

void ThreadChoice::start_trial(std::size_t c) {
    trying_ = true;
    warm_left_ = c == cur_ ? 0 : c > cur_ ? kWarmMore : kWarmFewer;
    cur_ = c;
    n_samples_ = 0;
}

void ThreadChoice::end_trial(double score) {
    score_[cur_] = score;
    scored_[cur_] = 1;
    if (cur_ != inc_ && score < score_[inc_] * (1.0 - kMargin)) {
        dir_ = cur_ > inc_ ? 1 : -1;
        inc_ = cur_;
    }
    next_trial_or_end();
}

void ThreadChoice::end_round() {
    // What the round's trials cost beyond the winner's figure, each of its calls counted at
    // its candidate's figure.
    double excess = 0.0;
    for (std::size_t c = 0; c < cand_.size(); ++c)
        if (scored_[c] && score_[c] > score_[inc_]) excess += cost_calls_[c] * (score_[c] - score_[inc_]);
    wait_ = kCostRatio * excess;
    for (int e = 0; e < 2; ++e) {
        const std::size_t c = e == 0 ? 0 : cand_.size() - 1;
        if (c == inc_) {
            rest_[e] = rest_len_[e] = 0;
        } else if (!scored_[c]) {
            if (rest_[e] > 0) --rest_[e];
        } else if (score_[c] > kFar * score_[inc_]) {
            rest_len_[e] = static_cast<uint8_t>(std::min<int>(kMostRest, std::max(1, 2 * rest_len_[e])));
            rest_[e] = rest_len_[e];
        } else {
            rest_[e] = rest_len_[e] = 0;
        }
    }
    trying_ = false;
    if (cur_ != inc_) skip_ = 1;  // back to the winner: its first call warms up
    cur_ = inc_;
    stay_calls_ = 0;
    n_window_ = 0;
}

}  // namespace pool
