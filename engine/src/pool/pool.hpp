// The process-wide worker pool: a fixed number of worker threads, built once and never torn
// down, on which parallel loops run while their caller takes part.
//
// ---------------------------------------------------------------------------------------------
// Map
//
// Files, in the order that reads best:
//   pool.hpp           this map, and what the pool offers its callers
//   parts.hpp          the records the other files share: the pool, its slots and lanes, the
//                      workers' bells
//   start.cpp          the pool's size, building it, forking, the hand-off measured at its start
//   loops.cpp          a caller's side: slots, claims, plain and seated loops, and the marks a
//                      seated loop leaves for the workers of its stream
//   worker.cpp         a worker's side, its whole life: looking for work, choosing a loop and
//                      joining it, helping, sleeping and being woken
//   look_budget.hpp    how long a stream's workers look for work after each of its loops
//   thread_choice.*    the network runner's side: how many threads its steps take, and whether
//                      a run that finds the workers asleep is worth waking them for
//
// Threads and places. The pool has `size` workers, started with it and living as long as the
// process (a fork child has none of them and builds a pool of its own). A thread's place is 0
// for a caller (any thread that starts a loop) and 1 + i for worker i.
//
// Loops. A loop cuts its items into chunks and takes one of kSlots slots, through which
// helpers find it. Its chunks are cut into lanes of consecutive chunks, one for each thread
// that takes part: a thread claims from its own lane first, then helps with the others.
//   plain loops (parallel_for, parallel_chunks): any worker may join while a seat is left, and
//     starts on a lane by its order of arrival. The loop shares itself out as its pace shows.
//   seated loops (parallel_seated): the steps of a network run, called again and again over
//     the same data with a thread count its caller chose. Only the workers of places 1 to
//     threads - 1 join, each on the lane of its place, so that while the count stays the same
//     each chunk stays in the cache of the thread that used it last.
// A helper learns which kind of loop it joined from the slot once it is inside, never from the
// offer by which it chose the slot: a slot's loop cannot change while anyone is inside.
//
// Counts of threads, one name each, used alike everywhere:
//   size     the pool's workers
//   threads  the threads a loop takes, its caller included. A seated loop takes what its
//            caller asks, up to seated_threads_most(n): no more than its items, kMaxLanes
//            (64), or size. So the pool's last worker (place size) never takes part in one:
//            with the caller, size threads compute.
//   seats    the helpers a loop takes besides its caller, threads - 1
//   lanes    the lanes a loop's chunks are cut into, one per thread, as far as its chunks go
//   keep     the threads a seated loop keeps looking for work, places 0 to keep - 1: its own,
//            and those its caller will want back soon (a thread choice trying fewer)
//   place    as above
//
// Looking for work. An idle worker looks for a loop, yielding its processor now and then to
// any other runnable thread, and then sleeps on its bell until rung. Looking takes a whole
// processor on an idle machine (the system counts it as the process's processor time, and a
// container's quota does too); sleeping costs a wake-up when the next loop comes. A worker looks
//   - for kLookAfterPlain (0.2 ms) after a plain loop, so that short loops called back to back
//     never pay for a wake-up;
//   - while a seated loop that keeps it runs;
//   - and until its deadline: seated loops called one after another form a stream, whose
//     budget (look_budget.hpp) is their work less the time between them. After each, the
//     workers it keeps look for a quarter of that budget, 50 us at least and 4 ms at most.
//     Runs far apart so cost about a quarter of their work's processor time in looking; runs
//     close together up to about the work itself.
// seated_workers_looking tells a caller whether its next seated loop would find its workers
// looking (the network runner keeps a run's steps on the calling thread otherwise, until they
// are worth waking the workers for: thread_choice.hpp).
//
// Placement. The pool reads its creator's CPU mask once, to size itself, and never sets a
// mask: a mask that anyone sets on one of its threads stays, and where its threads run is left
// to the system.
// ---------------------------------------------------------------------------------------------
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

// Size the pool takes when it is built without build_global: the environment's count, else
// the processors the process may run on. In a fork child of a process whose pool had started,
// its parent's size, whatever the environment says by then.
std::size_t default_size();

// Runs body(i) for every i in [0, n) on the pool; the calling thread takes part and returns
// when all are done. Nested calls from inside a body are allowed. The first exception thrown
// by a body stops the loop (remaining chunks are skipped) and is rethrown here. The first
// items run on the calling thread, and the rest go to the pool only when the work left,
// judged by their pace, pays for the hand-off: a small loop never leaves the calling thread.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// The most threads a seated loop of n items takes (at least 1): see the map's `threads`.
std::size_t seated_threads_most(std::size_t n);

// A seated loop: runs body(i) for every i in [0, n) on min(threads, seated_threads_most(n))
// threads, the calling thread and the workers of the places after it, for loops called again
// and again over the same data (the steps of a network run) whose caller has judged how many
// threads pay. The items are cut into that many lanes of consecutive items, and the thread of
// place j takes lane j first; a thread that ends its lane helps with the others. With one
// thread the loop runs on the calling thread alone. Exceptions and nesting as parallel_for.
// `keep` asks that the workers of places below it keep looking for work (a caller trying
// fewer threads for a few calls, which will want them back soon); the loop's own threads
// always do, so 0 asks for no more.
void parallel_seated(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& body,
                     std::size_t keep = 0);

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

// Whether a seated loop that keeps `keep` threads, coming now, would find every worker it
// takes or keeps looking for work (true when it takes and keeps none; false without a pool).
bool seated_workers_looking(std::size_t keep);

// For tests: whether worker w (place w + 1) of the global pool sleeps now.
bool worker_sleeps(std::size_t w);

// For tests: the clock (nanoseconds) of the workers' deadlines and the stream's budget, in
// place of the steady clock (null: the steady clock again).
void set_budget_clock(int64_t (*now_ns)());

// For tests: called by a worker between choosing a loop's slot and joining it (a no-op unless
// set), so that a test can hold it there while that loop ends and another takes the slot.
void set_join_pause(void (*pause)(unsigned place));

}  // namespace pool
