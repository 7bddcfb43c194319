// One output's Hessian: its structural sparsity pattern and its block of second derivatives,
// colour by colour.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rt/derive.hpp"
#include "zel/big_memory.hpp"

namespace zel::rt {

/// A symmetric structural sparsity pattern of n symbols as adjacency lists: row k's columns
/// are col[rowptr[k]] to col[rowptr[k + 1] − 1], strictly ascending.
struct SparsePattern {
    std::size_t n = 0;
    BigVector<std::uint64_t> rowptr{0};
    BigVector<std::uint32_t> col;

    PatternRows view() const noexcept { return PatternRows{n, rowptr, col}; }
};

/// Symmetric structural sparsity of output `o`'s Hessian, in time and memory that follow the
/// marked pairs and the dependency sets' sizes.
SparsePattern hessian_pattern(const Builder& arena, std::uint32_t o);
/// The union of several outputs' patterns (the pattern of any weighted sum of them), in one pass.
SparsePattern hessian_pattern(const Builder& arena, std::span<const std::uint32_t> outputs);
/// `row`, where given, is `gradient_row(arena, o)` already made (the same nodes a sweep would find).
HessianBlock hessian_block(Builder& arena, std::uint32_t o, const GradientRow* row = nullptr);

} // namespace zel::rt
