// The sweep behind `hessian` of an equation with several outputs: one program over the nodes
// every output's value, gradient and compressed Hessian need, then dense recovery.
#include "rt/interpreter/lowering.hpp"
#include "rt/interpreter/run.hpp"
#include "rt/interpreter/scratch.hpp"
#include "rt/interpreter/hessians.hpp"
#include "zel/invariant.hpp"
#include "rt/plan_build.hpp"

namespace zel::rt {

namespace {

/// One plan whose roots are every output, then for each output its partials, compressed columns
/// and zero, lowered once. Every addition of a product fuses, whatever the `contract` option.
std::shared_ptr<const Program> whole_program(const Builder& arena, const std::vector<HessianBlock>& blocks,
                                             const std::vector<std::uint32_t>& outputs) {
    PlanRoots r;
    r.values = outputs;
    for (const HessianBlock& b : blocks) {
        r.values.insert(r.values.end(), b.partial.begin(), b.partial.end());
        r.values.insert(r.values.end(), b.compressed.begin(), b.compressed.end());
        r.values.push_back(b.zero);
    }
    // The steps alone, lowered over the arena: only the program is kept.
    return std::make_shared<const Program>(lower(plan_steps(arena, std::move(r), true), arena));
}

} // namespace

void sweep_hessians(EquationState& eq, std::span<const double* const> inputs, const HessianColumns& out) {
    const std::vector<HessianBlock>& blocks = eq.hessian_blocks();
    const Builder& arena = *eq.arena;
    if (!eq.hessian_program) eq.hessian_program = whole_program(arena, blocks, eq.outputs);
    const Program& program = *eq.hessian_program;

    const std::size_t nsym = arena.names().size();
    ZEL_ASSERT(inputs.size() >= nsym && program.inputs == nsym);
    detail::Scratch& s = detail::scratch();
    double* in = s.point.reserve(nsym);
    for (std::size_t j = 0; j < nsym; ++j) in[j] = inputs[j][0];
    double* tape = s.arena_tape.reserve(program.slots);
    run_in_place(program, in, tape);

    const std::uint32_t* root = program.roots.data();
    for (std::size_t o = 0; o < blocks.size(); ++o) out.value[static_cast<std::ptrdiff_t>(o) * out.value_stride] = tape[root[o]];
    root += blocks.size();
    for (std::size_t o = 0; o < blocks.size(); ++o) {
        const HessianBlock& b = blocks[o];
        const std::uint32_t* partial = root;
        const std::uint32_t* compressed = partial + nsym;
        const double zero = tape[compressed[b.compressed.size()]];
        root = compressed + b.compressed.size() + 1;
        const auto oi = static_cast<std::ptrdiff_t>(o);
        for (std::size_t j = 0; j < nsym; ++j)
            out.jacobian[oi * out.jacobian_row + static_cast<std::ptrdiff_t>(j) * out.jacobian_col] = tape[partial[j]];
        // Column j of colour c holds row k's entry exactly when j is the one column of colour c
        // touching row k; everywhere else the Hessian is structurally zero.
        for (std::size_t j = 0; j < nsym; ++j) {
            const std::size_t c = b.coloring.color[j];
            for (std::size_t k = 0; k < nsym; ++k) {
                const std::size_t at = c * nsym + k;
                const double h = b.coloring.scatter[at] == j ? tape[compressed[b.coloring.cell[at]]] : zero;
                out.hessian[oi * out.hessian_out + static_cast<std::ptrdiff_t>(k) * out.hessian_row +
                            static_cast<std::ptrdiff_t>(j) * out.hessian_col] = h;
            }
        }
    }
}

} // namespace zel::rt
