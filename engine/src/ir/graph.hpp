// The SC intermediate representation: value ids, value types, the operations and the graph
// that holds them in definition order.
#pragma once
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ir {

// Names one value, the result of one operation. Text form "%N".
using ValueId = uint32_t;

std::string value_id_text(ValueId id);

// A value type. `Vec` owns its element through `elem`; element chains can be arbitrarily deep,
// so copying, comparing and destroying walk the chain in a loop rather than by recursion.
struct ScType {
    enum class Kind : uint8_t { Bitstream, FixedPoint, Rate, UInt, SInt, Bool, Vec };

    Kind kind = Kind::Rate;
    std::size_t length = 0;         // Bitstream
    uint32_t width = 0;             // FixedPoint, UInt, SInt
    uint32_t frac = 0;              // FixedPoint
    std::unique_ptr<ScType> elem;   // Vec
    std::size_t count = 0;          // Vec

    static ScType bitstream(std::size_t length);
    static ScType fixed(uint32_t width, uint32_t frac);
    static ScType rate();
    static ScType uint(uint32_t width);
    static ScType sint(uint32_t width);
    static ScType boolean();
    static ScType vec(ScType elem, std::size_t count);

    ScType() = default;
    ScType(const ScType& o);
    ScType(ScType&& o) noexcept = default;
    ScType& operator=(const ScType& o);
    ScType& operator=(ScType&& o) noexcept;
    ~ScType();

    bool operator==(const ScType& o) const;
};

// "bitstream<N>", "fixed<W,F>", "rate", "uW", "iW", "bool", "vec<T,N>"; no spaces.
std::string type_text(const ScType& t);

enum class ReduceMode : uint8_t { Sum, Max };

const char* reduce_mode_text(ReduceMode m);

// The value of a constant; the alternative's index is the kind's tag (0 to 4).
using ConstValue =
    std::variant<double, int64_t, uint64_t, std::vector<double>, std::vector<int64_t>>;

enum class ConstKind : uint8_t { F64 = 0, I64 = 1, U64 = 2, F64List = 3, I64List = 4 };

inline ConstKind const_kind(const ConstValue& v) { return static_cast<ConstKind>(v.index()); }

template <ConstKind K, class T>
inline constexpr bool const_kind_holds =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), ConstValue>, T>;
static_assert(std::variant_size_v<ConstValue> == static_cast<std::size_t>(ConstKind::I64List) + 1 &&
                  const_kind_holds<ConstKind::F64, double> &&
                  const_kind_holds<ConstKind::I64, int64_t> &&
                  const_kind_holds<ConstKind::U64, uint64_t> &&
                  const_kind_holds<ConstKind::F64List, std::vector<double>> &&
                  const_kind_holds<ConstKind::I64List, std::vector<int64_t>>,
              "ConstKind: kind K must name alternative K of ConstValue");

// Tag numbers from 0, the order of ScOp's alternatives (checked below).
enum class OpTag : uint8_t {
    Input, Output, Constant, Encode, BitwiseAnd, Popcount, LifStep, DenseForward,
    BitwiseXor, Reduce, GraphForward, SoftmaxAttention, KuramotoStep, Scale, Offset, DivConst
};

// Operand ids without allocation: at most four per operation.
struct OperandList {
    std::array<ValueId, 4> ids{};
    uint8_t n = 0;

    OperandList() = default;
    template <std::same_as<ValueId>... V>
        requires(sizeof...(V) <= 4)
    OperandList(V... v) : ids{v...}, n(sizeof...(V)) {}

    const ValueId* begin() const { return ids.data(); }
    const ValueId* end() const { return ids.data() + n; }
    std::size_t size() const { return n; }
};

