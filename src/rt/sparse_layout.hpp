// Compressed sparse row layouts of Jacobians and Hessians, taken from the derivative entries an
// evaluation already produces: memory and time follow the non-zeros, never rows × columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rt/derive.hpp"

namespace zel::rt {

/// Row r holds positions indptr[r] to indptr[r + 1] − 1; position p is the element
/// (r, indices[p]) and takes the value of derivative entry `entry[p]`. Columns ascend strictly
/// within a row. A position exists exactly where the dense result has an element written from an
/// entry, and takes the entry the dense result ends up holding there.
struct SparseLayout {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint64_t> entry;

    std::size_t nonzeros() const noexcept { return indices.size(); }
};

/// The layout of a Jacobian block's pattern over `outputs` rows. Built blocks list each row's
/// columns ascending; a row read from a file may list them in any order, or twice, and then the
/// later entry wins, as in the dense scatter.
SparseLayout jacobian_layout(const Pattern& pattern, std::size_t outputs);

/// The layout of one output's Hessian from its colouring (`color`, and the colour-major
/// `scatter` and `cell` maps over `symbols` rows): element (k, scatter[c·n + k]) takes entry
/// cell[c·n + k]; where two colours name one element the later colour wins, as in the dense
/// recovery. Time K·n + nnz·log(row length) for K colours, memory n + nnz.
SparseLayout hessian_layout(std::span<const std::uint64_t> color, std::span<const std::uint64_t> scatter,
                            std::span<const std::uint64_t> cell, std::size_t symbols);

/// The union of several outputs' Hessian patterns (each a layout over the same symbols): the
/// positions only, with `entry` empty.
SparseLayout pattern_union(std::span<const SparseLayout> layouts);

/// data[p] = entries[entry[p]] for every position: the CSR values of one point.
void gather_entries(const SparseLayout& layout, const double* entries, double* data) noexcept;

} // namespace zel::rt
