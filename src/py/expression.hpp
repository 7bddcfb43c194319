// PyExpression: an expression value together with the arena it keeps alive, and the generic
// operations the Python face of Expression and the module functions are made of.
#pragma once

#include <memory>
#include <string>

#include "rt/builder.hpp"
#include "rt/expr.hpp"

namespace zel::py {

/// The value behind the Python class Expression. `owner` keeps `expr`'s arena alive; it is empty
/// only for values that never met an arena (literals made from Python numbers). Copies share the
/// arena. Used under the interpreter lock only (arenas are not locked).
struct PyExpression {
    rt::Expr expr;
    std::shared_ptr<rt::Builder> owner;
};

/// `op` applied to one value; the result keeps `x`'s arena.
PyExpression unary(rt::Op op, const PyExpression& x);
/// `op` applied to two values (x on the left); the result keeps the first arena in that order.
/// Refuses (PyError no_graph) operands of two different arenas before any node is built.
PyExpression binary(rt::Op op, const PyExpression& x, const PyExpression& y);
/// select(cond, if_true, if_false), refusing operands of different arenas like `binary`.
PyExpression select(const PyExpression& cond, const PyExpression& if_true, const PyExpression& if_false);

/// The arithmetic operators, each exactly as Expression registers it, for its members and its
/// direct number slots alike.
enum class Arith { add, subtract, multiply, divide, power };
/// `p op q`, both Expressions (an int operand arrives here as its literal, as pybind11's converting
/// pass makes it).
PyExpression arith(Arith op, const PyExpression& p, const PyExpression& q);
/// `p op q` with a float on the right.
PyExpression arith(Arith op, const PyExpression& p, double q);
/// `p op q` with a float on the left (the reflected operator).
PyExpression arith(Arith op, double p, const PyExpression& q);
/// The literal of a Python number.
inline PyExpression number(double v) { return {rt::Expr::literal(v), {}}; }

/// "Expression(...)": a literal's number, a constant's value, a symbol's name, or an operation's
/// label and node index. May intern a constant 0 into the arena of an owned failure.
std::string repr(const PyExpression& e);

} // namespace zel::py
