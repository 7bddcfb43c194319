// Star colouring of a symmetric Hessian sparsity pattern, and its direct recovery map
// (Gebremedhin, Manne and Pothen). Symbols are vertices, off-diagonal non-zeros edges.
//
// In a star colouring neighbours differ and no path of four vertices takes only two colours, so
// any two colour classes induce a forest of stars. For an edge k – j, the star holding it has its
// centre at k or at j; the leaf has the centre as its only neighbour of the centre's colour, so
// row leaf of the centre colour's product (Σ H(leaf, i) over that colour) is H(leaf, centre)
// alone. A dense row is the centre of every star it is in: one colour of its own.
//
// Greedy: each vertex v of an order takes the smallest colour c that keeps the coloured part a
// star colouring. A new two-coloured path of four must pass through v:
//   1. c is the colour of a neighbour w (two neighbours alike);
//   2. v at an end, v – w – x – y with x of colour c and y of w's colour: x already has two
//      neighbours of w's colour, the centre of a star that v would stretch into a path. Every
//      vertex w lists such neighbours x (`hubs`) as colours are assigned, x coloured or not;
//   3. v inside, u – v – w – x with u, w of one colour and x of colour c: once v has two
//      neighbours of one colour, c may be no colour found around either. Every vertex keeps the
//      colours around it with their count and first holder (`around`), which fills `hubs` too.
// The checks are exact, so any order gives a star colouring. They cost the colours found around
// both ends of each edge; nothing walks a neighbour's whole row, which for a dense row would
// make the whole colouring n².
//
// Orders tried, best kept: natural (banded patterns), smallest last, largest first (a dense row
// first), and largest first with a colour of its own for each dense row. Greedy alone may give
// two dense rows that share no entry one colour, as nothing forbids it when they come first; every
// symbol meeting both must then differ from every other such symbol, one colour each.
#include <algorithm>
#include <cmath>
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

// Neighbours of each vertex: the pattern's rows without their diagonal entries.
using Adjacency = detail::Lists;

Adjacency adjacency_of(const PatternRows& pattern) {
    const std::size_t n = pattern.n;
    ZEL_ASSERT(pattern.rowptr.size() == n + 1 && pattern.rowptr[0] == 0 && pattern.rowptr[n] == pattern.col.size());
    Adjacency g;
    g.ptr.reserve(n + 1);
    g.adj.reserve(pattern.col.size());
    g.ptr.push_back(0);
    for (std::size_t k = 0; k < n; ++k) {
        for (std::uint64_t e = pattern.rowptr[k]; e < pattern.rowptr[k + 1]; ++e) {
            ZEL_ASSERT(pattern.col[e] < n && (e == pattern.rowptr[k] || pattern.col[e - 1] < pattern.col[e]));
            if (pattern.col[e] != k) g.adj.push_back(pattern.col[e]);
        }
        g.ptr.push_back(g.adj.size());
    }
    return g;
}

class StarColorer {
public:
    explicit StarColorer(const Adjacency& g)
        : g_(g), around_(BigVector<Around>(g.adj.size())), around_size_(BigVector<Index>(g.ptr.size() - 1)),
          hubs_(BigVector<Index>(g.adj.size())), hubs_size_(BigVector<Index>(g.ptr.size() - 1)),
          forbidden_(BigVector<Index>(g.ptr.size(), none)), seen_(BigVector<Index>(g.ptr.size(), none)),
          holder_(BigVector<Index>(g.ptr.size(), none)) {}

    // Colours in `order`, the first `distinct` vertices each with a colour of its own; returns
    // the number of colours.
    std::size_t greedy(const BigVector<Index>& order, std::size_t distinct, BigVector<Index>& color) {
        color = BigVector<Index>(g_.ptr.size() - 1, none);
        std::fill(around_size_.begin(), around_size_.end(), 0);
        std::fill(hubs_size_.begin(), hubs_size_.end(), 0);
        std::fill(forbidden_.begin(), forbidden_.end(), none);
        std::fill(seen_.begin(), seen_.end(), none);
        std::size_t colors = 0;
        for (std::size_t at = 0; at < order.size(); ++at) {
            const Index v = order[at];
            // Every array stamped with v is fresh for v: each vertex comes once per pass.
            auto forbid_around = [&](Index w) {
                const Around* a = around_.data() + g_.ptr[w];
                for (Index i = 0; i < around_size_[w]; ++i) forbidden_[a[i].color] = v;
            };
            for (const Index* w = g_.begin(v); w != g_.end(v); ++w) {
                const Index a = color[*w];
                if (a == none) continue;
                forbidden_[a] = v;  // case 1
                if (seen_[a] != v) {
                    seen_[a] = v;
                    holder_[a] = *w;
                    continue;
                }
                // Case 3: a second neighbour of colour a (the first is forbidden for once).
                if (holder_[a] != none) forbid_around(holder_[a]);
                holder_[a] = none;
                forbid_around(*w);
            }
            for (const Index* w = g_.begin(v); w != g_.end(v); ++w) {
                if (color[*w] == none) continue;
                const Index* h = hubs_.data() + g_.ptr[*w];
                // Case 2; a centre not coloured yet forbids nothing until it is.
                for (Index i = 0; i < hubs_size_[*w]; ++i)
                    if (color[h[i]] != none) forbidden_[color[h[i]]] = v;
            }
            // A colour no other vertex holds keeps every path through v in three colours.
            Index c = at < distinct ? static_cast<Index>(at) : 0;
            while (forbidden_[c] == v) ++c;
            color[v] = c;
            colors = std::max<std::size_t>(colors, c + std::size_t{1});
            for (const Index* w = g_.begin(v); w != g_.end(v); ++w) note(*w, c, v);
        }
        return colors;
    }

private:
    struct Around {
        Index color, count, first;
    };

