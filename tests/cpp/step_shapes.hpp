// A plan's steps as the search for repeated structure sees them, the way the interpreter's
// lowering hands them over: each step as itself (fused steps one code, leaves reading nothing),
// operands and roots by step position. Shared by the repetition tests and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "zel/plan.hpp"
#include "zel/plan_view.hpp"
#include "zel/repetition.hpp"

namespace zel::rt {

/// The shapes of `plan`'s steps; `roots` gets the plan's roots as step positions.
inline std::vector<StepShape> shapes_of(const Graph<double>& plan, std::vector<std::uint32_t>& roots) {
    const PlanView g(plan);
    std::vector<std::uint32_t> at(plan.nodes.size(), 0);
    for (std::uint32_t i = 0; i < plan.steps.size(); ++i) at[plan.steps[i].node] = i;
    std::vector<StepShape> shapes;
    shapes.reserve(plan.steps.size());
    for (const Step& s : plan.steps) {
        StepShape shape;
        const Op op = g.op(s.node);
        shape.code = s.left != no_node ? (s.negate ? shape_code::fnma : shape_code::fma) : static_cast<std::uint32_t>(op);
        if (s.left != no_node || arity(op) > 0) {
            std::uint32_t r[3];
            shape.reads = g.reads(s, r);
            for (std::uint32_t j = 0; j < shape.reads; ++j) shape.operand[j] = at[r[j]];
        }
        shapes.push_back(shape);
    }
    roots.clear();
    for (const std::uint32_t r : plan.roots) roots.push_back(at[r]);
    return shapes;
}

} // namespace zel::rt
