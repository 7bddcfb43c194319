// Column colouring: the recovery contract on random and structured patterns, and the colour
// counts that structured patterns must reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zel/corelib.hpp"

namespace zel::rt {
namespace {

using Bits = boost::dynamic_bitset<std::uint64_t>;
using Pattern = std::vector<Bits>;

// Builds n rows of n clear bits each; for n = 0 there are no rows at all, which the tests use as
// the pattern with no columns.
Pattern empty_pattern(std::size_t n) { return Pattern(n, Bits(n)); }

// Sets both (i, j) and (j, i) so every pattern stays symmetric; when i == j it sets the single
// diagonal bit.
void set_pair(Pattern& p, std::size_t i, std::size_t j) {
    p[i].set(j);
    p[j].set(i);
}

// Pairs i with i through min(n, i + half_width + 1) - 1, diagonal included. For example, n = 4 and
// half_width = 1 give (0,0), (0,1), (1,1), (1,2), (2,2), (2,3) and (3,3): a tridiagonal pattern.
Pattern banded(std::size_t n, std::size_t half_width) {
    Pattern p = empty_pattern(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < std::min(n, i + half_width + 1); ++j) set_pair(p, i, j);
    return p;
}

// Row 0 and column 0 are full and the diagonal is set, so row 0 holds all n columns and each of
// them needs its own colour.
Pattern arrowhead(std::size_t n) {
    Pattern p = empty_pattern(n);
    for (std::size_t i = 0; i < n; ++i) {
        set_pair(p, 0, i);
        set_pair(p, i, i);
    }
    return p;
}

// A random bit is drawn only for off-diagonal pairs, so for a given seed the `diagonal` flag
// changes the diagonal alone, not the off-diagonal entries.
Pattern random_symmetric(std::size_t n, double density, unsigned seed, bool diagonal) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution bit(density);
    Pattern p = empty_pattern(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j)
            if ((i == j && diagonal) || (i != j && bit(rng))) set_pair(p, i, j);
    return p;
}

// The widest row bounds the colour count from below, since every column in one row must get a
// distinct colour.
std::size_t longest_row(const Pattern& p) {
    std::size_t m = 0;
    for (const Bits& row : p) m = std::max(m, row.count());
    return m;
}

// Checks every promise of the contract; returns the number of colours.
std::size_t check_contract(const Pattern& p, const Coloring& c) {
    const std::size_t n = p.size();
    EXPECT_EQ(c.color.size(), n);
    // Each (colour, row) pair owns one slot, so both arrays have colours × n slots.
    const std::size_t k = c.colors();
    EXPECT_EQ(c.scatter.size(), k * n);
    EXPECT_EQ(c.cell.size(), k * n);
    for (const auto col : c.color) EXPECT_LT(col, k);

    // Every non-zero (row r, column j) is recorded exactly at color[j] * n + r.
    std::size_t nonzeros = 0;
    // Slot color[j] * n + r must name column j. For example, with n = 3, a column 2 of colour 1
    // seen in row 0 is recorded at slot 3.
    for (std::size_t r = 0; r < n; ++r)
        for (auto j = p[r].find_first(); j != Bits::npos; j = p[r].find_next(j)) {
            ++nonzeros;
            EXPECT_EQ(c.scatter[c.color[j] * n + r], j) << "row " << r << " column " << j;
        }
    // ... and nothing else is: each recorded column has that non-zero and that colour.
    std::vector<bool> used;
    std::size_t slots = 0;
    // Here the slot index is decoded back into its colour (e / n) and row (e % n), and the
    // recorded column is checked against the pattern.
    for (std::size_t e = 0; e < c.scatter.size(); ++e) {
        const bool empty = c.scatter[e] == no_entry;
        EXPECT_EQ(empty, c.cell[e] == no_entry) << e;
        if (empty) continue;
        ++slots;
        const std::size_t colour = e / n, row = e % n, j = c.scatter[e];
        EXPECT_TRUE(p[row].test(j));
        EXPECT_EQ(c.color[j], colour);
        // `used` grows on demand because the largest cell number is not known in advance.
        if (c.cell[e] >= used.size()) used.resize(c.cell[e] + 1, false);
        EXPECT_FALSE(used[c.cell[e]]) << "cell " << c.cell[e] << " given twice";
        used[c.cell[e]] = true;
    }
    EXPECT_EQ(slots, nonzeros);
    // With no cell given twice and as many cells as non-zeros, this size check means the cells are
    // exactly 0 to S - 1.
    EXPECT_EQ(used.size(), slots);  // dense: 0 .. S-1
    // Structurally orthogonal: within one colour no two columns share a row.
    for (std::size_t colour = 0; colour < k; ++colour)
        for (std::size_t r = 0; r < n; ++r) {
            std::size_t hits = 0;
            for (auto j = p[r].find_first(); j != Bits::npos; j = p[r].find_next(j)) hits += c.color[j] == colour;
            EXPECT_LE(hits, 1u);
        }
    // Only a non-empty pattern must use at least one colour; with no columns, zero colours is
    // allowed.
    if (n > 0) {
        EXPECT_GE(k, std::max<std::size_t>(1, longest_row(p)));
    }
    return k;
}

TEST(ColorColumns, NoColumnsGiveEmptyArrays) {
    const Coloring c = color_columns(Pattern{});
    EXPECT_TRUE(c.color.empty());
    EXPECT_TRUE(c.scatter.empty());
    EXPECT_TRUE(c.cell.empty());
    EXPECT_EQ(c.colors(), 0u);
}

TEST(ColorColumns, EmptyPatternTakesOneColour) {
    for (std::size_t n : {1u, 2u, 17u}) {
        const Pattern p = empty_pattern(n);
        const Coloring c = color_columns(p);
        EXPECT_EQ(check_contract(p, c), 1u);
        EXPECT_TRUE(std::all_of(c.scatter.begin(), c.scatter.end(), [](auto v) { return v == no_entry; }));
    }
}

TEST(ColorColumns, BandedPatternsMeetTheirBandwidth) {
    for (std::size_t n : {3u, 4u, 5u, 6u, 7u, 64u, 65u, 1000u}) {
        SCOPED_TRACE(n);
        // The tridiagonal pattern reaches its widest row of 3 for every n ≥ 3; half-width 2 needs
        // n ≥ 5 before a row holds 5 entries.
        EXPECT_EQ(check_contract(banded(n, 1), color_columns(banded(n, 1))), 3u);
        if (n >= 5) {
            EXPECT_EQ(check_contract(banded(n, 2), color_columns(banded(n, 2))), 5u);
        }
    }
    // Off-diagonal products only (x·y): the two columns share no row, so one colour serves both.
    Pattern xy = empty_pattern(2);
    set_pair(xy, 0, 1);
    // Column 0 has only row 1 and column 1 has only row 0, so the two columns are structurally
    // orthogonal.
    EXPECT_EQ(check_contract(xy, color_columns(xy)), 1u);
}

TEST(ColorColumns, ArrowheadNeedsOneColourPerColumn) {
    const Pattern p = arrowhead(40);
    EXPECT_EQ(check_contract(p, color_columns(p)), 40u);
}

TEST(ColorColumns, RandomPatternsKeepTheContract) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        // By precedence this is 10 + (37 · seed) % 150; seed 5, for instance, gives 10 + 35 = 45.
        // Every third seed is dense at 0.3, and even seeds get the diagonal.
        const std::size_t n = 10 + 37 * seed % 150;
        const double density = seed % 3 == 0 ? 0.3 : 0.02 * seed;
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Pattern p = random_symmetric(n, density, seed, seed % 2 == 0);
        check_contract(p, color_columns(p));
    }
}

