// What the pool's tests look at: which threads take a seated loop, which workers sleep, and a
// clock for the workers' deadlines and the stream's budget that moves only when a test moves it.
#pragma once
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pool/pool.hpp"

namespace pool_probe {

// Waits until done() holds, for some seconds at most; whether it came to hold.
inline bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Whether workers [first, last) of the global pool all sleep now, or all are awake.
inline bool all_sleep(std::size_t first, std::size_t last) {
    for (std::size_t w = first; w < last; ++w)
        if (!pool::worker_sleeps(w)) return false;
    return true;
}
inline bool none_sleeps(std::size_t first, std::size_t last) {
    for (std::size_t w = first; w < last; ++w)
        if (pool::worker_sleeps(w)) return false;
    return true;
}

// Whether workers [first, last) stay awake while this thread lets 20 ms pass, looked at often.
inline bool stay_awake(std::size_t first, std::size_t last) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (!none_sleeps(first, last)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return none_sleeps(first, last);
}

// The budget's clock in a test: nanoseconds that move only by move_clock.
inline std::atomic<int64_t> test_clock_ns{1'000'000'000};
inline int64_t test_clock() { return test_clock_ns.load(); }
inline void move_clock(std::chrono::nanoseconds d) { test_clock_ns.fetch_add(d.count()); }

// The threads that take part in a seated loop of 64 items on `threads` threads. Each thread
// waits in its first item until that many threads have come (or some seconds have passed), so
// that every thread the loop takes shows; `on_first` runs on each in its first item, and
// `tids` gets each thread's id.
inline std::size_t threads_of_call(std::size_t threads, const std::function<void()>& on_first = {},
                                   std::vector<pid_t>* tids = nullptr) {
    std::mutex mu;
    std::vector<std::thread::id> seen;
    const auto count = [&] {
        std::lock_guard<std::mutex> lk(mu);
        return seen.size();
    };
    pool::parallel_seated(64, threads, [&](std::size_t) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end()) {
                seen.push_back(std::this_thread::get_id());
                if (tids) tids->push_back(gettid());
                first = true;
            }
        }
        if (first) {
            if (on_first) on_first();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (count() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
        while (std::chrono::steady_clock::now() < until) {
        }
    });
    return count();
}

// Waits until every worker of the pool sleeps: once their deadlines pass they sleep, and nothing
// wakes them.
inline bool workers_to_sleep() { return wait_until([] { return all_sleep(0, pool::num_threads()); }); }

}  // namespace pool_probe
