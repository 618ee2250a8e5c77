// The process-wide worker pool: fixed size, built once, never torn down. A fork child starts
// without one and builds its own, of the parent's size, at its first parallel operation (or of
// the size build_global gives it before that).
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>

namespace pool {

// How long a worker that ran out of work in a loop of parallel_runs keeps looking for more
// before it sleeps (yielding its processor meanwhile to any other runnable thread): a loop
// that comes sooner finds it awake.
inline constexpr std::chrono::microseconds kIdleSpin{20'000};

// Builds the global pool with exactly n workers (n > 0) and returns once all have started.
// Throws engine::Error with the reason when the pool exists already or a thread cannot start;
// in the latter case the threads already started are stopped and the pool stays unbuilt.
void build_global(std::size_t n);

// Worker count of the global pool, building it with its default size on first use. When the
// default pool could not be started (the first use threw), this is 1 and loops run inline.
std::size_t num_threads();

// Worker count of the global pool if it exists, else 0; never builds it.
std::size_t existing_size();

// Size the pool takes when it is built without build_global.
std::size_t default_size();

// Runs body(i) for every i in [0, n) on the pool; the calling thread takes part and returns
// when all are done. Nested calls from inside a body are allowed. The first exception thrown
// by a body stops the loop (remaining chunks are skipped) and is rethrown here. The first
// items run on the calling thread, and the rest go to the pool only when the work left,
// judged by their pace, pays for the hand-off: a small loop never leaves the calling thread.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Runs body(i) for every i in [0, n) on at most `threads` threads (the calling thread and
// workers 1 to threads - 1, as far as the pool has them), for loops called again and again
// over the same data (the steps of a run) whose caller has judged how many threads pay: the
// items are split into that many runs of consecutive items, and the thread of place j takes
// run j first, so that while the count stays the same each item's data stays in the cache of
// the thread that used it last. A thread that ends its run helps with the others. With
// threads below 2 the loop runs on the calling thread alone. Workers of places from `threads`
// on that the loop does not take go to sleep at once, unless they are below `awake` (a caller
// trying fewer threads for a few calls, which will want them back soon).
void parallel_runs(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& body,
                   std::size_t awake = 0);

// As parallel_for, giving each task a range [begin, end) of at most grain indices, offered to
// the pool at once: for callers whose own threshold says the work is worth it.
void parallel_chunks(std::size_t n, std::size_t grain,
                     const std::function<void(std::size_t, std::size_t)>& body);

// As parallel_for when the loop's work, n items of cost_each in the caller's unit, reaches
// pool_from (a threshold its caller measured), else on the calling thread alone. Either way it
// is a parallel operation: the pool comes into being here, as for parallel_for.
template <class F>
void parallel_for_from(std::size_t n, std::size_t cost_each, std::size_t pool_from, F&& body) {
    std::size_t total;
    if (!__builtin_mul_overflow(n, cost_each, &total) && total < pool_from) {
        num_threads();
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    parallel_for(n, body);
}

// For tests: called by a worker between choosing a loop's slot and joining it (a no-op unless
// set), so that a test can hold it there while that loop ends and another takes the slot.
void set_join_pause(void (*pause)(unsigned place));

}  // namespace pool
