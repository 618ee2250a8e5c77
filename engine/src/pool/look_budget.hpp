// How long the workers of a stream of seated loops (the steps of a run, and of the runs that
// follow closely) look for work after each loop before they sleep.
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

class LookBudget {
public:
    static constexpr double kShare = 0.25;   // of the balance, looked for after a loop
    static constexpr double kLeast = 50e-6;  // looked for after any loop
    static constexpr double kMost = 4e-3;    // looked for at most

    // A loop that took `work` and began `gap` after the last one ended.
    void loop(double gap, double work) {
        balance_ = gap > look() ? 0.0 : std::max(0.0, balance_ - std::max(0.0, gap));
        balance_ = std::min(kMost / kShare, balance_ + std::max(0.0, work));
    }
    // How long the workers look for work after the last loop.
    double look() const { return std::clamp(kShare * balance_, kLeast, kMost); }

private:
    double balance_ = 0.0;
};

}  // namespace pool
