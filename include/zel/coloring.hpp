// Column and star colourings of a symmetric Hessian sparsity pattern, with their recovery maps.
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

/// A star colouring of a symmetric pattern, with its direct recovery map. No two neighbours share
/// a colour and every path of four symbols takes at least three colours, so for every non-zero
/// (k, j) one of two product entries holds it alone: row k of colour color[j]'s product
/// (Σ H(k, i) over the symbols i of that colour), or by symmetry row j of colour color[k]'s.
/// A row meeting every symbol costs one colour of its own, where column colouring pays one
/// colour per symbol.
struct StarColoring {
    BigVector<std::uint64_t> color;   ///< per symbol, below `colors`
    std::uint64_t colors = 0;
    /// Per slot, ascending: the product entry c * n + r (colour c, row r) the slot reads.
    BigVector<std::uint64_t> source;
    /// Per non-zero (k, j) of the pattern, in row order: its slot. That is row k of colour
    /// color[j] where j is k's only neighbour of that colour (always so on the diagonal), else
    /// row j of colour color[k].
    BigVector<std::uint64_t> cell;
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
