// The weighted sum of an equation's outputs, built in a fresh arena over a copy of its model.
#include "rt/weighted_sum.hpp"

#include <algorithm>
#include <vector>

#include "zel/invariant.hpp"
#include "zel/op.hpp"

namespace zel::rt {

WeightedSum weighted_sum(const EquationState& eq, std::span<const std::string> weights) {
    ZEL_ASSERT(weights.size() == eq.output_count());
    const Builder& source = *eq.arena;
    const std::vector<std::string>& names = source.names();
    // The model, and in any case every output (a restored equation keeps its outputs among the
    // model's nodes, so this is the model).
    std::size_t count = eq.model_nodes;
    for (const std::uint32_t o : eq.outputs) count = std::max<std::size_t>(count, std::size_t{o} + 1);
    count = std::min(count, source.size());

    WeightedSum sum;
    sum.arena = std::make_shared<Builder>();
    Builder& arena = *sum.arena;
    std::vector<std::uint32_t> map(count, no_node);
    auto moved = [&](std::uint32_t x) { return x == no_node ? no_node : map[x]; };
    for (std::uint32_t i = 0; i < count; ++i) {
        const Node& n = source[i];
        if (n.op == Op::var) {
            map[i] = arena.symbol(names[n.slot]);
            continue;
        }
        // Interned as they stand, not rebuilt through the rewrite rules: the copy is the model.
        map[i] = arena.intern(Node{n.op, moved(n.a), moved(n.b), moved(n.c), n.value, n.slot});
    }
    std::uint32_t total = arena.constant(0.0);
    for (std::size_t k = 0; k < weights.size(); ++k) {
        const std::uint32_t w = arena.symbol(weights[k]);
        ZEL_ASSERT(w != no_node);
        total = arena.make(Op::add, total, arena.make(Op::mul, w, map[eq.outputs[k]]));
    }
    sum.output = total;
    ZEL_ASSERT(arena.names().size() == names.size() + weights.size());  // no weight named a symbol
    return sum;
}

} // namespace zel::rt
