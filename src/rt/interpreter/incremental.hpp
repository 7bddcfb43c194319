// The incremental interpreter: the stored tape of a remembered equation, re-running only the
// instructions that changed inputs reach.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zel/plan.hpp"

namespace zel::rt {

struct Program;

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

} // namespace zel::rt
