// Operand closure: the nodes a set of nodes reads, directly or through other nodes.
#include "rt/derive.hpp"
#include "rt/operand_closure.hpp"

namespace zel::rt {

void close_under_operands(const Builder& arena, Bits& marked) {
    for (std::size_t i = marked.size(); i-- > 0;) {
        if (!marked.test(i)) continue;
        const Node& n = arena[static_cast<std::uint32_t>(i)];
        for (const std::uint32_t x : {n.a, n.b, n.c})
            if (x != no_node) marked.set(x);
    }
}

} // namespace zel::rt
