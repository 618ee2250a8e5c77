// The worker pool's parts, shared by its three files:
//   pool_start.cpp  sizing, building and forking the pool, and the hand-off measured at its start
//   pool_sleep.cpp  workers' lives: looking for work, sleeping and being woken, the stream's budget
//   pool.cpp        slots, claims and loops: the parallel operations of pool.hpp
//
// ---------------------------------------------------------------------------------------------
// Map
//
// Threads and places. The pool has `size` workers (num_threads() answers it). A thread's place
// is 0 for a caller (any thread that starts a loop) and 1 + i for worker i. Workers start with
// the pool and live as long as the process (a fork child gets a pool of its own).
//
// Loops. A loop cuts its items into chunks (grain items each) and takes one of kSlots slots,
// through which helpers find it. It cuts its chunks into lanes of consecutive chunks, one per
// thread that takes part: a thread claims from its own lane first, then helps with the others.
// Two kinds:
//   plain loops (parallel_for, parallel_chunks): any worker may join while the loop has a seat
//     left, and starts on a lane by its order of arrival; the slot is offered in
//     `plain_offered`.
//   seated loops (parallel_seated): the steps of a network run, called again and again over
//     the same data with a thread count the caller chose. Only the workers of places 1 to
//     seats join, through `seated_offered`, each starting on the lane of its place, so that
//     while the count stays the same each chunk stays in the cache of the thread that used it
//     last.
// A helper learns which kind it joined from the slot once it is inside (join): a slot's loop
// cannot change while anyone is inside.
//
// A slot's state word (64 bits; 0 is a free slot):
//   bit 63      owned: a caller holds the slot (from acquire_slot until it releases it)
//   bit 62      open: helpers may join
//   bits 31-61  seats: how many helpers may be inside at once
//   bits 0-30   inside: helpers inside now (raised by join, lowered by leave)
// A caller releases its slot as soon as its loop is done; helpers still inside only find no
// chunk left, and the slot is free once the last has left.
//
// Counts of threads, one name each, used alike everywhere:
//   size     the pool's workers
//   threads  the threads a loop takes, its caller included (a seated loop: the caller's choice)
//   seats    the helpers a loop takes besides its caller, threads - 1, as the state word holds it
//   lanes    the lanes a loop's chunks are cut into, seats + 1 (at most kMaxLanes)
//   awake    the threads a seated loop's caller wants kept looking for work, its own among
//            them whatever it asks (so 0 means its own); a choice of threads that tries fewer
//            for a few calls asks for the threads it will want back
//   place    a thread's place, as above
// ---------------------------------------------------------------------------------------------
#pragma once
#include <immintrin.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "spin_budget.hpp"

namespace pool::parts {

using Body = std::function<void(std::size_t, std::size_t)>;

// How long an idle worker keeps looking for work after a plain loop before it sleeps: short
// loops called back to back (a solver step, a layer pass) then never pay for a wake-up. After
// a seated loop, for as long as its stream's budget says (pool_sleep.cpp).
constexpr std::chrono::microseconds kSpin{200};
// How long a waiting thread spins before an idle worker starts yielding (see spin_until).
constexpr auto kSpinBeforeYield = std::chrono::microseconds(10);

// The least work one more thread must get for its help to pay (its hand-off and the cache
// misses of taking data another thread used last), measured on short loops of 8 workers.
// Scaled at the start to the hand-off measured there (pool_start.cpp).
constexpr std::chrono::duration<double> kShareWorth = std::chrono::microseconds(2);

// Loops that can be open at once (nested loops each take one); a caller that finds none free
// runs its loop inline, which gives the same results.
constexpr unsigned kSlots = 64;

// The state word's fields (see the map).
constexpr uint64_t kOwned = uint64_t{1} << 63;
constexpr uint64_t kOpen = uint64_t{1} << 62;
constexpr unsigned kSeatsShift = 31;
constexpr uint64_t kCountMask = (uint64_t{1} << kSeatsShift) - 1;  // of `inside`, and of `seats`

inline uint64_t inside_of(uint64_t state) { return state & kCountMask; }
inline uint64_t seats_of(uint64_t state) { return (state >> kSeatsShift) & kCountMask; }
inline uint64_t bit(unsigned s) { return uint64_t{1} << s; }

// Lanes a loop can have: one per thread that can compute at once, up to this many. A lane's
// counter no other thread writes until the lane is nearly done, so the threads of a loop share
// a cache line only at its start, when they steal, and at its end.
constexpr unsigned kMaxLanes = 64;

enum class Kind : uint8_t { plain, seated };

// Each part that threads write while others read it has a cache line of its own.
struct alignas(64) Slot {
    std::atomic<uint64_t> state{0};
    // The loop, written by the owner before it opens the slot.
    alignas(64) const Body* body = nullptr;
    std::size_t n = 0, grain = 0, chunks = 0;
    std::exception_ptr error;           // written by the one task that set `failed`
    std::atomic<bool> failed{false};
    std::atomic<bool> waiting{false};   // the owner sleeps on done_cv
    // Chunks claimed and ended (worked or skipped), added by each thread once it leaves.
    alignas(64) std::atomic<std::size_t> finished{0};
    // The lanes (at least one): chunks [next, end) are left of the lane that began at `begin`.
    // A plain loop's threads claim from the front of each lane (`next`). A seated loop's lane
    // is claimed from the front by its own thread and from the back by threads that ended
    // theirs (`span` holds both ends, end << 32 | next), so that a lane's chunks taken by
    // others are its last ones, the same from call to call while the threads keep their pace,
    // and stay in the cache of the thread that takes them.
    unsigned lanes = 0;
    Kind kind = Kind::plain;
    struct alignas(64) Lane {
        std::atomic<std::size_t> next{0};
        std::atomic<uint64_t> span{0};
        std::size_t begin = 0, end = 0;
    } lane[kMaxLanes];

