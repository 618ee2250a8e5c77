#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pool/thread_choice.hpp"

namespace {

using pool::ThreadChoice;

// A loop's time on k threads: the work shared out, plus what each helper costs.
using Cost = std::function<double(std::size_t k)>;

struct Drive {
    std::vector<std::size_t> used;  // the threads of every call
    double spent = 0.0;             // the calls' time in all
};

// Makes `calls` calls of a loop whose time on k threads is cost(k), timed where the choice
// asks; `noise(i)` multiplies the time of call i.
Drive drive(ThreadChoice& c, std::size_t calls, const Cost& cost,
            const std::function<double(std::size_t)>& noise = [](std::size_t) { return 1.0; }) {
    Drive d;
    for (std::size_t i = 0; i < calls; ++i) {
        const std::size_t k = c.threads();
        const double t = cost(k) * noise(i);
        d.used.push_back(k);
        d.spent += t;
        if (c.wants_time()) c.record(t); else c.untimed();
    }
    return d;
}

double best_of(const Cost& cost, std::size_t most) {
    double b = cost(1);
    for (std::size_t k = 2; k <= most; ++k) b = std::min(b, cost(k));
    return b;
}

struct Shape {
    std::string name;
    std::size_t most;
    Cost cost;
    std::size_t best;  // the threads it must settle on
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class Shapes : public ::testing::TestWithParam<Shape> {};

// Whatever the shape of the cost, the choice settles on the fastest count within its first
// rounds and then spends at most a few per cent more than that count would.
TEST_P(Shapes, SettlesOnTheFastestAndStaysCheap) {
    const Shape& s = GetParam();
    ThreadChoice c(s.most);
    c.pause();
    drive(c, 60, s.cost);
    EXPECT_EQ(c.threads(), s.best);
    const Drive later = drive(c, 20000, s.cost);
    std::size_t on_best = 0;
    for (const std::size_t k : later.used) on_best += k == s.best;
    EXPECT_GT(on_best, later.used.size() * 85 / 100);
    EXPECT_LT(later.spent, 1.03 * 20000 * best_of(s.cost, s.most));
}

INSTANTIATE_TEST_SUITE_P(
    Choice, Shapes,
    ::testing::Values(
        // Too small for any helper: each costs more than its share saves.
        Shape{"small", 8, [](std::size_t k) { return 4.0 + 1.5 * static_cast<double>(k - 1); }, 1},
        // Large: every thread pays.
        Shape{"large", 8, [](std::size_t k) { return 200.0 / static_cast<double>(k) + 1.0; }, 8},
        // In between: the sum of shares and hand-offs is least at 4.
        Shape{"middle", 8, [](std::size_t k) { return 32.0 / static_cast<double>(k) + 2.0 * static_cast<double>(k); }, 4},
        // Two threads gain a little, more lose: a close call next to one.
        Shape{"two", 8, [](std::size_t k) { return k == 1 ? 10.0 : k == 2 ? 8.0 : 8.0 + static_cast<double>(k); }, 2},
        // A pool of 5: the candidates end at 5.
        Shape{"five", 5, [](std::size_t k) { return 100.0 / static_cast<double>(k); }, 5}),
    [](const auto& info) { return info.param.name; });

// The candidates: 1, 2, 3, 4, then steps of about half again, and the most threads.
TEST(ThreadChoice, Candidates) {
    for (const auto& [most, want] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
             {0, {1}}, {1, {1}}, {2, {1, 2}}, {5, {1, 2, 3, 4, 5}}, {8, {1, 2, 3, 4, 6, 8}},
             {20, {1, 2, 3, 4, 6, 8, 12, 16, 20}}, {64, {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64}}}) {
        EXPECT_EQ(ThreadChoice(most).candidates(), want) << most;
        EXPECT_EQ(ThreadChoice(most).max_threads(), want.back());
    }
}

// A loop too small for any helper tries only the most threads and two, each for a few calls
// of a round, and never the others.
TEST(ThreadChoice, ASmallLoopTriesLittle) {
    ThreadChoice c(8);
    const Drive d = drive(c, 5000, [](std::size_t k) { return static_cast<double>(k); });
    std::vector<std::size_t> count(9, 0);
    for (const std::size_t k : d.used) ++count[k];
    EXPECT_EQ(count[3] + count[4] + count[6], 0u);
    EXPECT_GT(count[8], 0u);
    EXPECT_GT(count[2], 0u);
    EXPECT_LT(d.spent, 1.02 * 5000);
}

// A pool of one worker has nothing to choose: no call is timed.
TEST(ThreadChoice, OneThreadNeverTimes) {
    ThreadChoice c(1);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(c.threads(), 1u);
        EXPECT_FALSE(c.wants_time());
        c.untimed();
    }
}

