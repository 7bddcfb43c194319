// Hessian blocks: which entries the sparsity analysis marks, and dense Hessians recovered from
// the compressed entries against finite differences of the gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reference_eval.hpp"
#include "rt/derive.hpp"
#include "rt/hessian.hpp"
#include "rt/color_pattern.hpp"
#include "zel/corelib.hpp"
#include "rt/operand_closure.hpp"

namespace zel::rt {
namespace {

using reference::close;
using reference::evaluate;
using Marks = std::set<std::pair<std::string, std::string>>;

// Turns a pattern into name pairs, with row k standing for the symbol named arena.names()[k].
Marks marks_of(const Builder& arena, const SparsePattern& pattern) {
    Marks m;
    for (std::size_t k = 0; k < pattern.n; ++k) {
        // Passing less_equal to is_sorted makes equal neighbours count as out of order, so a
        // duplicate column fails this check as well as a descending one.
        EXPECT_TRUE(std::is_sorted(pattern.col.begin() + pattern.rowptr[k], pattern.col.begin() + pattern.rowptr[k + 1],
                                   std::less_equal<std::uint32_t>{}))
            << "row " << k << " strictly ascending";
        for (std::uint64_t e = pattern.rowptr[k]; e < pattern.rowptr[k + 1]; ++e)
            m.emplace(arena.names()[k], arena.names()[pattern.col[e]]);
    }
    return m;
}

// The name labels the instance and is printed through PrintTo, and want lists symmetric pairs in
// both orders.
struct PatternCase {
    std::string name;
    std::function<Expr(Expr, Expr, Expr)> f;  // of x, y, z
    Marks want;
};
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class HessianPattern : public ::testing::TestWithParam<PatternCase> {};

// Each case has three symbols, so the pattern has three rows and rowptr holds n + 1 offsets.
TEST_P(HessianPattern, MarksExactlyTheNonLinearPairs) {
    Builder arena;
    const Expr x = Expr::at(arena, arena.symbol("x"));
    const Expr y = Expr::at(arena, arena.symbol("y"));
    const Expr z = Expr::at(arena, arena.symbol("z"));
    const Expr f = GetParam().f(x, y, z);
    gradient_row(arena, f.node);  // the analysis runs after the gradient, which it must not see
    const auto pattern = hessian_pattern(arena, f.node);
    ASSERT_EQ(pattern.n, 3u);
    ASSERT_EQ(pattern.rowptr.size(), 4u);
    EXPECT_EQ(marks_of(arena, pattern), GetParam().want);
}

Expr un(Op op, const Expr& a) { return apply_unary(op, a); }
Expr bin(Op op, const Expr& a, const Expr& b) { return apply_binary(op, a, b); }

// A diagonal mark appears only where a symbol is non-linear on its own, so x / y marks (y, y) but
// not (x, x), and a select's condition adds nothing, only its branches do.
INSTANTIATE_TEST_SUITE_P(
    Examples, HessianPattern,
    ::testing::Values(
        PatternCase{"product", [](Expr x, Expr y, Expr) { return bin(Op::mul, x, y); }, {{"x", "y"}, {"y", "x"}}},
        PatternCase{"quotient", [](Expr x, Expr y, Expr) { return bin(Op::div, x, y); },
                    {{"x", "y"}, {"y", "x"}, {"y", "y"}}},
        PatternCase{"sin_times", [](Expr x, Expr y, Expr) { return bin(Op::mul, un(Op::sin, x), y); },
                    {{"x", "x"}, {"x", "y"}, {"y", "x"}}},
        PatternCase{"select_condition",
                    [](Expr x, Expr y, Expr) { return apply_select(bin(Op::lt, x, y), bin(Op::mul, x, x), y); },
                    {{"x", "x"}}},
        PatternCase{"linear", [](Expr x, Expr y, Expr z) { return bin(Op::add, bin(Op::add, x, un(Op::neg, y)), z); }, {}},
        PatternCase{"comparison_is_flat", [](Expr x, Expr y, Expr z) { return bin(Op::mul, bin(Op::le, x, y), z); }, {}},
        // The roundings are flat like the comparisons; mod is piecewise linear, like a sum.
        PatternCase{"roundings_are_flat",
                    [](Expr x, Expr y, Expr z) {
                        const Expr r = bin(Op::add, un(Op::floor, x), un(Op::ceil, y));
                        // Even products of roundings mark nothing, since each factor is flat.
                        return bin(Op::mul, bin(Op::mul, r, un(Op::round, z)), un(Op::trunc, bin(Op::add, x, y)));
                    },
                    {}},
        PatternCase{"mod_is_piecewise_linear",
                    [](Expr x, Expr y, Expr z) { return bin(Op::mul, bin(Op::mod, x, un(Op::exp, y)), z); },
                    {{"y", "y"}, {"x", "z"}, {"z", "x"}, {"y", "z"}, {"z", "y"}}},
        PatternCase{"pow_is_dense_over_its_operands", [](Expr x, Expr y, Expr z) { return bin(Op::add, bin(Op::pow, x, z), y); },
                    {{"x", "x"}, {"x", "z"}, {"z", "x"}, {"z", "z"}}},
        // Marks already implied by a fully marked operand set are skipped; these must not be.
        PatternCase{"negated_product_times",
                    [](Expr x, Expr y, Expr) { return bin(Op::mul, un(Op::neg, bin(Op::mul, x, y)), x); },
                    {{"x", "y"}, {"y", "x"}, {"x", "x"}}},
        PatternCase{"select_of_non_linear_branch_times",
                    [](Expr x, Expr y, Expr z) {
                        // Here sin(x) gives (x, x), the y branch times x gives (x, y), and z,
                        // which appears only in the condition, gets no mark.
                        return bin(Op::mul, apply_select(bin(Op::lt, x, z), un(Op::sin, x), y), x);
                    },
                    {{"x", "x"}, {"x", "y"}, {"y", "x"}}},
        PatternCase{"covered_product_adds_nothing",
                    [](Expr x, Expr y, Expr) { return bin(Op::mul, un(Op::exp, bin(Op::mul, x, y)), y); },
                    {{"x", "x"}, {"x", "y"}, {"y", "x"}, {"y", "y"}}},
        PatternCase{"nested_product",
                    [](Expr x, Expr y, Expr z) { return bin(Op::mul, bin(Op::add, x, y), un(Op::neg, z)); },
                    {{"x", "z"}, {"z", "x"}, {"y", "z"}, {"z", "y"}}}),
    [](const auto& p) { return p.param.name; });

/// Thousands of symbols: a running sum's set turns dense while the terms' stay lists, and the
/// pattern is coloured from adjacency lists once bit sets would pass their budget, with the
/// colouring the bit sets give.
TEST(HessianPatternLarge, DenseAndSparseSetsAndListColouring) {
    // n·n/8 = 4,500,000 bytes must exceed the bit set budget at compile time, so the pattern is
    // forced onto the adjacency list colouring path.
    const std::size_t n = 6000;
    static_assert(n * n / 8 > bit_set_budget);
    Builder arena;
    std::vector<Expr> x;
    // The numeric suffixes all have five digits, so the names sort in creation order and symbol
    // index i is x[i].
    for (std::size_t i = 0; i < n; ++i) x.push_back(Expr::at(arena, arena.symbol("x" + std::to_string(10000 + i))));
    // A sum over the first 300 symbols (a set that turns dense) times x0, a non-linear corner,
    // and a chain of products over the rest.
    Expr sum = x[0];
    for (std::size_t i = 1; i < 300; ++i) sum = bin(Op::add, sum, x[i]);
    // sum·x0 marks x0 against each of x0 to x299, including the diagonal (0, 0), while sin(x1·x2)
    // marks the full 2 by 2 block on symbols 1 and 2.
    Expr f = bin(Op::add, bin(Op::mul, sum, x[0]), un(Op::sin, bin(Op::mul, x[1], x[2])));
    // Each product x[i]·x[i+1] from 300 on marks only the off-diagonal pair (i, i + 1) and its
    // mirror.
    for (std::size_t i = 300; i + 1 < n; ++i) f = bin(Op::add, f, bin(Op::mul, x[i], x[i + 1]));
    const SparsePattern p = hessian_pattern(arena, f.node);
    ASSERT_EQ(p.n, n);
    std::vector<std::set<std::uint32_t>> want(n);
    for (std::uint32_t j = 0; j < 300; ++j) {
        want[0].insert(j);
        want[j].insert(0);
    }
    for (std::uint32_t a : {1u, 2u})
        for (std::uint32_t b : {1u, 2u}) want[a].insert(b);
    for (std::uint32_t i = 300; i + 1 < n; ++i) {
        want[i].insert(i + 1);
        want[i + 1].insert(i);
    }
    // The same rows rebuilt as bit sets give the reference colouring, which the list colouring
    // must reproduce exactly in colour, scatter and cell.
    std::vector<Bits> bits(n, Bits(n));
    for (std::size_t k = 0; k < n; ++k) {
        const std::vector<std::uint32_t> row(p.col.begin() + p.rowptr[k], p.col.begin() + p.rowptr[k + 1]);
        ASSERT_EQ(row, std::vector<std::uint32_t>(want[k].begin(), want[k].end())) << "row " << k;
        for (const std::uint32_t j : row) bits[k].set(j);
    }
    const Coloring lists = color_pattern(p), reference = color_columns(bits);
    EXPECT_EQ(lists.color, reference.color);
    EXPECT_EQ(lists.scatter, reference.scatter);
    EXPECT_EQ(lists.cell, reference.cell);
}

/// A running sum taking its terms out of index order: each term's symbol lands inside the sum's
/// list, not after it, and the list stays sparse (far below n / 32 members) throughout.
TEST(HessianPatternLarge, SumInAnyOrderOfTermsTimesASymbol) {
    // n / 32 = 2500, so a list of 1999 members never reaches the dense threshold the test relies
    // on.
    const std::size_t n = 80000, terms = 1000;  // the sum reaches 1999 members, below n / 32
    Builder arena;
    std::vector<Expr> x;
    for (std::size_t i = 0; i < n; ++i) x.push_back(Expr::at(arena, arena.symbol("x" + std::to_string(100000 + i))));
    std::vector<std::uint32_t> order(terms);
    // Because 7 and 1000 share no factor, 7i mod 1000 visits each residue once, so the indices are
    // distinct values 31 apart, up to 999·31 + 5 = 30974; for example, i = 1 gives 222 and i = 2
    // gives 439, and k + 1 never meets another term.
    for (std::uint32_t i = 0; i < terms; ++i) order[i] = 7 * i % terms * 31 + 5;  // a scattered walk
    Expr sum = x[order[0]];
    // The first term is a bare symbol and every later one is a product x[k]·x[k+1], so each term
    // adds its symbols at scattered places in the sum's list.
    for (std::size_t i = 1; i < terms; ++i) sum = bin(Op::add, sum, bin(Op::mul, x[order[i]], x[order[i] + 1]));
    const std::uint32_t last = static_cast<std::uint32_t>(n - 1);
    // Multiplying by the last symbol pairs it with every symbol in the sum, and each product term
    // also marks its own (k, k + 1) pair.
    const SparsePattern p = hessian_pattern(arena, bin(Op::mul, sum, x[last]).node);
    std::vector<std::set<std::uint32_t>> want(n);
    for (std::size_t i = 0; i < terms; ++i) {
        const std::uint32_t k = order[i];
        // The first term contributes k alone and each of the other 999 contributes k and k + 1,
        // which gives the 1999 members counted above.
        for (const std::uint32_t j : i == 0 ? std::vector{k} : std::vector{k, k + 1}) {
            want[j].insert(last);
            want[last].insert(j);
        }
        if (i > 0) {
            want[k].insert(k + 1);
            want[k + 1].insert(k);
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::vector<std::uint32_t> row(p.col.begin() + p.rowptr[k], p.col.begin() + p.rowptr[k + 1]);
        ASSERT_EQ(row, std::vector<std::uint32_t>(want[k].begin(), want[k].end())) << "row " << k;
    }
}

// Outputs that share symbols and subexpressions: one pass over all of them marks exactly the
// union of their own patterns.
TEST(HessianPatternOutputs, UnionOfTheOutputsPatterns) {
    Builder arena;
    std::vector<Expr> x;
    for (int i = 0; i < 7; ++i) x.push_back(Expr::at(arena, arena.symbol("x" + std::to_string(i))));
    // The shared exp(x0·x1) feeds two outputs, so a single pass must not mark its pairs twice or
    // lose them.
    const Expr shared = un(Op::exp, bin(Op::mul, x[0], x[1]));
    const std::vector<std::uint32_t> outputs{
        bin(Op::add, shared, x[2]).node,
        bin(Op::mul, shared, x[3]).node,
        bin(Op::div, x[4], bin(Op::add, x[5], x[2])).node,
        bin(Op::add, x[6], x[0]).node,
        apply_select(bin(Op::lt, x[5], x[6]), bin(Op::mul, x[3], x[3]), x[1]).node,
    };
    // The expected set is the union of patterns computed one output at a time.
    std::set<std::pair<std::uint32_t, std::uint32_t>> want;
    for (const std::uint32_t o : outputs) {
        const SparsePattern p = hessian_pattern(arena, o);
        for (std::size_t k = 0; k < p.n; ++k)
            for (std::uint64_t e = p.rowptr[k]; e < p.rowptr[k + 1]; ++e) want.emplace(k, p.col[e]);
    }
    const SparsePattern all = hessian_pattern(arena, outputs);
    ASSERT_EQ(all.n, x.size());
    std::set<std::pair<std::uint32_t, std::uint32_t>> got;
    for (std::size_t k = 0; k < all.n; ++k)
        for (std::uint64_t e = all.rowptr[k]; e < all.rowptr[k + 1]; ++e) {
            // Within a row, columns must be strictly ascending, just as in the single-output
            // pattern.
            if (e > all.rowptr[k]) EXPECT_LT(all.col[e - 1], all.col[e]);
            got.emplace(k, all.col[e]);
        }
    EXPECT_EQ(got, want);
    // An empty list of outputs yields no entries at all.
    EXPECT_EQ(hessian_pattern(arena, std::span<const std::uint32_t>{}).col.size(), 0u);
}

TEST(HessianPatternEmpty, NoSymbols) {
    Builder arena;
    // A function of a constant alone has no symbols, so the pattern has zero rows and the block
    // has no colours and nothing compressed.
    const std::uint32_t f = arena.make(Op::sin, arena.constant(2.0));
    EXPECT_EQ(hessian_pattern(arena, f).n, 0u);
    const HessianBlock h = hessian_block(arena, f);
    EXPECT_TRUE(h.coloring.color.empty());
    EXPECT_EQ(h.coloring.colors(), 0u);
    EXPECT_TRUE(h.compressed.empty());
}

// Dense Hessian from a block: entry (k, scatter[c·n + k]) is compressed[cell[c·n + k]].
std::vector<std::vector<double>> dense(const HessianBlock& h, const std::vector<double>& values) {
    // There is one partial per symbol, so n is the symbol count; compressed and values are both
    // indexed by node id.
    const std::size_t n = h.partial.size();
    std::vector<std::vector<double>> d(n, std::vector<double>(n, 0.0));
    for (std::size_t c = 0; c < h.coloring.colors(); ++c)
        for (std::size_t k = 0; k < n; ++k) {
            const auto e = c * n + k;
            // A scatter entry of no_entry means row k has no entry in colour c, so that cell stays
            // 0.
            if (h.coloring.scatter[e] != no_entry) d[k][h.coloring.scatter[e]] = values[h.compressed[h.coloring.cell[e]]];
        }
    return d;
}

// Every entry of the recovered Hessian against central differences of the gradient nodes.
void expect_hessian_matches(Builder& arena, std::uint32_t f, const std::vector<double>& point) {
    const HessianBlock h = hessian_block(arena, f);
    const std::size_t n = point.size();
    // Point order follows symbol index, which is sorted name order, and evaluate yields one value
    // per arena node.
    const auto d = dense(h, evaluate(arena, point));
    for (std::size_t j = 0; j < n; ++j) {
        std::vector<double> up = point, down = point;
        // Central differences of each gradient node in direction j give column j of the Hessian
        // with O(step²) error, which the 1e-5 tolerance of close absorbs.
        const double step = 1e-6;
        up[j] += step;
        down[j] -= step;
        const auto vu = evaluate(arena, up), vd = evaluate(arena, down);
        for (std::size_t k = 0; k < n; ++k) {
            const double want = (vu[h.partial[k]] - vd[h.partial[k]]) / (2 * step);
            EXPECT_TRUE(close(d[k][j], want, 1e-5)) << "H(" << k << ", " << j << ") = " << d[k][j] << " vs " << want;
        }
    }
}

// Each term couples only x_i and x_{i+1}, so the Hessian is tridiagonal with 7 + 2·6 = 19 entries,
// and columns three apart share no row, so three colours suffice.
TEST(HessianBlock, ChainedRosenbrockIsTridiagonalWithThreeColours) {
    Builder arena;
    const std::size_t n = 7;
    std::vector<Expr> x;
    for (std::size_t i = 0; i < n; ++i) x.push_back(Expr::at(arena, arena.symbol("x" + std::to_string(i))));
    Expr f = Expr::literal(0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const Expr d = bin(Op::add, x[i + 1], un(Op::neg, bin(Op::pow, x[i], Expr::literal(2.0))));
        const Expr e = bin(Op::add, Expr::literal(1.0), un(Op::neg, x[i]));
        f = bin(Op::add, f, bin(Op::add, bin(Op::mul, Expr::literal(100.0), bin(Op::mul, d, d)), bin(Op::mul, e, e)));
    }
    const HessianBlock h = hessian_block(arena, f.node);
    EXPECT_EQ(h.value, f.node);
    EXPECT_EQ(h.coloring.colors(), 3u);
    EXPECT_EQ(h.compressed.size(), 3 * n - 2);  // the tridiagonal entries, each read once
    expect_hessian_matches(arena, f.node, {-1.2, 1.0, 0.5, -0.3, 2.0, 0.7, 1.1});
}

TEST(HessianBlock, MixedOperationsRecoverTheDenseHessian) {
    Builder arena;
    const Expr x = Expr::at(arena, arena.symbol("x"));
    const Expr y = Expr::at(arena, arena.symbol("y"));
    const Expr z = Expr::at(arena, arena.symbol("z"));
    const Expr w = Expr::at(arena, arena.symbol("w"));  // unused: its row and column stay 0
    (void)w;
    const Expr a = bin(Op::div, un(Op::exp, bin(Op::mul, x, y)), bin(Op::add, Expr::literal(1.0), bin(Op::mul, z, z)));
    const Expr b = bin(Op::mul, bin(Op::max, x, z), un(Op::log, y));
    const Expr c = apply_select(bin(Op::lt, x, y), bin(Op::mul, un(Op::sin, x), z), un(Op::cbrt, y));
    const Expr d = bin(Op::atan2, y, bin(Op::hypot, x, z));
    const Expr f = bin(Op::add, bin(Op::add, a, b), bin(Op::add, c, d));
    // names sort w, x, y, z
    expect_hessian_matches(arena, f.node, {0.0, 0.3, 1.7, -0.4});
    expect_hessian_matches(arena, f.node, {0.0, 2.5, 1.2, 0.6});  // the other select branch, max on x
}

// The symbols sort as x and then y even though y was made first, so partial[0] = ∂/∂x = y and
// partial[1] = x, and row 0 reads column 1 while row 1 reads column 0.
TEST(HessianBlock, ProductOfTwoSymbolsReadsOnlyTheMixedEntries) {
    Builder arena;
    const std::uint32_t x = arena.symbol("x"), y = arena.symbol("y");
    const HessianBlock h = hessian_block(arena, arena.make(Op::mul, x, y));
    // One colour serves both columns: H(x, y) and H(y, x), each the constant 1.0.
    EXPECT_EQ(h.coloring.colors(), 1u);
    ASSERT_EQ(h.compressed.size(), 2u);
    for (const auto node : h.compressed) {
        EXPECT_EQ(arena[node].op, Op::constant);
        EXPECT_EQ(arena[node].value, 1.0);
    }
    EXPECT_EQ(h.coloring.scatter, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(h.partial, (std::vector<std::uint32_t>{y, x}));
    EXPECT_EQ(arena[h.zero].value, 0.0);
}

// A sum is linear, so the pattern is empty: one colour is still counted, but there is nothing to
// read.
TEST(HessianBlock, LinearOutputHasNoSlots) {
    Builder arena;
    const std::uint32_t x = arena.symbol("x"), y = arena.symbol("y");
    const HessianBlock h = hessian_block(arena, arena.make(Op::add, x, y));
    EXPECT_EQ(h.coloring.colors(), 1u);
    EXPECT_TRUE(h.compressed.empty());
}

} // namespace
} // namespace zel::rt