    // Neighbour v of w has taken colour c.
    void note(Index w, Index c, Index v) {
        Around* a = around_.data() + g_.ptr[w];
        Index i = 0;
        while (i < around_size_[w] && a[i].color != c) ++i;
        if (i == around_size_[w]) {
            a[around_size_[w]++] = Around{c, 1, v};
            return;
        }
        // w has two or more neighbours of colour c: it is a centre for each of them.
        if (++a[i].count == 2) add_hub(a[i].first, w);
        add_hub(v, w);
    }

    void add_hub(Index u, Index w) {
        ZEL_ASSERT(hubs_size_[u] < g_.size(u));  // at most once per neighbour
        hubs_[g_.ptr[u] + hubs_size_[u]++] = w;
    }

    const Adjacency& g_;
    BigVector<Around> around_;  ///< per vertex, room for its degree
    BigVector<Index> around_size_;
    BigVector<Index> hubs_;     ///< per vertex, room for its degree
    BigVector<Index> hubs_size_;
    BigVector<Index> forbidden_, seen_, holder_;  ///< per colour
};

// Per non-zero, the product entry that holds it alone (c * n + r), by the rule of `StarColoring`.
BigVector<std::uint64_t> sources(const PatternRows& pattern, const BigVector<Index>& color) {
    const std::size_t n = pattern.n;
    // alone[e] for e = (k, j): j is row k's only entry of its colour (on the diagonal always: no
    // neighbour shares k's colour), so row k of colour color[j] holds (k, j) alone.
    BigVector<char> alone(pattern.col.size());
    BigVector<Index> count(n + 1), stamp(n + 1, none);
    for (std::size_t k = 0; k < n; ++k) {
        const auto row = static_cast<Index>(k);
        const std::uint64_t first = pattern.rowptr[k], last = pattern.rowptr[k + 1];
        for (std::uint64_t e = first; e < last; ++e) {
            const Index c = color[pattern.col[e]];
            if (stamp[c] != row) {
                stamp[c] = row;
                count[c] = 0;
            }
            ++count[c];
        }
        for (std::uint64_t e = first; e < last; ++e) alone[e] = count[color[pattern.col[e]]] == 1;
    }
    BigVector<std::uint64_t> source(pattern.col.size());
    for (std::size_t k = 0; k < n; ++k)
        for (std::uint64_t e = pattern.rowptr[k]; e < pattern.rowptr[k + 1]; ++e) {
            const std::uint64_t j = pattern.col[e];
            if (alone[e]) {
                source[e] = color[j] * n + k;
                continue;
            }
            // The star property: then k is alone in row j. The pattern is symmetric, rows sorted.
            const std::uint32_t* row = pattern.col.data() + pattern.rowptr[j];
            const std::uint32_t* end = pattern.col.data() + pattern.rowptr[j + 1];
            const std::uint32_t* mirror = std::lower_bound(row, end, static_cast<std::uint32_t>(k));
            ZEL_ASSERT(mirror != end && *mirror == k && alone[static_cast<std::size_t>(mirror - pattern.col.data())]);
            source[e] = color[k] * n + j;
        }
    return source;
}

} // namespace

StarColoring color_star(const PatternRows& pattern) {
    StarColoring result;
    const std::size_t n = pattern.n;
    if (n == 0) return result;
    const Adjacency g = adjacency_of(pattern);
    StarColorer colorer(g);

    BigVector<Index> degree = BigVector<Index>(n);
    for (std::size_t v = 0; v < n; ++v) degree[v] = static_cast<Index>(g.size(v));
    BigVector<Index> natural = BigVector<Index>(n);
    for (Index v = 0; v < n; ++v) natural[v] = v;
    const BigVector<Index> largest = detail::largest_first(degree);
    // Dense rows: degree above √(2 · edges), so there are at most that many of them.
    const double dense_degree = std::sqrt(static_cast<double>(g.adj.size()));
    std::size_t dense = 0;
    while (dense < n && degree[largest[dense]] > dense_degree) ++dense;
    const std::pair<const BigVector<Index>, std::size_t> orders[] = {
        {natural, 0},
        {detail::smallest_last(degree, [&](Index v, auto&& f) { std::for_each(g.begin(v), g.end(v), f); }), 0},
        {largest, 0},
        {largest, dense},
    };
    BigVector<Index> best, trial;
    std::size_t colors = n + 1;
    for (const auto& [order, distinct] : orders) {
        if (&order == &orders[3].first && distinct == 0) continue;  // the third again
        const std::size_t k = colorer.greedy(order, distinct, trial);
        if (k < colors) {
            colors = k;
            best.swap(trial);
        }
    }

    result.colors = colors;
    result.color.reserve(n);
    result.color.assign(best.begin(), best.end());
    result.cell = sources(pattern, best);
    // Slots: the distinct product entries, ascending, so each colour's rows are one stretch.
    result.source = result.cell;
    std::sort(result.source.begin(), result.source.end());
    result.source.erase(std::unique(result.source.begin(), result.source.end()), result.source.end());
    for (std::uint64_t& e : result.cell)
        e = static_cast<std::uint64_t>(std::lower_bound(result.source.begin(), result.source.end(), e) - result.source.begin());
    return result;
}

} // namespace zel::rt
