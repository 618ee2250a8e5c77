#include "network_runner.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>

#include "error.hpp"
#include "pool/pool.hpp"

namespace network_runner {
namespace {

using One = Variants<Indices>::One;
using Many = Variants<Indices>::Many;

template <std::size_t I>
constexpr const auto& model_at() {
    return std::get<I>(kModels);
}

[[noreturn]] void unsupported(std::string_view name) {
    throw engine::Error("Unsupported model: '" + std::string(name) + "'");
}

// Per-row operations reached by the variant's index in one table read.
template <std::size_t I>
double soma_of(const One& v) {
    return model_at<I>().soma(*std::get_if<I>(&v));
}
template <std::size_t I>
One make_one() {
    return One(std::in_place_index<I>, model_at<I>().make());
}
template <std::size_t I>
Many make_many(std::size_t n) {
    const RecordAt<I> proto = model_at<I>().make();
    return Many(std::in_place_index<I>, n, proto);
}
// The column of a columnar row's soma field: the field's word within the record.
template <std::size_t I>
std::size_t soma_column() {
    static const std::size_t word = [] {
        const RecordAt<I> proto = model_at<I>().make();
        const auto* at = reinterpret_cast<const char*>(&(proto.*model_at<I>().soma_field));
        return static_cast<std::size_t>(at - reinterpret_cast<const char*>(&proto)) / 8;
    }();
    return word;
}
// The soma values of neurons [begin, end) into out[begin, end).
template <std::size_t I>
void somas_of(const Many& m, double* out, std::size_t begin, std::size_t end) {
    const auto& store = *std::get_if<I>(&m);
    if constexpr (kColumnar<RecordAt<I>> && model_at<I>().soma_field != nullptr) {
        // One column already: copied as it lies.
        if (end > begin)
            std::memcpy(out + begin, store.words.data() + soma_column<I>() * store.n + begin, (end - begin) * sizeof(double));
    } else if constexpr (kColumnar<RecordAt<I>>) {
        for (std::size_t k = begin; k < end; ++k) out[k] = model_at<I>().soma(store.get(k));
    } else {
        for (std::size_t k = begin; k < end; ++k) out[k] = model_at<I>().soma(store[k]);
    }
}

template <std::size_t... I>
constexpr auto tables(std::index_sequence<I...>) {
    struct Tables {
        std::array<double (*)(const One&), kVariants> soma;
        std::array<One (*)(), kVariants> make_one;
        std::array<Many (*)(std::size_t), kVariants> make_many;
        std::array<void (*)(const Many&, double*, std::size_t, std::size_t), kVariants> somas;
    };
    return Tables{{&soma_of<I>...}, {&make_one<I>...}, {&make_many<I>...}, {&somas_of<I>...}};
}
constexpr auto kTables = tables(Indices{});

template <std::size_t... I>
std::optional<std::size_t> find(std::string_view name, std::index_sequence<I...>) {
    std::optional<std::size_t> found;
    const auto is = [&](std::size_t i, const char* a, const char* b) {
        if (name == a || (b && name == b)) found = i;
        return found.has_value();
    };
    (is(I, model_at<I>().name, model_at<I>().long_name) || ...);
    return found;
}

// The fired neurons below n (n may exceed the population: a projection can have more rows
// than its source has neurons).
std::span<const uint32_t> fired_below(const PopulationRunner& p, std::size_t n) {
    return {p.fired.begin(), std::lower_bound(p.fired.begin(), p.fired.end(), n)};
}

}  // namespace

int32_t NeuronVariant::step(double current) {
    return std::visit([current](auto& r) { return static_cast<int32_t>(r.step(current)); }, record);
}

double NeuronVariant::soma_voltage() const { return kTables.soma[record.index()](record); }

std::optional<std::size_t> model_index(std::string_view name) { return find(name, Indices{}); }

NeuronVariant create_neuron(std::string_view name) {
    const auto i = model_index(name);
    if (!i) unsupported(name);
    return NeuronVariant{kTables.make_one[*i]()};
}

std::vector<std::string> supported_models() {
    std::vector<std::string> out;
    std::apply([&](const auto&... m) { ((m.listed_as ? void(out.emplace_back(m.listed_as)) : void()), ...); },
               kModels);
    return out;
}

PopulationRunner create_population(std::string_view model, std::size_t n) {
    // The name first: an unknown model is refused as such, whatever the size.
    const auto i = model_index(model);
    if (n > 0 && !i) unsupported(model);
    if (n > kMaxPopulation)
        throw engine::Error("A population holds at most " + std::to_string(kMaxPopulation) + " neurons, got " +
                            std::to_string(n) + ".");
    PopulationRunner p;
    if (n > 0) p.neurons = kTables.make_many[*i](n);
    p.spikes.assign(n, 0);
    p.currents.assign(n, 0.0);
    p.chunk_spikes.assign(engine::ceil_div(n, kChunk), 0);
    p.chunk_fired.resize(p.chunk_spikes.size() * kChunk);
    return p;
}

ProjectionRunner::ProjectionRunner(std::size_t src_, std::size_t tgt_, std::vector<std::size_t> offsets,
                                   std::vector<std::size_t> cols, std::vector<double> vals, std::size_t delay_)
    : row_offsets(std::move(offsets)), col_indices(std::move(cols)), values(std::move(vals)), src(src_),
      tgt(tgt_), delay(delay_), rows_(row_offsets.empty() ? 0 : row_offsets.size() - 1) {
    ring.resize(delay);
    if (rows_ > 0) entries_per_row_ = static_cast<double>(col_indices.size()) / static_cast<double>(rows_);
}

double ProjectionRunner::step_entries(const PopulationRunner& source) const {
    const std::size_t rows = delay == 0 ? fired_below(source, rows_).size() : delivered_.count;
    return static_cast<double>(rows) * entries_per_row_;
}

void PopulationRunner::list_fired() {
    std::size_t total = 0;
    for (const uint32_t n : chunk_spikes) total += n;
    fired.resize(total);
    uint32_t* out = fired.data();
    for (std::size_t c = 0; c < chunk_spikes.size(); ++c) {
        const uint8_t* places = chunk_fired.data() + c * kChunk;
        const uint32_t first = static_cast<uint32_t>(c * kChunk);
        for (uint32_t i = 0; i < chunk_spikes[c]; ++i) *out++ = first + places[i];
    }
}

// The flags of 8 neurons (bytes of 0 or 1) as 8 bits, neuron b at bit b: the multiplier moves
// byte b's low bit to bit 56 + b, with no carries between the partial products.
inline uint32_t pack8(const uint8_t* flags) {
    uint64_t x;
    std::memcpy(&x, flags, 8);
    return static_cast<uint32_t>((x * 0x0102040810204080ULL) >> 56);
}

void SpikeSlot::keep(std::span<const uint32_t> rows, const std::vector<uint8_t>& flags, std::size_t n_rows) {
    count = rows.size();
    bitmap = rows.size() > n_rows / 32;
    if (!bitmap) {
        words.assign(rows.begin(), rows.end());
        return;
    }
    // Dense: packed from the flags, 8 at a time, rather than bit by bit from the list.
    const std::size_t whole = n_rows / 32;
    words.resize(engine::ceil_div(n_rows, 32));
    const uint8_t* f = flags.data();
    for (std::size_t w = 0; w < whole; ++w, f += 32)
        words[w] = pack8(f) | pack8(f + 8) << 8 | pack8(f + 16) << 16 | pack8(f + 24) << 24;
    if (whole < words.size()) {
        uint32_t last = 0;
        for (std::size_t b = 0; b < n_rows % 32; ++b) last |= uint32_t{f[b]} << b;
        words[whole] = last;
    }
}

void ProjectionRunner::choose_form(std::size_t source_size, std::size_t target_size) {
    form = Form::given;
    // Only rows of source neurons ever deliver.
    const std::size_t rows = std::min(rows_, source_size);
    // Well formed: every row that has entries lies within col_indices, and every entry that
    // reaches the target has its weight. Else the row stops the run as its delivery reaches
    // its fault, which only the given form does.
    std::size_t kept = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t b = row_offsets[r], e = row_offsets[r + 1];
        if (b >= e) continue;
        if (e > col_indices.size()) return;
        for (std::size_t j = b; j < e; ++j) {
            if (col_indices[j] >= target_size) continue;
            if (j >= values.size()) return;
            ++kept;
        }
    }
    auto let_go = [this] {
        std::vector<std::size_t>().swap(row_offsets);
        std::vector<std::size_t>().swap(col_indices);
        std::vector<double>().swap(values);
    };
    if (kept == 0) {
        form = Form::none;
        entries_per_row_ = 0.0;
        let_go();
        return;
    }
    // A chunk looks up every delivering row's entries of its own: worth it while the rows are
    // long next to the target's chunks, which the same bound keeps the starts' memory small
    // against the entries' (4 bytes a start, 12 an entry).
    const std::size_t chunks = engine::ceil_div(target_size, kChunk);
    if (kept > 0xFFFFFFFFu || (chunks + 1) * rows * 16 > kept * 12) return;
    Bands g;
    g.rows = rows;
    g.chunks = chunks;
    g.entries.resize(kept);
    g.starts.resize((chunks + 1) * rows);
    std::vector<uint32_t> next(chunks);
    uint32_t at = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t b = row_offsets[r], e = std::max(b, row_offsets[r + 1]);
        // A counting sort of the row's entries by chunk: stable, so one target's keep their order.
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t j = b; j < e; ++j)
            if (col_indices[j] < target_size) ++next[col_indices[j] / kChunk];
        for (std::size_t c = 0; c < chunks; ++c) {
            g.starts[c * rows + r] = at;
            const uint32_t count = next[c];
            next[c] = at;
            at += count;
        }
        g.starts[chunks * rows + r] = at;
        for (std::size_t j = b; j < e; ++j)
            if (col_indices[j] < target_size)
                g.entries[next[col_indices[j] / kChunk]++] = {values[j], static_cast<uint32_t>(col_indices[j])};
    }
    bands = std::move(g);
    form = Form::bands;
    entries_per_row_ = static_cast<double>(kept) / static_cast<double>(rows);
    let_go();
}

