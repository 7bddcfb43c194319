// Column colouring of a Hessian sparsity pattern: a greedy structurally orthogonal colouring
// (no two columns of one colour share a row) and the colour-major recovery maps.
//
// Two columns conflict when some row has a non-zero in both, so the conflict graph is reached
// through the rows: column j → its rows → their columns. Nothing is built per pair of columns;
// every walk goes over adjacency lists (read once from the bit sets, or given as such), and "seen" and
// "forbidden" marks are stamp arrays that are never cleared. A walk from one column costs the
// sum of the lengths of its rows, so a whole pass costs Σ over rows of (row length)².
//
// Greedy orders tried, best kept, stopping as soon as one meets the lower bound (the longest
// row, whose columns must all differ; a full row settles it at one colour per column):
//   1. natural order: optimal on banded patterns (bandwidth colours, whatever n);
//   2. smallest-last degree order: usually the fewest colours on irregular patterns;
//   3. largest-first degree order.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "vertex_orders.hpp"
#include "zel/corelib.hpp"
#include "zel/big_memory.hpp"
#include "zel/invariant.hpp"

namespace zel::rt {

namespace {

using detail::Index;
constexpr Index none = detail::no_index;

using detail::Lists;

// Rows of a bit-set pattern as adjacency lists.
Lists rows_of(const std::vector<boost::dynamic_bitset<std::uint64_t>>& pattern) {
    const std::size_t n = pattern.size();
    Lists rows;
    rows.ptr.assign(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const auto& bits = pattern[k];
        for (auto j = bits.find_first(); j != bits.npos && j < n; j = bits.find_next(j))
            rows.adj.push_back(static_cast<Index>(j));
        rows.ptr[k + 1] = rows.adj.size();
    }
    return rows;
}

// Rows given as sorted adjacency lists, copied after checking what the walks rely on.
Lists rows_of(const PatternRows& pattern) {
    const std::size_t n = pattern.n;
    ZEL_ASSERT(pattern.rowptr.size() == n + 1 && pattern.rowptr[0] == 0 && pattern.rowptr[n] == pattern.col.size());
    Lists rows;
    rows.ptr.assign(pattern.rowptr.begin(), pattern.rowptr.end());
    rows.adj.assign(pattern.col.begin(), pattern.col.end());
    for (std::size_t k = 0; k < n; ++k) {
        ZEL_ASSERT(rows.ptr[k] <= rows.ptr[k + 1]);
        for (std::size_t e = rows.ptr[k]; e < rows.ptr[k + 1]; ++e)
            ZEL_ASSERT(rows.adj[e] < n && (e == rows.ptr[k] || rows.adj[e - 1] < rows.adj[e]));
    }
    return rows;
}

class Colorer {
public:
    Colorer(Lists rows, std::size_t n) : n_(n), rows_(std::move(rows)), seen_(n_, none) {
        // Columns by a counting transpose (no symmetry is assumed).
        cols_.ptr.resize(n_ + 1);
        for (const Index j : rows_.adj) ++cols_.ptr[j + 1];
        for (std::size_t j = 0; j < n_; ++j) cols_.ptr[j + 1] += cols_.ptr[j];
        cols_.adj.resize(rows_.adj.size());
        BigVector<std::size_t> fill(cols_.ptr.begin(), cols_.ptr.end() - 1);
        for (std::size_t k = 0; k < n_; ++k)
            for (const Index* j = rows_.begin(k); j != rows_.end(k); ++j) cols_.adj[fill[*j]++] = static_cast<Index>(k);
    }

    std::size_t lower_bound() const noexcept {
        std::size_t bound = 1;
        for (std::size_t k = 0; k < n_; ++k) bound = std::max(bound, rows_.size(k));
        return bound;
    }

    // Calls f(u) once for every column u ≠ j sharing a row with column j.
    template <class F>
    void for_each_conflict(Index j, F&& f) {
        const Index stamp = next_stamp();
        seen_[j] = stamp;
        for (const Index* k = cols_.begin(j); k != cols_.end(j); ++k)
            for (const Index* u = rows_.begin(*k); u != rows_.end(*k); ++u)
                if (seen_[*u] != stamp) {
                    seen_[*u] = stamp;
                    f(*u);
                }
    }

