// The composite operators and the table of binary operators by NumPy name.
#include "rt/operators.hpp"

#include <array>
#include <utility>

namespace zel::rt {

// Builds the negation of q first and then adds it to p, so P - Q yields a neg node read by an add.
Expr subtract(const Expr& p, const Expr& q) { return apply_binary(Op::add, p, apply_unary(Op::neg, q)); }

// Swaps the operands: greater(Op::lt, p, q) builds lt(q, p), so P > Q becomes Q < P.
Expr greater(Op op, const Expr& p, const Expr& q) { return apply_binary(op, q, p); }

Expr equal(const Expr& p, const Expr& q) {
    // Sequenced: the order of the two comparison nodes is the order of the arena.
    const Expr below = apply_binary(Op::le, p, q);
    const Expr above = apply_binary(Op::le, q, p);
    return apply_binary(Op::mul, below, above);
}

Expr not_equal(const Expr& p, const Expr& q) {
    // Maps equality to its complement: an equal value of 1 gives 1 + -1 = 0, and 0 gives 1 + -0 =
    // 1.
    return apply_binary(Op::add, Expr::literal(1.0), apply_unary(Op::neg, equal(p, q)));
}

namespace {

template <Op O>
Expr operation(const Expr& p, const Expr& q) { return apply_binary(O, p, q); }

template <Op O>
Expr reversed(const Expr& p, const Expr& q) { return greater(O, p, q); }

// Greater and greater_equal go through reversed<lt> and reversed<le>, because no greater-than
// operation exists.
constexpr std::array<std::pair<std::string_view, BinaryOperator>, 16> operators{{
    {"add", &operation<Op::add>},
    {"subtract", &subtract},
    {"multiply", &operation<Op::mul>},
    {"divide", &operation<Op::div>},
    {"power", &operation<Op::pow>},
    {"arctan2", &operation<Op::atan2>},
    {"hypot", &operation<Op::hypot>},
    {"maximum", &operation<Op::max>},
    {"minimum", &operation<Op::min>},
    {"less", &operation<Op::lt>},
    {"less_equal", &operation<Op::le>},
    {"greater", &reversed<Op::lt>},
    {"greater_equal", &reversed<Op::le>},
    {"equal", &equal},
    {"not_equal", &not_equal},
    {"remainder", &operation<Op::mod>},
}};

} // namespace

// A linear scan over the 16 entries that returns the first name matching exactly.
BinaryOperator binary_operator(std::string_view name) noexcept {
    for (const auto& [n, f] : operators)
        if (n == name) return f;
    return nullptr;
}

bool unary_operation(std::string_view name, Op& op) noexcept {
    // The table row index is taken as the Op value; `op` is written only on success.
    for (std::size_t code = 0; code < op_count; ++code) {
        if (op_table[code].arity == 1 && op_table[code].name == name) {
            op = static_cast<Op>(code);
            return true;
        }
    }
    return false;
}

} // namespace zel::rt