void ProjectionRunner::advance(const PopulationRunner& source) {
    if (delay == 0) return;
    // The slot's rows go out now and this step's take their place (in the buffer the last
    // delivery used, so that a run in its steady state allocates nothing).
    SpikeSlot& slot = ring[ring_pos];
    std::swap(delivered_, slot);
    slot.keep(fired_below(source, rows_), source.spikes, std::min(rows_, source.size()));
    ring_pos = ring_pos + 1 == delay ? 0 : ring_pos + 1;
}

template <class F>
void ProjectionRunner::for_each_delivered(const PopulationRunner& source, F&& f) const {
    if (delay == 0) {
        for (const uint32_t i : fired_below(source, rows_)) f(i);
    } else {
        delivered_.for_each(f);
    }
}

void ProjectionRunner::deliver(const PopulationRunner& source, std::vector<double>& currents) const {
    double* cur = currents.data();
    switch (form) {
        case Form::none:
            return;
        case Form::bands:
            // Row by row: each row's entries whole, chunk after chunk.
            add_rows(source, cur, bands.starts.data(), bands.starts.data() + bands.chunks * bands.rows);
            return;
        case Form::unchosen:
        case Form::given: {
            const std::size_t n_targets = currents.size();
            for_each_delivered(source, [&](std::size_t i) {
                const std::size_t end = row_offsets[i + 1];
                for (std::size_t j = row_offsets[i]; j < end; ++j) {
                    const std::size_t c = engine::at(col_indices, j);
                    if (c < n_targets) cur[c] = engine::at(values, j) + cur[c];
                }
            });
            return;
        }
    }
}

