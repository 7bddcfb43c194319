// The interpreter's hot loops: one step, one point, and the per-point and 8-lane column sweeps.
// No allocation, locks or refusals here: scratch is grown up front and columns were checked by
// dispatch before the sweep started.
#include "zel/sweep.hpp"

#include <algorithm>

#include "rt/scratch.hpp"
#include "rt/step_rules.hpp"

namespace zel::rt {

using detail::lanes;

void run_step(const Graph<double>& plan, const Step& step, double* tape, const double* inputs) noexcept {
    detail::scalar_step(detail::PlanNodes(plan), step, tape, inputs);
}

void sweep_point(const Graph<double>& plan, const double* inputs, std::span<const Step> steps,
                 double* tape) noexcept {
    const detail::PlanNodes g(plan);
    for (const Step& s : steps) detail::scalar_step(g, s, tape, inputs);
}

namespace {

/// One group of roots and the columns that receive them.
struct Group {
    const std::uint32_t* roots;
    double* const* columns;
    std::size_t count;  ///< min(group size, columns given)
};

struct Groups {
    Group g[3];

    Groups(const Graph<double>& plan, const OutputColumns& out) noexcept {
        const std::uint32_t* r = plan.roots.data();
        g[0] = {r, out.values.data(), std::min<std::size_t>(plan.value_count, out.values.size())};
        r += plan.value_count;
        g[1] = {r, out.first.data(), std::min<std::size_t>(plan.first_count, out.first.size())};
        r += plan.first_count;
        g[2] = {r, out.second.data(), std::min<std::size_t>(plan.second_count, out.second.size())};
    }
};

void sweep_each_point(const Graph<double>& plan, std::span<const double* const> inputs, const Groups& groups,
                      std::uint64_t points) {
    detail::Scratch& s = detail::scratch();
    const std::size_t nin = plan.inputs();
    double* in = s.point.reserve(nin);
    double* tape = s.tape.reserve(plan.nodes.size());
    const detail::PlanNodes g(plan);
    const Step* steps = plan.steps.data();
    const std::size_t nsteps = plan.steps.size();
    for (std::uint64_t p = 0; p < points; ++p) {
        for (std::size_t j = 0; j < nin; ++j) in[j] = inputs[j][p];
        for (std::size_t i = 0; i < nsteps; ++i) detail::scalar_step(g, steps[i], tape, in);
        for (const Group& grp : groups.g)
            for (std::size_t k = 0; k < grp.count; ++k) grp.columns[k][p] = tape[grp.roots[k]];
    }
}

void sweep_lanes(const Graph<double>& plan, std::span<const double* const> inputs, const Groups& groups,
                 std::uint64_t points) {
    detail::Scratch& s = detail::scratch();
    const std::size_t nin = plan.inputs();
    double* lin = s.lane_inputs.reserve(lanes * nin);
    double* lt = s.lane_tape.reserve(lanes * plan.nodes.size());
    const detail::PlanNodes g(plan);
    const Step* steps = plan.steps.data();
    const std::size_t nsteps = plan.steps.size();
    for (std::uint64_t p = 0; p < points; p += lanes) {
        const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(lanes, points - p));
        // A short pass repeats its last real point in the padding lanes: real numbers, so the
        // padding costs what a real point costs and is never written out.
        for (std::size_t j = 0; j < nin; ++j) {
            const double* col = inputs[j] + p;
            double* dst = lin + lanes * j;
            for (std::size_t l = 0; l < m; ++l) dst[l] = col[l];
            for (std::size_t l = m; l < lanes; ++l) dst[l] = col[m - 1];
        }
        for (std::size_t i = 0; i < nsteps; ++i) detail::lane_step(g, steps[i], lt, lin);
        for (const Group& grp : groups.g)
            for (std::size_t k = 0; k < grp.count; ++k) {
                const double* src = lt + lanes * grp.roots[k];
                double* col = grp.columns[k] + p;
                for (std::size_t l = 0; l < m; ++l) col[l] = src[l];
            }
    }
}

} // namespace

void sweep_columns(const Graph<double>& plan, std::span<const double* const> inputs, const OutputColumns& out,
                   std::uint64_t points) {
    const Groups groups(plan, out);
    // Decided once per call: fewer than 8 points would spend more on padding than they gain.
    if (points < lanes)
        sweep_each_point(plan, inputs, groups, points);
    else
        sweep_lanes(plan, inputs, groups, points);
}

} // namespace zel::rt
