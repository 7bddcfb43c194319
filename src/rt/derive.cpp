// Symbolic derivatives: local rules per operation, the reverse sweep that yields one gradient
// row, and the Jacobian, Hessian-vector, vector-Jacobian and Jacobian-vector blocks built on it.
//
// Every rule is written with the Expr builders, so folding and rewriting apply at each step.
// C++ leaves the order of argument evaluation open, and the order in which sub-expressions are
// built decides which constants and nodes are interned first, so every compound rule names its
// parts in order: inner parts first, left before right.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "rt/derive.hpp"
#include "rt/operand_closure.hpp"
#include "zel/big_memory.hpp"
#include "zel/invariant.hpp"

namespace zel::rt {

namespace {

constexpr double ln10 = 2.302585092994046;
constexpr double two_over_sqrt_pi = 1.1283791670955126;

Expr lit(double v) noexcept { return Expr::literal(v); }
Expr un(Op op, const Expr& x) { return apply_unary(op, x); }
Expr add(const Expr& x, const Expr& y) { return apply_binary(Op::add, x, y); }
Expr mul(const Expr& x, const Expr& y) { return apply_binary(Op::mul, x, y); }
Expr div(const Expr& x, const Expr& y) { return apply_binary(Op::div, x, y); }
Expr le(const Expr& x, const Expr& y) { return apply_binary(Op::le, x, y); }
// x − y is x + neg(y): the negation is built before the sum.
Expr sub(const Expr& x, const Expr& y) {
    const Expr ny = un(Op::neg, y);
    return add(x, ny);
}
// 1 / d, the reciprocal factor most unary rules end in.
Expr inv(const Expr& d) { return div(lit(1.0), d); }

// 1 where v = 0 (built from two orderings; there is no equality operation).
Expr is_zero(const Expr& v) {
    const Expr l = le(v, lit(0.0));
    const Expr r = le(lit(0.0), v);
    return mul(l, r);
}

bool is_zero_constant(const Builder& arena, std::uint32_t i) noexcept {
    const Node& n = arena[i];
    return n.op == Op::constant && n.value == 0.0;
}

// max and min: s = sign(a − b); the adjoint splits as (1 ± s) / 2, half each at a tie.
std::pair<Expr, Expr> extremum_adjoints(bool is_max, const Expr& adj, const Expr& a, const Expr& b) {
    const Expr d = sub(a, b);
    const Expr s = un(Op::sign, d);
    auto half = [&](bool plus) {
        const Expr t = plus ? add(lit(1.0), s) : sub(lit(1.0), s);
        const Expr h = div(t, lit(2.0));
        return mul(adj, h);
    };
    const Expr ca = half(is_max);
    const Expr cb = half(!is_max);
    return {ca, cb};
}

} // namespace

Expr unary_adjoint(Op op, const Expr& adj, const Expr& x, const Expr& y) {
    Expr l;  // the local factor L of adj × L
    switch (op) {
    case Op::neg: return un(Op::neg, adj);
    // Piecewise constant: 0 wherever the derivative exists, which is almost everywhere.
    case Op::sign:
    case Op::floor:
    case Op::ceil:
    case Op::round:
    case Op::trunc: return lit(0.0);
    case Op::abs: l = un(Op::sign, x); break;
    case Op::sin: l = un(Op::cos, x); break;
    case Op::cos: {
        const Expr s = un(Op::sin, x);
        l = un(Op::neg, s);
        break;
    }
    case Op::exp: l = y; break;
    case Op::tan: {
        const Expr yy = mul(y, y);
        l = add(lit(1.0), yy);
        break;
    }
    case Op::log: l = inv(x); break;
    case Op::log10: {
        const Expr p = mul(x, lit(ln10));
        l = inv(p);
        break;
    }
    case Op::sqrt: {
        const Expr p = mul(lit(2.0), y);
        l = inv(p);
        break;
    }
    case Op::cbrt: {
        const Expr p = mul(lit(3.0), y);
        const Expr q = mul(p, y);
        l = inv(q);
        break;
    }
    case Op::asin:
    case Op::acos: {
        const Expr omx = sub(lit(1.0), x);
        const Expr opx = add(lit(1.0), x);
        const Expr p = mul(omx, opx);
        const Expr r = un(Op::sqrt, p);
        l = div(lit(op == Op::asin ? 1.0 : -1.0), r);
        break;
    }
    case Op::atan: {
        const Expr xx = mul(x, x);
        const Expr d = add(lit(1.0), xx);
        l = inv(d);
        break;
    }
    case Op::sinh: l = un(Op::cosh, x); break;
    case Op::cosh: l = un(Op::sinh, x); break;
    case Op::tanh: {
        const Expr yy = mul(y, y);
        l = sub(lit(1.0), yy);
        break;
    }
    case Op::asinh: {
        const Expr xx = mul(x, x);
        const Expr s = add(xx, lit(1.0));
        const Expr r = un(Op::sqrt, s);
        l = inv(r);
        break;
    }
    case Op::acosh: {
        const Expr xm = sub(x, lit(1.0));
        const Expr rm = un(Op::sqrt, xm);
        const Expr xp = add(x, lit(1.0));
        const Expr rp = un(Op::sqrt, xp);
        const Expr p = mul(rm, rp);
        l = inv(p);
        break;
    }
    case Op::atanh: {
        const Expr omx = sub(lit(1.0), x);
        const Expr opx = add(lit(1.0), x);
        const Expr p = mul(omx, opx);
        l = inv(p);
        break;
    }
    case Op::erf: {
        const Expr xx = mul(x, x);
        const Expr nxx = un(Op::neg, xx);
        const Expr e = un(Op::exp, nxx);
        l = mul(lit(two_over_sqrt_pi), e);
        break;
    }
        ZEL_CASES_NOT_UNARY fail("unary_adjoint of an operation that does not take one operand");
    }
    return mul(adj, l);
}

std::pair<Expr, Expr> binary_adjoints(Op op, const Expr& adj, const Expr& a, const Expr& b) {
    switch (op) {
    case Op::add: return {adj, adj};
    case Op::mul: {
        const Expr ca = mul(adj, b);
        const Expr cb = mul(a, adj);
        return {ca, cb};
    }
    case Op::div: {
        const Expr ca = div(adj, b);
        const Expr nadj = un(Op::neg, adj);
        const Expr q = div(a, b);
        const Expr p = mul(nadj, q);
        const Expr cb = div(p, b);
        return {ca, cb};
    }
    case Op::pow: {
        // Base: 0 where base and exponent are both 0. Exponent: 0 where the base and the power
        // are 0, which keeps 0 × log 0 out of the result.
        const Expr a0 = is_zero(a);
        const Expr b0 = is_zero(b);
        const Expr ca_zero = mul(a0, b0);
        const Expr adj_b = mul(adj, b);
        const Expr bm1 = add(b, lit(-1.0));
        const Expr pw1 = apply_binary(Op::pow, a, bm1);
        const Expr ca_rule = mul(adj_b, pw1);
        const Expr ca = apply_select(ca_zero, lit(0.0), ca_rule);

        // A0 and pow(a, b) are hash-consed: building them again would find the same nodes.
        const Expr pw = apply_binary(Op::pow, a, b);
        const Expr p0 = is_zero(pw);
        const Expr cb_zero = mul(a0, p0);
        const Expr adj_pw = mul(adj, pw);
        const Expr lg = un(Op::log, a);
        const Expr cb_rule = mul(adj_pw, lg);
        const Expr cb = apply_select(cb_zero, lit(0.0), cb_rule);
        return {ca, cb};
    }
    case Op::atan2: {
        const Expr h = apply_binary(Op::hypot, b, a);
        const Expr qa = div(b, h);
        const Expr pa = mul(adj, qa);
        const Expr ca = div(pa, h);
        const Expr nadj = un(Op::neg, adj);
        const Expr qb = div(a, h);
        const Expr pb = mul(nadj, qb);
        const Expr cb = div(pb, h);
        return {ca, cb};
    }
    case Op::hypot: {
        const Expr h = apply_binary(Op::hypot, a, b);
        const Expr qa = div(a, h);
        const Expr ca = mul(adj, qa);
        const Expr qb = div(b, h);
        const Expr cb = mul(adj, qb);
        return {ca, cb};
    }
    case Op::mod: {
        // mod(a, b) = a − b × floor(a / b), floor's derivative being 0 almost everywhere.
        const Expr q = div(a, b);
        const Expr f = un(Op::floor, q);
        const Expr nf = un(Op::neg, f);
        const Expr cb = mul(adj, nf);
        return {adj, cb};
    }
    case Op::max: return extremum_adjoints(true, adj, a, b);
    case Op::min: return extremum_adjoints(false, adj, a, b);
    // Comparisons are piecewise constant: no adjoint flows through them.
    case Op::lt:
    case Op::le: return {lit(0.0), lit(0.0)};
        ZEL_CASES_NOT_BINARY break;
    }
    fail("binary_adjoints of an operation that does not take two operands");
}

void accumulate(Builder& arena, std::uint32_t* table, std::uint32_t k, const Expr& contribution) {
    const std::uint32_t c = node_in(arena, contribution);
    // Zero contributions never enter the table, which keeps dead adjoint chains out of the arena.
    if (is_zero_constant(arena, c)) return;
    std::uint32_t& entry = table[k];
    if (entry == no_node) {
        entry = c;
        return;
    }
    // The existing adjoint is always the left operand.
    const Expr sum = add(Expr::at(arena, entry), Expr::at(arena, c));
    table[k] = node_in(arena, sum);
}

namespace {

/// Passes node `i`'s adjoint (`entry`, not a zero constant) on to its operands. `n` is a copy of
/// the node: making nodes may move the arena's array.
void pass_adjoint(Builder& arena, std::uint32_t* table, std::uint32_t i, const Node& n, std::uint32_t entry) {
    const Expr adj = Expr::at(arena, entry);
    switch (shape(n.op)) {
    case OpShape::leaf: break;
    case OpShape::unary: accumulate(arena, table, n.a, unary_adjoint(n.op, adj, Expr::at(arena, n.a), Expr::at(arena, i))); break;
    case OpShape::binary: {
        const auto [ca, cb] = binary_adjoints(n.op, adj, Expr::at(arena, n.a), Expr::at(arena, n.b));
        accumulate(arena, table, n.a, ca);
        accumulate(arena, table, n.b, cb);
        break;
    }
    case OpShape::select: {
        // The taken branch receives the adjoint; the condition receives nothing.
        const Expr cond = Expr::at(arena, n.a);
        accumulate(arena, table, n.b, apply_select(cond, adj, lit(0.0)));
        accumulate(arena, table, n.c, apply_select(cond, lit(0.0), adj));
        break;
    }
    }
}

} // namespace

GradientRow gradient_row(Builder& arena, std::uint32_t o, AdjointTable& adjoints) {
    arena.seal();
    const std::size_t count = arena.size();
    ZEL_ASSERT(o < count);
    GradientRow row;
    row.value = o;
    row.partial.assign(arena.symbol_nodes().size(), no_node);  // settles: var slots are positions
    std::uint32_t* const table = adjoints.cleared(count);
    table[o] = arena.constant(1.0);

    // Nodes appended during the sweep (index `count` and above) are never visited, and never
    // receive an adjoint: contributions go to operands, which precede their users. Each entry is
    // cleared as the sweep passes it, which leaves the table as it was found.
    for (std::size_t i = count; i-- > 0;) {
        // A sweep of one Hessian colour meets adjoints at a small part of the arena: a whole
        // empty line of 16 entries is passed with one vector compare.
        if ((i & 15) == 15) {
            std::uint32_t all = no_node;
            for (std::size_t k = 0; k < 16; ++k) all &= table[i - 15 + k];
            if (all == no_node) {
                i -= 15;
                continue;
            }
        }
        const std::uint32_t entry = table[i];
        if (entry == no_node) continue;
        table[i] = no_node;
        const Node n = arena[static_cast<std::uint32_t>(i)];
        if (n.op == Op::var) row.partial[n.slot] = entry;
        if (!is_zero_constant(arena, entry)) pass_adjoint(arena, table, static_cast<std::uint32_t>(i), n, entry);
    }

    const std::uint32_t zero = arena.constant(0.0);
    for (auto& p : row.partial)
        if (p == no_node) p = zero;
    return row;
}

void sparse_gradient_row(Builder& arena, std::uint32_t o, AdjointTable& adjoints, SparseRow& row) {
    arena.seal();
    const std::size_t count = arena.size();
    ZEL_ASSERT(o < count);
    row.entries.clear();
    std::uint32_t* const table = adjoints.cleared(count);
    table[o] = arena.constant(1.0);

    // The nodes holding an adjoint, largest first: the order in which the whole sweep meets them,
    // so that every adjoint sums its contributions in the same order and makes the same nodes.
    // An entry is queued when it is first set; operands precede their users, so a node is never
    // set again once it has been taken.
    std::vector<std::uint32_t>& pending = adjoints.queue();
    pending.clear();
    pending.push_back(o);
    while (!pending.empty()) {
        std::pop_heap(pending.begin(), pending.end());
        const std::uint32_t i = pending.back();
        pending.pop_back();
        const std::uint32_t entry = table[i];
        table[i] = no_node;
        const Node n = arena[i];
        if (n.op == Op::var) row.entries.emplace_back(n.slot, entry);
        if (is_zero_constant(arena, entry)) continue;
        const std::array<std::uint32_t, 3> operands{n.a, n.b, n.c};
        std::array<bool, 3> fresh{};
        for (std::size_t k = 0; k < 3; ++k) fresh[k] = operands[k] != no_node && table[operands[k]] == no_node;
        pass_adjoint(arena, table, i, n, entry);
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint32_t x = operands[k];
            const bool repeat = (k > 0 && x == operands[0]) || (k > 1 && x == operands[1]);
            if (!fresh[k] || repeat || table[x] == no_node) continue;
            pending.push_back(x);
            std::push_heap(pending.begin(), pending.end());
        }
    }
    std::sort(row.entries.begin(), row.entries.end());
}