void ProjectionRunner::deliver_band(const PopulationRunner& source, std::size_t first, std::size_t last,
                                    double* cur) const {
    add_rows(source, cur, bands.starts.data() + first * bands.rows, bands.starts.data() + last * bands.rows);
}

void ProjectionRunner::add_rows(const PopulationRunner& source, double* cur, const uint32_t* begin,
                                const uint32_t* end) const {
    const Bands::Entry* entries = bands.entries.data();
    const auto add = [&](std::size_t i) {
        for (uint32_t j = begin[i], e = end[i]; j < e; ++j) {
            const Bands::Entry x = entries[j];
            cur[x.target] = x.weight + cur[x.target];
        }
    };
    if (delay == 0 || !delivered_.bitmap) {
        // The rows' entries lie apart, each a few misses: those a few rows on are fetched
        // ahead, and the starts that find them before that.
        constexpr std::size_t kAhead = 8, kLines = 8;
        const std::span<const uint32_t> rows = delay == 0 ? fired_below(source, rows_) : delivered_.words;
        const std::size_t n = rows.size();
        for (std::size_t k = 0; k < n; ++k) {
            if (k + 2 * kAhead < n) {
                __builtin_prefetch(begin + rows[k + 2 * kAhead]);
                __builtin_prefetch(end + rows[k + 2 * kAhead]);
            }
            if (k + kAhead < n) {
                // The first lines of a row's run: the processor's own prefetching follows a
                // longer one.
                const std::size_t i = rows[k + kAhead];
                const char* from = reinterpret_cast<const char*>(entries + begin[i]);
                const char* to = std::min(reinterpret_cast<const char*>(entries + end[i]), from + kLines * 64);
                for (const char* line = from; line < to; line += 64) __builtin_prefetch(line);
            }
            add(rows[k]);
        }
        return;
    }
    delivered_.for_each(add);
}

