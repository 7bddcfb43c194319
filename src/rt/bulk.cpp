// Element loops over arrays of expressions.
#include "rt/bulk.hpp"

#include <algorithm>

namespace zel::rt {

// A numbers column, or an empty one, fits any arena. Otherwise only the largest index matters: it
// must be below `arena.size()`. For example, nodes {3, 7} fit an arena of 8 nodes.
bool Column::fits(const Builder& arena) const noexcept {
    return nodes_.empty() || *std::max_element(nodes_.begin(), nodes_.end()) < arena.size();
}

void bulk_unary(Builder& arena, Op op, const Column& x, std::span<std::uint32_t> out) {
    // `node_in` turns each element's result, including a folded literal, into a node index of
    // `arena`.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = node_in(arena, apply_unary(op, x.at(arena, i)));
}

void bulk_binary(Builder& arena, BinaryOperator f, const Column& x, const Column& y, std::span<std::uint32_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = node_in(arena, f(x.at(arena, i), y.at(arena, i)));
}

void bulk_select(Builder& arena, const Column& cond, const Column& if_true, const Column& if_false,
                 std::span<std::uint32_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = node_in(arena, apply_select(cond.at(arena, i), if_true.at(arena, i), if_false.at(arena, i)));
}

void bulk_reduce(Builder& arena, BinaryOperator f, std::optional<double> start, const Column& x, std::size_t length,
                 std::span<std::uint32_t> out) {
    for (std::size_t r = 0; r < out.size(); ++r) {
        const std::size_t base = r * length;
        // With `start`, the fold begins at that literal and takes every element (k from 0).
        // Without it, the fold begins at the row's first element and takes the rest (k from 1).
        Expr total = start ? Expr::literal(*start) : x.at(arena, base);
        for (std::size_t k = start ? 0 : 1; k < length; ++k) total = f(total, x.at(arena, base + k));
        out[r] = node_in(arena, total);
    }
}

void bulk_accumulate(Builder& arena, BinaryOperator f, const Column& x, std::size_t length,
                     std::span<std::uint32_t> out) {
    // A zero length would leave `base` at 0 forever, so the loop below is skipped.
    if (length == 0) return;
    for (std::size_t base = 0; base < out.size(); base += length) {
        Expr total = x.at(arena, base);
        out[base] = node_in(arena, total);
        for (std::size_t k = 1; k < length; ++k) {
            total = f(total, x.at(arena, base + k));
            out[base + k] = node_in(arena, total);
        }
    }
}

void bulk_matmul(Builder& arena, const Column& a, const Column& b, std::size_t m, std::size_t k, std::size_t n,
                 std::span<std::uint32_t> out) {
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // Starting from the literal 0 gives, for k = 2, (0 + a[i,0]*b[0,j]) + a[i,1]*b[1,j].
            // Row-major positions are i*k+l in `a` and l*n+j in `b`.
            Expr total = Expr::literal(0.0);
            for (std::size_t l = 0; l < k; ++l) {
                const Expr product = apply_binary(Op::mul, a.at(arena, i * k + l), b.at(arena, l * n + j));
                total = apply_binary(Op::add, total, product);
            }
            out[i * n + j] = node_in(arena, total);
        }
    }
}

std::size_t index_width(std::size_t n) noexcept {
    std::size_t width = 1;
    // Counts the digits of n - 1. For n = 10, last = 9 gives width 1; for n = 11, last = 10 gives
    // width 2. An n of 0 or 1 gives width 1.
    for (std::size_t last = n > 1 ? n - 1 : 0; last >= 10; last /= 10) ++width;
    return width;
}

std::expected<void, errc> bulk_symbols(Builder& arena, std::string_view name, std::span<std::uint32_t> out) {
    // Symbols already written into `out` before a new name met the seal stay there.
    if (!arena.symbols(name, index_width(out.size()), out)) return std::unexpected(errc::sealed_arena);
    return {};
}

} // namespace zel::rt
