// The reverse sweeps of a compressed Hessian: one per colour, on the sum of that colour's gradient
// entries. Column-coloured Hessian blocks and the star-coloured Hessian both read their entries
// off these sweeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "rt/derive.hpp"
#include "rt/hessian.hpp"

namespace zel::rt {

/// For each colour c below `colors`: sums `partial[j]` over the symbols j of colour c (`color[j]`),
/// in ascending j (the constant 0.0 for a colour without symbols), sweeps the sum in reverse and
/// hands its gradient row to `visit(c, row)`. Component k of that row is the sum of H(k, j) over
/// colour c's symbols. A symbol whose colour is `colors` or above is in none: no sweep seeds it.
/// The sweeps append to the arena and share `table`.
void sweep_colors(Builder& arena, std::span<const std::uint32_t> partial, std::span<const std::uint64_t> color,
                  std::size_t colors, AdjointTable& table,
                  const std::function<void(std::size_t, const GradientRow&)>& visit);

} // namespace zel::rt