std::size_t NetworkRunner::add_population(PopulationRunner p) {
    // What every run starts from: zero currents, and the set flags listed.
    std::fill(p.currents.begin(), p.currents.end(), 0.0);
    p.list_fired();
    chunks_ += p.chunk_spikes.size();
    neurons_ += p.size();
    populations.push_back(std::move(p));
    return populations.size() - 1;
}

void NetworkRunner::add_projection(ProjectionRunner p) { projections.push_back(std::move(p)); }

void NetworkRunner::plan_delivery() {
    if (planned_projections_ == projections.size() && planned_populations_ == populations.size()) return;
    const std::size_t n_pops = populations.size();
    gathered_.assign(n_pops, {});
    in_loop_.assign(projections.size(), 0);
    for (std::size_t k = 0; k < projections.size(); ++k) {
        ProjectionRunner& q = projections[k];
        // A projection to or from no population stops the run at its first step, as given.
        if (q.src >= n_pops || q.tgt >= n_pops) continue;
        if (q.form == ProjectionRunner::Form::unchosen) q.choose_form(populations[q.src].size(), populations[q.tgt].size());
        std::vector<uint32_t>& into = gathered_[q.tgt];
        if (q.form == ProjectionRunner::Form::bands)
            into.push_back(static_cast<uint32_t>(k));
        else if (q.form == ProjectionRunner::Form::given)
            into.clear();  // delivered before the loop: so must those before it be
    }
    for (const std::vector<uint32_t>& into : gathered_)
        for (const uint32_t k : into) in_loop_[k] = 1;
    // Bands of chunks where they gather: some kItemsPerThread items for each thread that may
    // take part, so that threads that end their lanes early still find items to take.
    constexpr std::size_t kItemsPerThread = 2;
    const std::size_t band = std::max<std::size_t>(1, chunks_ / (kItemsPerThread * pool::seated_threads_most(chunks_)));
    items_.clear();
    for (std::size_t pi = 0; pi < n_pops; ++pi) {
        const std::size_t n = populations[pi].chunk_spikes.size(), step = gathered_[pi].empty() ? 1 : band;
        for (std::size_t c = 0; c < n; c += step)
            items_.push_back({static_cast<uint32_t>(pi), static_cast<uint32_t>(c), static_cast<uint32_t>(std::min(n, c + step))});
    }
    planned_projections_ = projections.size();
    planned_populations_ = n_pops;
}

