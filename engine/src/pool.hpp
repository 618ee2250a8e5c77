// The process-wide worker pool: fixed size, built once, never torn down. A fork child starts
// without one and builds its own, of the parent's size, at its first parallel operation (or of
// the size build_global gives it before that). Its map is in pool_parts.hpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace pool {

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

// A seated loop: runs body(i) for every i in [0, n) on at most `threads` threads (the calling
// thread and the workers of places 1 to threads - 1, as far as the pool has them), for loops
// called again and again over the same data (the steps of a network run) whose caller has
// judged how many threads pay. The items are split into that many lanes of consecutive items,
// and the thread of place j takes lane j first, so that while the count stays the same each
// item's data stays in the cache of the thread that used it last; a thread that ends its lane
// helps with the others. With threads below 2 the loop runs on the calling thread alone.
// Such loops, called one after another, form a stream: its workers look for work between its
// loops for as long as the stream's work pays for (spin_budget.hpp), then sleep. `awake`
// asks that the workers of places below it be among them (a caller trying fewer threads for a
// few calls, which will want them back soon); the loop's own threads always are, so 0 asks
// for no more.
void parallel_seated(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& body,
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

// Whether the workers of the last seated loop still look for work (its stream's budget is not
// spent): a seated loop that comes now finds them awake.
bool seated_workers_looking();

// For tests: whether worker w (place w + 1) of the global pool sleeps now.
bool worker_sleeps(std::size_t w);

// For tests: the clock (nanoseconds) that the stream's budget reads, in place of the steady
// clock (null: the steady clock again).
void set_budget_clock(int64_t (*now_ns)());

// For tests: called by a worker between choosing a loop's slot and joining it (a no-op unless
// set), so that a test can hold it there while that loop ends and another takes the slot.
void set_join_pause(void (*pause)(unsigned place));

}  // namespace pool
