// How long the workers of a stream of seated loops (the steps of a run, and the runs that follow
// closely) keep looking for work after each loop before they sleep.
//
// Looking costs a processor for as long as it lasts; sleeping costs a wake-up when the next
// loop comes, and on some systems threads that sleep after little work are woken two or three
// to a processor, which slows the steps that follow for tens of milliseconds. So the workers
// look for work for as long as the stream's work pays for. The balance is the work of the
// stream's loops less the time between them, which the workers spent looking; they look for a
// share of it after each loop. Loops that come back to back, with less time between them than
// their work, keep them looking; loops far apart let them sleep soon after each, having looked
// for a share of their work; after a long run they look for at most kMost. A loop that comes
// after they slept starts a new stream.
//
// Plain arithmetic on the times it is given, in seconds: tests drive it with made-up times.
#pragma once
#include <algorithm>

namespace pool {

class SpinBudget {
public:
    static constexpr double kShare = 0.25;   // of the balance, looked for after a loop
    static constexpr double kLeast = 50e-6;  // looked for after any loop
    static constexpr double kMost = 4e-3;    // looked for at most

    // A loop that took `work` and began `gap` after the last one ended.
    void loop(double gap, double work) {
        balance_ = gap > span() ? 0.0 : std::max(0.0, balance_ - std::max(0.0, gap));
        balance_ = std::min(kMost / kShare, balance_ + std::max(0.0, work));
    }
    // How long the workers look for work after the last loop.
    double span() const { return std::clamp(kShare * balance_, kLeast, kMost); }

private:
    double balance_ = 0.0;
};

// Whether a stream of steps that finds the workers asleep has work enough to wake them. Waking
// them costs a wake-up each, and as much again before they take part (some 100 to 300 us in
// all, measured on 8 virtual cores), and the thread choice's first round on them as much
// again: a 3,000-neuron run of 4.6 ms took 5.6 to 6.9 ms when it woke them. Threads woken for short
// spells of work also come to be placed two or three to a processor, where the runs that
// follow stay slow for tens of milliseconds. So the steps run on the calling thread alone,
// timed, while the stream's work so far and its steps left stay below kWorth, some ten times
// that cost. The steps left are reckoned at the pace of the run's fastest step once kSure have
// run: a run's first steps are the slowest, while its data comes back to the caches. Runs close
// together add up: the time between them beyond kLull (what a caller's own work between calls
// in a loop takes) is paid from the work, so that runs far apart never do.
class WakeWorth {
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
    // Whether the stream is worth waking the workers for, until they take part.
    bool worth() const { return worth_; }
    // The workers take part: the next stream that finds them asleep starts anew.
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
