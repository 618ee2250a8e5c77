#include "ir/parser.hpp"

#include <array>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "ir/lexical.hpp"

namespace ir {

namespace {

// A failed line; parse() adds the line number.
struct Fail {
    std::string message;
};

[[noreturn]] void fail(std::string msg) { throw Fail{std::move(msg)}; }

void check(const char* standard_message) {
    if (standard_message) fail(standard_message);
}

ValueId value_id(std::string_view text) {
    std::string_view t = lex::trim(text);
    while (!t.empty() && t.front() == ',') t.remove_prefix(1);
    while (!t.empty() && t.back() == ',') t.remove_suffix(1);
    uint32_t v = 0;
    if (t.empty() || t.front() != '%' || lex::parse_uint(t.substr(1), v) != nullptr)
        fail("invalid ValueId: '" + std::string(t) + "'");
    return v;
}

// Every rule but the vector one, on a trimmed text.
ScType scalar_type(std::string_view t) {
    if (t == "rate") return ScType::rate();
    if (t == "bool") return ScType::boolean();
    uint32_t w = 0;
    if (t.starts_with('u') && !lex::parse_uint(t.substr(1), w)) return ScType::uint(w);
    if (t.starts_with('i') && !lex::parse_uint(t.substr(1), w)) return ScType::sint(w);
    if (t == "bitstream") return ScType::bitstream(0);
    if (t.starts_with("bitstream<") && t.ends_with('>')) {
        std::size_t n = 0;
        check(lex::parse_uint(t.substr(10, t.size() - 11), n));
        return ScType::bitstream(n);
    }
    if (t.starts_with("fixed<") && t.ends_with('>')) {
        const auto pieces = lex::split(t.substr(6, t.size() - 7), ',');
        if (pieces.size() == 2) {
            uint32_t width = 0, frac = 0;
            check(lex::parse_uint(lex::trim(pieces[0]), width));
            check(lex::parse_uint(lex::trim(pieces[1]), frac));
            return ScType::fixed(width, frac);
        }
    }
    fail("unrecognised type: '" + std::string(t) + "'");
}

// Vector types nest to any depth: the layers are peeled in a loop, and their counts are read
// from the innermost out once the element has been read, the order a recursive reading has.
ScType type_of(std::string_view text) {
    std::vector<std::string_view> counts;
    std::string_view t = lex::trim(text);
    while (t.starts_with("vec<") && t.ends_with('>')) {
        const std::string_view inner = t.substr(4, t.size() - 5);
        const std::size_t comma = inner.rfind(',');
        if (comma == std::string_view::npos) fail("unrecognised type: '" + std::string(t) + "'");
        counts.push_back(inner.substr(comma + 1));
        t = lex::trim(inner.substr(0, comma));
    }
    ScType ty = scalar_type(t);
    for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
        std::size_t n = 0;
        check(lex::parse_uint(lex::trim(*it), n));
        ty = ScType::vec(std::move(ty), n);
    }
    return ty;
}

std::optional<std::string_view> kv(std::string_view text, std::string_view key) {
    std::string needle(key);
    needle += '=';
    const std::size_t p = text.find(needle);
    if (p == std::string_view::npos) return std::nullopt;
    const std::size_t start = p + needle.size();
    const std::size_t end = text.find_first_of(" ,:", start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// ---------------------------------------------------------------- common steps

// A number of the field's type: unsigned (of the field's width), signed 64-bit or float.
template <class T>
const char* parse_number(std::string_view v, T& out) {
    if constexpr (std::is_same_v<T, double>) return lex::parse_f64(v, out);
    else if constexpr (std::is_same_v<T, int64_t>) return lex::parse_i64(v, out);
    else return lex::parse_uint(v, out);
}

// The text after an operation's marker, trimmed, and the readings of its parts.
struct Rest {
    std::string_view text;

    // The first word, read as an id; "missing <what>" when the text is empty.
    ValueId first(std::string_view what) const {
        if (text.empty()) fail("missing " + std::string(what));
        return value_id(lex::first_word(text));
    }
    // The text up to its first ":", split at every ",".
    std::vector<std::string_view> operands() const {
        return lex::split(text.substr(0, text.find(':')), ',');
    }
    // The value of a required key; "missing <name>" when absent.
    std::string_view key(std::string_view name) const {
        const auto v = kv(text, name);
        if (!v) fail("missing " + std::string(name));
        return *v;
    }
    ValueId id(std::string_view name) const { return value_id(key(name)); }
    // A required number: the standard message when it does not read.
    template <class T>
    void need(T& field, std::string_view name) const {
        check(parse_number(key(name), field));
    }
    // An optional number: the fallback when the key is absent or its value does not read.
    template <class T>
    void opt(T& field, std::string_view name, std::type_identity_t<T> fallback) const {
        const auto v = kv(text, name);
        T out{};
        field = v && !parse_number(*v, out) ? out : fallback;
    }
};

// A text's own id raises next_id past it (modulo 2^32), never lowers it.
void append(ScGraph& g, ScOp op) {
    const uint32_t after = op.id() + 1u;
    if (after > g.next_id) g.next_id = after;
    g.push(std::move(op));
}

struct Name {
    std::string_view name;
    std::string_view after;  // the text after the closing quote
};

Name quoted_name(std::string_view rest) {
    const std::size_t q1 = rest.find('"');
    if (q1 == std::string_view::npos) fail("missing name");
    const std::size_t q2 = rest.find('"', q1 + 1);
    if (q2 == std::string_view::npos) fail("unterminated name");
    return {rest.substr(q1 + 1, q2 - q1 - 1), rest.substr(q2 + 1)};
}

ConstValue const_value(std::string_view v, const ScType& ty) {
    if (v.starts_with('[')) {
        if (v.size() < 2 || !v.ends_with(']')) fail("malformed vector constant");
        const std::string_view list = lex::trim(v.substr(1, v.size() - 2));
        if (list.empty()) return std::vector<int64_t>{};
        auto pieces = lex::split(list, ',');
        bool floats = false;
        for (auto& p : pieces) {
            p = lex::trim(p);
            floats = floats || p.find('.') != std::string_view::npos;
        }
        if (floats) {
            std::vector<double> xs(pieces.size());
            for (std::size_t k = 0; k < pieces.size(); ++k) check(lex::parse_f64(pieces[k], xs[k]));
            return xs;
        }
        std::vector<int64_t> xs(pieces.size());
        for (std::size_t k = 0; k < pieces.size(); ++k) check(lex::parse_i64(pieces[k], xs[k]));
        return xs;
    }
    if (v.find('.') != std::string_view::npos) {
        double x = 0.0;
        check(lex::parse_f64(v, x));
        return x;
    }
    switch (ty.kind) {
        case ScType::Kind::FixedPoint:
        case ScType::Kind::SInt: {
            int64_t x = 0;
            check(lex::parse_i64(v, x));
            return x;
        }
        case ScType::Kind::Rate: {
            double x = 0.0;
            check(lex::parse_f64(v, x));
            return x;
        }
        case ScType::Kind::Bitstream:
        case ScType::Kind::UInt:
        case ScType::Kind::Bool:
        case ScType::Kind::Vec:
            break;
    }
    uint64_t x = 0;
    check(lex::parse_uint(v, x));
    return x;
}

// ---------------------------------------------------------------- operation lines

// What each operation reads after its marker and id, in the order of its checks.

void read(op::Input& o, Rest r) {
    o.name = std::string(quoted_name(r.text).name);
    const std::size_t colon = r.text.rfind(':');
    if (colon == std::string_view::npos) fail("missing type");
    o.ty = type_of(r.text.substr(colon + 1));
}

void read(op::Constant& o, Rest r) {
    const std::size_t colon = r.text.rfind(':');
    if (colon == std::string_view::npos) fail("missing type");
    o.ty = type_of(r.text.substr(colon + 1));
    o.value = const_value(lex::trim(r.text.substr(0, colon)), o.ty);
}

void read(op::Encode& o, Rest r) {
    o.prob = r.first("prob");
    r.need(o.length, "length");
    const std::string_view seed = r.key("seed");
    if (seed.size() >= 2 && (seed.starts_with("0x") || seed.starts_with("0X")))
        check(lex::parse_uint(seed.substr(2), o.seed, 16));
    else
        check(lex::parse_uint(seed, o.seed));
}

template <class T>
    requires one_of<T, op::BitwiseAnd, op::BitwiseXor>
void read(T& o, Rest r) {
    const auto pieces = r.operands();
    if (pieces.size() < 2) fail(std::string(T::text) + " needs 2 operands");
    o.lhs = value_id(pieces[0]);
    o.rhs = value_id(pieces[1]);
}

void read(op::Reduce& o, Rest r) {
    o.input = r.first("input");
    const auto mode = kv(r.text, "mode");
    o.mode = mode && *mode == "max" ? ReduceMode::Max : ReduceMode::Sum;
}

void read(op::Popcount& o, Rest r) { o.input = value_id(r.text.substr(0, r.text.find(':'))); }

void read(op::DenseForward& o, Rest r) {
    o.inputs = r.first("inputs");
    o.weights = r.id("weights");
    o.leak = r.id("leak");
    o.gain = r.id("gain");
    r.opt(o.n_inputs, "ni", 3);
    r.opt(o.n_neurons, "nn", 7);
    r.opt(o.stream_length, "len", 1024);
    // Not carried by the text.
    o.y_min = 0;
    o.y_max = 256;
    o.data_width = 16;
    o.seed = 0xACE1;
    o.weight_seed = 0xBEEF;
}

void read(op::GraphForward& o, Rest r) {
    o.features = r.first("features");
    o.adj = r.id("adj");
    r.opt(o.n_nodes, "nodes", 16);
    r.opt(o.n_features, "features", 4);
}

void read(op::SoftmaxAttention& o, Rest r) {
    const auto pieces = r.operands();
    if (pieces.size() < 3) fail("sc.softmax_attention needs q, k, v");
    o.q = value_id(pieces[0]);
    o.k = value_id(pieces[1]);
    o.v = value_id(lex::first_word(pieces[2]));
    r.opt(o.dim_k, "dim_k", 64);
}

void read(op::KuramotoStep& o, Rest r) {
    o.phases = r.first("phases");
    o.omega = r.id("omega");
    o.coupling = r.id("K");
    r.opt(o.dt, "dt", 0.01);
}

void read(op::LifStep& o, Rest r) {
    o.current = r.first("current");
    o.leak = r.id("leak");
    o.gain = r.id("gain");
    o.noise = r.id("noise");
    r.opt(o.data_width, "dw", 16);
    r.opt(o.fraction, "frac", 8);
    r.opt(o.v_threshold, "vt", 256);
    r.opt(o.refractory_period, "rp", 2);
    // Not carried by the text.
    o.v_rest = 0;
    o.v_reset = 0;
}

void read(op::Scale& o, Rest r) {
    o.input = r.first("input");
    r.need(o.factor, "factor");
}

void read(op::Offset& o, Rest r) {
    o.input = r.first("input");
    r.need(o.offset, "offset");
}

void read(op::DivConst& o, Rest r) {
    o.input = r.first("input");
    r.need(o.divisor, "divisor");
}

// "= " and the text name: what marks an operation's line, its id before it.
template <class T>
constexpr auto kMarkerChars = [] {
    constexpr std::string_view name = T::text;
    std::array<char, name.size() + 2> m{'=', ' '};
    for (std::size_t k = 0; k < name.size(); ++k) m[k + 2] = name[k];
    return m;
}();
template <class T>
constexpr std::string_view kMarker(kMarkerChars<T>.data(), kMarkerChars<T>.size());

// Reads the line as an operation T when it carries T's marker; false when it does not.
template <class T>
bool read_line(std::string_view line, ScGraph& g) {
    if constexpr (std::is_same_v<T, op::Output>) {
        // An output line begins with the text name and carries no id: it takes next_id.
        if (!line.starts_with(T::text)) return false;
        const Name n = quoted_name(lex::trim(line.substr(std::string_view(T::text).size())));
        const ValueId source = value_id(lex::trim(n.after));
        const ValueId id = g.next_id;
        g.next_id = id + 1u;
        g.push(op::Output{id, source, std::string(n.name)});
    } else {
        const std::size_t p = line.find(kMarker<T>);
        if (p == std::string_view::npos) return false;
        T o;
        o.id = value_id(line.substr(0, p));
        read(o, Rest{lex::trim(line.substr(p + kMarker<T>.size()))});
        append(g, std::move(o));
    }
    return true;
}

template <class... T>
struct Ops {};

// The order in which a line is tested for the markers: a line that holds several goes to the
// first. Every operation stands here once.
using LineTests =
    Ops<op::Input, op::Output, op::Constant, op::Encode, op::BitwiseXor, op::BitwiseAnd,
        op::Reduce, op::Popcount, op::DenseForward, op::GraphForward, op::SoftmaxAttention,
        op::KuramotoStep, op::LifStep, op::Scale, op::Offset, op::DivConst>;

template <class... T>
constexpr bool every_operation_once(Ops<T...>) {
    constexpr std::size_t n = std::variant_size_v<ScOp::Kind>;
    return sizeof...(T) == n && []<std::size_t... I>(std::index_sequence<I...>) {
        return (one_of<std::variant_alternative_t<I, ScOp::Kind>, T...> && ...);
    }(std::make_index_sequence<n>{});
}
static_assert(every_operation_once(LineTests{}),
              "parser LineTests: every operation of ScOp::Kind must be tested for, once");

template <class... T>
void parse_line(std::string_view line, ScGraph& g, Ops<T...>) {
    if (!(read_line<T>(line, g) || ...)) fail("unrecognised op: " + std::string(line));
}

}  // namespace

std::string ParseError::display() const { return "line " + std::to_string(line) + ": " + message; }

std::variant<ScGraph, ParseError> parse(std::string_view text) {
    if (text.empty()) return ParseError{"empty input", 0};
    ScGraph g;
    std::size_t pos = 0;
    std::size_t number = 0;
    // A "\n" at the very end does not begin a further line.
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        const std::string_view line = lex::trim(text.substr(pos, end - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++number;
        if (number == 1) {
            if (line.size() < 12 || !line.starts_with("sc.graph @") || !line.ends_with(" {"))
                return ParseError{"expected 'sc.graph @name {'", 1};
            g.name = std::string(line.substr(10, line.size() - 12));
            continue;
        }
        if (line.empty() || line == "}") continue;
        try {
            parse_line(line, g, LineTests{});
        } catch (Fail& f) {
            return ParseError{std::move(f.message), number};
        }
    }
    return g;
}

ScGraph parse_or_throw(std::string_view text) {
    auto r = parse(text);
    if (auto* e = std::get_if<ParseError>(&r)) throw engine::Error(e->display());
    return std::move(std::get<ScGraph>(r));
}

std::variant<ScType, std::string> parse_type(std::string_view text) {
    try {
        return type_of(text);
    } catch (Fail& f) {
        return std::move(f.message);
    }
}

std::variant<ValueId, std::string> parse_value_id(std::string_view text) {
    try {
        return value_id(text);
    } catch (Fail& f) {
        return std::move(f.message);
    }
}

std::optional<std::string_view> extract_kv(std::string_view text, std::string_view key) {
    return kv(text, key);
}

}  // namespace ir