RunResult NetworkRunner::run(uint64_t n_steps) {
    if (n_steps > kMaxRunSteps)
        throw engine::Error("A run takes at most " + std::to_string(kMaxRunSteps) + " steps, got " +
                            std::to_string(n_steps) + ".");
    using clock = std::chrono::steady_clock;
    // A run is a parallel operation, even one whose populations fit a chunk.
    pool::num_threads();
    RunResult r;
    const std::size_t n_pops = populations.size();
    r.spike_counts.assign(n_pops, 0);
    r.spike_data.resize(n_pops);
    r.voltages.resize(n_pops);
    // Each step leaves the currents zero (a chunk clears each current it reads) and the spikes
    // listed; only a run that stopped part-way (a panic) may have left sums behind, or flags
    // that the list does not show.
    if (!steady_) {
        for (PopulationRunner& p : populations) {
            std::fill(p.currents.begin(), p.currents.end(), 0.0);
            p.list_fired();
        }
        steady_ = true;
    }
    // The final voltages: read where they lie as the last step leaves each chunk, by the thread
    // that stepped it, whose cache holds them; the buffer is written once, and the chunks' lines
    // stay where the next run's steps want them.
    for (std::size_t pi = 0; pi < n_pops; ++pi) r.voltages[pi].resize(populations[pi].size());
    if (n_steps == 0) {
        for (std::size_t pi = 0; pi < n_pops; ++pi) read_somas(populations[pi], r.voltages[pi].data(), 0, populations[pi].size());
        return r;
    }
    // A step's chunks, those of every population, are one loop on the pool: a small population
    // beside a large one costs no fork and join of its own, and the threads kept for the loop
    // serve the whole step. Each item reads and writes only its own population's records,
    // currents and flags, so the results are those of any order.
    plan_delivery();
    const std::size_t items = items_.size();
    const std::size_t most = pool::seated_threads_most(items);
    if (choice_items_ != items || choice.max_threads() != most) {
        choice = pool::ThreadChoice(most);
        choice_items_ = items;
    }
    // Runs that follow each other closely are one series of calls to the choice of threads;
    // after a pause the workers the steps want may have gone to sleep, and the first steps'
    // times say nothing of the choice. Nor may the steps be worth waking them for: they run on
    // the calling thread until the runs' work shows that the rest is (unless a test plans the
    // threads).
    const bool looking = pool::seated_workers_looking(choice.keep());
    if (!looking) choice.pause();
    bool alone = !looking && !threads_for && items > 1 && most > 1;
    if (alone) {
        wake_rule.run(std::chrono::duration<double>(clock::now() - last_run_end_).count());
        alone = !wake_rule.worth();
    }
    std::vector<double*> somas(n_pops);
    for (std::size_t pi = 0; pi < n_pops; ++pi) somas[pi] = r.voltages[pi].data();
    steady_ = false;
    for (uint64_t t = 0; t < n_steps; ++t) {
        // The threads of this step: the network's own choice, timed where it asks, unless a
        // test plans them; or the calling thread alone.
        const bool on_pool = items > 1 && !alone;
        const std::size_t k = on_pool ? std::min(threads_for ? threads_for(t) : choice.threads(), most) : 1;
        const bool timed = on_pool && !threads_for && choice.wants_time();
        const auto start = timed || alone ? clock::now() : clock::time_point{};
        // On several threads each chunk gathers the input of the projections planned for it;
        // on one, every projection is delivered here, row by row, which reads each row whole.
        gathering_ = k > 1;
        // A projection only reads its source's spikes of the last step and writes its target's
        // currents, so a self-projection needs no copy of them. The source is looked up first,
        // so that a bad source is the index reported. A timed step's work, for the choice of
        // threads: the neurons it steps and about the entries it delivers.
        double work = static_cast<double>(neurons_);
        for (std::size_t q = 0; q < projections.size(); ++q) {
            ProjectionRunner& proj = projections[q];
            const PopulationRunner& src = engine::at(populations, proj.src);
            PopulationRunner& tgt = engine::at(populations, proj.tgt);
            proj.advance(src);
            if (timed) work += proj.step_entries(src);
            if (!gathering_ || !in_loop_[q]) proj.deliver(src, tgt.currents);
        }
        double* const* const last = t + 1 == n_steps ? somas.data() : nullptr;
        if (!on_pool) {
            for (std::size_t i = 0; i < items; ++i) step_item(i, last);
            if (alone) {
                wake_rule.step(std::chrono::duration<double>(clock::now() - start).count(),
                               static_cast<double>(n_steps - t - 1));
                alone = !wake_rule.worth();
            }
        } else {
            const std::size_t keep = threads_for ? 0 : choice.keep();
            pool::parallel_seated(items, k, [this, last](std::size_t i) { step_item(i, last); }, keep);
            if (wake_rule.worth()) wake_rule.woken();
            // Its time for each unit of its work (a neuron stepped, an entry delivered), so
            // that a step that delivers a volley of spikes and one that delivers none say alike
            // how fast the threads go.
            if (timed)
                choice.record(std::chrono::duration<double>(clock::now() - start).count() / work);
            else if (!threads_for)
                choice.untimed();
        }
        for (std::size_t pi = 0; pi < n_pops; ++pi) {
            PopulationRunner& p = populations[pi];
            p.list_fired();
            std::vector<uint64_t>& records = r.spike_data[pi];
            r.spike_counts[pi] += p.fired.size();
            const std::size_t had = records.size();
            records.resize(had + p.fired.size());
            uint64_t* out = records.data() + had;
            for (const uint32_t k : p.fired) *out++ = (static_cast<uint64_t>(k) << 32) | t;
        }
    }
    steady_ = true;
    last_run_end_ = clock::now();
    return r;
}

