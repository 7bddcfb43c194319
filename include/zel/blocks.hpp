// Derivative blocks: which arena node holds which derivative. Built by reverse (and one forward)
// sweeps that append ordinary nodes to the equation's own arena.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/dynamic_bitset.hpp>

#include "zel/arena.hpp"
#include "zel/coloring.hpp"
#include "zel/expr.hpp"
#include "zel/mapped_array.hpp"

namespace zel::rt {

using Bits = boost::dynamic_bitset<std::uint64_t>;

struct GradientRow {
    std::uint32_t value = no_node;        ///< the differentiated node
    std::vector<std::uint32_t> partial;   ///< per symbol; the constant 0.0 node where independent
};

/// Where each entry of a Jacobian block's `partial` belongs (compressed rows).
struct Pattern {
    std::vector<std::uint64_t> rowptr;
    std::vector<std::uint32_t> col;
    std::uint64_t columns = 0;
};

struct JacobianBlock {
    std::vector<std::uint32_t> value;     ///< the outputs
    std::vector<std::uint32_t> partial;   ///< structurally non-zero partials, row-major
    Pattern pattern;
    std::uint32_t zero = no_node;
};

struct HessianBlock {
    std::uint32_t value = no_node;
    std::vector<std::uint32_t> partial;
    std::vector<std::uint32_t> compressed;
    Coloring coloring;
    std::uint32_t zero = no_node;
};

struct HvpBlock {
    std::uint32_t value = no_node;
    std::vector<std::uint32_t> partial;
    std::vector<std::uint32_t> product;
};

struct VjpBlock {
    std::vector<std::uint32_t> value;
    std::vector<std::uint32_t> product;
};

struct JvpBlock {
    std::vector<std::uint32_t> value;
    std::vector<std::uint32_t> product;
};

/// Marks every operand of every marked node, transitively: `marked` holds one bit per node from 0
/// (it may stop short of the arena's end; nothing above it is visited). Operands precede their
/// users, so one descending pass closes the set.
void close_under_operands(const Builder& arena, Bits& marked);

/// The adjoint table of reverse sweeps, one entry per arena node. A sweep leaves every entry
/// `no_node` again (each is cleared as the sweep passes it), so the sweeps of one block share
/// one table: at millions of nodes, a table of fresh pages for each sweep cost more than the
/// sweep's own work on the Hessian's colours.
class AdjointTable {
public:
    /// At least `count` entries, all `no_node`.
    std::uint32_t* cleared(std::size_t count) {
        if (slots_.size() < count) slots_.resize(count, no_node);
        return slots_.data();
    }

private:
    MappedArray<std::uint32_t> slots_;
};

/// One reverse sweep: the derivative of node `o` with respect to every symbol. Seals the arena.
GradientRow gradient_row(Builder& arena, std::uint32_t o, AdjointTable& table);
GradientRow gradient_row(Builder& arena, std::uint32_t o);
/// Σ seed_i · x_i, built left to right from 0. Seals the arena.
Expr seed_sum(Builder& arena, const std::vector<std::uint32_t>& x);
Expr unary_adjoint(Op op, const Expr& adj, const Expr& x, const Expr& y);
std::pair<Expr, Expr> binary_adjoints(Op op, const Expr& adj, const Expr& a, const Expr& b);
void accumulate(Builder& arena, std::uint32_t* table, std::uint32_t k, const Expr& contribution);

/// With `first_row`, also the whole gradient row of the first output (the one `gradient_row`
/// gives), which later blocks of that output may start from instead of sweeping again.
JacobianBlock jacobian_block(Builder& arena, const std::vector<std::uint32_t>& outputs, GradientRow* first_row = nullptr);
/// A symmetric structural sparsity pattern of n symbols as adjacency lists: row k's columns
/// are col[rowptr[k]] to col[rowptr[k + 1] − 1], strictly ascending.
struct SparsePattern {
    std::size_t n = 0;
    std::vector<std::uint64_t> rowptr{0};
    std::vector<std::uint32_t> col;
    PatternRows view() const noexcept { return PatternRows{n, rowptr, col}; }
};

/// Symmetric structural sparsity of output `o`'s Hessian, in time and memory that follow the
/// marked pairs and the dependency sets' sizes.
SparsePattern hessian_pattern(const Builder& arena, std::uint32_t o);
/// The pattern's column colouring by the core library: from bit sets while n bit sets of n bits
/// take at most `bit_set_budget` bytes, from the adjacency lists beyond (the same colouring).
Coloring color_pattern(const SparsePattern& pattern);
inline constexpr std::size_t bit_set_budget = std::size_t{4} << 20;
/// `row`, where given, is `gradient_row(arena, o)` already made (the same nodes a sweep would find).
HessianBlock hessian_block(Builder& arena, std::uint32_t o, const GradientRow* row = nullptr);
/// `first_row`, where given, is the gradient row of `outputs[0]` already made.
HvpBlock hvp_block(Builder& arena, const std::vector<std::uint32_t>& outputs, const GradientRow* first_row = nullptr);
VjpBlock vjp_block(Builder& arena, const std::vector<std::uint32_t>& outputs);
JvpBlock jvp_block(Builder& arena, const std::vector<std::uint32_t>& outputs);

} // namespace zel::rt