    // Greedy: each column in `order` takes the smallest colour no conflicting column holds.
    std::size_t greedy(const BigVector<Index>& order, BigVector<Index>& color) {
        color.assign(n_, none);
        BigVector<Index> forbidden(n_ + 1, none);
        std::size_t colors = 0;
        for (const Index j : order) {
            for_each_conflict(j, [&](Index u) {
                if (color[u] != none) forbidden[color[u]] = j;
            });
            Index c = 0;
            while (forbidden[c] == j) ++c;
            color[j] = c;
            colors = std::max<std::size_t>(colors, c + 1);
        }
        return colors;
    }

    BigVector<Index> degrees() {
        BigVector<Index> degree(n_);
        for (Index j = 0; j < n_; ++j) for_each_conflict(j, [&](Index) { ++degree[j]; });
        return degree;
    }

    std::size_t size() const noexcept { return n_; }
    const Lists& cols() const noexcept { return cols_; }

private:
    // One stamp per walk; about five walks per column, so `none` is out of reach for any pattern
    // whose n × n bits fit in memory.
    Index next_stamp() noexcept { return stamp_++; }

    std::size_t n_;
    Lists rows_, cols_;
    BigVector<Index> seen_;
    Index stamp_ = 0;
};

} // namespace

namespace {

Coloring color(Colorer& colorer) {
    Coloring result;
    const std::size_t n = colorer.size();
    if (n == 0) return result;
    const std::size_t bound = colorer.lower_bound();

    BigVector<Index> natural(n);
    for (Index j = 0; j < n; ++j) natural[j] = j;
    BigVector<Index> best, trial;
    std::size_t colors;
    if (bound == n) {
        // A full row: every column needs its own colour, and no search can do better.
        best = natural;
        colors = n;
    } else {
        colors = colorer.greedy(natural, best);
    }
    if (colors > bound) {
        const BigVector<Index> degree = colorer.degrees();
        for (int strategy = 0; strategy < 2 && colors > bound; ++strategy) {
            const BigVector<Index> order =
                strategy == 0 ? detail::smallest_last(degree, [&](Index j, auto&& f) { colorer.for_each_conflict(j, f); })
                              : detail::largest_first(degree);
            const std::size_t k = colorer.greedy(order, trial);
            if (k < colors) {
                colors = k;
                best.swap(trial);
            }
        }
    }

    result.color.assign(best.begin(), best.end());
    // Colour by colour, so the writes of each stay in one stretch of n entries of each array.
    std::vector<std::vector<Index>> members(colors);
    for (Index j = 0; j < n; ++j) members[best[j]].push_back(j);
    result.scatter.assign(colors * n, no_entry);
    result.cell.resize(colors * n);  // every entry written below
    const Lists& cols = colorer.cols();
    std::uint64_t slot = 0;
    for (std::size_t c = 0; c < colors; ++c) {
        // Column j of colour c feeds every row k it has a non-zero in: entry c * n + k.
        std::uint64_t* const scatter = result.scatter.data() + c * n;
        std::uint64_t* const cell = result.cell.data() + c * n;
        for (const Index j : members[c])
            for (const Index* k = cols.begin(j); k != cols.end(j); ++k) {
                ZEL_ASSERT(scatter[*k] == no_entry);  // columns of one colour never share a row
                scatter[*k] = j;
            }
        for (std::size_t k = 0; k < n; ++k) cell[k] = scatter[k] != no_entry ? slot++ : no_entry;
    }
    return result;
}

} // namespace

Coloring color_columns(const std::vector<boost::dynamic_bitset<std::uint64_t>>& pattern) {
    Colorer colorer(rows_of(pattern), pattern.size());
    return color(colorer);
}

Coloring color_columns(const PatternRows& pattern) {
    Colorer colorer(rows_of(pattern), pattern.n);
    return color(colorer);
}

} // namespace zel::rt
