// The worker pool.
//
// ---------------------------------------------------------------------------------------------
// Map
//
// Threads and places. The pool has `size` workers. A thread's place is 0 for a caller (any
// thread that starts a loop) and 1 + i for worker i. Workers start with the pool and live as
// long as the process (a fork child gets a pool of its own; see after_fork_in_child).
//
// Loops. A loop cuts its items into chunks (grain items each) and takes one of kSlots slots,
// through which helpers find it. Two kinds:
//   plain loops (parallel_for, parallel_chunks): any worker may join while the loop has a seat
//     left. The caller offers the loop through `open` and wakes sleepers one at a time as the
//     loop's pace shows that its work left is worth a wake-up; a woken helper passes the
//     wake-up on. A helper starts on the run of its order of arrival.
//   seated loops (parallel_runs): for the steps of a run, called again and again over the same
//     data with a thread count the caller chose. Only the workers of places 1 to seats join,
//     through `seated`, each starting on the run of its place, so that while the count stays
//     the same each chunk stays in the cache of the thread that used it last. The caller wakes
//     the sleepers among them at once, as a tree.
//
// A slot's state word (64 bits; 0 is a free slot):
//   bit 63      owned: a caller holds the slot (from acquire_slot until it releases it)
//   bit 62      open: helpers may join
//   bits 31-61  seats: how many helpers may be inside at once
//   bits 0-30   inside: helpers inside now (raised by enter, lowered by leave)
// A caller releases its slot as soon as its loop is done; helpers still inside only find no
// chunk left, and the slot is free once the last has left.
//
// Counts of threads, one name each, used alike everywhere:
//   threads  the threads a loop takes, its caller included (a seated loop: the caller's choice)
//   seats    the helpers a loop takes besides its caller, threads - 1, as the state word holds it
//   runs     the runs of consecutive chunks a loop is cut into, seats + 1 (at most kMaxRuns)
//   awake    the threads a seated loop's caller wants kept awake after it (at least threads)
//   demand   the pool's record of what the last loop wanted awake: a worker whose place is
//            demand or more sleeps at once when it finds nothing to do, rather than spinning
//   place    a thread's place, as above
//
// Sleep. An idle worker keeps looking for a loop, then sleeps on its own bell (a futex word):
// for kSpin after a plain loop, for kSeatedSpin after a seated one (see below), at once when its
// place is demand or more. A plain loop's caller and helpers ring sleepers as the work pays
// (wake, kWake*); a seated loop rings the sleepers among its seats as a tree (wake_seats).
//
// Placement. The pool leaves where its threads run to the system: it never reads or writes a
// thread's CPU mask, so a mask that anyone sets on one of its threads stays. What it can do is
// not look idle: a thread that went to sleep after little work is taken for a small task, and
// some systems wake such threads onto processors already busy, two or three to one, for tens
// of milliseconds (measured on 8 virtual cores: a run's steps took twice as long after a
// pause). A worker of a seated loop that has just run out of work therefore keeps looking for
// kSeatedSpin, yielding its processor to any other runnable thread as it waits, so that it
// sleeps as the busy thread it was. (Only at the start, with the machine calm, do worker 0 and
// the caller nap while they share a processor, for the system to part them.)
//
// The thread choice (thread_choice.hpp), which picks a seated loop's threads from its calls'
// times, moves between these states:
//   stay     the choice in use; one call in kTimeEvery is timed. A round starts when the recent
//            mean drifts kDrift away from the choice's figure, either way, or when enough
//            calls have passed to pay for the last round's losing trials.
//   round    trials in turn: the choice, the two ends (unless resting), then the neighbours of
//            the best so far, the winning direction first, until none is left; then stay.
//   trial    kTimed calls of one candidate, ended early when it is far behind; a challenger
//            wins when faster than the best by kMargin.
//   warm-up  the first calls of a trial with more threads than the last, not scored; and the
//            first call after a pause, not timed.
//   rest     an end far behind the winner is left out of the next rounds, more each time.
// ---------------------------------------------------------------------------------------------
#include "pool.hpp"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "error.hpp"

