#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "error.hpp"
#include "pool/look_budget.hpp"
#include "pool/pool.hpp"
#include "pool_probe.hpp"

// The plain loop and the seated ones (runs of items kept by thread) share every guarantee.
using Loop = void (*)(std::size_t, const std::function<void(std::size_t)>&);

class PoolLoops : public ::testing::TestWithParam<Loop> {};

TEST_P(PoolLoops, EveryIndexRunsOnce) {
    const Loop loop = GetParam();
    for (std::size_t n : {0u, 1u, 2u, 7u, 100u, 10007u}) {
        for (int round = 0; round < 3; ++round) {
            std::vector<std::atomic<int>> hits(n);
            loop(n, [&](std::size_t i) { hits[i].fetch_add(1); });
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << i;
        }
    }
}

// Items long enough that the loop goes to the pool after its first few, which run inline.
TEST_P(PoolLoops, SlowItemsRunOnceEachAcrossTheInlineStart) {
    const std::size_t n = 300;
    std::vector<std::atomic<int>> hits(n);
    GetParam()(n, [&](std::size_t i) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
        hits[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

TEST_P(PoolLoops, NestedLoopsFinish) {
    const Loop loop = GetParam();
    const std::size_t outer = 64, inner = 257;
    std::vector<std::vector<int>> out(outer, std::vector<int>(inner, 0));
    loop(outer, [&](std::size_t i) {
        loop(inner, [&](std::size_t j) { out[i][j] = static_cast<int>(i * 1000 + j); });
    });
    for (std::size_t i = 0; i < outer; ++i)
        for (std::size_t j = 0; j < inner; ++j) ASSERT_EQ(out[i][j], static_cast<int>(i * 1000 + j));
}

TEST_P(PoolLoops, ExceptionReachesCaller) {
    const Loop loop = GetParam();
    std::atomic<int> ran{0};
    try {
        loop(1000, [&](std::size_t i) {
            ran++;
            if (i == 500) engine::panic("stop here");
        });
        FAIL() << "no exception";
    } catch (const engine::Panic& p) {
        EXPECT_STREQ(p.what(), "stop here");
    }
    // The pool stays usable afterwards.
    std::atomic<int> after{0};
    loop(100, [&](std::size_t) { after++; });
    EXPECT_EQ(after.load(), 100);
}

// A loop of long items is shared out: other threads run some of them, and each item still
// runs once. However slowly a loaded machine runs the helpers, the caller cannot finish alone:
// its items after the first (which run before the loop is offered) wait, up to a second each,
// until another thread has run one. The pool wakes a helper at the latest when the caller's
// first chunk ends.
TEST_P(PoolLoops, LongLoopsAreShared) {
    if (pool::num_threads() < 2) GTEST_SKIP() << "a pool of one worker";
    const std::size_t n = 64;
    const auto caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> hits(n);
    std::atomic<bool> helped{false};
    std::size_t caller_items = 0;
    GetParam()(n, [&](std::size_t i) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < until) {
        }
        if (std::this_thread::get_id() != caller) {
            helped = true;
        } else if (caller_items++ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!helped && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        hits[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    EXPECT_TRUE(helped.load());
}

// Seated loops, on every thread of the pool and on fewer (the runner's choices).
void runs_on_all(std::size_t n, const std::function<void(std::size_t)>& body) {
    pool::parallel_seated(n, pool::num_threads(), body);
}
void runs_on_three(std::size_t n, const std::function<void(std::size_t)>& body) { pool::parallel_seated(n, 3, body); }

INSTANTIATE_TEST_SUITE_P(Kinds, PoolLoops, ::testing::Values(&pool::parallel_for, &runs_on_all, &runs_on_three),
                         [](const auto& info) {
                             return info.param == &pool::parallel_for ? "plain"
                                    : info.param == &runs_on_all      ? "seated_all"
                                                                      : "seated_three";
                         });

TEST(Pool, BuildAfterUseIsRefused) {
    pool::parallel_for(2, [](std::size_t) {});
    try {
        pool::build_global(4);
        FAIL();
    } catch (const engine::Error& e) {
        EXPECT_STREQ(e.what(), "The global thread pool has already been initialized.");
    }
    EXPECT_GE(pool::num_threads(), 1u);
}

TEST(Pool, ChunksCoverTheRangeOnceWithinTheGrain) {
    for (std::size_t n : {1u, 5u, 64u, 1000u})
        for (std::size_t grain : {1u, 3u, 64u, 5000u}) {
            std::vector<std::atomic<int>> hits(n);
            std::atomic<bool> too_long{false};
            pool::parallel_chunks(n, grain, [&](std::size_t b, std::size_t e) {
                if (e <= b || e - b > grain) too_long = true;
                for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
            });
            EXPECT_FALSE(too_long.load()) << n << " " << grain;
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << grain << " " << i;
        }
}

// More callers at once than loops can be open: the extra ones run their loops inline.
TEST(Pool, ManyCallersAtOnce) {
    const std::size_t callers = 100, n = 3000;
    std::vector<std::vector<std::size_t>> out(callers, std::vector<std::size_t>(n, 0));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) {
                pool::parallel_for(n, [&](std::size_t i) { out[c][i] = c * n + i + round; });
                for (std::size_t i = 0; i < n; ++i)
                    if (out[c][i] != c * n + i + round) failures++;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}


namespace {

// The threads of this process.
std::size_t tasks() {
    const std::filesystem::directory_iterator threads("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(threads), end(threads)));
}

using child_test::in_child;

std::vector<std::size_t> squares() {
    std::vector<std::size_t> out(10007);
    pool::parallel_for(out.size(), [&](std::size_t i) { out[i] = i * i; });
    return out;
}

}  // namespace

// A fork child forgets the parent's pool, whose workers it does not have: its first loop
// builds a pool of the parent's size, whatever the environment says by then (and so does its
// own child's), or of the size set in the child before that.
TEST(PoolFork, ChildBuildsAPoolOfItsOwn) {
    const std::vector<std::size_t> want = squares();
    const std::size_t size = pool::num_threads();
    const std::string other = std::to_string(size + 3);
    for (int k = 0; k < 20; ++k) {
        squares();  // the parent has just used its pool
        const int code = in_child([&] {
            if (pool::existing_size() != 0) return 1;
            setenv("RAYON_NUM_THREADS", other.c_str(), 1);
            const std::size_t before = tasks();
            if (squares() != want) return 2;
            if (pool::existing_size() != size || tasks() - before != size) return 3;
            if (k == 0 && in_child([&] { return squares() == want && pool::existing_size() == size ? 0 : 1; }) != 0)
                return 4;
            return 0;
        });
        ASSERT_EQ(code, 0) << "fork " << k << " (3: the pool's size or threads, 4: the grandchild's, -1: the "
                              "child hung)";
    }
    EXPECT_EQ(in_child([&] {
        pool::build_global(2);
        return squares() == want && pool::num_threads() == 2 ? 0 : 1;
    }), 0);
    EXPECT_EQ(squares(), want);
    EXPECT_EQ(pool::existing_size(), size);
}

using pool_probe::threads_of_call;
using pool_probe::workers_to_sleep;

// A seated loop of k threads is taken by exactly k threads, the caller and k - 1 workers, on
// a pool of more, whether its workers were awake or asleep (then woken by its caller).
TEST(PoolSeats, ASeatedLoopTakesItsThreadsAndNoMore) {
    const int code = in_child([] {
        pool::build_global(8);
        for (const std::size_t k : {2u, 3u, 5u, 8u}) {
            for (int round = 0; round < 6; ++round) {
                if (round % 2 && !workers_to_sleep()) return 1;
                const std::size_t got = threads_of_call(k);
                if (got != k) return static_cast<int>(10 * k + std::min<std::size_t>(got, 9));
            }
        }
        return 0;
    });
    EXPECT_EQ(code, 0) << "10 k + threads that took a loop of k threads (1: the workers did not sleep, -1: the "
                          "child hung)";
}

// The pool never changes a thread's CPU mask: masks set on its workers (here by code running
// on them) stay through seated loops of every size, plain loops, and sleeps and wake-ups.
TEST(PoolPlacement, MasksSetOnWorkersStay) {
    const int code = in_child([] {
        pool::build_global(4);
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 1;
        // Narrower than the process's where it can be, so that a mask put back from before
        // shows too.
        if (CPU_COUNT(&mask) >= 3)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &mask)) {
                    CPU_CLR(c, &mask);
                    break;
                }
        std::vector<pid_t> tids;
        const std::size_t took = threads_of_call(4, [&] {
            if (gettid() != getpid()) sched_setaffinity(0, sizeof mask, &mask);
        }, &tids);
        if (took != 4) return 2;
        for (int round = 0; round < 40; ++round) {
            if (round % 10 == 9 && !workers_to_sleep()) return 4;
            for (int i = 0; i < 50; ++i)
                pool::parallel_seated(64, 1 + (round + i) % 4, [](std::size_t) {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
                    while (std::chrono::steady_clock::now() < until) {
                    }
                });
            std::vector<int> out(5000);
            pool::parallel_for(out.size(), [&](std::size_t i) { out[i] = static_cast<int>(i); });
        }
        for (const pid_t t : tids) {
            if (t == getpid()) continue;
            cpu_set_t now;
            CPU_ZERO(&now);
            if (sched_getaffinity(t, sizeof now, &now) != 0 || !CPU_EQUAL(&now, &mask)) return 3;
        }
        return 0;
    });
    EXPECT_EQ(code, 0) << "1: no mask, 2: not every thread came, 3: a mask changed, 4: the workers did not sleep";
}

namespace {

// Workers held by the join pause, and the place let go (kAll: every one).
std::atomic<unsigned> g_let_go{0};
std::atomic<bool> g_was_held[4];
constexpr unsigned kAll = ~0u;

// Holds each worker once, the first time it has chosen a loop's slot, until let go.
void hold_once(unsigned place) {
    if (place >= 4 || g_was_held[place].exchange(true)) return;
    while (g_let_go.load() != place && g_let_go.load() != kAll) std::this_thread::yield();
}

enum class LoopKind { plain, seated };

// A loop of `chunks` chunks of one item on a pool of 3 (a seated one on 3 threads), each chunk
// handed to body as its range.
void loop_of(LoopKind kind, std::size_t chunks, const std::function<void(std::size_t, std::size_t)>& body) {
    if (kind == LoopKind::plain)
        pool::parallel_chunks(chunks, 1, body);
    else
        pool::parallel_seated(chunks, 3, [&](std::size_t i) { body(i, i + 1); });
}

struct JoinCase {
    const char* name;
    LoopKind chosen, taker;  // the loop whose slot the workers choose; the loop that then takes it
    std::size_t chunks;      // of the taker
};

// The cases of a table print, and name their tests, by their `name`.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}
struct ByName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

class PoolJoin : public ::testing::TestWithParam<JoinCase> {};

}  // namespace

// A worker that chose one loop's slot, held between choosing and joining it while that loop
// ends and a loop of the other kind takes the slot, joins the new loop as what it is: every
// chunk runs once, with a range that is not empty, and the caller returns. Workers 1 and 2
// look for work (the budget's clock stands still) and are held at the first loop's slot, which
// the caller runs alone; worker 1 is let go once the caller is in the second loop's first
// chunk, which waits until another thread has run one. (Worker 3, with no seat in a seated loop
// of 3 threads, is held wherever it chooses first.) A helper that took the kind from the offer
// it chose by would claim lane 1 by the other loop's rules, and its chunks would run twice.
TEST_P(PoolJoin, AHelperWorksOnlyOnTheLoopItJoined) {
    const JoinCase c = GetParam();
    const int code = in_child([c] {
        pool::build_global(3);
        pool::set_budget_clock(&pool_probe::test_clock);
        if (threads_of_call(3) != 3) return 4;
        pool::set_join_pause(&hold_once);
        const auto caller = std::this_thread::get_id();
        bool held = true, first = true;
        loop_of(c.chosen, 48, [&](std::size_t, std::size_t) {
            if (std::this_thread::get_id() == caller && first) {
                first = false;
                held = pool_probe::wait_until([] { return g_was_held[1].load() && g_was_held[2].load(); });
            }
        });
        if (!held) return 1;
        std::mutex mu;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        std::atomic<bool> helped{false};
        bool waited = true;
        loop_of(c.taker, c.chunks, [&](std::size_t b, std::size_t e) {
            {
                std::lock_guard<std::mutex> lk(mu);
                ranges.emplace_back(b, e);
            }
            if (std::this_thread::get_id() != caller) {
                helped = true;
            } else if (b == 0) {
                g_let_go.store(1);
                waited = pool_probe::wait_until([&] { return helped.load(); });
            }
        });
        g_let_go.store(kAll);
        std::sort(ranges.begin(), ranges.end());
        std::vector<std::pair<std::size_t, std::size_t>> want;
        for (std::size_t i = 0; i < c.chunks; ++i) want.emplace_back(i, i + 1);
        if (ranges != want) return 2;
        return waited ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << "1: the workers were not held, 2: a chunk ran twice, not at all or with an empty "
                          "range, 3: worker 1 did not help, 4: not every thread came, 106: a thread claimed "
                          "by another loop's rules, -1: the caller never returned";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PoolJoin,
                         ::testing::Values(JoinCase{"SeatedThenPlainOf2", LoopKind::seated, LoopKind::plain, 2},
                                           JoinCase{"SeatedThenPlainOf6", LoopKind::seated, LoopKind::plain, 6},
                                           JoinCase{"PlainThenSeated", LoopKind::plain, LoopKind::seated, 6}),
                         ByName());

// The workers a seated loop took keep looking for work while the stream's budget lasts,
// whatever loops follow: a loop on one thread, or on fewer, leaves them looking. (The budget's
// clock stands still here: nothing but a rule of the pool can send them to sleep.) Workers no
// loop wanted sleep.
TEST(PoolSpin, ALoopOnFewerThreadsLeavesTheOthersLooking) {
    const int code = in_child([] {
        pool::build_global(8);
        pool::set_budget_clock(&pool_probe::test_clock);
        if (threads_of_call(4) != 4) return 1;
        pool::parallel_seated(64, 1, [](std::size_t) {});
        pool::parallel_seated(64, 2, [](std::size_t) {});
        if (!pool_probe::wait_until([] { return pool_probe::all_sleep(3, 8); })) return 2;
        if (!pool_probe::stay_awake(0, 3)) return 3;
        // Asked of the loop's workers, and of one more, which sleeps.
        return pool::seated_workers_looking(4) && !pool::seated_workers_looking(5) ? 0 : 4;
    });
    EXPECT_EQ(code, 0) << "1: not every thread came, 2: a worker no loop wanted looks on, 3: a worker "
                          "of the 4-thread loop slept, 4: the pool says otherwise";
}

// A worker that finds a loop gone before it could join it (its caller ran the items first)
// looks on for as long as it was to look, rather than sleeping: loops of two items of no work,
// one after another, whose helper is mostly too late, never find it asleep. (The budget's
// clock stands still here.)
TEST(PoolSpin, AWorkerThatMissesALoopLooksOn) {
    const int code = in_child([] {
        pool::build_global(4);
        pool::set_budget_clock(&pool_probe::test_clock);
        if (threads_of_call(4) != 4) return 1;
        for (int i = 0; i < 2000; ++i) {
            pool::parallel_seated(2, 2, [](std::size_t) {});
            if (pool::worker_sleeps(0)) return 2;
        }
        return 0;
    });
    EXPECT_EQ(code, 0) << "1: not every thread came, 2: the helper slept while it was to look";
}

// A worker stops looking for work once its look has outlasted the stream's budget, and not
// before: a loop that took 1 ms of the budget's clock buys kShare of it (the clock moves only
// when the test moves it).
TEST(PoolSpin, WorkersSleepOnceTheirBudgetIsSpent) {
    const int code = in_child([] {
        pool::build_global(4);
        pool::set_budget_clock(&pool_probe::test_clock);
        const std::chrono::nanoseconds work(1'000'000);
        if (threads_of_call(4, [work] {
                if (gettid() == getpid()) pool_probe::move_clock(work);
            }) != 4)
            return 1;
        pool::LookBudget budget;
        budget.loop(0.0, 1e-3);
        const auto look = std::chrono::nanoseconds(static_cast<int64_t>(budget.look() * 1e9));
        if (look <= std::chrono::microseconds(100) || look >= work) return 2;
        pool_probe::move_clock(look - std::chrono::microseconds(5));
        if (!pool_probe::stay_awake(0, 3) || !pool::seated_workers_looking(4)) return 3;
        pool_probe::move_clock(std::chrono::microseconds(10));
        if (!pool_probe::wait_until([] { return pool_probe::all_sleep(0, 4); })) return 4;
        return pool::seated_workers_looking(4) ? 5 : 0;
    });
    EXPECT_EQ(code, 0) << "1: not every thread came, 2: the budget's look, 3: a worker slept before its "
                          "budget was spent, 4: a worker looked on after it, 5: the pool says they look";
}

namespace {

struct ThrowCase {
    const char* name;
    std::size_t threads, keep;
};

class PoolThrow : public ::testing::TestWithParam<ThrowCase> {};

}  // namespace

// A seated loop whose body throws ends as any other: the exception reaches its caller, and the
// workers it took or kept sleep once their budget is spent, on several threads and on the
// calling thread alone (the budget's clock moves only when the test moves it).
TEST_P(PoolThrow, WorkersSleepAfterASeatedLoopThatThrew) {
    const ThrowCase c = GetParam();
    const int code = in_child([c] {
        pool::build_global(4);
        pool::set_budget_clock(&pool_probe::test_clock);
        if (threads_of_call(4) != 4) return 1;
        try {
            pool::parallel_seated(64, c.threads, [](std::size_t i) {
                if (i == 5) throw engine::Error("stop here");
            }, c.keep);
            return 2;
        } catch (const engine::Error&) {
        }
        pool_probe::move_clock(std::chrono::milliseconds(10));
        return pool_probe::wait_until([] { return pool_probe::all_sleep(0, 4); }) ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << "1: not every thread came, 2: no exception, 3: a worker looked on";
}

INSTANTIATE_TEST_SUITE_P(Threads, PoolThrow,
                         ::testing::Values(ThrowCase{"OnFour", 4, 0}, ThrowCase{"OnOneKeepingFour", 1, 4}), ByName());

// Seated loops of two callers at once: the end of one clears nothing that the other keeps.
// While a loop on the calling thread that keeps 4 threads runs, their workers look for work
// past their deadlines, whatever loops another caller begins and ends meanwhile; once it ends,
// they sleep.
TEST(PoolSpin, ALoopsEndClearsNoOtherLoopsMark) {
    const int code = in_child([] {
        pool::build_global(4);
        pool::set_budget_clock(&pool_probe::test_clock);
        if (threads_of_call(4) != 4) return 1;
        std::atomic<int> stage{0};
        bool looked = false;
        std::thread other([&] {
            while (stage.load() != 1) std::this_thread::yield();
            pool::parallel_seated(64, 1, [](std::size_t) {});
            pool::parallel_seated(64, 2, [](std::size_t) {});
            stage.store(2);
        });
        pool::parallel_seated(2, 1, [&](std::size_t i) {
            if (i != 0) return;
            pool_probe::move_clock(std::chrono::milliseconds(10));  // past every deadline
            stage.store(1);
            while (stage.load() != 2) std::this_thread::yield();
            looked = pool_probe::stay_awake(0, 3);
        }, 4);
        other.join();
        if (!looked) return 2;
        pool_probe::move_clock(std::chrono::milliseconds(10));
        return pool_probe::wait_until([] { return pool_probe::all_sleep(0, 4); }) ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << "1: not every thread came, 2: a kept worker slept while its loop ran, 3: a worker "
                          "looked on after it";
}
