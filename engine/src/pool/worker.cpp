// A worker's side of the pool, its whole life (the map is in pool.hpp): looking for work,
// choosing a loop and joining it, helping, sleeping and being woken.
//
// A worker looks for an offered loop with a seat for it: seated loops whose seats reach its
// place first, then plain ones. It chooses a slot from the offers (help_once), joins it (join:
// raises the slot's inside count, then reads the loop's kind from the slot, which cannot
// change while it is inside), works on it from the lane join gave it (work_on, loops.cpp), and
// leaves.
//
// Looking for work. Finding none, it looks on, yielding its processor now and then to any
// other runnable thread: for kLookAfterPlain after a plain loop, while a running seated loop
// keeps it, and until its deadline (its bell's look_until, which the callers of a stream's
// seated loops move on as loops that keep it end: StreamMark, loops.cpp). Then it sleeps on its
// bell, a futex word.
//
// Being woken. A plain loop's caller rings at most one sleeper, once the loop's pace shows
// that its work left pays for a wake-up; each helper just woken for a plain loop rings two
// more while chunks are left, without judging whether they pay (wake). A seated loop's caller
// rings the sleepers among its seats itself, at once (wake_seats): woken as a tree, each by a
// thread just woken itself, they were more often placed two to a processor (measured on 8
// virtual cores, after a pause, the steps of a 30,000-neuron run took 18.5 us against 14.2 us).
//
// Placement. Some systems wake threads that slept after little work two or three to a
// processor, where they stay while they look busy, for tens of milliseconds (measured on 8
// virtual cores: the steps of a run took twice as long). Workers that keep stepping never
// sleep, so never meet it; a stream that resumes after its workers slept may.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "pool.hpp"
#include "parts.hpp"

namespace pool::parts {

thread_local unsigned t_place = 0;

namespace {

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// ---- choosing a loop

// The seated slots among `offered` with a seat for the worker at `place`.
uint64_t seats_for(const Pool& p, uint64_t offered, unsigned place) {
    uint64_t mine = 0;
    for (uint64_t m = offered; m != 0; m &= m - 1) {
        const unsigned s = static_cast<unsigned>(__builtin_ctzll(m));
        if (place <= seats_of(p.slots[s].state.load(std::memory_order_relaxed))) mine |= bit(s);
    }
    return mine;
}

// Whether a seated loop has a seat for the worker at `place`.
bool seat_for(const Pool& p, unsigned place) {
    const uint64_t offered = p.seated_offered.load();
    return offered != 0 && seats_for(p, offered, place) != 0;
}

// Whether an idle worker at `place` has a loop to look at.
bool work_for(const Pool& p, unsigned place) {
    return p.plain_offered.load(std::memory_order_relaxed) != 0 || seat_for(p, place);
}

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
    work_on(p, s, j);
    leave(sl);
}

std::atomic<void (*)(unsigned)> g_join_pause{nullptr};

// Joins one loop with a seat for this worker and helps it; false if none had room. Seated
// offers with a seat for it come first, then plain ones from `from` on, so that threads spread
// over loops. `kind` tells which kind it helped.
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

}  // namespace

// ---- a worker's life

void worker_main(Pool* p, unsigned id) {
    t_place = id + 1;
    if (id == 0) answer_pings(*p);
    std::atomic<uint32_t>& bell = p->bells[id].word;
    const std::atomic<int64_t>& look_until = p->bells[id].look_until;
    bool woken = false;
    Kind last = Kind::plain;
    for (;;) {
        if (help_once(*p, id, woken, last)) {
            woken = false;
            continue;
        }
        const auto plain_until = std::chrono::steady_clock::now() +
                                 (last == Kind::plain ? kLookAfterPlain : std::chrono::microseconds(0));
        const bool found = spin_until(
            [p] { return work_for(*p, t_place) || p->stop.load(std::memory_order_relaxed); }, true,
            [&](std::chrono::steady_clock::time_point now) {
                // The running loops' mark is read first: a loop moves the deadlines on before
                // it clears its mark.
                if (now < plain_until || t_place < running_keep_of(p->running.load(std::memory_order_acquire)))
                    return true;
                return budget_now() < look_until.load(std::memory_order_relaxed);
            });
        if (p->stop.load()) return;
        // A loop found and gone before this worker could join it (its caller ran the last items)
        // leaves the worker looking, for as long as it was to look.
        if (found || work_for(*p, t_place)) continue;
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

// ---- being woken

bool ring(Pool& p, std::size_t w) {
    std::atomic<uint32_t>& word = p.bells[w].word;
    uint32_t asleep = kAsleep;
    if (word.load(std::memory_order_relaxed) != kAsleep || !word.compare_exchange_strong(asleep, kAwake))
        return false;
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    return true;
}

void wake(Pool& p, int count) {
    for (std::size_t w = 0; count > 0 && w < p.size && p.sleepers.load() > 0; ++w)
        if (ring(p, w)) --count;
}

void wake_seats(Pool& p, uint64_t seats) {
    for (std::size_t w = 0; w < seats && p.sleepers.load() > 0; ++w) ring(p, w);
}

}  // namespace pool::parts

namespace pool {

void set_join_pause(void (*pause)(unsigned)) { parts::g_join_pause.store(pause); }

bool worker_sleeps(std::size_t w) {
    const parts::Pool* p = parts::g_pool.load(std::memory_order_acquire);
    return p && w < p->size && p->bells[w].word.load() == parts::kAsleep;
}

}  // namespace pool
