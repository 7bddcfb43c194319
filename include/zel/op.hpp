// The operation table: every node kind of the arena, its Python name, its printed label, its arity.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

namespace zel::rt {

/// Operation code of a node; the enumerators carry the table's row names.
enum class Op : std::uint8_t {
    constant, var, seed,
    neg, abs, sign, sin, cos, exp, tan, log, log10, sqrt, cbrt, asin, acos, atan,
    sinh, cosh, tanh, asinh, acosh, atanh, erf,
    add, mul, div, pow, atan2, hypot, max, min, lt, le,
    select,
};

struct OpInfo {
    std::string_view name;   ///< Python-visible function name
    std::string_view label;  ///< what repr and DOT print for the node
    std::uint64_t arity;     ///< number of operands (0 for leaves)
};

inline constexpr std::size_t op_count = 35;

inline constexpr std::array<OpInfo, op_count> op_table{{
    {"constant", "const", 0}, {"var", "var", 0},       {"seed", "seed", 0},
    {"neg", "-", 1},          {"abs", "abs", 1},       {"sign", "sign", 1},
    {"sin", "sin", 1},        {"cos", "cos", 1},       {"exp", "exp", 1},
    {"tan", "tan", 1},        {"log", "log", 1},       {"log10", "log10", 1},
    {"sqrt", "sqrt", 1},      {"cbrt", "cbrt", 1},     {"asin", "asin", 1},
    {"acos", "acos", 1},      {"atan", "atan", 1},     {"sinh", "sinh", 1},
    {"cosh", "cosh", 1},      {"tanh", "tanh", 1},     {"asinh", "asinh", 1},
    {"acosh", "acosh", 1},    {"atanh", "atanh", 1},   {"erf", "erf", 1},
    {"add", "+", 2},          {"mul", "*", 2},         {"div", "/", 2},
    {"pow", "pow", 2},        {"atan2", "atan2", 2},   {"hypot", "hypot", 2},
    {"max", "max", 2},        {"min", "min", 2},       {"lt", "<", 2},
    {"le", "<=", 2},          {"select", "select", 3},
}};

/// The arity as the node-making code reads it (8 bits).
constexpr std::uint8_t arity(Op op) noexcept {
    return static_cast<std::uint8_t>(op_table[static_cast<std::size_t>(op)].arity);
}
constexpr const OpInfo& info(Op op) noexcept { return op_table[static_cast<std::size_t>(op)]; }

/// Marks an absent operand; never the index of a node.
inline constexpr std::uint32_t no_node = std::numeric_limits<std::uint32_t>::max();

/// Operations whose operands are put in ascending index order (their meaning is symmetric).
constexpr bool commutative(Op op) noexcept {
    return op == Op::add || op == Op::mul || op == Op::hypot || op == Op::max || op == Op::min;
}

} // namespace zel::rt
