// Derivative blocks: which arena node holds which derivative. Built by reverse (and one forward)
// sweeps that append ordinary nodes to the equation's own arena.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "rt/builder.hpp"
#include "rt/expr.hpp"
#include "zel/big_memory.hpp"
#include "zel/coloring.hpp"

namespace zel::rt {

struct GradientRow {
    std::uint32_t value = no_node;        ///< the differentiated node
    BigVector<std::uint32_t> partial;   ///< per symbol; the constant 0.0 node where independent
};

/// Where each entry of a Jacobian block's `partial` belongs (compressed rows).
struct Pattern {
    BigVector<std::uint64_t> rowptr;
    BigVector<std::uint32_t> col;
    std::uint64_t columns = 0;
};

struct JacobianBlock {
    std::vector<std::uint32_t> value;     ///< the outputs
    BigVector<std::uint32_t> partial;   ///< structurally non-zero partials, row-major
    Pattern pattern;
    std::uint32_t zero = no_node;
};

struct HessianBlock {
    std::uint32_t value = no_node;
    BigVector<std::uint32_t> partial;
    BigVector<std::uint32_t> compressed;
    Coloring coloring;
    std::uint32_t zero = no_node;
};

struct HvpBlock {
    std::uint32_t value = no_node;
    BigVector<std::uint32_t> partial;
    BigVector<std::uint32_t> product;
};

struct VjpBlock {
    std::vector<std::uint32_t> value;
    BigVector<std::uint32_t> product;
};

struct JvpBlock {
    std::vector<std::uint32_t> value;
    BigVector<std::uint32_t> product;
};

/// The adjoint table of reverse sweeps, one entry per arena node. A sweep leaves every entry
/// `no_node` again (each is cleared as the sweep passes it), so the sweeps of one block share
/// one table: at millions of nodes, a table of fresh pages for each sweep cost more than the
/// sweep's own work on the Hessian's colours.
class AdjointTable {
public:
    /// At least `count` entries, all `no_node`.
    std::uint32_t* cleared(std::size_t count) {
        // Grown by half at least: sweeps of many small outputs each add a few nodes.
        if (slots_.size() < count) slots_.resize(std::max(count, slots_.size() + slots_.size() / 2), no_node);
        return slots_.data();
    }
    /// Scratch for sweeps that visit only the nodes an output reaches.
    std::vector<std::uint32_t>& queue() noexcept { return queue_; }

private:
    MappedArray<std::uint32_t> slots_;
    std::vector<std::uint32_t> queue_;
};

/// One reverse sweep: the derivative of node `o` with respect to every symbol. Seals the arena.
GradientRow gradient_row(Builder& arena, std::uint32_t o, AdjointTable& table);
GradientRow gradient_row(Builder& arena, std::uint32_t o);
/// The part of a gradient row that a sweep reaches: (symbol slot, partial) in slot order for each
/// symbol that receives an adjoint; `gradient_row` holds the constant 0.0 at every other slot.
struct SparseRow {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
};

/// `gradient_row` over the nodes `o` reaches alone, in time that follows them: the same nodes made
/// in the same order. Seals the arena.
void sparse_gradient_row(Builder& arena, std::uint32_t o, AdjointTable& table, SparseRow& row);
/// Σ seed_i · x_i, built left to right from 0. Seals the arena.
Expr seed_sum(Builder& arena, std::span<const std::uint32_t> x);
Expr unary_adjoint(Op op, const Expr& adj, const Expr& x, const Expr& y);
std::pair<Expr, Expr> binary_adjoints(Op op, const Expr& adj, const Expr& a, const Expr& b);
void accumulate(Builder& arena, std::uint32_t* table, std::uint32_t k, const Expr& contribution);

/// With `first_row`, also the whole gradient row of the first output (the one `gradient_row`
/// gives), which later blocks of that output may start from instead of sweeping again.
JacobianBlock jacobian_block(Builder& arena, const std::vector<std::uint32_t>& outputs, GradientRow* first_row = nullptr);
/// `first_row`, where given, is the gradient row of `outputs[0]` already made.
HvpBlock hvp_block(Builder& arena, const std::vector<std::uint32_t>& outputs, const GradientRow* first_row = nullptr);
VjpBlock vjp_block(Builder& arena, const std::vector<std::uint32_t>& outputs);
JvpBlock jvp_block(Builder& arena, const std::vector<std::uint32_t>& outputs);

} // namespace zel::rt