TEST(ColorColumns, PermutedBandStaysNearItsBound) {
    // A band whose columns are shuffled: the natural order no longer helps; smallest-last does.
    const std::size_t n = 300;
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), std::mt19937(7));
    Pattern p = empty_pattern(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < std::min(n, i + 3); ++j) set_pair(p, perm[i], perm[j]);
    // Half-width 2 gives rows of up to 5 entries, so 5 is also the lower bound the contract
    // checks.
    EXPECT_EQ(check_contract(p, color_columns(p)), 5u);
}

// The adjacency lists of a bit-set pattern, as the list entry point takes them.
struct Rows {
    // Starts at the single offset 0, and each row appends its end offset, giving compressed-row
    // lists whose columns come out sorted from the bit scan.
    std::vector<std::uint64_t> rowptr{0};
    std::vector<std::uint32_t> col;
    explicit Rows(const Pattern& p) {
        for (const Bits& row : p) {
            for (auto j = row.find_first(); j != Bits::npos; j = row.find_next(j)) col.push_back(static_cast<std::uint32_t>(j));
            rowptr.push_back(col.size());
        }
    }
    PatternRows view(std::size_t n) const { return {n, rowptr, col}; }
};

TEST(ColorColumns, ListsGiveTheBitSetsColouring) {
    std::vector<std::pair<std::string, Pattern>> cases = {
        {"empty", empty_pattern(0)}, {"no entries", empty_pattern(9)}, {"tridiagonal", banded(101, 1)},
        {"pentadiagonal", banded(64, 2)}, {"arrowhead", arrowhead(33)}};
    for (unsigned seed = 1; seed <= 8; ++seed)
        cases.emplace_back("random " + std::to_string(seed), random_symmetric(20 + 23 * seed % 120, 0.03 * seed, seed, seed % 2));
    for (const auto& [name, p] : cases) {
        SCOPED_TRACE(name);
        const Coloring bits = color_columns(p);
        const Coloring lists = color_columns(Rows(p).view(p.size()));
        // The list entry point must give exactly the same arrays as the bit sets, not merely an
        // equally valid colouring.
        EXPECT_EQ(lists.color, bits.color);
        EXPECT_EQ(lists.scatter, bits.scatter);
        EXPECT_EQ(lists.cell, bits.cell);
    }
}

TEST(ColorColumnsDeathTest, ListsOutOfOrderAreAFault) {
    // Unsorted or out-of-range lists would make the walks read past their arrays: refused loudly.
    const std::vector<std::uint64_t> rowptr{0, 2, 3};
    // With n = 2, row 0 holds two entries and row 1 one; `unsorted` lists row 0 as 1, 0, and
    // `beyond` names column 2, which is not below n.
    const std::vector<std::uint32_t> unsorted{1, 0, 1}, beyond{0, 2, 1};
    EXPECT_DEATH(color_columns(PatternRows{2, rowptr, unsorted}), "internal error");
    EXPECT_DEATH(color_columns(PatternRows{2, rowptr, beyond}), "internal error");
}

} // namespace
} // namespace zel::rt
