// The operators of the Python face that are not one operation each, on expression values:
// subtraction (P - Q is P + (-Q)), the greater-than comparisons (P > Q is Q < P: there are no
// greater-than operations), equality and inequality (products of two le), and every binary
// operator by its NumPy name. Expression's operators and the element loops over arrays both build
// through these, so an array's element and the same expression made one operator at a time are
// the same nodes, made in the same order.
#pragma once

#include <string_view>

#include "rt/expr.hpp"

namespace zel::rt {

/// P - Q as P + (-Q); with a literal Q, P + (-q).
Expr subtract(const Expr& p, const Expr& q);
/// P > Q (`op` lt) or P >= Q (`op` le), as Q op P.
Expr greater(Op op, const Expr& p, const Expr& q);
/// P == Q as (P <= Q) * (Q <= P), the left factor made first.
Expr equal(const Expr& p, const Expr& q);
/// P != Q as 1 + -(P == Q).
Expr not_equal(const Expr& p, const Expr& q);

/// A binary operator on expression values, operands in Python order.
using BinaryOperator = Expr (*)(const Expr&, const Expr&);

/// The operator of a NumPy name: "add", "subtract", "multiply", "divide", "power", "arctan2",
/// "hypot", "maximum", "minimum", "less", "less_equal", "greater", "greater_equal", "equal",
/// "not_equal"; null for any other.
BinaryOperator binary_operator(std::string_view name) noexcept;
/// The unary operation of a row name of the operation table (neg, abs, sin, ...); false for a
/// name that names no unary row.
bool unary_operation(std::string_view name, Op& op) noexcept;

} // namespace zel::rt
