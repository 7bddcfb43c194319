// Equation state: the derivative blocks an equation caches on its arena, and the root groups
// each Want's plan is built from.
#include "rt/equation_state.hpp"

#include <atomic>

#include "rt/hessian.hpp"
#include "rt/plan_build.hpp"

namespace zel::rt {

namespace {
std::atomic<std::uint64_t> blocks_built{0};

void count_block() noexcept { blocks_built.fetch_add(1, std::memory_order_relaxed); }
} // namespace

std::uint64_t detail::derivative_blocks_built() noexcept { return blocks_built.load(std::memory_order_relaxed); }

void detail::count_derivative_block() noexcept { count_block(); }

EquationState::EquationState(std::shared_ptr<Builder> arena_, std::vector<std::uint32_t> outputs_)
    : arena(std::move(arena_)), outputs(std::move(outputs_)), model_nodes(arena->size()) {
    // The model has returned, so its names are final: every var slot is settled from here on.
    arena->settle();
}

// Each accessor builds its block into a local first, so an exception leaves the slot empty; the
// nodes appended meanwhile stay, and a later call finds them again through hash-consing.

const GradientRow* EquationState::known_gradient(std::uint32_t o) const noexcept {
    return first_gradient.value == o && o != no_node ? &first_gradient : nullptr;
}

const JacobianBlock& EquationState::jacobian_block() {
    if (!jacobian) {
        JacobianBlock block = rt::jacobian_block(*arena, outputs, &first_gradient);
        jacobian.emplace(std::move(block));
        count_block();
    }
    return *jacobian;
}

const SparseLayout& EquationState::sparse_jacobian_layout() {
    if (!jacobian_sparse) jacobian_sparse.emplace(jacobian_layout(jacobian_block().pattern, outputs.size()));
    return *jacobian_sparse;
}

const std::vector<HessianBlock>& EquationState::hessian_blocks() {
    if (!hessians) {
        std::vector<HessianBlock> blocks;
        blocks.reserve(outputs.size());
        for (const std::uint32_t o : outputs)
            blocks.push_back(rt::hessian_block(*arena, o, known_gradient(o)));
        hessians.emplace(std::move(blocks));
        count_block();
    }
    return *hessians;
}

const HvpBlock& EquationState::hvp_block() {
    if (!hvp) {
        HvpBlock block = rt::hvp_block(*arena, outputs, outputs.empty() ? nullptr : known_gradient(outputs[0]));
        hvp.emplace(std::move(block));
        count_block();
    }
    return *hvp;
}

const VjpBlock& EquationState::vjp_block() {
    if (!vjp) {
        VjpBlock block = rt::vjp_block(*arena, outputs);
        vjp.emplace(std::move(block));
        count_block();
    }
    return *vjp;
}

const JvpBlock& EquationState::jvp_block() {
    if (!jvp) {
        JvpBlock block = rt::jvp_block(*arena, outputs);
        jvp.emplace(std::move(block));
        count_block();
    }
    return *jvp;
}

PlanRoots EquationState::roots_of(Want want) {
    // Plan preparation seals the arena whatever the Want: no symbol may appear once a plan exists.
    arena->seal();
    PlanRoots r;
    auto with_jacobian = [&] {
        const JacobianBlock& j = jacobian_block();
        r.first = j.partial;
        r.rowptr = j.pattern.rowptr;
        r.col = j.pattern.col;
        r.columns = j.pattern.columns;
    };
    switch (want) {
    case Want::VALUE:
        r.values = outputs;
        break;
    case Want::JACOBIAN:
        r.values = outputs;
        with_jacobian();
        break;
    case Want::GRADIENT:
        with_jacobian();
        break;
    case Want::HESSIAN: {
        r.values = outputs;
        with_jacobian();
        const HessianBlock& h = hessian_blocks().front();
        r.second = h.compressed;
        r.color = h.coloring.color;
        r.scatter = h.coloring.scatter;
        r.cell = h.coloring.cell;
        break;
    }
    case Want::HVP:
        r.values = outputs;
        with_jacobian();
        r.second = hvp_block().product;
        break;
    case Want::VJP:
        r.values = outputs;
        r.first = vjp_block().product;
        break;
    case Want::JVP:
        r.values = outputs;
        r.first = jvp_block().product;
        break;
    }
    return r;
}

} // namespace zel::rt