// The machine's load changes: helpers that paid stop paying (other processes took the cores),
// and the choice follows within a few rounds, then follows back when the load goes.
TEST(ThreadChoice, FollowsAChangeOfLoad) {
    const Cost idle = [](std::size_t k) { return 64.0 / static_cast<double>(k) + 0.5; };
    const Cost busy = [](std::size_t k) { return k == 1 ? 64.0 : 64.0 + 40.0 * static_cast<double>(k); };
    ThreadChoice c(8);
    drive(c, 2000, idle);
    EXPECT_EQ(c.threads(), 8u);
    const Drive d = drive(c, 2000, busy);
    EXPECT_EQ(c.threads(), 1u);
    // Found within the first 150 calls of the change: from there on one thread for 500 calls.
    std::size_t settled = 0;
    for (std::size_t i = 0; i < d.used.size(); ++i)
        if (d.used[i] != 1) settled = i + 1;
        else if (i + 1 - settled == 500) break;
    EXPECT_LT(settled, 150u);
    EXPECT_LT(d.spent, 1.05 * 2000 * 64.0);
    drive(c, 5000, idle);
    EXPECT_EQ(c.threads(), 8u);
}

// Runs of consecutive calls on k threads: the trials of k, and the stays on it.
std::size_t visits(const std::vector<std::size_t>& used, std::size_t k) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < used.size(); ++i) n += used[i] == k && (i == 0 || used[i - 1] != k);
    return n;
}

// An end far behind the choice is tried in fewer and fewer rounds, the neighbours in every one;
// yet it is still tried now and then.
TEST(ThreadChoice, AFarEndRests) {
    const Cost cost = [](std::size_t k) { return 64.0 / static_cast<double>(k) + 0.5; };
    ThreadChoice c(8);
    // Noise that moves the mean of the timed calls now and then, so that rounds come often.
    const Drive d = drive(c, 60000, cost, [](std::size_t i) { return i / 500 % 2 ? 1.4 : 1.0; });
    const std::size_t one = visits(d.used, 1), six = visits(d.used, 6);
    EXPECT_GT(six, 40u);
    EXPECT_LT(one * 3, six);
    EXPECT_GE(one, 3u);
}

// While fewer threads than the choice are tried, the choice's workers keep looking; otherwise
// only those of the calls.
TEST(ThreadChoice, TrialsKeepTheChoicesWorkersLooking) {
    const Cost cost = [](std::size_t k) { return 64.0 / static_cast<double>(k) + 0.5; };
    ThreadChoice c(8);
    std::size_t below = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::size_t k = c.threads();
        below += k < 8;
        EXPECT_EQ(c.keep(), 8u) << i;
        if (c.wants_time()) c.record(cost(k)); else c.untimed();
    }
    EXPECT_GT(below, 0u);
    ThreadChoice small(8);
    drive(small, 3000, [](std::size_t k) { return static_cast<double>(k); });
    EXPECT_EQ(small.threads(), 1u);
    EXPECT_EQ(small.keep(), 1u);
}

