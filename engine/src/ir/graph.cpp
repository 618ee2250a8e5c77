/*
 * Implements the IR's type descriptions, op accessors and graph helpers. An ScType is a chain in
 * which each Vec level owns its element through a unique_ptr; copying, moving, destroying,
 * comparing and printing all walk that chain with loops rather than recursion. ScOp reaches its
 * variant alternatives through std::visit to read ids, operands and text names. ScGraph appends
 * ops and counts them by tag.
 */
#include "ir/graph.hpp"

#include <utility>

namespace ir {

// For example, id 7 gives "%7".
std::string value_id_text(ValueId id) { return "%" + std::to_string(id); }

// ---------------------------------------------------------------- ScType

ScType ScType::bitstream(std::size_t length) {
    ScType t;
    t.kind = Kind::Bitstream;
    t.length = length;
    return t;
}
ScType ScType::fixed(uint32_t width, uint32_t frac) {
    ScType t;
    t.kind = Kind::FixedPoint;
    t.width = width;
    t.frac = frac;
    return t;
}
ScType ScType::rate() { return ScType{}; }
ScType ScType::uint(uint32_t width) {
    ScType t;
    t.kind = Kind::UInt;
    t.width = width;
    return t;
}
ScType ScType::sint(uint32_t width) {
    ScType t;
    t.kind = Kind::SInt;
    t.width = width;
    return t;
}
ScType ScType::boolean() {
    ScType t;
    t.kind = Kind::Bool;
    return t;
}
ScType ScType::vec(ScType elem, std::size_t count) {
    ScType t;
    t.kind = Kind::Vec;
    // The element is taken by value and moved onto the heap, so this level owns it.
    t.elem = std::make_unique<ScType>(std::move(elem));
    t.count = count;
    return t;
}

// Copies one level's own fields, not the element.
static void copy_level(ScType& dst, const ScType& src) {
    dst.kind = src.kind;
    dst.length = src.length;
    dst.width = src.width;
    dst.frac = src.frac;
    dst.count = src.count;
}

// Copies the top level, then builds a new node for each element level in turn, so deep nesting
// never recurses.
ScType::ScType(const ScType& o) {
    copy_level(*this, o);
    ScType* dst = this;
    for (const ScType* src = o.elem.get(); src; src = src->elem.get()) {
        dst->elem = std::make_unique<ScType>();
        dst = dst->elem.get();
        copy_level(*dst, *src);
    }
}

ScType& ScType::operator=(const ScType& o) {
    // Builds the full copy first and hands it to the move assignment, which replaces the old
    // chain.
    if (this != &o) *this = ScType(o);
    return *this;
}

ScType& ScType::operator=(ScType&& o) noexcept {
    if (this != &o) {
        // The old chain goes out through a temporary, whose destructor unwinds it in a loop.
        ScType old(std::move(*this));
        // After the move into old, this object's elem is empty, so o's chain can be taken over
        // whole; o is left without an element.
        copy_level(*this, o);
        elem = std::move(o.elem);
    }
    return *this;
}

ScType::~ScType() {
    // Each child is detached before its parent is reset, so every node is destroyed with an empty
    // elem and nesting depth never deepens the call stack.
    std::unique_ptr<ScType> p = std::move(elem);
    while (p) {
        std::unique_ptr<ScType> next = std::move(p->elem);
        p.reset();
        p = std::move(next);
    }
}

// Walks both chains in step. Any non-Vec kind settles the result at its level, while Vec compares
// counts and descends. For vec(uint(8),4) against itself: Vec with counts 4 and 4, then UInt with
// widths 8 and 8, giving true.
bool ScType::operator==(const ScType& o) const {
    const ScType* a = this;
    const ScType* b = &o;
    while (a && b) {
        if (a->kind != b->kind) return false;
        switch (a->kind) {
            case Kind::Bitstream:
                return a->length == b->length;
            case Kind::FixedPoint:
                return a->width == b->width && a->frac == b->frac;
            case Kind::UInt:
            case Kind::SInt:
                return a->width == b->width;
            case Kind::Rate:
            case Kind::Bool:
                return true;
            case Kind::Vec:
                if (a->count != b->count) return false;
                a = a->elem.get();
                b = b->elem.get();
                break;
        }
    }
    return a == b;  // both chains ended (a malformed Vec without element)
}

// Opens one "vec<" per Vec level, writes the innermost type, then closes the counts innermost
// first. For example, vec(vec(uint(8),3),2) collects counts [2,3] and prints "vec<vec<u8,3>,2>".
std::string type_text(const ScType& t) {
    std::string out;
    std::vector<std::size_t> counts;
    const ScType* p = &t;
    while (p && p->kind == ScType::Kind::Vec) {
        out += "vec<";
        counts.push_back(p->count);
        p = p->elem.get();
    }
    if (p) {
        switch (p->kind) {
            case ScType::Kind::Bitstream:
                out += "bitstream<" + std::to_string(p->length) + ">";
                break;
            case ScType::Kind::FixedPoint:
                out += "fixed<" + std::to_string(p->width) + "," + std::to_string(p->frac) + ">";
                break;
            case ScType::Kind::Rate:
                out += "rate";
                break;
            case ScType::Kind::UInt:
                out += "u" + std::to_string(p->width);
                break;
            case ScType::Kind::SInt:
                out += "i" + std::to_string(p->width);
                break;
            case ScType::Kind::Bool:
                out += "bool";
                break;
            case ScType::Kind::Vec:
                break;
        }
    }
    for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
        out += ",";
        out += std::to_string(*it);
        out += ">";
    }
    return out;
}

