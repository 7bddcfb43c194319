// The operation table: every node kind of the arena, its Python name, its printed label, its
// arity and how it is computed. One list generates the enumeration, the table and the groups
// that evaluators (interpreter, folding, JIT) switch over; add an operation here and the compiler
// names every switch that does not handle it yet.
#pragma once

#include <array>
#include <initializer_list>
#include <cstdint>
#include <limits>
#include <string_view>

namespace zel::rt {

/// How an operation's value is computed, for evaluators that generate or vectorise code:
/// `leaf` reads an input or a number; `exact` is one correctly rounded IEEE operation (or a sign
/// bit change) that a vector instruction computes identically; `libm` calls the C library
/// function named like the operation; `rule` is a piece of zel's own semantics (scalar_rules.hpp).
enum class OpKind : std::uint8_t { leaf, exact, libm, rule };

// X(name, label, arity, kind), in code order. The code is stored in archives and fed to plan
// fingerprints: append new operations, never reorder. floor, ceil, round and trunc are IEEE's
// round-to-integral operations (round ties to even, as NumPy's round does, not as C's round);
// mod is the remainder with the divisor's sign, as Python's % (scalar_rules.hpp).
#define ZEL_OPERATIONS(X)            \
    X(constant, "const", 0, leaf)    \
    X(var, "var", 0, leaf)           \
    X(seed, "seed", 0, leaf)         \
    X(neg, "-", 1, exact)            \
    X(abs, "abs", 1, exact)          \
    X(sign, "sign", 1, rule)         \
    X(sin, "sin", 1, libm)           \
    X(cos, "cos", 1, libm)           \
    X(exp, "exp", 1, libm)           \
    X(tan, "tan", 1, libm)           \
    X(log, "log", 1, libm)           \
    X(log10, "log10", 1, libm)       \
    X(sqrt, "sqrt", 1, exact)        \
    X(cbrt, "cbrt", 1, libm)         \
    X(asin, "asin", 1, libm)         \
    X(acos, "acos", 1, libm)         \
    X(atan, "atan", 1, libm)         \
    X(sinh, "sinh", 1, libm)         \
    X(cosh, "cosh", 1, libm)         \
    X(tanh, "tanh", 1, libm)         \
    X(asinh, "asinh", 1, libm)       \
    X(acosh, "acosh", 1, libm)       \
    X(atanh, "atanh", 1, libm)       \
    X(erf, "erf", 1, libm)           \
    X(add, "+", 2, exact)            \
    X(mul, "*", 2, exact)            \
    X(div, "/", 2, exact)            \
    X(pow, "pow", 2, libm)           \
    X(atan2, "atan2", 2, libm)       \
    X(hypot, "hypot", 2, libm)       \
    X(max, "max", 2, rule)           \
    X(min, "min", 2, rule)           \
    X(lt, "<", 2, rule)              \
    X(le, "<=", 2, rule)             \
    X(select, "select", 3, rule)     \
    X(floor, "floor", 1, exact)      \
    X(ceil, "ceil", 1, exact)        \
    X(round, "round", 1, exact)      \
    X(trunc, "trunc", 1, exact)      \
    X(mod, "mod", 2, rule)

// F(name) for the operations of kind `libm` by arity, in code order: the C library function of
// the same name computes each. Checked against the list above below.
#define ZEL_LIBM_UNARY(F) \
    F(sin) F(cos) F(exp) F(tan) F(log) F(log10) F(cbrt) F(asin) F(acos) F(atan) F(sinh) F(cosh) F(tanh) \
    F(asinh) F(acosh) F(atanh) F(erf)
#define ZEL_LIBM_BINARY(F) F(pow) F(atan2) F(hypot)

// `case Op::x:` for every operation whose arity is not 1 (ZEL_CASES_NOT_UNARY) or not 2
// (ZEL_CASES_NOT_BINARY), generated from the list: the branch of a switch that takes one shape
// of operation and calls every other one a fault. A new operation of the switch's own shape is
// in neither, so the compiler still asks for it.
#define ZEL_IF_NOT_1_0(name) case Op::name:
#define ZEL_IF_NOT_1_1(name)
#define ZEL_IF_NOT_1_2(name) case Op::name:
#define ZEL_IF_NOT_1_3(name) case Op::name:
#define ZEL_IF_NOT_2_0(name) case Op::name:
#define ZEL_IF_NOT_2_1(name) case Op::name:
#define ZEL_IF_NOT_2_2(name)
#define ZEL_IF_NOT_2_3(name) case Op::name:
#define ZEL_CASE_NOT_UNARY(name, label, arity, kind) ZEL_IF_NOT_1_##arity(name)
#define ZEL_CASE_NOT_BINARY(name, label, arity, kind) ZEL_IF_NOT_2_##arity(name)
#define ZEL_CASES_NOT_UNARY ZEL_OPERATIONS(ZEL_CASE_NOT_UNARY)
#define ZEL_CASES_NOT_BINARY ZEL_OPERATIONS(ZEL_CASE_NOT_BINARY)

/// Operation code of a node; the enumerators carry the table's row names.
enum class Op : std::uint8_t {
#define ZEL_OP_ENUMERATOR(name, label, arity, kind) name,
    ZEL_OPERATIONS(ZEL_OP_ENUMERATOR)
#undef ZEL_OP_ENUMERATOR
};

struct OpInfo {
    std::string_view name;   ///< Python-visible function name (and the C function of a libm kind)
    std::string_view label;  ///< what repr and DOT print for the node
    std::uint64_t arity;     ///< number of operands (0 for leaves)
    OpKind kind;
};

inline constexpr std::array op_table{
#define ZEL_OP_ROW(name, label, arity, kind) OpInfo{#name, label, arity, OpKind::kind},
    ZEL_OPERATIONS(ZEL_OP_ROW)
#undef ZEL_OP_ROW
};

inline constexpr std::size_t op_count = op_table.size();
static_assert(op_count == static_cast<std::size_t>(Op::mod) + 1, "the table has one row per code");
static_assert(op_count <= 255, "an operation code is one byte in archives");

/// The arity as the node-making code reads it (8 bits).
constexpr std::uint8_t arity(Op op) noexcept {
    return static_cast<std::uint8_t>(op_table[static_cast<std::size_t>(op)].arity);
}
constexpr const OpInfo& info(Op op) noexcept { return op_table[static_cast<std::size_t>(op)]; }
constexpr OpKind kind(Op op) noexcept { return info(op).kind; }

/// How many operands an operation reads, as sweeps dispatch on it. `select` is the one operation
/// of three operands, and is named as such so that no other three-operand row can pass for it.
enum class OpShape : std::uint8_t { leaf, unary, binary, select };

constexpr OpShape shape(Op op) noexcept {
    const std::uint8_t a = arity(op);
    return a == 0 ? OpShape::leaf : a == 1 ? OpShape::unary : a == 2 ? OpShape::binary : OpShape::select;
}

namespace detail {
constexpr bool only_select_has_three_operands() {
    for (std::size_t i = 0; i < op_count; ++i)
        if ((op_table[i].arity == 3) != (static_cast<Op>(i) == Op::select) || op_table[i].arity > 3) return false;
    return true;
}
static_assert(only_select_has_three_operands(), "OpShape::select stands for select alone");

// The libm groups hold exactly the operations of kind libm with their arity, in code order.
constexpr bool libm_group_matches(std::initializer_list<Op> group, std::uint64_t want_arity) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < op_count; ++i) {
        if (op_table[i].kind != OpKind::libm || op_table[i].arity != want_arity) continue;
        if (k >= group.size() || static_cast<std::size_t>(group.begin()[k]) != i) return false;
        ++k;
    }
    return k == group.size();
}
#define ZEL_OP_OF(name) Op::name,
static_assert(libm_group_matches({ZEL_LIBM_UNARY(ZEL_OP_OF)}, 1), "ZEL_LIBM_UNARY disagrees with the list");
static_assert(libm_group_matches({ZEL_LIBM_BINARY(ZEL_OP_OF)}, 2), "ZEL_LIBM_BINARY disagrees with the list");
#undef ZEL_OP_OF
} // namespace detail

/// Marks an absent operand; never the index of a node.
inline constexpr std::uint32_t no_node = std::numeric_limits<std::uint32_t>::max();

/// Operations whose operands are put in ascending index order (their meaning is symmetric).
constexpr bool commutative(Op op) noexcept {
    return op == Op::add || op == Op::mul || op == Op::hypot || op == Op::max || op == Op::min;
}

} // namespace zel::rt
