// The node sweep, the interpreter's reference: a plan's steps run one by one from the plan's own
// node table, per point below 8 points and 8 lanes at a time from 8. The interpreter's program
// must give its doubles bit for bit; the tests check that and interpreter_bench measures the
// program against it. Reads the plan's `nodes` and `edges`, so never a trimmed plan.
#pragma once

#include <cstdint>
#include <span>

#include "rt/columns.hpp"
#include "zel/plan.hpp"

namespace zel::rt::node_sweep {

/// Executes `steps` in order on `tape` (one double per plan node); touches nothing else.
/// `inputs` holds one point's values: the symbols in name order, then the seeds.
void sweep_point(const Graph<double>& plan, const double* inputs, std::span<const Step> steps,
                 double* tape) noexcept;

/// Evaluates `plan` at `points` points: column j of `inputs` (at least `plan.inputs()` of them;
/// only those are read) holds input j of every point; root k of each group is written to that
/// group's column k, for min(group size, columns given) roots. Below 8 points each point is swept
/// alone; from 8 points, 8 at a time, a short last pass padded with its last real point and only
/// its real lanes written. Writes only the thread's interpreter scratch and the output columns.
void sweep_columns(const Graph<double>& plan, std::span<const double* const> inputs, const OutputColumns& out,
                   std::uint64_t points);

} // namespace zel::rt::node_sweep
