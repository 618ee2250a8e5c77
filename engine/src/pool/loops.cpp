// A caller's side of the pool (the map is in pool.hpp): slots, claims, plain and seated loops,
// and the marks a seated loop leaves for the workers of its stream.
//
// A caller takes a free slot (acquire_slot), fills it with the loop and its lanes (fill_slot),
// opens it with its seats (open_seats), offers it in plain_offered or seated_offered, works on
// it itself from lane 0 (work_on), and once no chunk is left waits for the helpers' chunks,
// closes the slot and releases it (finish_loop). Helpers join it from worker.cpp and work on
// it here (work_on).
//
// Plain loops share themselves out as their pace shows: parallel_for runs its first items
// inline and offers the rest only once the work left pays for a hand-off (kShareWorth, as
// measured at the start), and wakes a sleeper only once the work still unclaimed pays for a
// wake-up (kWakeWorth).
//
// Seated loops take the threads their caller chose (the runner's thread choice,
// thread_choice.hpp, times its steps and keeps the count that runs them fastest), and mark
// themselves for the workers of their stream as they begin and end (StreamMark), whatever
// their threads, one included, and however they end.
#include <cassert>

#include "error.hpp"
#include "pool.hpp"
#include "parts.hpp"

namespace pool::parts {
namespace {

// Waking a sleeping thread costs its waker some 10-15 us, and as much again passes before the
// thread takes work (measured on 8 virtual cores). So a plain loop wakes sleepers only once
// the work it still has unclaimed, estimated from its pace so far, is worth several times
// that; shorter loops run with the threads that are awake, or inline. A loop that follows the
// previous one within kLookAfterPlain is likely one of a series, whose later loops find the
// woken threads still looking: it wakes them for less.
constexpr auto kWakeWorth = std::chrono::microseconds(50);
constexpr auto kWakeWorthInSeries = std::chrono::microseconds(10);

// parallel_for runs its first items inline and offers the rest to the pool only once the work
// left, estimated from its pace (after kProbeMin, for a clock reading worth trusting), makes
// two shares worth a hand-off: a loop too small for the pool never touches it.
constexpr auto kProbeMin = std::chrono::nanoseconds(250);

// Chunks per lane of a loop whose grain the pool chooses: enough to even out the threads'
// arrival times and uneven items, few enough that claiming costs nothing next to the items.
constexpr std::size_t kChunksPerLane = 4;

constexpr std::size_t kNoChunk = ~std::size_t{0};

// One chunk of a plain loop's lane, or kNoChunk when it has none left.
std::size_t claim_plain(Slot::Lane& lane) {
    if (lane.next.load(std::memory_order_relaxed) >= lane.end) return kNoChunk;
    const std::size_t c = lane.next.fetch_add(1, std::memory_order_relaxed);
    return c < lane.end ? c : kNoChunk;
}

// One chunk of a seated loop's lane: its first left for the lane's own thread, its last for
// another; kNoChunk when it has none left.
std::size_t claim_seated(Slot::Lane& lane, bool own) {
    constexpr uint64_t kLow = 0xFFFFFFFFu;
    uint64_t s = lane.ends.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t next = s & kLow, end = s >> 32;
        if (next >= end) return kNoChunk;
        if (lane.ends.compare_exchange_weak(s, own ? s + 1 : ((end - 1) << 32) | next, std::memory_order_relaxed))
            return own ? next : end - 1;
    }
}

// The next chunk of slot sl for a thread in `j`: from lane j.lane while it has chunks, then
// from the others in turn; `tried` counts the lanes found empty between calls.
std::size_t claim(Slot& sl, Join& j, unsigned& tried) {
    while (tried < sl.lanes) {
        Slot::Lane& lane = sl.lane[j.lane];
        const std::size_t c = j.kind == Kind::seated ? claim_seated(lane, tried == 0) : claim_plain(lane);
        if (c != kNoChunk) return c;
        j.lane = j.lane + 1 == sl.lanes ? 0 : j.lane + 1;
        ++tried;
    }
    return kNoChunk;
}

// Claims and works on chunks of slot s, from lane j.lane on, until none is left, calling
// after_chunk() after each; then adds the chunks it ended to the loop's count.
template <class AfterChunk>
void work_on(Pool& p, unsigned s, Join j, AfterChunk after_chunk) {
    Slot& sl = p.slots[s];
    // A thread claims by the rules of the loop it is in, from one of its lanes: claiming by
    // another loop's rules would run chunks twice and leave the caller waiting for ever, so a
    // slip of that kind stops the process here instead.
    assert(j.kind == sl.kind && j.lane < sl.lanes);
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
    std::atomic<uint64_t>& offered = j.kind == Kind::seated ? p.seated_offered : p.plain_offered;
    if (offered.load(std::memory_order_relaxed) & bit(s)) offered.fetch_and(~bit(s), std::memory_order_relaxed);
    if (ended == 0) return;
    // seq_cst with `waiting`: either the owner sees the last count or this sees it sleep.
    const std::size_t before = sl.finished.fetch_add(ended);
    assert(before + ended <= sl.chunks);  // no chunk was ended twice
    if (before + ended == sl.chunks && sl.waiting.load()) {
        std::lock_guard<std::mutex> lk(p.mu);
        p.done_cv.notify_all();
    }
}

void inline_loop(std::size_t n, std::size_t grain, const Body& body) {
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

// Fills slot s (owned, not yet open) with the loop and cuts its chunks into `lanes` lanes.
Slot& fill_slot(Pool& p, unsigned s, std::size_t n, std::size_t grain, std::size_t chunks, const Body& body,
                Kind kind, unsigned lanes) {
    Slot& sl = p.slots[s];
    sl.body = &body;
    sl.n = n;
    sl.grain = grain;
    sl.chunks = chunks;
    sl.error = nullptr;
    sl.failed.store(false, std::memory_order_relaxed);
    sl.waiting.store(false, std::memory_order_relaxed);
    sl.finished.store(0, std::memory_order_relaxed);
    sl.kind = kind;
    sl.lanes = lanes;
    for (unsigned l = 0; l < lanes; ++l) {
        Slot::Lane& lane = sl.lane[l];
        lane.begin = chunks * l / lanes;
        lane.next.store(lane.begin, std::memory_order_relaxed);
        lane.end = chunks * (l + 1) / lanes;
        lane.ends.store(uint64_t{lane.end} << 32 | lane.begin, std::memory_order_relaxed);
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
    p.plain_offered.fetch_and(~bit(s), std::memory_order_relaxed);
    p.seated_offered.fetch_and(~bit(s), std::memory_order_relaxed);
    p.last_end.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    std::exception_ptr error = std::move(sl.error);
    sl.error = nullptr;
    // Closed and released at once; workers still inside only find no chunk left and leave.
    sl.state.fetch_and(kCountMask, std::memory_order_release);
    if (error) std::rethrow_exception(error);
}

// A plain loop; `expected` is the work of all its chunks on one thread when the caller has
// judged it (zero when not), so that a sleeper is woken at once for a long loop rather than
// after its first chunk.
void plain_loop(std::size_t n, std::size_t grain, const Body& body, std::chrono::duration<double> expected) {
    Pool* p = current();  // a parallel operation brings the pool into being, even an empty one
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t chunks = engine::ceil_div(n, grain);
    const uint64_t seats = plain_seats(p, chunks, expected);
    const unsigned s = seats ? acquire_slot(*p) : kSlots;
    if (s == kSlots) {
        inline_loop(n, grain, body);
        return;
    }
    const auto lanes = static_cast<unsigned>(std::min<std::size_t>({chunks, seats + 1, kMaxLanes}));
    Slot& sl = fill_slot(*p, s, n, grain, chunks, body, Kind::plain, lanes);
    open_seats(sl, seats);
    p->plain_offered.fetch_or(bit(s));
    const auto posted = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration since_last(posted.time_since_epoch().count() -
                                                         p->last_end.load(std::memory_order_relaxed));
    const auto worth = since_last < kLookAfterPlain ? kWakeWorthInSeries : kWakeWorth;
    bool may_wake = true;
    if (expected >= worth && p->sleepers.load(std::memory_order_relaxed) > 0) {
        may_wake = false;
        wake(*p, 1);
    }
    work_on(*p, s, Join{Kind::plain, 0}, [&] {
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

// ---- the stream of seated loops

// The clock of the workers' deadlines and the stream's budget: the steady clock, or the one a
// test set.
std::atomic<int64_t (*)()> g_budget_clock{nullptr};

// Moves a worker's deadline on to `until`, only forward, and only once it is `slack` behind,
// so that the lines the idle workers watch are written a few times a look, not at every loop
// of a stream; callers on other threads may move it meanwhile.
void move_on(std::atomic<int64_t>& deadline, int64_t until, int64_t slack) {
    int64_t was = deadline.load(std::memory_order_relaxed);
    while (until - slack > was && !deadline.compare_exchange_weak(was, until, std::memory_order_relaxed)) {
    }
}

// A seated loop's marks for the workers of its stream, set as it begins and cleared as it
// ends, on every exit. While it runs, the threads it keeps look for work whatever their
// deadlines (a loop's length is not known ahead). As it ends, its work goes to the stream's
// budget, the time since the stream's last loop is paid from it, and the deadlines of the
// workers it keeps move on to its end plus the look the budget then gives. So workers that
// step a run back to back never sleep, a loop on fewer threads leaves the others looking while
// their deadlines last, and workers no loop keeps sleep once theirs pass.
class StreamMark {
public:
    StreamMark(Pool& p, std::size_t keep)
        : p_(p), keep_(std::min(keep, seated_most(p, SIZE_MAX))), start_(budget_now()) {
        uint64_t r = p_.running.load(std::memory_order_relaxed);
        while (!p_.running.compare_exchange_weak(
            r, (running_loops_of(r) + 1) << 32 | std::max<uint64_t>(running_keep_of(r), keep_),
            std::memory_order_relaxed)) {
        }
    }
    StreamMark(const StreamMark&) = delete;
    StreamMark& operator=(const StreamMark&) = delete;
    ~StreamMark() {
        const int64_t end = budget_now();
        int64_t until, look;
        {
            std::lock_guard<std::mutex> lk(p_.stream_mu);
            const double gap =
                p_.last_seated_end == INT64_MIN ? 0.0 : static_cast<double>(start_ - p_.last_seated_end) * 1e-9;
            p_.budget.loop(gap, static_cast<double>(end - start_) * 1e-9);
            p_.last_seated_end = end;
            look = static_cast<int64_t>(p_.budget.look() * 1e9);
            until = end + look;
        }
        for (std::size_t w = 0; w + 1 < keep_; ++w) move_on(p_.bells[w].look_until, until, look / 4);
        // The deadlines are moved on before the mark is cleared (release), so that a worker
        // that sees it cleared sees them.
        uint64_t r = p_.running.load(std::memory_order_relaxed);
        while (!p_.running.compare_exchange_weak(r, running_loops_of(r) == 1 ? 0 : r - (uint64_t{1} << 32),
                                                 std::memory_order_release, std::memory_order_relaxed)) {
        }
    }

private:
    Pool& p_;
    const std::size_t keep_;
    const int64_t start_;
};

// A seated loop of one item a chunk on `threads` threads (2 up to seated_most), keeping
// `keep`: the caller has judged already that they pay, and wakes the sleepers among its seats
// at once. With no free slot it runs on the calling thread.
void seated_loop(Pool& p, std::size_t n, std::size_t threads, std::size_t keep, const Body& body) {
    const unsigned s = acquire_slot(p);
    const StreamMark mark(p, std::max<std::size_t>(s == kSlots ? 1 : threads, keep));
    if (s == kSlots) {
        inline_loop(n, 1, body);
        return;
    }
    const uint64_t seats = threads - 1;
    Slot& sl = fill_slot(p, s, n, 1, n, body, Kind::seated, static_cast<unsigned>(threads));
    open_seats(sl, seats);
    p.seated_offered.fetch_or(bit(s));  // sequentially consistent with the sleepers' bells
    wake_seats(p, seats);
    work_on(p, s, Join{Kind::seated, 0}, [] {});
    finish_loop(p, s);
}

}  // namespace

void work_on(Pool& p, unsigned s, Join j) { work_on(p, s, j, [] {}); }

int64_t budget_now() {
    if (auto now = g_budget_clock.load(std::memory_order_relaxed)) return now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace pool::parts

namespace pool {

using parts::Body;

void parallel_chunks(std::size_t n, std::size_t grain, const Body& body) {
    parts::plain_loop(n, grain, body, {});
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    const parts::Pool* p = parts::current();
    const std::size_t size = p ? p->size : 1;
    const auto open_worth = 2 * (p ? p->share_worth : parts::kShareWorth);
    std::size_t done = 0;
    std::chrono::duration<double> left{};
    if (size > 1) {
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
            if (elapsed >= parts::kProbeMin && left >= open_worth) break;
        }
    }
    // A few chunks per thread that takes part balance uneven tasks without much claiming.
    const std::size_t rest = n - done;
    const std::size_t grain = engine::ceil_div(rest, (parts::plain_seats(p, rest, left) + 1) * parts::kChunksPerLane);
    parts::plain_loop(rest, grain, [&body, done](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) body(done + i);
    }, left);
}

std::size_t seated_threads_most(std::size_t n) {
    const parts::Pool* p = parts::current();
    return p ? parts::seated_most(*p, n) : 1;
}

void parallel_seated(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& body,
                     std::size_t keep) {
    // A lane's two ends share one 64-bit word: beyond 32-bit chunk numbers, a plain loop.
    if (n > 0xFFFFFFFFu) return parallel_for(n, body);
    parts::Pool* p = parts::current();
    if (!p) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    threads = std::min(threads, parts::seated_most(*p, n));
    if (threads >= 2) {
        parts::seated_loop(*p, n, threads, keep, [&body](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) body(i);
        });
        return;
    }
    // On the calling thread alone: a loop of its stream all the same, whose workers stay as
    // `keep` asks.
    const parts::StreamMark mark(*p, keep);
    for (std::size_t i = 0; i < n; ++i) body(i);
}

void set_budget_clock(int64_t (*now_ns)()) { parts::g_budget_clock.store(now_ns); }

bool seated_workers_looking(std::size_t keep) {
    const parts::Pool* p = parts::g_pool.load(std::memory_order_acquire);
    if (!p) return false;
    keep = std::min(keep, parts::seated_most(*p, SIZE_MAX));
    const uint64_t running = parts::running_keep_of(p->running.load(std::memory_order_acquire));
    const int64_t now = parts::budget_now();
    for (std::size_t w = 0; w + 1 < keep; ++w) {
        const parts::Bell& bell = p->bells[w];
        if (bell.word.load() == parts::kAsleep) return false;
        if (w + 1 >= running && now >= bell.look_until.load(std::memory_order_relaxed)) return false;
    }
    return true;
}

}  // namespace pool