GradientRow gradient_row(Builder& arena, std::uint32_t o) {
    AdjointTable table;
    return gradient_row(arena, o, table);
}

Expr seed_sum(Builder& arena, std::span<const std::uint32_t> x) {
    arena.seal();
    if (x.empty()) return lit(0.0);
    BigVector<Expr> products;
    products.reserve(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::uint32_t seed = arena.intern(Node{Op::seed, no_node, no_node, no_node, 0.0, static_cast<std::uint32_t>(i)});
        products.push_back(mul(Expr::at(arena, seed), Expr::at(arena, x[i])));
    }
    Expr sum = lit(0.0);
    for (const Expr& p : products) sum = add(sum, p);
    return sum;
}

JacobianBlock jacobian_block(Builder& arena, const std::vector<std::uint32_t>& outputs, GradientRow* first_row) {
    JacobianBlock block;
    block.value = outputs;
    block.pattern.rowptr.push_back(0);
    block.pattern.columns = arena.names().size();
    block.zero = arena.constant(0.0);
    AdjointTable table;
    SparseRow sparse;
    // Structural zeros (0.0 or -0.0) are dropped; a NaN constant is a real entry.
    auto keep = [&](std::uint32_t k, std::uint32_t partial) {
        if (is_zero_constant(arena, partial)) return;
        block.partial.push_back(partial);
        block.pattern.col.push_back(k);
    };
    for (const std::uint32_t o : outputs) {
        if (first_row && o == outputs.front() && first_row->value == no_node) {
            GradientRow g = gradient_row(arena, o, table);
            for (std::size_t k = 0; k < g.partial.size(); ++k) keep(static_cast<std::uint32_t>(k), g.partial[k]);
            *first_row = std::move(g);
        } else {
            // Each row costs what its output reaches, never the arena or the symbols: a model of
            // many small outputs has a block linear in its size.
            sparse_gradient_row(arena, o, table, sparse);
            for (const auto& [k, partial] : sparse.entries) keep(k, partial);
        }
        block.pattern.rowptr.push_back(block.partial.size());
    }
    return block;
}