    std::size_t claimed() const {  // of a plain loop
        std::size_t c = 0;
        for (unsigned l = 0; l < lanes; ++l)
            c += std::min(lane[l].next.load(std::memory_order_relaxed), lane[l].end) - lane[l].begin;
        return c;
    }
};

// What a thread takes part in: the kind of loop its slot held once the thread was inside, and
// the lane it starts on, one of that loop's lanes. A helper gets one only from join, a caller
// from the loop it opened.
struct Join {
    Kind kind;
    unsigned lane;
};

// A worker's word to sleep on: kAsleep while it sleeps or is about to; whoever wakes it
// stores kAwake and wakes the futex.
constexpr uint32_t kAwake = 0, kAsleep = 1;
struct alignas(64) Bell {
    std::atomic<uint32_t> word{kAwake};
    // Until when (on the budget's clock, in nanoseconds) a stream of seated loops wants the
    // worker looking for work: their callers move it on as loops end.
    std::atomic<int64_t> wanted_until{INT64_MIN};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

struct Pool {
    explicit Pool(std::size_t n) : size(n), bells(new Bell[n]) {}
    const std::size_t size;
    // kShareWorth scaled to this machine, set before the pool is published.
    std::chrono::duration<double> share_worth = kShareWorth;
    alignas(64) std::atomic<uint64_t> ping{0};  // the round trips of the start, with worker 0
    std::atomic<int> pinger_cpu{-1};            // the processor worker 0 answers them on
    int caller_cpu = -1;                        // where the pool's builder ran when it started
    Slot slots[kSlots];
    // Bit s: slot s may have chunks left to claim, for any worker (a plain loop) or for the
    // workers its seats take (a seated loop). Idle workers watch this one line.
    alignas(64) std::atomic<uint64_t> plain_offered{0};
    std::atomic<uint64_t> seated_offered{0};
    // The threads the running seated loop keeps looking for work (0 between loops): on the
    // line the idle workers watch anyway, which each loop writes.
    std::atomic<std::size_t> running_awake{0};
    alignas(64) std::atomic<int> sleepers{0};  // workers whose bell says asleep
    std::atomic<std::chrono::steady_clock::rep> last_end{0};  // when a loop last finished
    std::atomic<bool> stop{false};
    std::unique_ptr<Bell[]> bells;  // one per worker
    std::mutex mu;
    std::condition_variable done_cv;  // a loop whose owner sleeps has finished
    // The stream of seated loops: its budget and when its last loop ended (budget clock, ns),
    // under stream_mu; and until when its workers look for work after the last.
    std::mutex stream_mu;
    SpinBudget budget;
    int64_t last_seated_end = INT64_MIN;
    std::atomic<int64_t> looking_until{INT64_MIN};
    std::vector<std::thread> handles;  // the workers' threads
    Pool* forgotten_before = nullptr;  // the chain of pools a fork left behind
};

// The global pool (null until built).
extern std::atomic<Pool*> g_pool;
// The place of the calling thread: 0 for any caller, 1 + i on worker i.
extern thread_local unsigned t_place;

// Waits until done() or until still(now) is false, then returns done(). An idle worker
// (`yield`) that found nothing for a while also hands its processor to any other runnable
// thread now and then, so that on a busy machine it does not keep a thread with work off its
// core; loops called back to back never see it. A caller waiting for its own loop does not
// yield: it would lose its core.
template <class Done, class Still>
bool spin_until(Done done, bool yield, Still still) {
    const auto start = std::chrono::steady_clock::now();
    const auto calm = start + kSpinBeforeYield;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            _mm_pause();
        }
        const auto now = std::chrono::steady_clock::now();
        if (!still(now)) return done();
        if (yield && now >= calm) sched_yield();
    }
}

// Waits up to `spin` for done(), as above.
template <class Done>
bool spin_until(Done done, bool yield, std::chrono::microseconds spin = kSpin) {
    const auto until = std::chrono::steady_clock::now() + spin;
    return spin_until(done, yield, [until](std::chrono::steady_clock::time_point now) { return now < until; });
}

// pool_start.cpp
// The global pool, built with its default size on first use; null when that build failed
// earlier, so that loops run on the calling thread instead of failing again.
Pool* current();
// Worker 0's part in the hand-off measured at the start.
void answer_pings(Pool& p);

// pool_sleep.cpp
// A worker's life: helping loops, looking for work, sleeping.
void worker_main(Pool* p, unsigned id);
// Wakes worker w if it sleeps; false if it was awake already.
bool ring(Pool& p, std::size_t w);
// Wakes up to `count` sleeping workers, for a plain loop.
void wake(Pool& p, int count);
// Wakes the sleepers among the seats of a seated loop of `seats` seats.
void wake_seats(Pool& p, uint64_t seats);
// The seated slots among `offered` with a seat for the worker at `place`.
uint64_t seats_for(const Pool& p, uint64_t offered, unsigned place);
// The budget's clock, in nanoseconds.
int64_t budget_now();
// A seated loop of a stream, kept `awake` threads awake, begins (returns when) and ends.
int64_t begin_seated(Pool& p, std::size_t awake);
void end_seated(Pool& p, std::size_t awake, int64_t start);

// pool.cpp
// Joins one loop with a seat for this worker and helps it; false if none had room. `kind`
// tells which kind it helped.
bool help_once(Pool& p, unsigned from, bool woken, Kind& kind);
// Whether an idle worker at `place` has a loop to look at.
bool work_for(const Pool& p, unsigned place);
// Whether a seated loop has a seat for the worker at `place`.
bool seat_for(const Pool& p, unsigned place);

}  // namespace pool::parts
