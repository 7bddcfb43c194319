// Evaluation plans: the immutable snapshot of one Want (nodes, operand edges, roots, live set,
// steps with fused multiply-adds), its fingerprint and the shape handed to the JIT.
#include <algorithm>
#include <bit>
#include <type_traits>
#include <utility>

#include "rt/derive.hpp"
#include "rt/operand_closure.hpp"
#include "zel/fnv.hpp"
#include "zel/big_memory.hpp"
#include "zel/plan.hpp"
#include "zel/plan_view.hpp"
#include "rt/plan_build.hpp"
#include "rt/arena_view.hpp"

namespace zel::rt {

namespace {

/// The fusion of node `i`, read through either view: the plan's node table or the arena it
/// copies, which agree on every node the plan holds.
template <class View>
bool fma_match_in(const View& g, std::uint32_t i, Step& fused) {
    if (g.op(i) != Op::add) return false;
    const auto x = g.operands(i);
    for (int t = 0; t < 2; ++t) {
        const std::uint32_t candidate = x[t], other = x[1 - t];
        const Op op = g.op(candidate);
        if (op == Op::mul) {
            const auto m = g.operands(candidate);
            fused = Step{i, m[0], m[1], other, false};
            return true;
        }
        if (op == Op::neg) {
            const std::uint32_t inner = g.operand(candidate, 0);
            if (g.op(inner) == Op::mul) {
                const auto m = g.operands(inner);
                fused = Step{i, m[0], m[1], other, true};
                return true;
            }
        }
    }
    return false;
}

/// 3. Roots and the data that shapes the results, moved in; the names copied.
void take_roots(Graph<double>& plan, const Builder& arena, PlanRoots&& roots) {
    plan.value_count = roots.values.size();
    plan.first_count = roots.first.size();
    plan.second_count = roots.second.size();
    plan.roots = std::move(roots.values);
    plan.roots.insert(plan.roots.end(), roots.first.begin(), roots.first.end());
    plan.roots.insert(plan.roots.end(), roots.second.begin(), roots.second.end());
    plan.color = std::move(roots.color);
    plan.scatter = std::move(roots.scatter);
    plan.cell = std::move(roots.cell);
    plan.rowptr = std::move(roots.rowptr);
    plan.col = std::move(roots.col);
    plan.columns = roots.columns;
    plan.names = arena.names();
}

/// 4. The roots and, transitively, their operands.
Bits live_set(const Builder& arena, const std::vector<std::uint32_t>& roots) {
    Bits live(arena.size());
    for (const std::uint32_t r : roots) live.set(r);
    close_under_operands(arena, live);
    return live;
}

/// 6-8. Steps over the live nodes in ascending order, and the seed count. With contraction, a
/// product (or negated product) that only feeds an addition absorbing it is not needed on its
/// own; used elsewhere too, it keeps its step. Read from the arena, so a plan and the steps
/// alone (`plan_steps`) are built by the same code.
void fill_steps(Graph<double>& plan, const Builder& arena, const Bits& live, bool contract) {
    const ArenaView g(arena);
    const std::size_t count = arena.size();
    if (!contract) {
        auto steps = assign_ahead(plan.steps, live.count());
        for (auto i = live.find_first(); i != Bits::npos; i = live.find_next(i))
            steps.push_back(Step{static_cast<std::uint32_t>(i), no_node, no_node, no_node, false});
    } else {
        Bits needed(count);
        for (const std::uint32_t r : plan.roots) needed.set(r);
        Step fused;
        for (std::size_t i = count; i-- > 0;) {
            if (!needed.test(i)) continue;
            if (fma_match_in(g, static_cast<std::uint32_t>(i), fused)) {
                needed.set(fused.left);
                needed.set(fused.right);
                needed.set(fused.addend);
            } else {
                for (const std::uint32_t x : g.operands(static_cast<std::uint32_t>(i)))
                    if (x != no_node) needed.set(x);
            }
        }
        // Roots and their operands only: every needed node is live.
        auto steps = assign_ahead(plan.steps, needed.count());
        for (auto i = needed.find_first(); i != Bits::npos; i = needed.find_next(i)) {
            const auto node = static_cast<std::uint32_t>(i);
            if (fma_match_in(g, node, fused))
                steps.push_back(fused);
            else
                steps.push_back(Step{node, no_node, no_node, no_node, false});
        }
    }
    for (const Step& s : plan.steps)
        if (g.op(s.node) == Op::seed) plan.seeds = std::max<std::uint64_t>(plan.seeds, g.slot(s.node) + std::uint64_t{1});
}

} // namespace

bool fma_match(const Graph<double>& plan, std::uint32_t i, Step& fused) { return fma_match_in(PlanView(plan), i, fused); }

Graph<double> build_plan(const Builder& arena, PlanRoots roots, bool contract) {
    Graph<double> plan;
    arena.settle();  // var slots are copied below
    const std::size_t count = arena.size();

    // 1-2. Nodes, and one edge per operand in node then operand order.
    auto nodes = assign_ahead(plan.nodes, count);
    std::uint64_t edge_count = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Node& n = arena[i];
        nodes.push_back(PlanNode{.value = n.value, .slot = n.slot, .op = n.op});
        edge_count += arity(n.op);
    }
    write_operand_rows(plan.edges, count, edge_count, [&](std::size_t i, std::uint32_t x[3]) {
        const Node& n = arena[static_cast<std::uint32_t>(i)];
        x[0] = n.a;
        x[1] = n.b;
        x[2] = n.c;
        return arity(n.op);
    });

    take_roots(plan, arena, std::move(roots));

    // 4-5. Live nodes and their ascending order.
    plan.live = live_set(arena, plan.roots);
    plan.order.reserve(plan.live.count());

    for (auto i = plan.live.find_first(); i != Bits::npos; i = plan.live.find_next(i))
        plan.order.push_back(static_cast<std::uint32_t>(i));

    fill_steps(plan, arena, plan.live, contract);
    return plan;
}

Graph<double> plan_steps(const Builder& arena, PlanRoots roots, bool contract) {
    Graph<double> plan;
    arena.settle();
    take_roots(plan, arena, std::move(roots));
    fill_steps(plan, arena, live_set(arena, plan.roots), contract);
    return plan;
}

} // namespace zel::rt
