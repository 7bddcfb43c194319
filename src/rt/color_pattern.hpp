// The column colouring of a Hessian's sparsity pattern, by the core library.
#pragma once

#include <cstddef>

#include "rt/hessian.hpp"
#include "zel/coloring.hpp"

namespace zel::rt {

/// The pattern's column colouring by the core library: from bit sets while n bit sets of n bits
/// take at most `bit_set_budget` bytes, from the adjacency lists beyond (the same colouring).
Coloring color_pattern(const SparsePattern& pattern);
inline constexpr std::size_t bit_set_budget = std::size_t{4} << 20;

} // namespace zel::rt
