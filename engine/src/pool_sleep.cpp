// The workers' lives: helping loops, looking for work, sleeping and being woken.
//
// ---------------------------------------------------------------------------------------------
// Map (the whole pool's is in pool_parts.hpp)
//
// Sleep. An idle worker keeps looking for a loop, yielding its processor now and then to any
// other runnable thread, then sleeps on its own bell (a futex word). It looks for kSpin after
// a plain loop, and after a seated loop for as long as its stream wants it (below). A plain
// loop's caller rings at most one sleeper, once the loop's pace shows that its work left pays
// for a wake-up; each helper just woken for a plain loop rings two more while chunks are left,
// without judging whether they pay (wake). A seated loop's caller rings the sleepers among its
// seats itself, at once (wake_seats): woken as a tree, each by a thread just woken itself, they
// were more often placed two to a processor (measured on 8 virtual cores, after a pause, the
// steps of a 30,000-neuron run took 18.5 us against 14.2 us).
//
// The stream. The seated loops of a run, and of runs that follow closely, form a stream. Its
// budget (spin_budget.hpp) is the work of its loops less the time between them, which the
// workers spent looking; after each loop they look for a share of it (the span). Each worker
// has a deadline on its bell: the end of the last loop that wanted it (its seats, and the
// threads its caller asked to keep awake) plus the span. While a seated loop runs, the threads
// it keeps awake look for work whatever their deadlines (a loop's length is not known ahead,
// and its caller moves their deadlines on as it ends). So workers that step a run back to
// back never sleep, a loop on fewer threads leaves the others looking while the stream lasts,
// workers no loop wants sleep once their deadline passes, and after runs far apart the workers
// look for a share of the run's work, then sleep. (And a run that finds them asleep keeps its
// steps on the calling thread until its stream's work is worth waking them: the runner's
// WakeWorth, spin_budget.hpp.)
//
// Placement. The pool leaves where its threads run to the system and never sets a CPU mask.
// Some systems wake threads that slept after little work two or three to a processor, where
// they stay while they look busy, for tens of milliseconds (measured on 8 virtual cores: the
// steps of a run took twice as long). Workers that keep stepping never sleep, so never meet it;
// a stream that resumes after its workers slept may.
// ---------------------------------------------------------------------------------------------
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "pool.hpp"
#include "pool_parts.hpp"

namespace pool::parts {

thread_local unsigned t_place = 0;

namespace {

// The clock of the stream's budget: the steady clock, or the one a test set.
std::atomic<int64_t (*)()> g_budget_clock{nullptr};

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

}  // namespace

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

uint64_t seats_for(const Pool& p, uint64_t offered, unsigned place) {
    uint64_t mine = 0;
    for (uint64_t m = offered; m != 0; m &= m - 1) {
        const unsigned s = static_cast<unsigned>(__builtin_ctzll(m));
        if (place <= seats_of(p.slots[s].state.load(std::memory_order_relaxed))) mine |= bit(s);
    }
    return mine;
}

int64_t budget_now() {
    if (auto now = g_budget_clock.load(std::memory_order_relaxed)) return now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t begin_seated(Pool& p, std::size_t awake) {
    if (p.running_awake.load(std::memory_order_relaxed) != awake) p.running_awake.store(awake, std::memory_order_relaxed);
    return budget_now();
}

// The loop earns its work for the budget, the time since the last loop is paid from it, and
// its threads are wanted for the span that follows. A deadline is moved on only once it is a
// quarter of the span behind, so that the lines the idle workers watch are written a few times
// a span, not at every loop of a stream.
void end_seated(Pool& p, std::size_t awake, int64_t start) {
    const int64_t end = budget_now();
    int64_t until, span;
    {
        std::lock_guard<std::mutex> lk(p.stream_mu);
        const double gap = p.last_seated_end == INT64_MIN ? 0.0 : static_cast<double>(start - p.last_seated_end) * 1e-9;
        p.budget.loop(gap, static_cast<double>(end - start) * 1e-9);
        p.last_seated_end = end;
        span = static_cast<int64_t>(p.budget.span() * 1e9);
        until = end + span;
        p.looking_until.store(until, std::memory_order_relaxed);
    }
    const std::size_t threads = std::min(awake, p.size + 1);
    for (std::size_t w = 0; w + 1 < threads; ++w) {
        std::atomic<int64_t>& wanted = p.bells[w].wanted_until;
        if (until - span / 4 > wanted.load(std::memory_order_relaxed)) wanted.store(until, std::memory_order_relaxed);
    }
    p.running_awake.store(0, std::memory_order_release);
}

void worker_main(Pool* p, unsigned id) {
    t_place = id + 1;
    if (id == 0) answer_pings(*p);
    std::atomic<uint32_t>& bell = p->bells[id].word;
    const std::atomic<int64_t>& wanted_until = p->bells[id].wanted_until;
    bool woken = false;
    Kind last = Kind::plain;
    for (;;) {
        if (help_once(*p, id, woken, last)) {
            woken = false;
            continue;
        }
        // Looking for work: for kSpin after a plain loop, and while a stream of seated loops
        // wants this worker.
        const auto plain_until = std::chrono::steady_clock::now() +
                                 (last == Kind::plain ? kSpin : std::chrono::microseconds(0));
        spin_until([p] { return work_for(*p, t_place) || p->stop.load(std::memory_order_relaxed); }, true,
                   [&](std::chrono::steady_clock::time_point now) {
                       // The deadline is moved on before the running loop's mark is cleared.
                       if (now < plain_until || t_place < p->running_awake.load(std::memory_order_acquire))
                           return true;
                       return budget_now() < wanted_until.load(std::memory_order_relaxed);
                   });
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

}  // namespace pool::parts

namespace pool {

void set_budget_clock(int64_t (*now_ns)()) { parts::g_budget_clock.store(now_ns); }

bool seated_workers_looking() {
    const parts::Pool* p = parts::g_pool.load(std::memory_order_acquire);
    return p && parts::budget_now() < p->looking_until.load(std::memory_order_relaxed);
}

bool worker_sleeps(std::size_t w) {
    const parts::Pool* p = parts::g_pool.load(std::memory_order_acquire);
    return p && w < p->size && p->bells[w].word.load() == parts::kAsleep;
}

}  // namespace pool
