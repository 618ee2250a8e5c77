#include <gtest/gtest.h>

#include <algorithm>

#include "pool/look_budget.hpp"

using pool::LookBudget;

namespace {

constexpr double us = 1e-6, ms = 1e-3;

// Feeds `loops` loops of `work` each, `gap` apart (the first after `first_gap`), and returns
// how many of the gaps outlasted the look before them: each is a stream that ended, its
// workers asleep.
int feed(LookBudget& b, int loops, double work, double gap, double first_gap = 0.0) {
    int lapsed = 0;
    for (int i = 0; i < loops; ++i) {
        const double g = i == 0 ? first_gap : gap;
        if (i > 0 && g > b.look()) ++lapsed;
        b.loop(g, work);
    }
    return lapsed;
}

}  // namespace

// Steps back to back, with less time between them than their work, keep the workers looking
// however long the run, and what they look for after it grows to the most, no further.
TEST(LookBudget, BackToBackStepsKeepTheWorkersLooking) {
    LookBudget b;
    EXPECT_EQ(feed(b, 5000, 12 * us, 3 * us), 0);
    EXPECT_DOUBLE_EQ(b.look(), LookBudget::kMost);
    // A pause within the run shorter than the look: still one stream, paid from its balance.
    b.loop(0.9 * b.look(), 12 * us);
    EXPECT_GT(b.look(), LookBudget::kMost / 2);
}

// The first steps of a stream, on a cold start, keep the workers looking from one to the next
// while the caller's work between them stays below the least look.
TEST(LookBudget, AStreamStartsWithTheLeastLook) {
    LookBudget b;
    EXPECT_DOUBLE_EQ(b.look(), LookBudget::kLeast);
    EXPECT_EQ(feed(b, 10, 1 * us, 40 * us), 0);
    EXPECT_GE(b.look(), LookBudget::kLeast);
}

// Runs far apart: after each the workers look for a share of its work, then sleep, and the
// next run starts anew: nothing is carried over the pauses.
TEST(LookBudget, RunsFarApartLookForAShareOfTheirWork) {
    LookBudget b;
    for (int run = 0; run < 50; ++run) {
        // run(10): ten steps of 50 us, 2 us apart, every 10 ms.
        EXPECT_EQ(feed(b, 10, 50 * us, 2 * us, 10 * ms), 0) << run;
        const double work = 10 * 50 * us;
        EXPECT_LE(b.look(), LookBudget::kShare * work) << run;
        EXPECT_GT(b.look(), LookBudget::kLeast) << run;
        EXPECT_LT(b.look(), 10 * ms) << run;
    }
}

// Looking stops once it has cost more than the work: when the time between loops outgrows
// their work, the balance is spent and the look falls to the least, and the gaps outlast it.
TEST(LookBudget, LookingStopsOnceItCostsMoreThanTheWork) {
    LookBudget b;
    feed(b, 1000, 20 * us, 1 * us);
    ASSERT_DOUBLE_EQ(b.look(), LookBudget::kMost);
    // Short calls with longer Python work between them.
    const int lapsed = feed(b, 400, 10 * us, 200 * us, 200 * us);
    EXPECT_DOUBLE_EQ(b.look(), LookBudget::kLeast);
    EXPECT_GT(lapsed, 300);
    // What was looked for in all never exceeds the work done plus the least look per loop.
    LookBudget c;
    double looked = 0.0, work = 0.0;
    for (int i = 0; i < 1000; ++i) {
        const double w = (i % 7 + 1) * 10 * us, g = (i % 5) * 60 * us;
        looked += std::min(g, c.look());
        work += w;
        c.loop(g, w);
    }
    EXPECT_LE(looked, work + 1000 * LookBudget::kLeast);
}

// A run of 2,000 steps, then nothing: the workers look for kMost at the most.
TEST(LookBudget, AfterALongRunTheWorkersLookForTheMostAtMost) {
    LookBudget b;
    feed(b, 2000, 16 * us, 2 * us);
    EXPECT_DOUBLE_EQ(b.look(), LookBudget::kMost);
    EXPECT_LE(LookBudget::kMost, 5 * ms);
}
