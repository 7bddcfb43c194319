// DOT node descriptions of a plan: labels, shapes and the live and ordered flags per node.
#include "rt/dot_nodes.hpp"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

namespace zel::rt {

namespace {

/// The shortest text that reads back to the same double: 2, 0.5, 1e+20, -0, inf, nan.
std::string_view shortest(double value, char (&buffer)[32]) {
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;  // 32 characters hold every double's shortest form
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

std::string label_of(const Graph<double>& plan, std::uint32_t i) {
    const PlanNode& n = plan.nodes[i];
    // Leaves print their number, name or seed; every operation its label from the table.
    if (n.op == Op::constant) {
        char buffer[32];
        return fmt::format("{}: {}", i, shortest(n.value, buffer));
    }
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
