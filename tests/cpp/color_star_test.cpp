// Star colouring: over a table of pattern families, the colouring is a star colouring, every
// non-zero is recovered from the one product entry the map names, and the colour counts stay
// within each family's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zel/corelib.hpp"

namespace zel::rt {
namespace {

// A symmetric pattern as sorted rows, built from pairs.
struct Rows {
    std::size_t n = 0;
    std::vector<std::set<std::uint32_t>> sets;
    std::vector<std::uint64_t> rowptr;
    std::vector<std::uint32_t> col;

    explicit Rows(std::size_t n_) : n(n_), sets(n_) {}
    void pair(std::size_t i, std::size_t j) {
        sets[i].insert(static_cast<std::uint32_t>(j));
        sets[j].insert(static_cast<std::uint32_t>(i));
    }
    PatternRows view() {
        rowptr.assign(1, 0);
        col.clear();
        for (const auto& s : sets) {
            col.insert(col.end(), s.begin(), s.end());
            rowptr.push_back(col.size());
        }
        return {n, rowptr, col};
    }
    bool full_diagonal() const {
        for (std::size_t k = 0; k < n; ++k)
            if (!sets[k].contains(static_cast<std::uint32_t>(k))) return false;
        return true;
    }
    std::size_t edges() const {
        std::size_t m = 0;
        for (std::size_t k = 0; k < n; ++k) m += sets[k].size() - sets[k].count(static_cast<std::uint32_t>(k));
        return m / 2;
    }
};

Rows banded(std::size_t n, std::size_t half_width) {
    Rows p(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < std::min(n, i + half_width + 1); ++j) p.pair(i, j);
    return p;
}

// A band with `dense` full rows and columns in front: one shared symbol per dense row.
Rows arrow(std::size_t n, std::size_t half_width, std::size_t dense) {
    Rows p = banded(n, half_width);
    for (std::size_t d = 0; d < dense; ++d)
        for (std::size_t i = 0; i < n; ++i) p.pair(d, i);
    return p;
}

// Full diagonal blocks of `block` symbols after `dense` full rows and columns.
Rows block_arrow(std::size_t blocks, std::size_t block, std::size_t dense) {
    Rows p(dense + blocks * block);
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t i = 0; i < block; ++i)
            for (std::size_t j = 0; j < block; ++j) p.pair(dense + b * block + i, dense + b * block + j);
    for (std::size_t d = 0; d < dense; ++d)
        for (std::size_t i = 0; i < p.n; ++i) p.pair(d, i);
    return p;
}

Rows random_sparse(std::size_t n, double density, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution bit(density);
    Rows p(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j)
            if (i == j ? seed % 2 == 0 : bit(rng)) p.pair(i, j);
    return p;
}

Rows diagonal(std::size_t n) {
    Rows p(n);
    for (std::size_t i = 0; i < n; ++i) p.pair(i, i);
    return p;
}

// A band whose symbols are shuffled, so the natural order no longer helps.
Rows permuted_band(std::size_t n, std::size_t half_width, unsigned seed) {
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), std::mt19937(seed));
    Rows p(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < std::min(n, i + half_width + 1); ++j) p.pair(perm[i], perm[j]);
    return p;
}

// Neighbours differ, and no path a – b – c – d of four symbols takes two colours only.
void expect_star(const Rows& p, const StarColoring& s) {
    const auto& c = s.color;
    for (std::size_t b = 0; b < p.n; ++b)
        for (const std::uint32_t x : p.sets[b]) {
            if (x == b) continue;
            ASSERT_NE(c[b], c[x]) << "neighbours " << b << " and " << x;
            // Paths with middle edge b – x: a two-coloured one has c[a] = c[x] and c[d] = c[b].
            for (const std::uint32_t a : p.sets[b]) {
                if (a == b || a == x || c[a] != c[x]) continue;
                for (const std::uint32_t d : p.sets[x])
                    if (d != x && d != b && d != a) ASSERT_NE(c[d], c[b]) << a << " " << b << " " << x << " " << d;
            }
        }
}

// Every non-zero (k, j) read from the product entry the map names, over values that are all
// distinct: row r of colour c's product is Σ H(r, i) over the symbols i of colour c.
void expect_recovery(const Rows& p, const StarColoring& s) {
    const std::size_t n = p.n;
    ASSERT_EQ(s.color.size(), n);
    ASSERT_EQ(s.cell.size(), p.col.size());
    ASSERT_TRUE(std::is_sorted(s.source.begin(), s.source.end()));
    ASSERT_TRUE(std::adjacent_find(s.source.begin(), s.source.end()) == s.source.end());
    for (const auto c : s.color) ASSERT_LT(c, s.colors);
    auto value = [](std::size_t k, std::size_t j) { return 1.0 + double(std::min(k, j)) * 1000.0 + double(std::max(k, j)); };
    std::vector<double> product(s.source.size(), 0.0);
    for (std::size_t slot = 0; slot < s.source.size(); ++slot) {
        const std::size_t c = s.source[slot] / n, r = s.source[slot] % n;
        ASSERT_LT(c, s.colors);
        for (const std::uint32_t i : p.sets[r])
            if (s.color[i] == c) product[slot] += value(r, i);
    }
    std::vector<bool> used(s.source.size(), false);
    for (std::size_t k = 0; k < n; ++k)
        for (std::uint64_t e = p.rowptr[k]; e < p.rowptr[k + 1]; ++e) {
            const std::size_t j = p.col[e];
            ASSERT_LT(s.cell[e], s.source.size());
            const std::size_t c = s.source[s.cell[e]] / n, r = s.source[s.cell[e]] % n;
            // The entry's own row and its column's colour, or the mirror.
            EXPECT_TRUE((r == k && c == s.color[j]) || (r == j && c == s.color[k])) << k << ", " << j;
            EXPECT_EQ(product[s.cell[e]], value(k, j)) << k << ", " << j;
            used[s.cell[e]] = true;
        }
    EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](bool u) { return u; }));  // no slot read for nothing
}