void NetworkRunner::step_item(std::size_t i, double* const* somas) {
    const Item item = items_[i];
    PopulationRunner& p = populations[item.population];
    // The item's input from the projections it gathers, in their order, after what was
    // delivered before the loop.
    if (gathering_) {
        for (const uint32_t q : gathered_[item.population]) {
            const ProjectionRunner& proj = projections[q];
            proj.deliver_band(populations[proj.src], item.begin, item.end, p.currents.data());
        }
    }
    for (std::size_t c = item.begin; c < item.end; ++c) step_chunk(p, c, somas ? somas[item.population] : nullptr);
}

void read_somas(const PopulationRunner& p, double* out, std::size_t begin, std::size_t end) {
    kTables.somas[p.neurons.index()](p.neurons, out, begin, end);
}

BatchResult batch_simulate(NeuronVariant neuron, uint64_t n_steps, std::span<const double> trace) {
    BatchResult r;
    const uint64_t steps = std::min<uint64_t>(n_steps, trace.size());
    r.voltages.reserve(steps);
    for (uint64_t i = 0; i < steps; ++i) {
        const int32_t code = neuron.step(trace[i]);
        r.voltages.push_back(neuron.soma_voltage());
        if (code != 0) r.spikes.push_back(i);
    }
    r.n_steps = steps;
    return r;
}

}  // namespace network_runner
