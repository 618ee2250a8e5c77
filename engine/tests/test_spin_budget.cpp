#include <gtest/gtest.h>

#include <algorithm>

#include "spin_budget.hpp"

using pool::SpinBudget;

namespace {

constexpr double us = 1e-6, ms = 1e-3;

// Feeds `loops` loops of `work` each, `gap` apart (the first after `first_gap`), and returns
// how many of the gaps outlasted the span before them: each is a stream that ended, its
// workers asleep.
int feed(SpinBudget& b, int loops, double work, double gap, double first_gap = 0.0) {
    int lapsed = 0;
    for (int i = 0; i < loops; ++i) {
        const double g = i == 0 ? first_gap : gap;
        if (i > 0 && g > b.span()) ++lapsed;
        b.loop(g, work);
    }
    return lapsed;
}

}  // namespace

// Steps back to back, with less time between them than their work, keep the workers looking
// however long the run, and what they look for after it grows to the most, no further.
TEST(SpinBudget, BackToBackStepsKeepTheWorkersLooking) {
    SpinBudget b;
    EXPECT_EQ(feed(b, 5000, 12 * us, 3 * us), 0);
    EXPECT_DOUBLE_EQ(b.span(), SpinBudget::kMost);
    // A pause within the run shorter than the span: still one stream, paid from its balance.
    b.loop(0.9 * b.span(), 12 * us);
    EXPECT_GT(b.span(), SpinBudget::kMost / 2);
}

// The first steps of a stream, on a cold start, keep the workers looking from one to the next
// while the caller's work between them stays below the least span.
TEST(SpinBudget, AStreamStartsWithTheLeastSpan) {
    SpinBudget b;
    EXPECT_DOUBLE_EQ(b.span(), SpinBudget::kLeast);
    EXPECT_EQ(feed(b, 10, 1 * us, 40 * us), 0);
    EXPECT_GE(b.span(), SpinBudget::kLeast);
}

// Runs far apart: after each the workers look for a share of its work, then sleep, and the
// next run starts anew: nothing is carried over the pauses.
TEST(SpinBudget, RunsFarApartLookForAShareOfTheirWork) {
    SpinBudget b;
    for (int run = 0; run < 50; ++run) {
        // run(10): ten steps of 50 us, 2 us apart, every 10 ms.
        EXPECT_EQ(feed(b, 10, 50 * us, 2 * us, 10 * ms), 0) << run;
        const double work = 10 * 50 * us;
        EXPECT_LE(b.span(), SpinBudget::kShare * work) << run;
        EXPECT_GT(b.span(), SpinBudget::kLeast) << run;
        EXPECT_LT(b.span(), 10 * ms) << run;
    }
}

// Looking stops once it has cost more than the work: when the time between loops outgrows
// their work, the balance is spent and the span falls to the least, and the gaps outlast it.
TEST(SpinBudget, LookingStopsOnceItCostsMoreThanTheWork) {
    SpinBudget b;
    feed(b, 1000, 20 * us, 1 * us);
    ASSERT_DOUBLE_EQ(b.span(), SpinBudget::kMost);
    // Short calls with longer Python work between them.
    const int lapsed = feed(b, 400, 10 * us, 200 * us, 200 * us);
    EXPECT_DOUBLE_EQ(b.span(), SpinBudget::kLeast);
    EXPECT_GT(lapsed, 300);
    // What was looked for in all never exceeds the work done plus the least span per loop.
    SpinBudget c;
    double looked = 0.0, work = 0.0;
    for (int i = 0; i < 1000; ++i) {
        const double w = (i % 7 + 1) * 10 * us, g = (i % 5) * 60 * us;
        looked += std::min(g, c.span());
        work += w;
        c.loop(g, w);
    }
    EXPECT_LE(looked, work + 1000 * SpinBudget::kLeast);
}

// A run of 2,000 steps, then nothing: the workers look for kMost at the most.
TEST(SpinBudget, AfterALongRunTheWorkersLookForTheMostAtMost) {
    SpinBudget b;
    feed(b, 2000, 16 * us, 2 * us);
    EXPECT_DOUBLE_EQ(b.span(), SpinBudget::kMost);
    EXPECT_LE(SpinBudget::kMost, 5 * ms);
}

using pool::WakeWorth;

namespace {

// Runs `runs` runs of `steps` steps, `gap` apart, on the calling thread while they are not
// worth waking the workers for; returns the steps run alone before that changed (all of them
// when it never did). The first `cold` steps of each run take `first`, the others `step`.
int alone_steps(WakeWorth& w, int runs, int steps, double step, double gap, int cold = 0, double first = 0.0) {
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
TEST(WakeWorth, ALongRunWakesAtOnceAShortOneNever) {
    WakeWorth longer;
    EXPECT_EQ(alone_steps(longer, 1, 1000, 36 * us, 1.0), WakeWorth::kSure);
    WakeWorth shorter;
    EXPECT_EQ(alone_steps(shorter, 1, 5, 36 * us, 1.0), 5);
    EXPECT_FALSE(shorter.worth());
}

// A run whose work stays below kWorth is not worth it for its slow first steps, which at their
// pace would make it so; one whose pace after them is worth it still wakes the workers early.
TEST(WakeWorth, ARunIsJudgedByItsFastestStepsNotItsFirst) {
    const int steps = 1000;
    const double pace = 0.5 * WakeWorth::kWorth / steps;
    WakeWorth small;
    EXPECT_EQ(alone_steps(small, 1, steps, pace, 1.0, 2, 10 * pace), steps);
    EXPECT_FALSE(small.worth());
    WakeWorth large;
    EXPECT_EQ(alone_steps(large, 1, steps, 4 * pace, 1.0, 2, 10 * pace), WakeWorth::kSure);
}

// Runs of 10 steps every 10 ms never wake the workers, however many: the time between them
// clears their work. Runs back to back, a few microseconds apart, add up until they are worth
// it, after about kWorth of work.
TEST(WakeWorth, RunsCloseTogetherAddUpAndRunsFarApartNever) {
    WakeWorth sparse;
    EXPECT_EQ(alone_steps(sparse, 1000, 10, 60 * us, 10 * ms), 10000);
    WakeWorth loop;
    const int alone = alone_steps(loop, 1000, 1, 36 * us, 10 * us);
    EXPECT_LT(alone, 1000);
    EXPECT_NEAR(alone * 36 * us, WakeWorth::kWorth, 36 * us);
}

// Once the workers take part, a stream that finds them asleep again starts from nothing.
TEST(WakeWorth, TheWorkersTakingPartStartsAnew) {
    WakeWorth w;
    ASSERT_LT(alone_steps(w, 1000, 1, 36 * us, 10 * us), 1000);
    ASSERT_TRUE(w.worth());
    w.woken();
    EXPECT_FALSE(w.worth());
    EXPECT_EQ(alone_steps(w, 1, 5, 36 * us, 5 * us), 5);
}
