// The state an equation owns below Python: arena, outputs, derivative blocks, options and
// kernel slots. The Python face (PyEquation) adds its Python objects and the caching base.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rt/builder.hpp"
#include "rt/derive.hpp"
#include "jit/kernel_record.hpp"
#include "zel/options.hpp"
#include "zel/plan.hpp"
#include "rt/want.hpp"
#include "rt/plan_build.hpp"
#include "rt/sparse_layout.hpp"

namespace zel::rt {

struct StarHessianSlot;  // the runtime's own (rt/star_hessian.hpp)

/// Every mutation is serialised by the caller (in the module: the Python interpreter lock).
struct EquationState {
    std::shared_ptr<Builder> arena;
    std::vector<std::uint32_t> outputs;
    std::size_t model_nodes = 0;

    // Derivative blocks: empty until first needed, then built once and never rebuilt.
    std::optional<JacobianBlock> jacobian;
    std::optional<std::vector<HessianBlock>> hessians;
    std::optional<HvpBlock> hvp;
    std::optional<VjpBlock> vjp;
    std::optional<JvpBlock> jvp;
    /// The first output's whole gradient row, kept from building the Jacobian block in this
    /// process (an archive does not carry it), so the HVP and Hessian blocks start from it.
    GradientRow first_gradient;

    jit::Options options{};
    std::array<jit::KernelSlot, want_count> slots{};
    std::vector<jit::RetainedObject> objects;  ///< restored from an archive
    bool loaded = false;

    /// The several-output Hessian sweep's program, built on first use. Its roots are every
    /// output, then for each output its partials, its compressed Hessian columns and its zero.
    std::shared_ptr<const Program> hessian_program;
    /// The star-coloured Hessian of the first output, for sparse results; built on first use.
    std::shared_ptr<StarHessianSlot> star_hessian;
    /// Symbol slots the star Hessian holds constant (a weighted sum's weights): no row, no
    /// column, no colour. Empty: none. Set before the star Hessian is first built.
    std::vector<std::uint32_t> star_held;
    /// The Jacobian block's compressed-row layout, for sparse results; built on first use.
    std::optional<SparseLayout> jacobian_sparse;

    EquationState() = default;
    EquationState(std::shared_ptr<Builder> arena, std::vector<std::uint32_t> outputs);

    std::size_t symbol_count() const noexcept { return arena->names().size(); }
    std::size_t output_count() const noexcept { return outputs.size(); }

    const JacobianBlock& jacobian_block();
    /// `jacobian_layout` of the Jacobian block, made once: sparse results at every point share it.
    const SparseLayout& sparse_jacobian_layout();
    const std::vector<HessianBlock>& hessian_blocks();
    const HvpBlock& hvp_block();
    const VjpBlock& vjp_block();
    const JvpBlock& jvp_block();

    /// `first_gradient` where it is output `o`'s, else null.
    const GradientRow* known_gradient(std::uint32_t o) const noexcept;

    /// The root groups and shaping data of one Want's plan (building the blocks it needs).
    PlanRoots roots_of(Want want);
};

namespace detail {
/// How many derivative blocks the process has built (any equation, any kind); lets tests see
/// that an equation restored with its blocks builds none.
std::uint64_t derivative_blocks_built() noexcept;

/// Counts a derivative block built beside the equation's own (the star-coloured Hessian's).
void count_derivative_block() noexcept;
} // namespace detail

} // namespace zel::rt