// The operations, one record each. A record states its tag, its text name and its operand
// fields in operand order; the name table, operand lists and the parser's markers are read
// from there, so a new operation is described in one place.
namespace op {

struct Input {
    static constexpr OpTag tag = OpTag::Input;
    static constexpr const char* text = "sc.input";
    ValueId id = 0;
    ScType ty;
    std::string name;
    OperandList operands() const { return {}; }
    bool operator==(const Input&) const = default;
};
struct Output {
    static constexpr OpTag tag = OpTag::Output;
    static constexpr const char* text = "sc.output";
    ValueId id = 0;
    ValueId source = 0;
    std::string name;
    OperandList operands() const { return {source}; }
    bool operator==(const Output&) const = default;
};
struct Constant {
    static constexpr OpTag tag = OpTag::Constant;
    static constexpr const char* text = "sc.constant";
    ValueId id = 0;
    ScType ty;
    ConstValue value;
    OperandList operands() const { return {}; }
    bool operator==(const Constant&) const = default;
};
struct Encode {
    static constexpr OpTag tag = OpTag::Encode;
    static constexpr const char* text = "sc.encode";
    ValueId id = 0;
    ValueId prob = 0;
    std::size_t length = 0;
    uint16_t seed = 0;
    OperandList operands() const { return {prob}; }
    bool operator==(const Encode&) const = default;
};
struct BitwiseAnd {
    static constexpr OpTag tag = OpTag::BitwiseAnd;
    static constexpr const char* text = "sc.and";
    ValueId id = 0;
    ValueId lhs = 0, rhs = 0;
    OperandList operands() const { return {lhs, rhs}; }
    bool operator==(const BitwiseAnd&) const = default;
};
struct Popcount {
    static constexpr OpTag tag = OpTag::Popcount;
    static constexpr const char* text = "sc.popcount";
    ValueId id = 0;
    ValueId input = 0;
    OperandList operands() const { return {input}; }
    bool operator==(const Popcount&) const = default;
};
struct LifStep {
    static constexpr OpTag tag = OpTag::LifStep;
    static constexpr const char* text = "sc.lif_step";
    ValueId id = 0;
    ValueId current = 0, leak = 0, gain = 0, noise = 0;
    uint32_t data_width = 0, fraction = 0;
    int64_t v_rest = 0, v_reset = 0, v_threshold = 0;
    uint32_t refractory_period = 0;
    OperandList operands() const { return {current, leak, gain, noise}; }
    bool operator==(const LifStep&) const = default;
};
struct DenseForward {
    static constexpr OpTag tag = OpTag::DenseForward;
    static constexpr const char* text = "sc.dense_forward";
    ValueId id = 0;
    ValueId inputs = 0, weights = 0, leak = 0, gain = 0;
    std::size_t n_inputs = 0, n_neurons = 0;
    uint32_t data_width = 0;
    std::size_t stream_length = 0;
    uint16_t seed = 0, weight_seed = 0;
    int64_t y_min = 0, y_max = 0;
    OperandList operands() const { return {inputs, weights, leak, gain}; }
    bool operator==(const DenseForward&) const = default;
};
struct BitwiseXor {
    static constexpr OpTag tag = OpTag::BitwiseXor;
    static constexpr const char* text = "sc.xor";
    ValueId id = 0;
    ValueId lhs = 0, rhs = 0;
    OperandList operands() const { return {lhs, rhs}; }
    bool operator==(const BitwiseXor&) const = default;
};
struct Reduce {
    static constexpr OpTag tag = OpTag::Reduce;
    static constexpr const char* text = "sc.reduce";
    ValueId id = 0;
    ValueId input = 0;
    ReduceMode mode = ReduceMode::Sum;
    OperandList operands() const { return {input}; }
    bool operator==(const Reduce&) const = default;
};
struct GraphForward {
    static constexpr OpTag tag = OpTag::GraphForward;
    static constexpr const char* text = "sc.graph_forward";
    ValueId id = 0;
    ValueId features = 0, adj = 0;
    std::size_t n_nodes = 0, n_features = 0;
    OperandList operands() const { return {features, adj}; }
    bool operator==(const GraphForward&) const = default;
};
struct SoftmaxAttention {
    static constexpr OpTag tag = OpTag::SoftmaxAttention;
    static constexpr const char* text = "sc.softmax_attention";
    ValueId id = 0;
    ValueId q = 0, k = 0, v = 0;
    std::size_t dim_k = 0;
    OperandList operands() const { return {q, k, v}; }
    bool operator==(const SoftmaxAttention&) const = default;
};
struct KuramotoStep {
    static constexpr OpTag tag = OpTag::KuramotoStep;
    static constexpr const char* text = "sc.kuramoto_step";
    ValueId id = 0;
    ValueId phases = 0, omega = 0, coupling = 0;
    double dt = 0.0;
    OperandList operands() const { return {phases, omega, coupling}; }
    bool operator==(const KuramotoStep&) const = default;
};
struct Scale {
    static constexpr OpTag tag = OpTag::Scale;
    static constexpr const char* text = "sc.scale";
    ValueId id = 0;
    ValueId input = 0;
    double factor = 0.0;
    OperandList operands() const { return {input}; }
    bool operator==(const Scale&) const = default;
};
struct Offset {
    static constexpr OpTag tag = OpTag::Offset;
    static constexpr const char* text = "sc.offset";
    ValueId id = 0;
    ValueId input = 0;
    double offset = 0.0;
    OperandList operands() const { return {input}; }
    bool operator==(const Offset&) const = default;
};
struct DivConst {
    static constexpr OpTag tag = OpTag::DivConst;
    static constexpr const char* text = "sc.div_const";
    ValueId id = 0;
    ValueId input = 0;
    uint64_t divisor = 0;
    OperandList operands() const { return {input}; }
    bool operator==(const DivConst&) const = default;
};

}  // namespace op

