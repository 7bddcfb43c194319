// DOT node descriptions of a plan: labels, shapes and the live and ordered flags per node.
#include "rt/dot_nodes.hpp"

#include <string_view>

#include <fmt/format.h>

#include "rt/shortest_text.hpp"

namespace zel::rt {

namespace {

std::string label_of(const Graph<double>& plan, std::uint32_t i) {
    const PlanNode& n = plan.nodes[i];
    // Leaves print their number, name or seed; every operation its label from the table.
    if (n.op == Op::constant) return fmt::format("{}: {}", i, shortest_text(n.value));
    if (n.op == Op::var) return fmt::format("{}: {}", i, plan.names[n.slot]);
    if (n.op == Op::seed) return fmt::format("{}: v[{}]", i, n.slot);
    return fmt::format("{}: {}", i, info(n.op).label);
}

} // namespace

std::vector<DotNode> dot_nodes(const Graph<double>& plan) {
    const std::size_t count = plan.nodes.size();
    // Outputs are the value roots, which lead the roots; derivative roots are drawn by operation.
    boost::dynamic_bitset<std::uint64_t> output(count);
    for (std::uint64_t r = 0; r < plan.value_count; ++r) output.set(plan.roots[r]);

    std::vector<DotNode> nodes;
    nodes.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const Op op = plan.nodes[i].op;
        const std::uint8_t k = arity(op);
        DotNode& d = nodes.emplace_back();
        d.label = label_of(plan, i);
        d.shape = output.test(i) ? "doubleoctagon" : k == 0 ? "box" : "ellipse";
        d.live = plan.live.test(i);
        d.ordered = k >= 2 && !commutative(op);
    }
    return nodes;
}

} // namespace zel::rt
