// One reverse sweep per colour of a compressed Hessian, on the sum of the colour's gradient entries.
#include "rt/color_sweeps.hpp"

#include <vector>

namespace zel::rt {

void sweep_colors(Builder& arena, std::span<const std::uint32_t> partial, std::span<const std::uint64_t> color,
                  std::size_t colors, AdjointTable& table,
                  const std::function<void(std::size_t, const GradientRow&)>& visit) {
    // Symbols of each colour, ascending.
    std::vector<std::vector<std::uint32_t>> members(colors);
    for (std::size_t j = 0; j < color.size(); ++j)
        if (color[j] < colors) members[color[j]].push_back(static_cast<std::uint32_t>(j));

    for (std::size_t c = 0; c < colors; ++c) {
        // The sum of the colour's gradient entries; differentiated once more, component k is
        // the sum of H(k, j) over the colour's symbols j.
        std::uint32_t sum;
        if (members[c].empty()) {
            sum = arena.constant(0.0);
        } else {
            sum = node_in(arena, apply_binary(Op::add, Expr::literal(0.0), Expr::at(arena, partial[members[c][0]])));
            for (std::size_t t = 1; t < members[c].size(); ++t) sum = arena.make(Op::add, sum, partial[members[c][t]]);
        }
        visit(c, gradient_row(arena, sum, table));
    }
}

} // namespace zel::rt
