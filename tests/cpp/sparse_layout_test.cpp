// CSR layouts against the dense scatter and recovery: every position holds what the dense result
// holds there, every dense element written from an entry has a position, and nothing else does.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rt/sparse_layout.hpp"
#include "zel/coloring.hpp"
#include "rt/scatter.hpp"

namespace zel::rt {
namespace {

constexpr double unset = -7.0;

// Entry e holds 100 + e, so every dense element names the entry it came from.
std::vector<double> entry_values(std::size_t count) {
    std::vector<double> v(count);
    for (std::size_t e = 0; e < count; ++e) v[e] = 100.0 + static_cast<double>(e);
    return v;
}

// The layout expanded to a dense matrix, `unset` where it has no position; fails on an
// unsorted or repeated column.
std::vector<double> expand(const SparseLayout& l, const std::vector<double>& entries) {
    std::vector<double> data(l.nonzeros());
    gather_entries(l, entries.data(), data.data());
    std::vector<double> dense(l.rows * l.columns, unset);
    EXPECT_EQ(l.indptr.size(), l.rows + 1);
    for (std::size_t r = 0; r < l.rows; ++r)
        for (std::uint64_t p = l.indptr[r]; p < l.indptr[r + 1]; ++p) {
            if (p > l.indptr[r]) {
                EXPECT_LT(l.indices[p - 1], l.indices[p]) << "row " << r;
            }
            dense[r * l.columns + l.indices[p]] = data[p];
        }
    return dense;
}

// A dense result with `unset` where no entry was written (entries are all >= 100).
std::vector<double> written(std::vector<double> dense) {
    for (double& d : dense)
        if (d == 0.0) d = unset;
    return dense;
}

TEST(SparseLayout, JacobianEqualsTheDenseScatter) {
    struct Case {
        const char* name;
        Pattern pattern;
        std::size_t outputs;
    };
    const Case cases[] = {
        {"dense", {{0, 3, 6}, {0, 1, 2, 0, 1, 2}, 3}, 2},
        {"gaps and an empty row", {{0, 2, 2, 3}, {0, 2, 1}, 4}, 3},
        {"no columns", {{0, 0}, {}, 0}, 1},
        {"a row read from a file out of order", {{0, 3}, {2, 0, 1}, 4}, 1},
        {"a column named twice: the later entry wins", {{0, 3, 4}, {1, 3, 1, 0}, 4}, 2},
    };
    for (const Case& c : cases) {
        const auto entries = entry_values(c.pattern.col.size());
        std::vector<double> dense(c.outputs * c.pattern.columns);
        scatter_jacobian(entries.data(), dense.data(), c.pattern, c.outputs, 1);
        const SparseLayout l = jacobian_layout(c.pattern, c.outputs);
        EXPECT_EQ(expand(l, entries), written(dense)) << c.name;
    }
}

TEST(SparseLayout, HessianEqualsTheDenseRecovery) {
    struct Case {
        const char* name;
        std::size_t n;
        std::vector<std::uint64_t> color, scatter, cell;
    };
    constexpr auto x = no_entry;
    const Case cases[] = {
        // Colour 0 holds column 0 (rows 0 and 1), colour 1 column 1 (row 0).
        {"two colours", 2, {0, 1}, {0, 0, 1, x}, {0, 1, 2, x}},
        // A tridiagonal 3 x 3 pattern in three colours, entries in colour-major order.
        {"banded", 3, {0, 1, 2}, {0, 0, x, 1, 1, 1, x, 2, 2}, {0, 1, x, 2, 3, 4, x, 5, 6}},
        // Row 0 lists its columns in colour order 2, 0, 1: the layout sorts them.
        {"columns out of colour order", 3, {1, 2, 0}, {2, x, 2, 0, 0, x, 1, x, x}, {0, x, 1, 2, 3, x, 4, x, x}},
        // Two colours name element (0, 1): the later colour's entry is the one the dense keeps.
        {"an element named by two colours", 2, {0, 1}, {1, x, 1, 1}, {0, x, 1, 2}},
        {"no symbols", 0, {}, {}, {}},
    };
    for (const Case& c : cases) {
        std::size_t slots = 0;
        for (const auto e : c.cell) slots += e != x;
        const auto entries = entry_values(slots);
        std::vector<double> dense(c.n * c.n);
        recover_hessian(entries.data(), dense.data(), c.color, c.scatter, c.cell, c.n, 1);
        const SparseLayout l = hessian_layout(c.color, c.scatter, c.cell, c.n);
        EXPECT_EQ(expand(l, entries), written(dense)) << c.name;
    }
}

TEST(SparseLayout, UnionHoldsEachPositionOnce) {
    SparseLayout a{3, 3, {0, 1, 1, 2}, {0, 2}, {0, 1}};
    SparseLayout b{3, 3, {0, 2, 3, 3}, {0, 1, 1}, {0, 1, 2}};
    const SparseLayout u = pattern_union(std::vector<SparseLayout>{a, b});
    EXPECT_EQ(u.indptr, (std::vector<std::uint64_t>{0, 2, 3, 4}));
    EXPECT_EQ(u.indices, (std::vector<std::uint32_t>{0, 1, 1, 2}));
}

} // namespace
} // namespace zel::rt
