// The worker pool's loops: slots, claims, joining, and the parallel operations of pool.hpp.
//
// ---------------------------------------------------------------------------------------------
// Map (the whole pool's is in pool_parts.hpp)
//
// A caller takes a free slot (acquire_slot), fills it with the loop and its lanes (fill_slot),
// opens it with its seats (open_seats), offers it in plain_offered or seated_offered, works on
// it itself from lane 0 (work_on), and once no chunk is left waits for the helpers' chunks,
// closes the slot and releases it (finish_loop).
//
// A helper chooses a slot from the offers (help_once), joins it (join: raises the inside count,
// then reads the loop's kind from the slot, which cannot change while it is inside), works
// from the lane join gave it, and leaves.
//
// Plain loops share themselves out as their pace shows: parallel_for runs its first items
// inline and offers the rest only once the work left pays for a hand-off (kShareWorth, as
// measured at the start), and wakes a sleeper only once the work still unclaimed pays for a
// wake-up (kWakeWorth).
//
// Seated loops take the threads their caller chose (the runner's thread choice,
// thread_choice.hpp, times its steps and keeps the count that runs them fastest). Their
// caller marks the stream's loop as it begins and ends (pool_sleep.cpp), whatever its
// threads, one included.
// ---------------------------------------------------------------------------------------------
#include "pool.hpp"

#include <algorithm>

#include "error.hpp"
#include "pool_parts.hpp"