struct Family {
    std::string name;
    Rows pattern;
    std::size_t low, high;  ///< the colour count's bounds
};

std::vector<Family> families() {
    std::vector<Family> f;
    f.push_back({"no symbols", Rows(0), 0, 0});
    f.push_back({"no entries", Rows(9), 1, 1});
    f.push_back({"diagonal", diagonal(50), 1, 1});
    f.push_back({"one pair", [] { Rows p(2); p.pair(0, 1); return p; }(), 2, 2});
    f.push_back({"dense 6", block_arrow(1, 6, 0), 6, 6});
    // Bands: a clique of width + 1 below; the distance-2 colouring of the natural order above.
    for (std::size_t w = 1; w <= 3; ++w) {
        f.push_back({"band " + std::to_string(w), banded(200, w), w + 1, 2 * w + 1});
        f.push_back({"arrow " + std::to_string(w), arrow(200, w, 1), w + 2, 2 * w + 2});
    }
    f.push_back({"path", banded(200, 1), 3, 3});
    f.push_back({"arrow of two", arrow(300, 1, 2), 4, 5});
    f.push_back({"permuted band 2", permuted_band(300, 2, 7), 3, 6});
    // Blocks with the dense rows: one colour per symbol of a block and per dense row, no more.
    f.push_back({"blocks", block_arrow(30, 4, 0), 4, 4});
    f.push_back({"block arrow", block_arrow(30, 4, 1), 5, 5});
    f.push_back({"block arrow of three", block_arrow(20, 3, 3), 6, 6});
    // Two dense rows that share no entry: given one colour, every symbol meeting both would need
    // a colour of its own.
    f.push_back({"blocks with two rows apart", [] {
                     Rows p = block_arrow(30, 4, 0);
                     Rows q(p.n + 2);
                     for (std::size_t k = 0; k < p.n; ++k)
                         for (const std::uint32_t j : p.sets[k]) q.pair(k + 2, j + 2);
                     for (std::size_t d = 0; d < 2; ++d)
                         for (std::size_t i = 2; i < q.n; ++i) q.pair(d, i);
                     return q;
                 }(),
                 6, 6});
    for (unsigned seed = 1; seed <= 8; ++seed) {
        Rows p = random_sparse(40 + 23 * seed, 0.01 * seed, seed);
        // Any two colour classes span a forest: edges < (colours - 1) · n.
        const std::size_t low = p.n == 0 ? 0 : 1 + p.edges() / p.n;
        f.push_back({"random " + std::to_string(seed), std::move(p), low, 40 + 23 * seed});
    }
    return f;
}

TEST(ColorStar, FamiliesAreStarColouredAndRecovered) {
    for (Family& f : families()) {
        SCOPED_TRACE(f.name);
        const StarColoring s = color_star(f.pattern.view());
        expect_star(f.pattern, s);
        expect_recovery(f.pattern, s);
        EXPECT_GE(s.colors, f.low);
        EXPECT_LE(s.colors, f.high);
    }
}

TEST(ColorStar, NeverMoreColoursThanTheColumnColouring) {
    // Where every diagonal entry is there, a column colouring is a star colouring too: the greedy
    // star search must not lose to it on the families, and beats it by far once a row is dense.
    // (Without diagonal entries neighbours may share a column colour, as x and y of x·y do; a
    // star colouring never lets them.)
    for (Family& f : families()) {
        if (!f.pattern.full_diagonal()) continue;
        SCOPED_TRACE(f.name);
        const PatternRows rows = f.pattern.view();
        const std::size_t columns = color_columns(rows).colors();
        const std::size_t star = color_star(rows).colors;
        EXPECT_LE(star, std::max<std::size_t>(columns, 1));
        if (f.name.starts_with("arrow")) {
            EXPECT_EQ(columns, f.pattern.n);  // the dense row's columns all differ
        }
    }
}

TEST(ColorStar, LargeArrowTakesFewColours) {
    // A tridiagonal band of 10^5 symbols plus one shared symbol: the dense row walks no
    // neighbour's row, so this is quick too.
    Rows p = arrow(100'000, 1, 1);
    const StarColoring s = color_star(p.view());
    EXPECT_LE(s.colors, 4u);
    expect_recovery(p, s);
}

TEST(ColorStarDeathTest, ListsOutOfOrderAreAFault) {
    const std::vector<std::uint64_t> rowptr{0, 2, 3};
    const std::vector<std::uint32_t> unsorted{1, 0, 1}, beyond{0, 2, 1};
    EXPECT_DEATH(color_star(PatternRows{2, rowptr, unsorted}), "internal error");
    EXPECT_DEATH(color_star(PatternRows{2, rowptr, beyond}), "internal error");
}

} // namespace
} // namespace zel::rt