HvpBlock hvp_block(Builder& arena, const std::vector<std::uint32_t>& outputs, const GradientRow* first_row) {
    // ∇(Σ_j v_j ∂f/∂x_j) is H·v by symmetry of the Hessian.
    ZEL_ASSERT(!outputs.empty());
    ZEL_ASSERT(!first_row || first_row->value == outputs[0]);
    AdjointTable table;
    GradientRow g = first_row ? *first_row : gradient_row(arena, outputs[0], table);
    const std::uint32_t s = node_in(arena, seed_sum(arena, g.partial));
    GradientRow h = gradient_row(arena, s, table);
    return HvpBlock{g.value, std::move(g.partial), std::move(h.partial)};
}

VjpBlock vjp_block(Builder& arena, const std::vector<std::uint32_t>& outputs) {
    const std::uint32_t s = node_in(arena, seed_sum(arena, outputs));
    GradientRow h = gradient_row(arena, s);
    return VjpBlock{outputs, std::move(h.partial)};
}

JvpBlock jvp_block(Builder& arena, const std::vector<std::uint32_t>& outputs) {
    arena.seal();
    const std::size_t n = arena.names().size();
    for (std::size_t k = 0; k < n; ++k)
        arena.intern(Node{Op::seed, no_node, no_node, no_node, 0.0, static_cast<std::uint32_t>(k)});

    const std::size_t count = arena.size();
    Bits reach(count);
    for (const std::uint32_t o : outputs) reach.set(o);
    close_under_operands(arena, reach);

    // Forward sweep: tangent(i) = Σ over operands of (local derivative) × tangent(operand).
    std::vector<std::uint32_t> tangent(count, no_node);
    const Expr one = lit(1.0);
    for (auto i = reach.find_first(); i != Bits::npos; i = reach.find_next(i)) {
        const auto self = static_cast<std::uint32_t>(i);
        const Node m = arena[self];
        Expr t;
        switch (shape(m.op)) {
        case OpShape::leaf:
            t = m.op == Op::var
                    ? Expr::at(arena, arena.intern(Node{Op::seed, no_node, no_node, no_node, 0.0, m.slot}))
                    : Expr::at(arena, arena.constant(0.0));
            break;
        case OpShape::unary: {
            const Expr l = unary_adjoint(m.op, one, Expr::at(arena, m.a), Expr::at(arena, self));
            t = mul(l, Expr::at(arena, tangent[m.a]));
            break;
        }
        case OpShape::binary: {
            const auto [pa, pb] = binary_adjoints(m.op, one, Expr::at(arena, m.a), Expr::at(arena, m.b));
            const Expr ta = mul(pa, Expr::at(arena, tangent[m.a]));
            const Expr tb = mul(pb, Expr::at(arena, tangent[m.b]));
            t = add(ta, tb);
            break;
        }
        case OpShape::select:
            t = apply_select(Expr::at(arena, m.a), Expr::at(arena, tangent[m.b]), Expr::at(arena, tangent[m.c]));
            break;
        }
        tangent[self] = node_in(arena, t);
    }

    JvpBlock block;
    block.value = outputs;
    block.product.reserve(outputs.size());
    for (const std::uint32_t o : outputs) block.product.push_back(tangent[o]);
    return block;
}

} // namespace zel::rt
