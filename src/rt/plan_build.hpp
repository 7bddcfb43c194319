// Building a plan over an arena: the root groups and shaping data one Want chose, the live
// nodes they need and the steps that evaluate them, with products fused into additions.
#pragma once

#include <cstdint>
#include <vector>

#include "rt/builder.hpp"
#include "zel/plan.hpp"

namespace zel::rt {

/// Root groups and shaping data chosen for one Want.
struct PlanRoots {
    std::vector<std::uint32_t> values;
    BigVector<std::uint32_t> first, second;
    BigVector<std::uint64_t> color, scatter, cell;
    BigVector<std::uint64_t> rowptr;
    BigVector<std::uint32_t> col;
    std::uint64_t columns = 0;
};

/// Builds the plan over the arena as it is now; `contract` fuses products into additions.
Graph<double> build_plan(const Builder& arena, PlanRoots roots, bool contract);
/// What `build_plan` builds, but only the roots, the shaping data, the names, the seed count and
/// the steps (the same steps): no node table, operand edges, live set or order. What the
/// interpreter's program is lowered from, over the arena (`lower(plan, arena)`), when nothing
/// else needs the plan.
Graph<double> plan_steps(const Builder& arena, PlanRoots roots, bool contract);
/// The fusion of node `i` of a plan, if it is an add of a product (or of a negated product).
bool fma_match(const Graph<double>& plan, std::uint32_t i, Step& fused);

} // namespace zel::rt
