// The network runner's side of the pool: how many threads a loop that runs again and again (a
// network's step in a run) takes, chosen from what its calls take where it runs (ThreadChoice);
// and whether a run that finds the workers asleep is worth waking them for (WakeRule).
//
// ThreadChoice. What a hand-off to the pool costs differs several-fold between machines, and
// with the load of other processes, so no constant decides how many threads the loop takes:
// it is timed with the choice in use and, now and then, with other counts, and keeps the
// fastest. The candidates are 1, 2, 3, 4, 6, 8, 12, ... up to the most threads.
//
// The choice moves between these states:
//   stay     the choice in use; one call in kTimeEvery is timed. A round starts when the mean
//            of the last kWindow timed calls drifts kDrift away from the choice's figure,
//            either way (kMinDrift calls after the last round at the least), or once kMinStay
//            calls have passed and the time spent with the choice is kCostRatio times what
//            the last round's losing trials cost, so that looking costs a small share of the
//            time.
//   round    trials in turn: the choice in use (only when no window of its timed calls stands
//            as its figure, as in the first round), then the most threads and one thread (the
//            two ends, where a change of load shows first) unless they rest, then the
//            neighbours of the fastest so far, the winning direction first, moving on while
//            trials win; then stay. The first round starts with the most threads: where they
//            pay they pay the most, and a loop too small for them loses little on them for a
//            few calls.
//   trial    kTimed scored calls of one candidate (their mean leaves out the slowest quarter,
//            calls that the system interrupted), ended after two when far behind (kAbandon); a
//            challenger wins when faster than the best by kMargin, so that noise does not move
//            the choice.
//   warm-up  calls that are not scored: the first kWarmMore of a trial with more threads than
//            the last (their workers come from sleep); and calls that are not timed at all: the
//            first kWarmMore after a pause, and the first back on the winner after a round.
//   rest     an end far behind the winner (kFar) is left out of the next round, then of more
//            rounds each time it is found so (up to kMostRest), since its trials are the
//            dearest of a round and, on a noisy machine, rounds come often; a change of load
//            still reaches it through the neighbours.
//
// Plain arithmetic on the times it is given, in any unit: tests drive it with made-up times.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pool {

class ThreadChoice {
public:
    // Chooses among 1 to max_threads threads (at least 1).
    explicit ThreadChoice(std::size_t max_threads = 1);

    std::size_t max_threads() const { return cand_.back(); }
    const std::vector<std::size_t>& candidates() const { return cand_; }
    // The threads the next call takes.
    std::size_t threads() const { return cand_[cur_]; }
    // The threads the loop keeps looking for work: while fewer than the choice in use are
    // tried, the choice's, so that they are at hand again without a wake-up (which costs more
    // than the trial on some machines, and may put two of them on one processor).
    std::size_t keep() const { return trying_ ? std::max(cand_[cur_], cand_[inc_]) : cand_[cur_]; }
    // Whether the next call should be timed: record() then follows it, else untimed().
    bool wants_time() const;
    // The time the call took with threads(), or that it was not timed.
    void record(double time) { call(true, time); }
    void untimed() { call(false, 0.0); }
    // The next calls follow a pause (a run that starts after the workers have gone to sleep):
    // the first kWarmMore, while the workers come back, say nothing of the choice and are not
    // timed.
    void pause() { skip_ = std::max(skip_, kWarmMore); }

