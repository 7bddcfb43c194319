// Turning the parser's steps into an expression value of an arena: every step through the same
// builders as the Python operators, so texts and models build identical nodes.
#pragma once

#include <expected>

#include "zel/corelib.hpp"
#include "zel/errc.hpp"
#include "rt/expr.hpp"

namespace zel::rt::text {

/// Names every symbol of `parsed` in `arena` (in the order of `names`), evaluates the steps in
/// order and returns the value at `result`. Refuses bad_syntax for a text without steps and for
/// any inconsistency (an operand not naming an earlier value, a leaf index out of range, a leaf
/// kind other than 1 or 2, a number text that does not convert in full, an unknown operation, a
/// result out of range); nodes made before a refusal stay in the arena. Mutates `arena`: the
/// caller serialises (in the module, the interpreter lock).
std::expected<Expr, errc> build_parsed(Builder& arena, const ParsedText& parsed);

} // namespace zel::rt::text
