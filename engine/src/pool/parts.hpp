// The records the pool's files share (the map is in pool.hpp): the pool, its slots and their
// lanes, the workers' bells, and what each file offers the others.
#pragma once
#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "look_budget.hpp"

namespace pool::parts {

using Body = std::function<void(std::size_t, std::size_t)>;

// How long an idle worker looks for work after a plain loop before it sleeps: short loops
// called back to back (a solver step, a layer pass) then never pay for a wake-up.
constexpr std::chrono::microseconds kLookAfterPlain{200};
// How long a thread waiting for another (a caller for its loop's helpers) spins before it
// sleeps.
constexpr std::chrono::microseconds kSpinBeforeSleep{200};
// How long a waiting thread spins before an idle worker starts yielding (see spin_until).
constexpr auto kSpinBeforeYield = std::chrono::microseconds(10);

// The least work one more thread must get for its help to pay (its hand-off and the cache
// misses of taking data another thread used last), measured on short loops of 8 workers.
// Scaled at the start to the hand-off measured there (start.cpp).
constexpr std::chrono::duration<double> kShareWorth = std::chrono::microseconds(2);

// Loops that can be open at once (nested loops each take one); a caller that finds none free
// runs its loop inline, which gives the same results.
constexpr unsigned kSlots = 64;

// A slot's state word (64 bits; 0 is a free slot):
//   bit 63      owned: a caller holds the slot (from acquire_slot until it releases it)
//   bit 62      open: helpers may join
//   bits 31-61  seats: how many helpers may be inside at once
//   bits 0-30   inside: helpers inside now (raised by join, lowered by leave)
// A caller releases its slot as soon as its loop is done; helpers still inside only find no
// chunk left, and the slot is free once the last has left.
constexpr uint64_t kOwned = uint64_t{1} << 63;
constexpr uint64_t kOpen = uint64_t{1} << 62;
constexpr unsigned kSeatsShift = 31;
constexpr uint64_t kCountMask = (uint64_t{1} << kSeatsShift) - 1;  // of `inside`, and of `seats`

inline uint64_t inside_of(uint64_t state) { return state & kCountMask; }
inline uint64_t seats_of(uint64_t state) { return (state >> kSeatsShift) & kCountMask; }
inline uint64_t bit(unsigned s) { return uint64_t{1} << s; }

// Lanes a loop can have: one per thread that takes part, up to this many. A lane's counter no
// other thread writes until the lane is nearly done, so the threads of a loop share a cache
// line only at its start, when they steal, and at its end.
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
    // theirs (`ends` holds both ends, end << 32 | next), so that a lane's chunks taken by
    // others are its last ones, the same from call to call while the threads keep their pace,
    // and stay in the cache of the thread that takes them.
    unsigned lanes = 0;
    Kind kind = Kind::plain;
    struct alignas(64) Lane {
        std::atomic<std::size_t> next{0};
        std::atomic<uint64_t> ends{0};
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
    // The worker's deadline (on the budget's clock, in nanoseconds): until then a stream of
    // seated loops wants it looking for work. Their callers move it on, never back, as loops
    // that keep it end.
    std::atomic<int64_t> look_until{INT64_MIN};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// The seated loops running now and what they keep, in one word: (loops << 32) | the most
// threads that any of them keeps. The most is cleared only when the last running loop ends,
// so that no loop's end clears what another still keeps (it may stay high while a loop that
// keeps fewer outlasts one that kept more: a worker then looks a little longer).
inline uint64_t running_loops_of(uint64_t running) { return running >> 32; }
inline uint64_t running_keep_of(uint64_t running) { return running & 0xFFFFFFFFu; }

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
    // The running seated loops (see running_keep_of): on the line the idle workers watch
    // anyway, which each loop writes.
    std::atomic<uint64_t> running{0};
    alignas(64) std::atomic<int> sleepers{0};  // workers whose bell says asleep
    std::atomic<std::chrono::steady_clock::rep> last_end{0};  // when a loop last finished
    std::atomic<bool> stop{false};
    std::unique_ptr<Bell[]> bells;  // one per worker
    std::mutex mu;
    std::condition_variable done_cv;  // a loop whose owner sleeps has finished
    // The stream of seated loops: its budget and when its last loop ended (budget clock, ns).
    std::mutex stream_mu;
    LookBudget budget;
    int64_t last_seated_end = INT64_MIN;
    std::vector<std::thread> handles;  // the workers' threads
    Pool* forgotten_before = nullptr;  // the chain of pools a fork left behind
};

// The global pool (null until built).
extern std::atomic<Pool*> g_pool;
// The place of the calling thread: 0 for any caller, 1 + i on worker i.
extern thread_local unsigned t_place;

// The most threads a seated loop of n items takes on pool p.
inline std::size_t seated_most(const Pool& p, std::size_t n) {
    return std::max<std::size_t>(1, std::min<std::size_t>({p.size, n, kMaxLanes}));
}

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
bool spin_until(Done done, bool yield, std::chrono::microseconds spin = kSpinBeforeSleep) {
    const auto until = std::chrono::steady_clock::now() + spin;
    return spin_until(done, yield, [until](std::chrono::steady_clock::time_point now) { return now < until; });
}

// start.cpp
// The global pool, built with its default size on first use; null when that build failed
// earlier, so that loops run on the calling thread instead of failing again.
Pool* current();
// Worker 0's part in the hand-off measured at the start.
void answer_pings(Pool& p);

// loops.cpp
// Claims and works on chunks of slot s from lane j.lane on, until none is left: a helper's
// part in the loop it joined.
void work_on(Pool& p, unsigned s, Join j);
// The budget's clock, in nanoseconds.
int64_t budget_now();

// worker.cpp
// A worker's life: looking for work, helping loops, sleeping.
void worker_main(Pool* p, unsigned id);
// Wakes worker w if it sleeps; false if it was awake already.
bool ring(Pool& p, std::size_t w);
// Wakes up to `count` sleeping workers, for a plain loop.
void wake(Pool& p, int count);
// Wakes the sleepers among the seats of a seated loop of `seats` seats.
void wake_seats(Pool& p, uint64_t seats);

}  // namespace pool::parts
