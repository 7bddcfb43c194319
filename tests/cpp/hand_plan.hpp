// Test helpers for evaluators: plans built by hand over an arena, and output columns fenced by
// guard values, shared by the interpreter's and the JIT's tests.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "rt/builder.hpp"
#include "doubles.hpp"
#include "zel/plan.hpp"

namespace zel::rt::hand {

using test::bits;

/// A plan over `arena` built by hand: every node is a step unless `steps` is given.
inline Graph<double> plan_of(const Builder& arena, std::vector<std::uint32_t> values,
                             std::vector<std::uint32_t> first = {},
                             std::vector<std::uint32_t> second = {}, std::vector<Step> steps = {}) {
    Graph<double> g;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    std::vector<std::uint32_t> positions;
    for (std::uint32_t i = 0; i < arena.size(); ++i) {
        const Node& n = arena[i];
        g.nodes.push_back(PlanNode{.value = n.value, .slot = n.slot, .op = n.op});
        const std::uint32_t ops[3] = {n.a, n.b, n.c};
        for (unsigned k = 0; k < arity(n.op); ++k) {
            edges.emplace_back(i, ops[k]);
            positions.push_back(k);
        }
    }
    g.edges = EdgeGraph(boost::edges_are_sorted, edges.begin(), edges.end(), positions.begin(), arena.size());
    g.value_count = values.size();
    g.first_count = first.size();
    g.second_count = second.size();
    g.roots = values;
    g.roots.insert(g.roots.end(), first.begin(), first.end());
    g.roots.insert(g.roots.end(), second.begin(), second.end());
    g.names = arena.names();
    if (steps.empty())
        for (std::uint32_t i = 0; i < arena.size(); ++i) steps.push_back(Step{i});
    for (const Step& s : steps)
        if (arena[s.node].op == Op::seed) g.seeds = std::max<std::uint64_t>(g.seeds, arena[s.node].slot + 1);
    g.steps.assign(steps.begin(), steps.end());
    return g;
}

/// Column storage with guard values on both sides of every column.
struct Columns {
    static constexpr std::size_t guard = 8;
    static constexpr double sentinel = -1234.5;
    std::size_t points;
    std::vector<std::vector<double>> data;
    std::vector<double*> addresses;

    Columns(std::size_t count, std::size_t points_) : points(points_) {
        for (std::size_t k = 0; k < count; ++k) data.emplace_back(points + 2 * guard, sentinel);
        for (auto& d : data) addresses.push_back(d.data() + guard);
    }
    double at(std::size_t k, std::size_t p) const { return data[k][guard + p]; }
    bool guards_intact() const {
        for (auto& d : data)
            for (std::size_t i = 0; i < guard; ++i)
                if (bits(d[i]) != bits(sentinel) || bits(d[guard + points + i]) != bits(sentinel)) return false;
        return true;
    }
};

} // namespace zel::rt::hand
