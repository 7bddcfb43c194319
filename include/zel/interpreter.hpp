// The interpreter: runs the program a plan was lowered to (`Compiled::program`) over columns,
// one point at a time or 8; keeps the stored tape of a remembered equation, re-running only the
// instructions changed inputs reach; and sweeps the whole arena for the Hessians of several
// outputs.
//
// Programs are lowered before a sweep starts, with the interpreter lock held; a sweep reads its
// program and never the arena, so it runs without the interpreter lock while other threads may
// append to the arena. Column counts are checked by dispatch before a sweep starts; sweeps
// themselves never refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zel/columns.hpp"
#include "zel/equation.hpp"
#include "zel/plan.hpp"

namespace zel::rt {

struct Program;

/// Evaluates a lowered plan (`Compiled::program`) at `points` points: column j of `inputs` (at
/// least `program.inputs` of them; only those are read) holds input j of every point; root k of
/// each group is written to that group's column k, for min(group size, columns given) roots.
/// Below 8 points each point runs alone; from 8 points, 8 at a time, a short last pass padded
/// with its last real point and only its real lanes written. Writes only thread-local scratch
/// and the output columns: safe without the interpreter lock and on several threads at once.
void run_program(const Program& program, std::span<const double* const> inputs, const OutputColumns& out,
                 std::uint64_t points);

/// Who reads what in one plan, for the stored tape of a remembered equation: the plan lowered
/// in place (every value in the slot of its own node), per input (symbols, then seeds) the
/// instructions that load it, per instruction the later instructions reading the node it
/// writes. Compressed rows.
struct DependencyIndex {
    Plan plan;  ///< the plan it describes; held, so no other plan can take its identity
    std::shared_ptr<const Program> program;
    std::vector<std::uint64_t> input_start;
    std::vector<std::uint32_t> input_steps;
    std::vector<std::uint64_t> reader_start;
    std::vector<std::uint32_t> readers;
};

/// The index of `plan`, (re)building `index` first when it describes another plan or none.
/// The caller serialises access to `index` (dispatch: the entry's write lock).
const DependencyIndex& dependency_index(DependencyIndex& index, const Plan& plan);

/// The whole plan at one point (`inputs`: one value per input) on `tape`, one double per plan
/// node, by the index's program: afterwards every step's value is at its node's index.
void sweep_tape(const DependencyIndex& index, const double* inputs, double* tape) noexcept;

/// Re-runs, in plan order, exactly the instructions that depend on the inputs listed in
/// `changed` (positions into `inputs`), on `tape`, which holds every node value at an earlier
/// point that agrees with `inputs` everywhere else. Afterwards `tape` equals a full sweep at
/// `inputs`.
void sweep_changed(const DependencyIndex& index, double* tape, const double* inputs,
                   std::span<const std::uint32_t> changed);

/// Where the several-output Hessian sweep writes, as strides in doubles:
/// value[o * value_stride], J[o * jacobian_row + j * jacobian_col],
/// H[o * hessian_out + k * hessian_row + j * hessian_col].
struct HessianColumns {
    double* value = nullptr;
    std::ptrdiff_t value_stride = 1;
    double* jacobian = nullptr;
    std::ptrdiff_t jacobian_row = 0, jacobian_col = 1;
    double* hessian = nullptr;
    std::ptrdiff_t hessian_out = 0, hessian_row = 0, hessian_col = 1;
};

/// Value, Jacobian and dense Hessians of every output at one point (the first value of each
/// of `inputs`, one column per symbol). Builds the per-output Hessian blocks and, once for the
/// life of the equation, the program that evaluates them all (`eq.hessian_program`). Runs with the interpreter
/// lock held, which serialises both.
void sweep_hessians(EquationState& eq, std::span<const double* const> inputs, const HessianColumns& out);

} // namespace zel::rt
