// The whole-arena sweep behind `hessian` of an equation with several outputs: one pass over the
// nodes every output's value, gradient and compressed Hessian need, then dense recovery.
#include "rt/scratch.hpp"
#include "rt/step_rules.hpp"
#include "zel/invariant.hpp"
#include "zel/sweep.hpp"

namespace zel::rt {

namespace {

/// The product inside an addend candidate: mul(p, q), or neg(mul(p, q)) with `negate` set.
bool product_of(const Builder& arena, std::uint32_t x, std::uint32_t addend, std::uint32_t node, Step& out) {
    const Node& n = arena[x];
    if (n.op == Op::mul) {
        out = Step{node, n.a, n.b, addend, false};
        return true;
    }
    if (n.op == Op::neg && arena[n.a].op == Op::mul) {
        const Node& m = arena[n.a];
        out = Step{node, m.a, m.b, addend, true};
        return true;
    }
    return false;
}

/// Steps for every node the Hessian results reach, ascending. Every add of a product fuses here,
/// whatever the `contract` option; the product keeps its own step as well.
std::vector<Step> whole_arena_steps(const Builder& arena, const std::vector<HessianBlock>& blocks,
                                    const std::vector<std::uint32_t>& outputs) {
    Bits need(arena.size());
    auto want = [&](std::uint32_t i) {
        if (i != no_node) need.set(i);
    };
    for (const HessianBlock& b : blocks) {
        for (std::uint32_t i : b.compressed) want(i);
        for (std::uint32_t i : b.partial) want(i);
        want(b.zero);
    }
    for (std::uint32_t o : outputs) want(o);
    close_under_operands(arena, need);
    std::vector<Step> steps;
    steps.reserve(need.count());
    for (std::size_t i = need.find_first(); i != Bits::npos; i = need.find_next(i)) {
        const auto n = static_cast<std::uint32_t>(i);
        const Node& node = arena[n];
        Step s{n, no_node, no_node, no_node, false};
        if (node.op == Op::add && !product_of(arena, node.a, node.b, n, s)) product_of(arena, node.b, node.a, n, s);
        steps.push_back(s);
    }
    return steps;
}

} // namespace

void sweep_hessians(EquationState& eq, std::span<const double* const> inputs, const HessianColumns& out) {
    const std::vector<HessianBlock>& blocks = eq.hessian_blocks();
    const Builder& arena = *eq.arena;
    if (!eq.hessian_steps) eq.hessian_steps = whole_arena_steps(arena, blocks, eq.outputs);

    const std::size_t nsym = arena.names().size();
    ZEL_ASSERT(inputs.size() >= nsym);
    detail::Scratch& s = detail::scratch();
    double* in = s.point.reserve(nsym);
    for (std::size_t j = 0; j < nsym; ++j) in[j] = inputs[j][0];
    double* tape = s.arena_tape.reserve(arena.size());
    const detail::ArenaNodes g(arena);
    for (const Step& st : *eq.hessian_steps) detail::scalar_step(g, st, tape, in);

    for (std::size_t o = 0; o < blocks.size(); ++o) {
        const HessianBlock& b = blocks[o];
        const auto oi = static_cast<std::ptrdiff_t>(o);
        out.value[oi * out.value_stride] = tape[eq.outputs[o]];
        for (std::size_t j = 0; j < nsym; ++j)
            out.jacobian[oi * out.jacobian_row + static_cast<std::ptrdiff_t>(j) * out.jacobian_col] =
                tape[b.partial[j]];
        // Column j of colour c holds row k's entry exactly when j is the one column of colour c
        // touching row k; everywhere else the Hessian is structurally zero.
        if (nsym == 0) continue;
        const double zero = tape[b.zero];
        for (std::size_t j = 0; j < nsym; ++j) {
            const std::size_t c = b.coloring.color[j];
            for (std::size_t k = 0; k < nsym; ++k) {
                const std::size_t at = c * nsym + k;
                const double h = b.coloring.scatter[at] == j ? tape[b.compressed[b.coloring.cell[at]]] : zero;
                out.hessian[oi * out.hessian_out + static_cast<std::ptrdiff_t>(k) * out.hessian_row +
                            static_cast<std::ptrdiff_t>(j) * out.hessian_col] = h;
            }
        }
    }
}

} // namespace zel::rt
