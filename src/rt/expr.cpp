// Expression algebra: literal arithmetic, carried failures and node building through make.
#include "rt/expr.hpp"

namespace zel::rt {

// A node is returned as is; a literal becomes a constant node of `arena`, so every operand passed
// to make lives in one arena.
std::uint32_t node_in(Builder& arena, const Expr& e) {
    return e.is_node() ? e.node : arena.constant(e.value);
}

Expr apply_unary(Op op, const Expr& x) {
    // A failed operand's refusal code is passed on before any folding or node building.
    if (x.failed) return Expr::failure(x.code);
    if (!x.is_node()) return Expr::literal(eval_unary(op, x.value));
    return Expr::at(*x.arena, x.arena->make(op, x.node));
}

Expr apply_binary(Op op, const Expr& x, const Expr& y) {
    if (x.failed) return Expr::failure(x.code);
    if (y.failed) return Expr::failure(y.code);
    // Two literals fold now without touching an arena; add of 2 and 3 yields the literal 5.
    if (!x.is_node() && !y.is_node()) return Expr::literal(eval_binary(op, x.value, y.value));
    // If both operands are nodes, x's arena is used unchecked, so callers test mixes_arenas first.
    Builder& arena = x.is_node() ? *x.arena : *y.arena;
    const std::uint32_t a = node_in(arena, x);
    const std::uint32_t b = node_in(arena, y);
    return Expr::at(arena, arena.make(op, a, b));
}

Expr apply_select(const Expr& cond, const Expr& if_true, const Expr& if_false) {
    // The first failure in the order condition, true branch, false branch is the one returned.
    for (const Expr* e : {&cond, &if_true, &if_false})
        if (e->failed) return Expr::failure(e->code);
    Builder* arena = cond.arena ? cond.arena : if_true.arena ? if_true.arena : if_false.arena;
    // With no node, a condition of 0.0 picks if_false and any other value, NaN included, picks
    // if_true.
    if (!arena) return cond.value == 0.0 ? if_false : if_true;
    // Literals become constants in the order F, T, C.
    const std::uint32_t f = node_in(*arena, if_false);
    const std::uint32_t t = node_in(*arena, if_true);
    const std::uint32_t c = node_in(*arena, cond);
    return Expr::at(*arena, arena->make(Op::select, c, t, f));
}

bool mixes_arenas(const Expr& x, const Expr& y) noexcept {
    // Literals and failures have a null arena, so they never count as mixing.
    return x.arena && y.arena && x.arena != y.arena;
}

bool mixes_arenas(const Expr& x, const Expr& y, const Expr& z) noexcept {
    return mixes_arenas(x, y) || mixes_arenas(x, z) || mixes_arenas(y, z);
}

} // namespace zel::rt