namespace pool {
namespace {

using Body = std::function<void(std::size_t, std::size_t)>;

// How long an idle worker keeps looking for work before it sleeps: short loops called back to
// back (a solver step, a layer pass) then never pay for a wake-up. After a seated loop, longer
// (see Placement): a run's next call comes soon after, or the worker sleeps looking busy.
constexpr std::chrono::microseconds kSpin{200};
constexpr auto kSeatedSpin = kIdleSpin;
constexpr auto kSpinBeforeYield = std::chrono::microseconds(10);

// Waking a sleeping thread costs its waker some 10-15 us, and as much again passes before the
// thread takes work (measured on 8 virtual cores). So a plain loop wakes sleepers only once
// the work it still has unclaimed, estimated from its pace so far, is worth several times
// that; shorter loops run with the threads that are awake, or inline. A loop that follows the
// previous one within kSpin is likely one of a series, whose later loops find the woken
// threads still spinning: it wakes them for less.
constexpr auto kWakeWorth = std::chrono::microseconds(50);
constexpr auto kWakeWorthInSeries = std::chrono::microseconds(10);

// The least work one more thread must get for its help to pay (its hand-off and the cache
// misses of taking data another thread used last), measured on short loops of 8 workers. So
// parallel_for runs its first items inline and offers the rest to the pool only once the work
// left, estimated from its pace (after kProbeMin, for a clock reading worth trusting), makes
// two such shares: a loop too small for the pool never touches it.
constexpr std::chrono::duration<double> kShareWorth = std::chrono::microseconds(2);
constexpr auto kProbeMin = std::chrono::nanoseconds(250);

// kShareWorth is what a hand-off costs where a cache line goes from one thread to another and
// back in kRoundTrip. That round trip is measured when the pool starts, and the figure scales
// with it: by at least 1 (it was measured so) and at most kMaxScale (should the measurement be
// disturbed).
constexpr auto kRoundTrip = std::chrono::nanoseconds(180);
constexpr double kMaxScale = 10.0;

// A new thread often starts on its creator's processor: before the hand-off is measured,
// worker 0 and then the caller sleep this long, a few times at most, while the two share one,
// for the system to place them apart (sleeping, no mask).
constexpr auto kNap = std::chrono::microseconds(50);

// Loops that can be open at once (nested loops each take one); a caller that finds none free
// runs its loop inline, which gives the same results.
constexpr unsigned kSlots = 64;

// The state word's fields (see the map).
constexpr uint64_t kOwned = uint64_t{1} << 63;
constexpr uint64_t kOpen = uint64_t{1} << 62;
constexpr unsigned kSeatsShift = 31;
constexpr uint64_t kCountMask = (uint64_t{1} << kSeatsShift) - 1;  // of `inside`, and of `seats`

uint64_t inside_of(uint64_t state) { return state & kCountMask; }
uint64_t seats_of(uint64_t state) { return (state >> kSeatsShift) & kCountMask; }

// A loop splits its chunks into runs of consecutive chunks, one per thread that can compute
// at once (up to this many): a thread claims from its own run, whose counter no other thread
// writes until the run is nearly done, and then helps with the others. So the threads of a
// loop share a cache line only at its start, when they steal, and at its end.
constexpr unsigned kMaxRuns = 64;

// Chunks per run of a loop whose grain the pool chooses: enough to even out the threads'
// arrival times and uneven items, few enough that claiming costs nothing next to the items.
constexpr std::size_t kChunksPerRun = 4;

thread_local unsigned t_place = 0;

// Each part that threads write while others read it has a cache line of its own.
struct alignas(64) Slot {
    std::atomic<uint64_t> state{0};
    // The loop, written by the owner before it opens the slot.
    alignas(64) const Body* body = nullptr;
    std::size_t n = 0, grain = 0, chunks = 0;
    std::exception_ptr error;           // written by the one task that set `failed`
    std::atomic<bool> failed{false};
    std::atomic<bool> waiting{false};   // the owner sleeps on done_cv
    // Chunks claimed and ended (run or skipped), added by each thread once it leaves the loop.
    alignas(64) std::atomic<std::size_t> finished{0};
    // The runs (at least one): chunks [next, end) are left of the run that began at `begin`.
    // A plain loop's threads claim from the front of each run (`next`). A seated loop's run is
    // claimed from the front by its own thread and from the back by threads that ended theirs
    // (`span` holds both ends, end << 32 | next), so that a run's chunks taken by others are
    // its last ones, the same from call to call while the threads keep their pace, and stay in
    // the cache of the thread that takes them.
    unsigned runs = 0;
    bool seated = false;
    struct alignas(64) Run {
        std::atomic<std::size_t> next{0};
        std::atomic<uint64_t> span{0};
        std::size_t begin = 0, end = 0;
    } run[kMaxRuns];