const char* reduce_mode_text(ReduceMode m) {
    switch (m) {
        case ReduceMode::Max:
            return "max";
        case ReduceMode::Sum:
            break;
    }
    // Every mode other than Max yields "sum".
    return "sum";
}

// ---------------------------------------------------------------- ScOp

ValueId ScOp::id() const {
    // Every alternative must have an id field, or this does not compile.
    return std::visit([](const auto& o) { return o.id; }, kind);
}

void ScOp::set_id(ValueId id) {
    std::visit([id](auto& o) { o.id = id; }, kind);
}

OperandList ScOp::operand_list() const {
    return std::visit([](const auto& o) { return o.operands(); }, kind);
}

std::vector<ValueId> ScOp::operands() const {
    const OperandList l = operand_list();
    // Copies the operand list into an owned vector.
    return std::vector<ValueId>(l.begin(), l.end());
}

// The text names in tag order, one per alternative.
static constexpr auto kTextNames = []<std::size_t... I>(std::index_sequence<I...>) {
    // Built at compile time from each alternative's static text member, so entry i names variant
    // index i.
    return std::array{std::variant_alternative_t<I, ScOp::Kind>::text...};
}(std::make_index_sequence<std::variant_size_v<ScOp::Kind>>{});

// The tag is used directly as the index into kTextNames.
const char* op_text_name(OpTag tag) { return kTextNames[static_cast<std::size_t>(tag)]; }

const char* ScOp::name() const { return op_text_name(tag()); }

// ---------------------------------------------------------------- ScGraph

ValueId ScGraph::push(ScOp op) {
    // The id is read before op is moved into ops.
    const ValueId id = op.id();
    ops.push_back(std::move(op));
    return id;
}

std::size_t ScGraph::num_inputs() const {
    std::size_t n = 0;
    // The comparison adds 1 for each Input op and 0 otherwise.
    for (const ScOp& o : ops) n += o.tag() == OpTag::Input;
    return n;
}

std::size_t ScGraph::num_outputs() const {
    std::size_t n = 0;
    for (const ScOp& o : ops) n += o.tag() == OpTag::Output;
    return n;
}

std::string graph_repr(const ScGraph& g) {
    // For example, a graph named g with 3 ops gives "ScGraph('g', ops=3)".
    return "ScGraph('" + g.name + "', ops=" + std::to_string(g.ops.size()) + ")";
}

}  // namespace ir
