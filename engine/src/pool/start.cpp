// The pool's start (the map is in pool.hpp): its size, building it, forking, and the hand-off
// measured at the start.
//
// Size. build_global's n, else the environment's count, else the processors the creating
// thread may run on: the pool reads that thread's CPU mask once, to size itself, and never
// sets a mask anywhere, so a mask that anyone sets on one of its threads stays.
//
// Building. The first parallel operation (current) or build_global starts the workers and
// returns once all have started; a thread that cannot start stops the others. A fork child
// forgets its parent's pool (it has none of its workers) and builds its own of the same size
// at its first parallel operation, whatever the environment says by then.
//
// The hand-off. While worker 0 and the builder are the pool's only threads, the time of a cache
// line's round trip between them is measured, and a loop's least share of work (kShareWorth)
// scaled to it: hand-off costs differ several-fold between machines. A new thread often starts
// on its creator's processor; until the two are apart, each naps a few times (a sleep, no
// mask) for the system to part them.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>

#include "error.hpp"
#include "pool.hpp"
#include "parts.hpp"

namespace pool::parts {

std::atomic<Pool*> g_pool{nullptr};

namespace {

// kShareWorth is what a hand-off costs where a cache line goes from one thread to another and
// back in kRoundTrip. That round trip is measured when the pool starts, and the figure scales
// with it: by at least 1 (it was measured so) and at most kMaxScale (should the measurement be
// disturbed).
constexpr auto kRoundTrip = std::chrono::nanoseconds(180);
constexpr double kMaxScale = 10.0;

// Before the hand-off is measured, worker 0 and then the builder sleep this long, a few times
// at most, while the two share a processor.
constexpr auto kNap = std::chrono::microseconds(50);

std::atomic<bool> g_default_failed{false};  // the default pool could not start; loops run inline
std::mutex g_build_mu;
// The size the pool takes when it is built without build_global, where it is not the default:
// the size build_global gave, or in a fork child the size of its parent's pool (0: the
// default). A child inherits it, so that its pool, and its own children's, have the size of
// the first pool.
std::size_t g_size = 0;
// Pools that a fork left in this process without their threads: never touched again, only kept
// reachable.
Pool* g_forgotten = nullptr;

// Sleeps for about d: the system places the thread anew when it wakes.
void nap(std::chrono::nanoseconds d) {
    timespec ts{0, static_cast<long>(d.count())};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

constexpr uint64_t kPingsDone = ~uint64_t{0};

// The time of a cache line's round trip between the calling thread and worker 0: the fastest
// of a few batches, as many as fit in about two milliseconds (another thread that takes the
// processor of either now and then does not count; where the two cannot run at once, every
// batch is slow). A worker that does not answer counts as slower than any figure the scale
// keeps. Ends the worker's part.
std::chrono::duration<double> measure_round_trip(Pool& p) {
    using clock = std::chrono::steady_clock;
    constexpr int kBatches = 9, kPings = 32;
    auto ping = [&p](uint64_t v) {
        p.ping.store(v, std::memory_order_release);
        return spin_until([&] { return p.ping.load(std::memory_order_acquire) == v + 1; }, true);
    };
    // The worker may still be starting.
    uint64_t v = 1;
    bool ok = false;
    for (int tries = 0; !ok && tries < 10; ++tries) ok = ping(v);
    // Still on one processor (the worker's naps did not part them): the caller naps in turn.
    for (int i = 0; ok && i < 8 && sched_getcpu() == p.pinger_cpu.load(std::memory_order_acquire); ++i) nap(kNap);
    std::chrono::duration<double> fastest{}, spent{};
    int batches = 0;
    while (ok && batches < kBatches && spent < std::chrono::milliseconds(2)) {
        const auto t0 = clock::now();
        for (int i = 0; ok && i < kPings; ++i) ok = ping(v += 2);
        const std::chrono::duration<double> took = clock::now() - t0;
        spent += took;
        if (ok && (batches++ == 0 || took < fastest)) fastest = took;
    }
    p.ping.store(kPingsDone, std::memory_order_release);
    if (batches == 0) return kRoundTrip * kMaxScale;
    return fastest / kPings;
}

// Scales the hand-off figure of pool p to the round trip measured with its worker 0 (a pool
// of one worker has no hand-off: its worker is told so at once).
void measure_hand_off(Pool& p) {
    if (p.size < 2) {
        p.ping.store(kPingsDone, std::memory_order_release);
        return;
    }
    const double scale = std::min(measure_round_trip(p) / kRoundTrip, kMaxScale);
    if (scale > 1.0) p.share_worth = kShareWorth * scale;
}

void stop_and_join(Pool* p) {
    p->stop.store(true);
    for (std::size_t w = 0; w < p->handles.size(); ++w) ring(*p, w);
    for (auto& t : p->handles) t.join();
    delete p;
}

// A fork copies only its calling thread: the child would find the pool's record, locks and
// condition variables as they stood, but none of its workers, and a signal to their condition
// variable can block there for ever. So the child forgets the pool, touching none of its locks,
// and builds a fresh one of the same size at its first parallel operation. The build lock is
// held across the fork, so that no pool is half built in the child.
void before_fork() { g_build_mu.lock(); }
void after_fork_in_parent() { g_build_mu.unlock(); }
void after_fork_in_child() {
    if (Pool* p = g_pool.load(std::memory_order_relaxed)) {
        p->forgotten_before = g_forgotten;
        g_forgotten = p;
        g_pool.store(nullptr, std::memory_order_relaxed);
        g_size = p->size;
    }
    g_build_mu.unlock();
}

// Starts a pool of n workers, or stops every thread it started and throws: engine::Error with
// the system's text when a thread cannot start, std::bad_alloc when memory runs out. Called
// with g_build_mu held.
Pool* make_pool(std::size_t n) {
    static bool fork_handled = false;
    if (!fork_handled) {
        if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0)
            throw std::bad_alloc();
        fork_handled = true;
    }
    auto* p = new Pool(n);
    p->caller_cpu = sched_getcpu();
    try {
        for (std::size_t i = 0; i < n; ++i) {
            p->handles.emplace_back(worker_main, p, static_cast<unsigned>(i));
            // Measured while worker 0 and the caller are the pool's only threads, so that
            // neither shares its processor with the other workers' first looks for work.
            if (i == 0) measure_hand_off(*p);
        }
    } catch (const std::system_error& e) {
        stop_and_join(p);
        throw engine::Error(e.code().message());
    } catch (...) {
        stop_and_join(p);
        throw;
    }
    return p;
}

// A positive decimal count that fits in 64 bits; 0 for anything else (unset, empty, signs,
// blanks, too many digits), with `zero` set when the text is a plain 0.
std::size_t env_count(const char* name, bool& zero) {
    const char* v = std::getenv(name);
    if (!v) return 0;
    if (*v == '+') ++v;
    if (!*v) return 0;
    uint64_t x = 0;
    for (; *v; ++v) {
        if (*v < '0' || *v > '9') return 0;
        if (__builtin_mul_overflow(x, uint64_t{10}, &x) ||
            __builtin_add_overflow(x, static_cast<uint64_t>(*v - '0'), &x))
            return 0;
    }
    if (x == 0) zero = true;
    return static_cast<std::size_t>(x);
}

// The processors the calling thread may run on (the only mask the pool reads).
std::size_t cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h ? h : 1;
}

}  // namespace