    std::size_t claimed() const {  // of a plain loop
        std::size_t c = 0;
        for (unsigned r = 0; r < runs; ++r)
            c += std::min(run[r].next.load(std::memory_order_relaxed), run[r].end) - run[r].begin;
        return c;
    }
};

constexpr std::size_t kNoChunk = ~std::size_t{0};

// One chunk of run r of a plain loop, or kNoChunk when it has none left.
std::size_t claim_plain(Slot::Run& run) {
    if (run.next.load(std::memory_order_relaxed) >= run.end) return kNoChunk;
    const std::size_t c = run.next.fetch_add(1, std::memory_order_relaxed);
    return c < run.end ? c : kNoChunk;
}

// One chunk of a seated loop's run: its first left for the run's own thread, its last for
// another; kNoChunk when it has none left.
std::size_t claim_seated(Slot::Run& run, bool own) {
    constexpr uint64_t kLow = 0xFFFFFFFFu;
    uint64_t s = run.span.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t next = s & kLow, end = s >> 32;
        if (next >= end) return kNoChunk;
        if (run.span.compare_exchange_weak(s, own ? s + 1 : ((end - 1) << 32) | next, std::memory_order_relaxed))
            return own ? next : end - 1;
    }
}

// What a thread takes part in: the kind of loop its slot held once the thread was inside (a
// slot's loop stays the same while anyone is inside), and the run it starts on, one of that
// loop's runs. A helper gets one only from join, a caller from the loop it opened.
struct Join {
    bool seated;
    unsigned run;
};

// The next chunk of slot sl for a thread in `j`: from run j.run while it has chunks, then
// from the others in turn; `tried` counts the runs found empty between calls.
std::size_t claim(Slot& sl, Join& j, unsigned& tried) {
    while (tried < sl.runs) {
        const std::size_t c = j.seated ? claim_seated(sl.run[j.run], tried == 0) : claim_plain(sl.run[j.run]);
        if (c != kNoChunk) return c;
        j.run = j.run + 1 == sl.runs ? 0 : j.run + 1;
        ++tried;
    }
    return kNoChunk;
}

// A worker's word to sleep on: kAsleep while it sleeps or is about to; whoever wakes it
// stores kAwake and wakes the futex.
constexpr uint32_t kAwake = 0, kAsleep = 1;
struct alignas(64) Bell {
    std::atomic<uint32_t> word{kAwake};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

struct Pool {
    explicit Pool(std::size_t n) : size(n), demand(n + 1), bells(new Bell[n]) {}
    const std::size_t size;
    // kShareWorth scaled to this machine, set before the pool is published.
    std::chrono::duration<double> share_worth = kShareWorth;
    alignas(64) std::atomic<uint64_t> ping{0};  // the round trips of the start, with worker 0
    std::atomic<int> pinger_cpu{-1};            // the processor worker 0 answers them on
    int caller_cpu = -1;                        // where the pool's builder ran when it started
    Slot slots[kSlots];
    // Bit s: slot s may have chunks left to claim, for any worker (`open`, plain loops) or for
    // the workers its seats take (`seated`). Idle workers watch this one line.
    alignas(64) std::atomic<uint64_t> open{0};
    std::atomic<uint64_t> seated{0};
    std::atomic<std::size_t> demand{0};
    alignas(64) std::atomic<int> sleepers{0};  // workers whose bell says asleep
    std::atomic<std::chrono::steady_clock::rep> last_end{0};  // when a loop last finished
    std::atomic<bool> stop{false};
    std::unique_ptr<Bell[]> bells;  // one per worker
    std::mutex mu;
    std::condition_variable done_cv;  // a loop whose owner sleeps has finished
    std::vector<std::thread> threads;
    Pool* forgotten_before = nullptr;  // the chain of g_forgotten
};

std::atomic<Pool*> g_pool{nullptr};
std::atomic<bool> g_default_failed{false};  // the default pool could not start; loops run inline
std::mutex g_build_mu;
// The size build_global gave (0 when the pool took the default size). A fork child inherits it
// and builds a pool of the same size when it first needs one.
std::size_t g_set_size = 0;
// Pools that a fork left in this process without their threads: never touched again, only kept
// reachable.
Pool* g_forgotten = nullptr;

// Waits up to `spin` for done(). An idle worker (`yield`) that found nothing for a while also
// hands its processor to any other runnable thread now and then, so that on a busy machine it
// does not keep a thread with work off its core; loops called back to back never see it. A
// caller waiting for its own loop does not yield: it would lose its core.
template <class Done>
bool spin_until(Done done, bool yield, std::chrono::microseconds spin = kSpin) {
    const auto start = std::chrono::steady_clock::now();
    const auto calm = start + kSpinBeforeYield, until = start + spin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            _mm_pause();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return done();
        if (yield && now >= calm) sched_yield();
    }
}

uint64_t bit(unsigned s) { return uint64_t{1} << s; }

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Sleeps for about d: the system places the thread anew when it wakes.
void nap(std::chrono::nanoseconds d) {
    timespec ts{0, static_cast<long>(d.count())};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Wakes worker w if it sleeps; false if it was awake already.
bool ring(Pool& p, std::size_t w) {
    std::atomic<uint32_t>& word = p.bells[w].word;
    uint32_t asleep = kAsleep;
    if (word.load(std::memory_order_relaxed) != kAsleep || !word.compare_exchange_strong(asleep, kAwake))
        return false;
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    return true;
}

// Wakes up to `count` sleeping workers, for a plain loop.
void wake(Pool& p, int count) {
    for (std::size_t w = 0; count > 0 && w < p.size && p.sleepers.load() > 0; ++w)
        if (ring(p, w)) --count;
}

// A seated loop of `seats` helpers wakes the sleepers among them as a tree, so that no thread
// rings more than two: the caller workers 0 and 1, worker w workers 2w + 2 and 2w + 3 (the
// seats are workers 0 to seats - 1).
void wake_seats(Pool& p, std::size_t first, uint64_t seats) {
    for (std::size_t w = first; w < first + 2 && w < seats && p.sleepers.load() > 0; ++w) ring(p, w);
}

// The seated slots among `seated` with a seat for the worker at `place`.
uint64_t seats_for(const Pool& p, uint64_t seated, unsigned place) {
    uint64_t mine = 0;
    for (uint64_t m = seated; m != 0; m &= m - 1) {
        const unsigned s = static_cast<unsigned>(__builtin_ctzll(m));
        if (place <= seats_of(p.slots[s].state.load(std::memory_order_relaxed))) mine |= bit(s);
    }
    return mine;
}

// Records the loop starting now's demand (written only when it changes).
void want(Pool& p, std::size_t demand) {
    if (p.demand.load(std::memory_order_relaxed) != demand) p.demand.store(demand, std::memory_order_relaxed);
}

// Whether a seated loop has a seat for the worker at `place`.
bool seat_for(const Pool& p, unsigned place) {
    const uint64_t seated = p.seated.load();
    return seated != 0 && seats_for(p, seated, place) != 0;
}

// Whether an idle worker at `place` has a loop to look at.
bool work_for(const Pool& p, unsigned place) {
    return p.open.load(std::memory_order_relaxed) != 0 || seat_for(p, place);
}

// Claims and runs chunks of slot s, from run `first` on, until none is left, calling
// after_chunk() after each; then adds the chunks it ended to the loop's count.
template <class AfterChunk>
void work_on(Pool& p, unsigned s, Join j, AfterChunk after_chunk) {
    Slot& sl = p.slots[s];
    unsigned tried = 0;
    std::size_t ended = 0;
    for (;;) {
        const std::size_t c = claim(sl, j, tried);
        if (c == kNoChunk) break;
        if (!sl.failed.load(std::memory_order_relaxed)) {
            const std::size_t b = c * sl.grain, e = std::min(sl.n, b + sl.grain);
            try {
                (*sl.body)(b, e);
            } catch (...) {
                if (!sl.failed.exchange(true)) sl.error = std::current_exception();
            }
        }
        ++ended;
        after_chunk();
    }
    if (p.open.load(std::memory_order_relaxed) & bit(s)) p.open.fetch_and(~bit(s), std::memory_order_relaxed);
    if (p.seated.load(std::memory_order_relaxed) & bit(s)) p.seated.fetch_and(~bit(s), std::memory_order_relaxed);
    // seq_cst with `waiting`: either the owner sees the last count or this sees it sleep.
    if (ended && sl.finished.fetch_add(ended) + ended == sl.chunks && sl.waiting.load()) {
        std::lock_guard<std::mutex> lk(p.mu);
        p.done_cv.notify_all();
    }
}

// ---- helpers joining loops

void leave(Slot& sl) { sl.state.fetch_sub(1, std::memory_order_release); }

// Joins slot s if it is open with a seat for this worker (for a seated loop, a seat of its
// place), and returns what it joined. The inside count is raised first (one atomic step, no
// retry loop), so that the slot's loop stays while it is read, and is taken back when the slot
// turns out closed or full. Taking a plain loop's last seat takes the slot out of `open`: idle
// threads need not look at it any more.
std::optional<Join> join(Pool& p, unsigned s) {
    Slot& sl = p.slots[s];
    const uint64_t state = sl.state.fetch_add(1, std::memory_order_acquire);
    const uint64_t inside = inside_of(state), seats = seats_of(state);
    if ((state & kOpen) && inside < seats) {
        if (sl.seated) {
            if (t_place <= seats) return Join{true, t_place};
        } else {
            if (inside + 1 == seats) p.open.fetch_and(~bit(s), std::memory_order_relaxed);
            // A run other than the caller's, by order of arrival.
            return Join{false, sl.runs == 1 ? 0 : 1 + static_cast<unsigned>(inside % (sl.runs - 1))};
        }
    }
    leave(sl);
    return std::nullopt;
}

// A helper's part in the loop it joined. A seated loop's helper passes the wake-up on to its
// two seats of the tree; a plain loop's helper just woken for it passes it on to two more
// sleepers while chunks are left, so that waking all of them costs no single thread much.
void help(Pool& p, unsigned s, Join j, bool woken) {
    Slot& sl = p.slots[s];
    if (j.seated) wake_seats(p, 2 * std::size_t{t_place}, sl.runs - 1);
    else if (woken && p.sleepers.load(std::memory_order_relaxed) > 0 && sl.claimed() < sl.chunks) wake(p, 2);
    work_on(p, s, j, [] {});
    leave(sl);
}

std::atomic<void (*)(unsigned)> g_join_pause{nullptr};

// Joins one seated loop with a seat for this worker, else one open plain loop (starting the
// search at `from`, so that threads spread over loops), and helps it; false if none had room.
// `helped_seated` tells which kind it helped, as join found it.
bool help_once(Pool& p, unsigned from, bool woken, bool& helped_seated) {
    const auto try_slot = [&](unsigned s) {
        if (auto pause = g_join_pause.load(std::memory_order_relaxed)) pause(t_place);
        const std::optional<Join> j = join(p, s);
        if (!j) return false;
        help(p, s, *j, woken);
        helped_seated = j->seated;
        return true;
    };
    const uint64_t seated = p.seated.load(std::memory_order_acquire);
    for (uint64_t m = seated ? seats_for(p, seated, t_place) : 0; m != 0; m &= m - 1)
        if (try_slot(static_cast<unsigned>(__builtin_ctzll(m)))) return true;
    const uint64_t mask = p.open.load(std::memory_order_acquire);
    if (mask == 0) return false;
    const unsigned r = from % kSlots;
    const uint64_t rotated = r ? (mask >> r) | (mask << (kSlots - r)) : mask;
    for (uint64_t m = rotated; m != 0; m &= m - 1)
        if (try_slot((static_cast<unsigned>(__builtin_ctzll(m)) + r) % kSlots)) return true;
    return false;
}

// ---- the hand-off measured at the start

constexpr uint64_t kPingsDone = ~uint64_t{0};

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

// ---- workers, and the pool's life

void worker_main(Pool* p, unsigned id) {
    t_place = id + 1;
    if (id == 0) answer_pings(*p);
    std::atomic<uint32_t>& bell = p->bells[id].word;
    bool woken = false, seated = false;
    for (;;) {
        if (help_once(*p, id, woken, seated)) {
            woken = false;
            continue;
        }
        spin_until([p] {
            return work_for(*p, t_place) || p->stop.load(std::memory_order_relaxed) ||
                   t_place >= p->demand.load(std::memory_order_relaxed);
        }, true, seated ? kSeatedSpin : kSpin);
        if (p->stop.load()) return;
        if (work_for(*p, t_place)) continue;
        // Asleep until rung: by a plain loop that wants help, by a seated loop with a seat for
        // it, or when the pool stops. An open plain loop is not reason enough: its owner wakes
        // sleepers when that is worth it. The bell is set before the seats and the stop are
        // looked at, and their writers look at the bell after writing (all sequentially
        // consistent), so that one of the two sees the other.
        bell.store(kAsleep);
        p->sleepers.fetch_add(1);
        while (bell.load() == kAsleep) {
            if (p->stop.load() || seat_for(*p, t_place)) {
                bell.store(kAwake);
                break;
            }
            futex_wait(bell, kAsleep);
        }
        p->sleepers.fetch_sub(1);
        woken = true;
    }
}

void stop_and_join(Pool* p) {
    p->stop.store(true);
    for (std::size_t w = 0; w < p->threads.size(); ++w) ring(*p, w);
    for (auto& t : p->threads) t.join();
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
            p->threads.emplace_back(worker_main, p, static_cast<unsigned>(i));
            // Measured while worker 0 and the caller are the pool's only threads, so that
            // neither shares its processor with the other workers' first spins.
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

// The global pool, built with its default size on first use; null when that build failed
// earlier, so that loops run on the calling thread instead of failing again.
Pool* current() {
    if (Pool* p = g_pool.load(std::memory_order_acquire)) return p;
    if (g_default_failed.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lk(g_build_mu);
    if (Pool* p = g_pool.load(std::memory_order_relaxed)) return p;
    if (g_default_failed.load(std::memory_order_relaxed)) return nullptr;
    const std::size_t n = g_set_size ? g_set_size : default_size();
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

void run_inline(std::size_t n, std::size_t grain, const Body& body) {
    for (std::size_t b = 0; b < n; b += grain) body(b, b + std::min(grain, n - b));
}

// Takes a free slot, starting where this thread found one last time; kSlots if none is free.
unsigned acquire_slot(Pool& p) {
    thread_local unsigned hint = 0;
    for (unsigned k = 0; k < kSlots; ++k) {
        const unsigned s = (hint + k) % kSlots;
        uint64_t free = 0;
        if (p.slots[s].state.load(std::memory_order_relaxed) == 0 &&
            p.slots[s].state.compare_exchange_strong(free, kOwned, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
            hint = s;
            return s;
        }
    }
    return kSlots;
}

}  // namespace

std::size_t default_size() {
    for (const char* name : {"RAYON_NUM_THREADS", "RAYON_RS_NUM_CPUS"}) {
        bool zero = false;
        const std::size_t n = env_count(name, zero);
        if (n > 0) return n;
        if (zero) return cpu_count();
    }
    return cpu_count();
}

void build_global(std::size_t n) {
    std::lock_guard<std::mutex> lk(g_build_mu);
    if (g_pool.load(std::memory_order_relaxed))
        throw engine::Error("The global thread pool has already been initialized.");
    g_pool.store(make_pool(n), std::memory_order_release);
    g_set_size = n;
}

std::size_t num_threads() {
    const Pool* p = current();
    return p ? p->size : 1;
}

std::size_t existing_size() {
    const Pool* p = g_pool.load(std::memory_order_acquire);
    return p ? p->size : 0;
}

namespace {

// ---- callers running loops

// Seats of a plain loop of `chunks` chunks. The caller works too, so at most size threads
// compute at once; when the loop's work is known (`expected`, the work of all its chunks on
// one thread), only as many threads join as each have a share worth their coming: a short
// loop on many threads spends more on the hand-off than it gains.
uint64_t plain_seats(const Pool* p, std::size_t chunks, std::chrono::duration<double> expected) {
    if (!p || p->size < 2 || chunks < 2) return 0;
    uint64_t seats = std::min<uint64_t>({p->size - 1, chunks - 1, kCountMask});
    if (expected.count() > 0.0) {
        const double shares = expected / p->share_worth;
        if (shares < static_cast<double>(seats + 1)) seats = shares >= 1.0 ? static_cast<uint64_t>(shares) - 1 : 0;
    }
    return seats;
}

// Fills slot s (owned, not yet open) with the loop and cuts its chunks into `runs` runs.
Slot& fill_slot(Pool& p, unsigned s, std::size_t n, std::size_t grain, std::size_t chunks, const Body& body,
                bool seated, unsigned runs) {
    Slot& sl = p.slots[s];
    sl.body = &body;
    sl.n = n;
    sl.grain = grain;
    sl.chunks = chunks;
    sl.error = nullptr;
    sl.failed.store(false, std::memory_order_relaxed);
    sl.waiting.store(false, std::memory_order_relaxed);
    sl.finished.store(0, std::memory_order_relaxed);
    sl.seated = seated;
    sl.runs = runs;
    for (unsigned r = 0; r < runs; ++r) {
        sl.run[r].begin = chunks * r / runs;
        sl.run[r].next.store(sl.run[r].begin, std::memory_order_relaxed);
        sl.run[r].end = chunks * (r + 1) / runs;
        sl.run[r].span.store(uint64_t{sl.run[r].end} << 32 | sl.run[r].begin, std::memory_order_relaxed);
    }
    return sl;
}

// Opens slot s with `seats` seats.
void open_seats(Slot& sl, uint64_t seats) {
    // Added, not stored: a thread may be raising and taking back its count meanwhile.
    sl.state.fetch_add(kOpen | (seats << kSeatsShift), std::memory_order_release);
}

// The caller's end of a loop, once it found no chunk left: waits for the helpers' chunks,
// closes and releases the slot, and rethrows the loop's first exception.
void finish_loop(Pool& p, unsigned s) {
    Slot& sl = p.slots[s];
    auto done = [&sl] { return sl.finished.load(std::memory_order_acquire) == sl.chunks; };
    if (!spin_until(done, false)) {
        std::unique_lock<std::mutex> lk(p.mu);
        sl.waiting.store(true);  // seq_cst with `finished`, as in work_on
        p.done_cv.wait(lk, [&sl] { return sl.finished.load() == sl.chunks; });
    }
    p.open.fetch_and(~bit(s), std::memory_order_relaxed);
    p.seated.fetch_and(~bit(s), std::memory_order_relaxed);
    p.last_end.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::exception_ptr error = std::move(sl.error);
    sl.error = nullptr;
    // Closed and released at once; workers still inside only find no chunk left and leave.
    sl.state.fetch_and(kCountMask, std::memory_order_release);
    if (error) std::rethrow_exception(error);
}

// A plain loop; `expected` is the work of all its chunks on one thread when the caller has
// judged it (zero when not), so that sleepers are woken at once for a long loop rather than
// after its first chunk.
void run_plain(std::size_t n, std::size_t grain, const Body& body, std::chrono::duration<double> expected) {
    Pool* p = current();  // a parallel operation brings the pool into being, even an empty one
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t chunks = engine::ceil_div(n, grain);
    const uint64_t seats = plain_seats(p, chunks, expected);
    const unsigned s = seats ? acquire_slot(*p) : kSlots;
    if (s == kSlots) {
        run_inline(n, grain, body);
        return;
    }
    const auto runs = static_cast<unsigned>(std::min<std::size_t>({chunks, seats + 1, kMaxRuns}));
    Slot& sl = fill_slot(*p, s, n, grain, chunks, body, false, runs);
    open_seats(sl, seats);
    want(*p, p->size + 1);  // any worker may come
    p->open.fetch_or(bit(s));
    const auto posted = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration since_last(posted.time_since_epoch().count() -
                                                         p->last_end.load(std::memory_order_relaxed));
    const auto worth = since_last < kSpin ? kWakeWorthInSeries : kWakeWorth;
    bool may_wake = true;
    if (expected >= worth && p->sleepers.load(std::memory_order_relaxed) > 0) {
        may_wake = false;
        wake(*p, 1);
    }
    work_on(*p, s, Join{false, 0}, [&] {
        if (!may_wake || p->sleepers.load(std::memory_order_relaxed) == 0) return;
        const std::size_t claimed = sl.claimed();
        if (claimed >= sl.chunks) {
            may_wake = false;
            return;
        }
        const auto elapsed = std::chrono::steady_clock::now() - posted;
        if (elapsed * static_cast<double>(sl.chunks - claimed) / static_cast<double>(claimed) < worth) return;
        may_wake = false;
        wake(*p, 1);
    });
    finish_loop(*p, s);
}

// A seated loop of one item a chunk on at most `threads` threads, keeping `awake` awake: the
// caller has judged already that they pay, and wakes the sleepers among them at once.
void run_seated(std::size_t n, std::size_t threads, std::size_t awake, const Body& body) {
    Pool* p = current();
    const uint64_t seats =
        p ? std::min<uint64_t>({threads - 1, p->size - 1, n - 1, kMaxRuns - 1}) : 0;
    const unsigned s = seats ? acquire_slot(*p) : kSlots;
    if (s == kSlots) {
        run_inline(n, 1, body);
        return;
    }
    Slot& sl = fill_slot(*p, s, n, 1, n, body, true, static_cast<unsigned>(seats + 1));
    open_seats(sl, seats);
    want(*p, std::max<std::size_t>(seats + 1, awake));
    p->seated.fetch_or(bit(s));  // sequentially consistent with the sleepers' bells
    wake_seats(*p, 0, seats);
    work_on(*p, s, Join{true, 0}, [] {});
    finish_loop(*p, s);
}

}  // namespace

void set_join_pause(void (*pause)(unsigned)) { g_join_pause.store(pause); }

void parallel_chunks(std::size_t n, std::size_t grain, const Body& body) {
    run_plain(n, grain, body, {});
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    const Pool* p = current();
    const std::size_t threads = p ? p->size : 1;
    const auto open_worth = 2 * (p ? p->share_worth : kShareWorth);
    std::size_t done = 0;
    std::chrono::duration<double> left{};
    if (threads > 1) {
        // The clock is read after items 1, 4, 16, 64, ...: few readings for many small items
        // (each costs as much as a small item), an early one for large items.
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t check = 1; done < n;) {
            body(done++);
            if (done == n) return;
            if (done < check) continue;
            check *= 4;
            const auto elapsed = std::chrono::steady_clock::now() - start;
            left = elapsed * static_cast<double>(n - done) / static_cast<double>(done);
            if (elapsed >= kProbeMin && left >= open_worth) break;
        }
    }
    // A few chunks per thread that takes part balance uneven tasks without much claiming.
    const std::size_t rest = n - done;
    const std::size_t grain = engine::ceil_div(rest, (plain_seats(p, rest, left) + 1) * kChunksPerRun);
    run_plain(rest, grain, [&body, done](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) body(done + i);
    }, left);
}

void parallel_runs(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& body,
                   std::size_t awake) {
    // A run's two ends share one 64-bit word: beyond 32-bit chunk numbers, a plain loop.
    if (n > 0xFFFFFFFFu) return parallel_for(n, body);
    if (threads < 2 || n < 2) {
        // A parallel operation, even inline; its workers may rest.
        if (Pool* p = current()) want(*p, std::max<std::size_t>(awake, 1));
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    run_seated(n, threads, awake, [&body](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) body(i);
    });
}

}  // namespace pool
