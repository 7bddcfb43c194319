// The star-coloured Hessian of a one-output equation, for sparse results at one point: the
// structural pattern, its star colouring by the core library, one reverse sweep per colour, and
// the program that evaluates value, gradient and every product entry the recovery reads.
//
// It lives beside the column-coloured Hessian blocks (the HESSIAN plan, dense results and
// archives keep those): column colouring needs one colour per symbol as soon as one symbol meets
// all others, where a star colouring needs one more colour.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <vector>

#include "rt/derive.hpp"
#include "rt/hessian.hpp"
#include "rt/plan_build.hpp"
#include "zel/coloring.hpp"
#include "zel/corelib.hpp"
#include "rt/equation_state.hpp"

namespace zel::rt {

struct Program;

/// Which arena node holds which derivative of output `value`.
struct StarHessian {
    std::uint32_t value = no_node;
    BigVector<std::uint32_t> partial;       ///< the gradient row: one node per symbol
    SparsePattern pattern;                  ///< the Hessian's structural pattern, both triangles
    StarColoring coloring;                  ///< of `pattern`
    BigVector<std::uint32_t> compressed;    ///< per slot: the node of product entry `coloring.source[slot]`
};

/// Output `o`'s star-coloured Hessian is built in two steps. First its structure (`value`,
/// `pattern`, `coloring`), read off the model: no derivative is built, and `partial` and
/// `compressed` stay empty. Symbols in `held` (slots, any order) are constants of the Hessian:
/// their rows and columns are left out of the pattern and no colour seeds them, so a weighted
/// sum's weights cost nothing.
StarHessian star_hessian_structure(const Builder& arena, std::uint32_t o, std::span<const std::uint32_t> held = {});

/// Fills a structure's `partial` and `compressed`: 1 + (colours) reverse sweeps, the first
/// skipped where `row` (`gradient_row(arena, h.value)` already made) is given. `held` as the
/// structure was made with.
void star_hessian_derive(Builder& arena, StarHessian& h, const GradientRow* row = nullptr,
                         std::span<const std::uint32_t> held = {});

/// What a sweep of the star Hessian reads. Shared, so a sweep without the interpreter lock keeps
/// both while the equation moves on.
struct StarHessianRun {
    std::shared_ptr<const StarHessian> block;
    /// Roots: the value, the partials, then the compressed entries in slot order; or, for the
    /// entries alone, the compressed entries only.
    std::shared_ptr<const Program> program;
    /// The entries' kernel where one is installed (an `entries_only` run), else null.
    std::shared_ptr<const jit::Kernel> kernel;
};

/// The equation's slot (`EquationState::star_hessian`): the block of the first output, its
/// structure made on first use and its derivatives on the first values, and its two programs
/// (with value and gradient, and the entries alone), each lowered on first use and again only
/// when the equation's `contract` option changes.
struct StarHessianSlot {
    std::shared_ptr<const StarHessian> block;
    bool derived = false;  ///< `block` holds the derivatives too
    std::shared_ptr<const Program> program;
    std::shared_ptr<const Program> entries;
    bool contract = true;
    /// The entries compiled (jit/star_kernel.hpp): the compilation pending, the kernel once
    /// installed, whether the JIT refused, and ADAPT's count of points. Dropped with the
    /// programs, and with the equation's kernel slots when its options are replaced.
    std::shared_future<jit::KernelResult> pending;
    std::shared_ptr<const jit::Kernel> kernel;
    bool refused = false;
    std::uint64_t counted = 0;
};

/// The star Hessian of `eq`'s first output, its structure made on first use: pattern and
/// colouring, no derivative built and no program lowered (a solver asks for structures long
/// before values, and one that approximates the Hessian never asks for its values). Interpreter
/// lock held; `eq` has at least one output.
const StarHessian& star_hessian_block(EquationState& eq);

/// The star Hessian of `eq`'s first output and its program for the equation's options, building
/// what is missing: with value and gradient, or (`entries_only`) the Hessian's entries alone, a
/// solver's Hessian callback. Interpreter lock held; `eq` has at least one output.
StarHessianRun star_hessian_run(EquationState& eq, bool entries_only = false);

/// The roots of a derived block's programs: value, partials and compressed entries, or the
/// compressed entries alone.
PlanRoots star_roots(const StarHessian& h, bool entries_only);

/// Drops the entries' kernel and any compilation of it (new options). Interpreter lock held.
void reset_star_kernel(EquationState& eq) noexcept;

/// Value, gradient (one per symbol) and CSR values (`data`, one per non-zero of the block's
/// pattern, in row order) at one point: symbol j's value is `*inputs[j]` (the point's columns).
/// Reads only `run` and writes thread-local scratch and the outputs: safe without the
/// interpreter lock.
void sweep_star_hessian(const StarHessianRun& run, std::span<const double* const> inputs, double& value,
                        double* gradient, double* data);

/// The CSR values alone, from an `entries_only` run, through its kernel where it has one:
/// `data[k]` is the value of non-zero `read[k]` of the block's pattern (in row order), or of
/// non-zero k when `read` is empty. Safe without the interpreter lock, as `sweep_star_hessian`.
void sweep_star_entries(const StarHessianRun& run, std::span<const double* const> inputs,
                        std::span<const std::uint64_t> read, double* data);

} // namespace zel::rt