// For the per-operation branches: `one_of<T, op::Scale, op::Offset>`, and the final
// `else static_assert(no_branch_for<T>, ...)` of a chain, which fails to compile for an
// operation that the chain does not name.
template <class T, class... U>
inline constexpr bool one_of = (std::is_same_v<T, U> || ...);
template <class T>
inline constexpr bool no_branch_for = false;

struct ScOp {
    using Kind = std::variant<op::Input, op::Output, op::Constant, op::Encode, op::BitwiseAnd,
                              op::Popcount, op::LifStep, op::DenseForward, op::BitwiseXor,
                              op::Reduce, op::GraphForward, op::SoftmaxAttention,
                              op::KuramotoStep, op::Scale, op::Offset, op::DivConst>;
    Kind kind;

    // Every operation record converts implicitly: ScOp{op::Popcount{3, 1}}.
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, ScOp> &&
                 std::is_constructible_v<Kind, T &&>)
    ScOp(T&& o) : kind(std::forward<T>(o)) {}

    OpTag tag() const { return static_cast<OpTag>(kind.index()); }
    ValueId id() const;
    void set_id(ValueId id);
    // The operand ids in operand order, as a new sequence.
    std::vector<ValueId> operands() const;
    OperandList operand_list() const;
    // "sc.input", "sc.and", ...
    const char* name() const;

    template <class T>
    const T* get() const { return std::get_if<T>(&kind); }

    bool operator==(const ScOp&) const = default;
};

// Alternative i holds the operation of tag i, so that tag() names what the variant holds.
static_assert(
    []<std::size_t... I>(std::index_sequence<I...>) {
        return ((std::variant_alternative_t<I, ScOp::Kind>::tag == static_cast<OpTag>(I)) && ...);
    }(std::make_index_sequence<std::variant_size_v<ScOp::Kind>>{}),
    "ScOp::Kind: alternative i must be the operation whose OpTag is i");
// Graphs compare by their operations: without a record's own operator== the error would point
// at ScGraph's comparison instead.
static_assert(
    []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::equality_comparable<std::variant_alternative_t<I, ScOp::Kind>> && ...);
    }(std::make_index_sequence<std::variant_size_v<ScOp::Kind>>{}),
    "ScOp::Kind: every operation record needs its operator== (= default)");

const char* op_text_name(OpTag tag);

struct ScGraph {
    std::string name;
    std::vector<ScOp> ops;
    uint32_t next_id = 0;

    // Appends the operation unchanged and returns its own id; `next_id` is left alone.
    ValueId push(ScOp op);

    std::size_t len() const { return ops.size(); }
    bool is_empty() const { return ops.empty(); }
    std::size_t num_inputs() const;
    std::size_t num_outputs() const;

    bool operator==(const ScGraph&) const = default;
};

// "ScGraph('{}', ops={})" with the name verbatim and the number of operations.
std::string graph_repr(const ScGraph& g);

}  // namespace ir