// A call now and then that the system interrupts (a thousand times its usual time) moves no
// choice, whichever candidate it falls on.
TEST(ThreadChoice, AnInterruptedCallMovesNothing) {
    const Cost cost = [](std::size_t k) { return 32.0 / static_cast<double>(k) + 2.0 * static_cast<double>(k); };
    for (std::size_t every : {7u, 11u, 13u, 29u}) {
        ThreadChoice c(8);
        const Drive d = drive(c, 20000, cost, [every](std::size_t i) { return i % every == 3 ? 1000.0 : 1.0; });
        std::size_t on_best = 0;
        for (std::size_t i = 200; i < d.used.size(); ++i) on_best += d.used[i] == 4;
        EXPECT_GT(on_best, (d.used.size() - 200) * 9 / 10) << every;
    }
}

// The choice sees only the times it is given: equal times give equal choices.
TEST(ThreadChoice, EqualTimesGiveEqualChoices) {
    const Cost cost = [](std::size_t k) { return std::fmod(static_cast<double>(k) * 7.3, 5.0) + 1.0; };
    ThreadChoice a(8), b(8);
    EXPECT_EQ(drive(a, 5000, cost).used, drive(b, 5000, cost).used);
}

}  // namespace

namespace {

// The calls of a drive from the last one not on k, to its end, all on k.
std::size_t last_off(const std::vector<std::size_t>& used, std::size_t k) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < used.size(); ++i)
        if (used[i] != k) last = i + 1;
    return last;
}

}  // namespace

// Each thread fewer costs 1% more: no challenger wins by the margin, so the most threads stay.
TEST(ThreadChoice, KeepsTheMostWhenFewerAreALittleSlower) {
    const Cost cost = [](std::size_t k) {
        const std::vector<std::size_t> cand = ThreadChoice(8).candidates();
        const auto below = cand.end() - std::find(cand.begin(), cand.end(), k) - 1;
        return 100.0 * std::pow(1.01, static_cast<double>(below));
    };
    ThreadChoice c(8);
    const Drive d = drive(c, 20000, cost);
    EXPECT_EQ(c.threads(), 8u);
    EXPECT_GT(static_cast<std::size_t>(std::count(d.used.begin(), d.used.end(), 8u)), d.used.size() * 95 / 100);
}

// After the costs change, the neighbour in the direction that won last is tried first: here
// the choice came down from 8 to 4, and below 4 lies the fastest count (2), while above it a
// slower one (6) that would also beat 4.
TEST(ThreadChoice, TriesTheWinningDirectionFirst) {
    const Cost before = [](std::size_t k) { return 32.0 / static_cast<double>(k) + 2.0 * static_cast<double>(k); };
    ThreadChoice c(8);
    drive(c, 3000, before);
    ASSERT_EQ(c.threads(), 4u);
    const Cost after = [](std::size_t k) {
        switch (k) {
            case 1: return 120.0;
            case 2: return 50.0;
            case 3: return 70.0;
            case 4: return 100.0;
            case 6: return 80.0;
            default: return 110.0;
        }
    };
    drive(c, 3000, after);
    EXPECT_EQ(c.threads(), 2u);
}

// A load that slowed every count (one thread least) ends: the count in use gets faster, and
// the choice goes back to the most threads within a few hundred calls, not at the next
// scheduled round.
TEST(ThreadChoice, ComesBackSoonWhenALoadEnds) {
    const Cost idle = [](std::size_t k) { return 64.0 / static_cast<double>(k) + 0.5; };
    const Cost busy = [](std::size_t k) { return k == 1 ? 128.0 : 128.0 + 80.0 * static_cast<double>(k); };
    ThreadChoice c(8);
    drive(c, 2000, idle);
    ASSERT_EQ(c.threads(), 8u);
    drive(c, 3000, busy);
    ASSERT_EQ(c.threads(), 1u);
    const Drive d = drive(c, 3000, idle);
    EXPECT_EQ(c.threads(), 8u);
    EXPECT_LT(last_off(d.used, 8), 400u);
}

