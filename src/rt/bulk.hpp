// Element loops over arrays of expressions: the elementwise operators, select, reductions,
// running reductions, matrix products and vectors of symbols of the package's expression arrays,
// one C++ loop per array operation rather than one Python call per element. Each element is
// built by exactly the function the same operator on single Expressions builds it with
// (rt/operators.hpp, rt/expr.hpp), element after element in row-major order, so an array
// operation makes the nodes the one-at-a-time form makes, in the order that form makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "rt/operators.hpp"

namespace zel::rt {

/// One operand of an element loop: node indices of one arena, or numbers (literals). A column of
/// one element stands for that element at every index (a broadcast scalar).
class Column {
public:
    static Column of_nodes(std::span<const std::uint32_t> nodes) noexcept { return Column(nodes, {}); }
    static Column of_numbers(std::span<const double> numbers) noexcept { return Column({}, numbers); }

    std::size_t size() const noexcept { return nodes_.empty() ? numbers_.size() : nodes_.size(); }
    /// Whether every node index names a node of `arena`.
    bool fits(const Builder& arena) const noexcept;
    /// Element `i` (element 0 of a one-element column).
    Expr at(Builder& arena, std::size_t i) const noexcept {
        const std::size_t k = size() == 1 ? 0 : i;
        return nodes_.empty() ? Expr::literal(numbers_[k]) : Expr::at(arena, nodes_[k]);
    }

private:
    Column(std::span<const std::uint32_t> nodes, std::span<const double> numbers) : nodes_(nodes), numbers_(numbers) {}
    std::span<const std::uint32_t> nodes_;
    std::span<const double> numbers_;
};

// Every loop writes one node index per result element into `out`, whose length sets the loop's;
// operands are `out.size()` long or broadcast. A literal result becomes its constant node.

void bulk_unary(Builder& arena, Op op, const Column& x, std::span<std::uint32_t> out);
void bulk_binary(Builder& arena, BinaryOperator f, const Column& x, const Column& y, std::span<std::uint32_t> out);
void bulk_select(Builder& arena, const Column& cond, const Column& if_true, const Column& if_false,
                 std::span<std::uint32_t> out);

/// Folds each of the `out.size()` rows of `length` elements of `x` (row-major) with `f`, from
/// the literal `start` as Python's `sum` folds from 0 (start + e0 first), or, without one, from
/// the row's first element as `functools.reduce` does; rows are then never empty.
void bulk_reduce(Builder& arena, BinaryOperator f, std::optional<double> start, const Column& x, std::size_t length,
                 std::span<std::uint32_t> out);
/// Running folds of the rows of `length` elements: out[k] = f(out[k-1], x[k]) along each row,
/// from the row's first element.
void bulk_accumulate(Builder& arena, BinaryOperator f, const Column& x, std::size_t length,
                     std::span<std::uint32_t> out);
/// The matrix product of `a` (m x k) and `b` (k x n), both row-major: entry (i, j) of `out`
/// (m x n) is 0 + a[i,0]*b[0,j] + a[i,1]*b[1,j] + ..., each product made just before its sum,
/// as Python's `sum` over the products does.
void bulk_matmul(Builder& arena, const Column& a, const Column& b, std::size_t m, std::size_t k, std::size_t n,
                 std::span<std::uint32_t> out);

/// The width of the index in the names of a vector of `n` symbols: the digits of n - 1, at least 1.
std::size_t index_width(std::size_t n) noexcept;
/// The `out.size()` symbols `name` followed by the index zero-padded to `index_width`, in index
/// order; sealed_arena where the arena is sealed and a name is new (the symbols named before it
/// stay).
std::expected<void, errc> bulk_symbols(Builder& arena, std::string_view name, std::span<std::uint32_t> out);

} // namespace zel::rt