// Worker 0's part in measuring the round trip: each odd value of `ping` is answered with the
// next one, until the measurement ends or the pool stops. A new thread often starts on its
// creator's processor, where the two would take turns; so the worker first naps, a few times
// at most, while it finds itself there, and then says where it runs.
void answer_pings(Pool& p) {
    for (int i = 0; i < 8 && p.caller_cpu >= 0 && sched_getcpu() == p.caller_cpu; ++i) nap(kNap);
    p.pinger_cpu.store(sched_getcpu(), std::memory_order_release);
    uint64_t seen = 0;
    for (;;) {
        while (!spin_until([&] { return p.ping.load(std::memory_order_acquire) != seen ||
                                        p.stop.load(std::memory_order_relaxed); }, true)) {
        }
        const uint64_t v = p.ping.load(std::memory_order_acquire);
        if (v == kPingsDone || p.stop.load(std::memory_order_relaxed)) break;
        seen = v & 1 ? v + 1 : v;
        if (v & 1) p.ping.store(seen, std::memory_order_release);
    }
}

Pool* current() {
    if (Pool* p = g_pool.load(std::memory_order_acquire)) return p;
    if (g_default_failed.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lk(g_build_mu);
    if (Pool* p = g_pool.load(std::memory_order_relaxed)) return p;
    if (g_default_failed.load(std::memory_order_relaxed)) return nullptr;
    const std::size_t n = default_size();
    Pool* p;
    try {
        p = make_pool(n);
    } catch (const engine::Error& e) {
        g_default_failed.store(true, std::memory_order_release);
        throw engine::Error("Cannot start the thread pool of " + std::to_string(n) +
                            " threads: " + e.what());
    } catch (...) {
        g_default_failed.store(true, std::memory_order_release);
        throw;
    }
    g_pool.store(p, std::memory_order_release);
    return p;
}

}  // namespace pool::parts

namespace pool {

using parts::g_pool;

std::size_t default_size() {
    if (parts::g_size) return parts::g_size;
    for (const char* name : {"RAYON_NUM_THREADS", "RAYON_RS_NUM_CPUS"}) {
        bool zero = false;
        const std::size_t n = parts::env_count(name, zero);
        if (n > 0) return n;
        if (zero) return parts::cpu_count();
    }
    return parts::cpu_count();
}

void build_global(std::size_t n) {
    std::lock_guard<std::mutex> lk(parts::g_build_mu);
    if (g_pool.load(std::memory_order_relaxed))
        throw engine::Error("The global thread pool has already been initialized.");
    g_pool.store(parts::make_pool(n), std::memory_order_release);
    parts::g_size = n;
}

std::size_t num_threads() {
    const parts::Pool* p = parts::current();
    return p ? p->size : 1;
}

std::size_t existing_size() {
    const parts::Pool* p = g_pool.load(std::memory_order_acquire);
    return p ? p->size : 0;
}

}  // namespace pool