// After a pause the first kWarmMore calls, while the workers come back, are not timed; then
// the choice times its calls again.
TEST(ThreadChoice, APauseLeavesItsFirstCallsUntimed) {
    const Cost cost = [](std::size_t k) { return 32.0 / static_cast<double>(k) + 2.0 * static_cast<double>(k); };
    ThreadChoice c(8);
    drive(c, 5000, cost);
    c.pause();
    for (int i = 0; i < ThreadChoice::kWarmMore; ++i) {
        EXPECT_FALSE(c.wants_time()) << i;
        c.untimed();
    }
    bool timed = false;
    for (std::size_t i = 0; i < ThreadChoice::kTimeEvery && !timed; ++i) {
        timed = c.wants_time();
        if (timed) c.record(cost(c.threads())); else c.untimed();
    }
    EXPECT_TRUE(timed);
}

using pool::WakeRule;

namespace {

constexpr double us = 1e-6, ms = 1e-3;

// Runs `runs` runs of `steps` steps, `gap` apart, on the calling thread while they are not
// worth waking the workers for; returns the steps run alone before that changed (all of them
// when it never did). The first `cold` steps of each run take `first`, the others `step`.
int alone_steps(WakeRule& w, int runs, int steps, double step, double gap, int cold = 0, double first = 0.0) {
    int alone = 0;
    for (int r = 0; r < runs; ++r) {
        w.run(gap);
        for (int t = 0; t < steps; ++t) {
            if (w.worth()) return alone;
            w.step(t < cold ? first : step, steps - t - 1);
            ++alone;
        }
    }
    return alone;
}

}  // namespace

// A long run is worth waking the workers for once its first few steps show its pace; a short
// one never is.
TEST(WakeRule, ALongRunWakesAtOnceAShortOneNever) {
    WakeRule longer;
    EXPECT_EQ(alone_steps(longer, 1, 1000, 36 * us, 1.0), WakeRule::kSure);
    WakeRule shorter;
    EXPECT_EQ(alone_steps(shorter, 1, 5, 36 * us, 1.0), 5);
    EXPECT_FALSE(shorter.worth());
}

// A run whose work stays below kWorth is not worth it for its slow first steps, which at their
// pace would make it so; one whose pace after them is worth it still wakes the workers early.
TEST(WakeRule, ARunIsJudgedByItsFastestStepsNotItsFirst) {
    const int steps = 1000;
    const double pace = 0.5 * WakeRule::kWorth / steps;
    WakeRule small;
    EXPECT_EQ(alone_steps(small, 1, steps, pace, 1.0, 2, 10 * pace), steps);
    EXPECT_FALSE(small.worth());
    WakeRule large;
    EXPECT_EQ(alone_steps(large, 1, steps, 4 * pace, 1.0, 2, 10 * pace), WakeRule::kSure);
}

// Runs of 10 steps every 10 ms never wake the workers, however many: the time between them
// clears their work. Runs back to back, a few microseconds apart, add up until they are worth
// it, after about kWorth of work.
TEST(WakeRule, RunsCloseTogetherAddUpAndRunsFarApartNever) {
    WakeRule sparse;
    EXPECT_EQ(alone_steps(sparse, 1000, 10, 60 * us, 10 * ms), 10000);
    WakeRule loop;
    const int alone = alone_steps(loop, 1000, 1, 36 * us, 10 * us);
    EXPECT_LT(alone, 1000);
    EXPECT_NEAR(alone * 36 * us, WakeRule::kWorth, 36 * us);
}

// Once the workers take part, a stream that finds them asleep again starts from nothing.
TEST(WakeRule, TheWorkersTakingPartStartsAnew) {
    WakeRule w;
    ASSERT_LT(alone_steps(w, 1000, 1, 36 * us, 10 * us), 1000);
    ASSERT_TRUE(w.worth());
    w.woken();
    EXPECT_FALSE(w.worth());
    EXPECT_EQ(alone_steps(w, 1, 5, 36 * us, 5 * us), 5);
}
