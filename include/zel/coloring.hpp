// Column colouring of a symmetric Hessian sparsity pattern, with its recovery maps.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zel/big_memory.hpp"

namespace zel::rt {

inline constexpr std::uint64_t no_entry = ~std::uint64_t{0};

/// `color[j]`: colour of column j. For colour c and row k (colour-major, c * n + k):
/// `scatter` the one column of colour c with a nonzero in row k, `cell` that entry's slot in the
/// compressed Hessian; both `no_entry` where no column of colour c touches row k.
struct Coloring {
    BigVector<std::uint64_t> color;
    BigVector<std::uint64_t> scatter;
    BigVector<std::uint64_t> cell;

    /// Number of colours K (0 without columns).
    std::size_t colors() const noexcept { return color.empty() ? 0 : scatter.size() / color.size(); }
};

/// A symmetric pattern of n rows as adjacency lists: the columns of row k are
/// col[rowptr[k]] to col[rowptr[k + 1] − 1], strictly ascending, each below n. Memory grows with
/// the nonzeros, where n bit sets of n bits grow with n².
struct PatternRows {
    std::size_t n = 0;
    std::span<const std::uint64_t> rowptr;  ///< n + 1 offsets, from 0 to col.size()
    std::span<const std::uint32_t> col;
};

} // namespace zel::rt