namespace pool::parts {
namespace {

// Waking a sleeping thread costs its waker some 10-15 us, and as much again passes before the
// thread takes work (measured on 8 virtual cores). So a plain loop wakes sleepers only once
// the work it still has unclaimed, estimated from its pace so far, is worth several times
// that; shorter loops run with the threads that are awake, or inline. A loop that follows the
// previous one within kSpin is likely one of a series, whose later loops find the woken
// threads still spinning: it wakes them for less.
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
    uint64_t s = lane.span.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t next = s & kLow, end = s >> 32;
        if (next >= end) return kNoChunk;
        if (lane.span.compare_exchange_weak(s, own ? s + 1 : ((end - 1) << 32) | next, std::memory_order_relaxed))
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
// turns out closed or full. Taking a plain loop's last seat withdraws its offer: idle threads
// need not look at it any more.
std::optional<Join> join(Pool& p, unsigned s) {
    Slot& sl = p.slots[s];
    const uint64_t state = sl.state.fetch_add(1, std::memory_order_acquire);
    const uint64_t inside = inside_of(state), seats = seats_of(state);
    if ((state & kOpen) && inside < seats) {
        switch (sl.kind) {
            case Kind::seated:
                if (t_place <= seats) return Join{Kind::seated, t_place};
                break;
            case Kind::plain:
                if (inside + 1 == seats) p.plain_offered.fetch_and(~bit(s), std::memory_order_relaxed);
                // A lane other than the caller's, by order of arrival.
                return Join{Kind::plain, sl.lanes == 1 ? 0 : 1 + static_cast<unsigned>(inside % (sl.lanes - 1))};
        }
    }
    leave(sl);
    return std::nullopt;
}

// A helper's part in the loop it joined. A plain loop's helper just woken for it passes the
// wake-up on to two more sleepers while chunks are left, so that waking all of them costs no
// single thread much.
void help(Pool& p, unsigned s, Join j, bool woken) {
    Slot& sl = p.slots[s];
    if (j.kind == Kind::plain && woken && p.sleepers.load(std::memory_order_relaxed) > 0 && sl.claimed() < sl.chunks)
        wake(p, 2);
    work_on(p, s, j, [] {});
    leave(sl);
}

std::atomic<void (*)(unsigned)> g_join_pause{nullptr};

// ---- callers running loops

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
        lane.span.store(uint64_t{lane.end} << 32 | lane.begin, std::memory_order_relaxed);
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
    const auto worth = since_last < kSpin ? kWakeWorthInSeries : kWakeWorth;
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

// A seated loop of one item a chunk on `threads` threads (2 or more, as far as the pool and
// the items go), keeping `awake` awake: the caller has judged already that they pay, and wakes
// the sleepers among its seats at once. With no free slot it runs on the calling thread.
void seated_loop(Pool& p, std::size_t n, std::size_t threads, std::size_t awake, const Body& body) {
    const uint64_t seats = std::min<uint64_t>({threads - 1, p.size - 1, n - 1, kMaxLanes - 1});
    const unsigned s = seats ? acquire_slot(p) : kSlots;
    const std::size_t keep = std::max<std::size_t>(s == kSlots ? 1 : seats + 1, awake);
    const int64_t start = begin_seated(p, keep);
    if (s == kSlots) {
        inline_loop(n, 1, body);
    } else {
        Slot& sl = fill_slot(p, s, n, 1, n, body, Kind::seated, static_cast<unsigned>(seats + 1));
        open_seats(sl, seats);
        p.seated_offered.fetch_or(bit(s));  // sequentially consistent with the sleepers' bells
        wake_seats(p, seats);
        work_on(p, s, Join{Kind::seated, 0}, [] {});
        finish_loop(p, s);
    }
    end_seated(p, keep, start);
}

}  // namespace

bool seat_for(const Pool& p, unsigned place) {
    const uint64_t offered = p.seated_offered.load();
    return offered != 0 && seats_for(p, offered, place) != 0;
}

bool work_for(const Pool& p, unsigned place) {
    return p.plain_offered.load(std::memory_order_relaxed) != 0 || seat_for(p, place);
}

// Seated offers with a seat for this worker come first, then plain ones, from `from` on, so
// that threads spread over loops.
bool help_once(Pool& p, unsigned from, bool woken, Kind& kind) {
    const auto try_slot = [&](unsigned s) {
        if (auto pause = g_join_pause.load(std::memory_order_relaxed)) pause(t_place);
        const std::optional<Join> j = join(p, s);
        if (!j) return false;
        help(p, s, *j, woken);
        kind = j->kind;
        return true;
    };
    const uint64_t seated = p.seated_offered.load(std::memory_order_acquire);
    for (uint64_t m = seated ? seats_for(p, seated, t_place) : 0; m != 0; m &= m - 1)
        if (try_slot(static_cast<unsigned>(__builtin_ctzll(m)))) return true;
    const uint64_t plain = p.plain_offered.load(std::memory_order_acquire);
    if (plain == 0) return false;
    const unsigned r = from % kSlots;
    const uint64_t rotated = r ? (plain >> r) | (plain << (kSlots - r)) : plain;
    for (uint64_t m = rotated; m != 0; m &= m - 1)
        if (try_slot((static_cast<unsigned>(__builtin_ctzll(m)) + r) % kSlots)) return true;
    return false;
}

}  // namespace pool::parts

namespace pool {

using parts::Body;

void set_join_pause(void (*pause)(unsigned)) { parts::g_join_pause.store(pause); }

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

void parallel_seated(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& body,
                     std::size_t awake) {
    // A lane's two ends share one 64-bit word: beyond 32-bit chunk numbers, a plain loop.
    if (n > 0xFFFFFFFFu) return parallel_for(n, body);
    parts::Pool* p = parts::current();
    if (p && threads >= 2 && n >= 2) {
        parts::seated_loop(*p, n, threads, awake, [&body](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) body(i);
        });
        return;
    }
    // On the calling thread alone: a parallel operation all the same (the pool comes into
    // being), and a loop of its stream, whose workers stay as `awake` asks.
    const int64_t start = p ? parts::begin_seated(*p, awake) : 0;
    for (std::size_t i = 0; i < n; ++i) body(i);
    if (p) parts::end_seated(*p, awake, start);
}

}  // namespace pool
