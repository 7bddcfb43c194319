// Lowering: a plan into the interpreter's program, once, when the plan is prepared (see
// program.hpp for what the program resolves ahead of the sweeps).
#pragma once

#include <cstdint>
#include <vector>

#include "rt/interpreter/program.hpp"
#include "zel/plan.hpp"
#include "rt/plan_build.hpp"

namespace zel::rt {

/// Lowers `plan`. With `compact` a slot is handed out again once its value has no reader left
/// (roots stay to the end), negations are folded into the additions, products and fused steps
/// that read them, sine–cosine pairs share a call and runs of inputs load together; without it
/// every step keeps its own instruction and its own slot, so a tape holds every value of a point
/// afterwards.
/// Run by `run_program` (run.hpp).
Program lower(const Graph<double>& plan, bool compact = true);
/// The same program from a plan's steps alone (`plan_steps`), reading nodes from the arena the
/// steps were built over, as it is still.
Program lower(const Graph<double>& plan, const Builder& arena, bool compact = true);

/// Lowers `plan` in place: every step's value goes to the tape slot of its own node, so the tape
/// holds one double per plan node, each at its node's index, and a later point can re-run any
/// subset of the instructions, in order, on the tape of an earlier one. Instruction i is the i-th step
/// that is not a constant (`step_of[i]`).
Program lower_in_place(const Graph<double>& plan, std::vector<std::uint32_t>& step_of);

} // namespace zel::rt