    // Tuning, shared with the tests.
    // Calls after a change that are not scored: none where threads leave (the first call,
    // whose data comes back to the caller's cache, is the slowest of its trial and left out of
    // its mean), a few where threads join, whose processors may have been idle and take a few
    // calls to come up to speed.
    static constexpr int kWarmFewer = 0;
    static constexpr int kWarmMore = 3;
    static constexpr int kTimed = 6;         // scored calls of a trial
    static constexpr double kMargin = 0.03;  // a challenger must be this much faster
    static constexpr double kAbandon = 1.5;  // a trial this much slower after 2 calls stops
    static constexpr double kCostRatio = 100.0;
    static constexpr std::size_t kMinStay = 1024;  // calls between rounds at least, or
    static constexpr std::size_t kMinDrift = 64;   // this many when the load changed
    static constexpr std::size_t kTimeEvery = 4;  // between rounds, one call in this many is timed
    static constexpr std::size_t kWindow = 8;     // timed calls whose mean is compared
    static constexpr double kDrift = 1.3;         // a mean this far off the figure starts a round
    static constexpr double kFar = 1.25;          // an end this much slower than the choice rests
    static constexpr uint8_t kMostRest = 8;       // rounds an end rests at most

private:
    void call(bool timed, double time);
    void start_round();
    std::size_t next_trial() const;
    void next_trial_or_end();
    void start_trial(std::size_t c);
    void end_trial(double score);
    void end_round();

    std::vector<std::size_t> cand_;
    std::vector<double> score_;
    std::vector<uint8_t> scored_;      // scored in this round
    std::vector<uint32_t> cost_calls_;  // calls each candidate took in this round
    std::array<uint8_t, 2> rest_{}, rest_len_{};  // rounds left out, and the last rest, of each end
    std::size_t inc_ = 0, cur_ = 0;    // the incumbent, and the candidate in use
    bool trying_ = false;
    int skip_ = 0;  // calls left that are not timed
    int dir_ = 1;
    int warm_left_ = 0, n_samples_ = 0;
    std::array<double, kTimed> samples_{};
    std::size_t stay_calls_ = 0;
    double wait_ = 0.0;
    std::array<double, kWindow> window_{};
    std::size_t n_window_ = 0;
};

// WakeRule. Whether the steps of runs that find the workers asleep are worth waking them for.
// Waking them costs a wake-up each, and as much again before they take part (some 100 to 300
// us in all, measured on 8 virtual cores), and the thread choice's first round on them as much
// again: a 3,000-neuron run of 4.6 ms took 5.6 to 6.9 ms when it woke them. Threads woken for
// short spells of work also come to be placed two or three to a processor, where the runs that
// follow stay slow for tens of milliseconds. So the steps run on the calling thread alone,
// timed, until the work of this run's steps so far and of the runs close before it, plus the
// steps left at the pace of this run's fastest step (once kSure have run), reaches kWorth, some
// ten times that cost. The fastest step, because a run's first steps are the slowest while its
// data comes back to the caches: a 3,000-neuron run(3000) wakes them at its fourth step, a
// run(1000) never. Runs close together add up: the time between two beyond kLull (what a
// caller's own work between calls in a loop takes) is paid from the work, so that runs far
// apart never do.
//
// Plain arithmetic on the times it is given, in seconds: tests drive it with made-up times.
class WakeRule {
public:
    static constexpr double kWorth = 10e-3;
    static constexpr double kLull = 200e-6;
    static constexpr int kSure = 3;

    // A run begins `gap` after the last one ended, its workers asleep.
    void run(double gap) {
        if (!worth_) work_ = std::max(0.0, work_ - std::max(0.0, gap - kLull));
        steps_ = 0;
        fastest_ = 0.0;
    }
    // A step on the calling thread took `step`, with `left` steps of the run still to come.
    void step(double step, double left) {
        step = std::max(0.0, step);
        work_ += step;
        fastest_ = steps_ == 0 ? step : std::min(fastest_, step);
        ++steps_;
        if (work_ >= kWorth || (steps_ >= kSure && work_ + fastest_ * left >= kWorth)) worth_ = true;
    }
    // Whether the runs are worth waking the workers for, until they take part.
    bool worth() const { return worth_; }
    // The workers take part: runs that find them asleep again start from nothing.
    void woken() {
        work_ = 0.0;
        worth_ = false;
    }

private:
    double work_ = 0.0, fastest_ = 0.0;
    int steps_ = 0;
    bool worth_ = false;
};

}  // namespace pool
