// What the greedy colourings share: compressed adjacency lists, and the vertex orders largest
// degree first and smallest last. The column colouring walks columns that share a row, the star
// colouring symbols that share an entry; each hands in its own degrees and neighbours.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zel/big_memory.hpp"

namespace zel::rt::detail {

using Index = std::uint32_t;
inline constexpr Index no_index = ~Index{0};

/// Compressed adjacency: the entries of item i are adj[ptr[i]] to adj[ptr[i + 1]] - 1.
struct Lists {
    BigVector<std::size_t> ptr;
    BigVector<Index> adj;

    std::size_t size(std::size_t i) const noexcept { return ptr[i + 1] - ptr[i]; }
    const Index* begin(std::size_t i) const noexcept { return adj.data() + ptr[i]; }
    const Index* end(std::size_t i) const noexcept { return adj.data() + ptr[i + 1]; }
};

/// Vertices by descending degree, ties in index order.
inline BigVector<Index> largest_first(const BigVector<Index>& degree) {
    BigVector<Index> order(degree.size());
    for (Index j = 0; j < order.size(); ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](Index x, Index y) { return degree[x] > degree[y]; });
    return order;
}

/// Repeatedly removes a vertex of least remaining degree; returns them in reverse removal order,
/// so each vertex is coloured before the ones it was removed before. `neighbours(j, f)` calls
/// f(u) once for every neighbour u ≠ j of j; `degree[j]` counts them.
template <class Neighbours>
BigVector<Index> smallest_last(BigVector<Index> degree, Neighbours&& neighbours) {
    const std::size_t n = degree.size();
    // Buckets of vertices by current degree, as doubly linked lists.
    BigVector<Index> head(n, no_index), next(n, no_index), prev(n, no_index);
    auto unlink = [&](Index j) {
        if (prev[j] != no_index) next[prev[j]] = next[j]; else head[degree[j]] = next[j];
        if (next[j] != no_index) prev[next[j]] = prev[j];
    };
    auto link = [&](Index j) {
        prev[j] = no_index;
        next[j] = head[degree[j]];
        if (next[j] != no_index) prev[next[j]] = j;
        head[degree[j]] = j;
    };
    for (Index j = static_cast<Index>(n); j-- > 0;) link(j);
    BigVector<char> removed(n);
    BigVector<Index> order(n);
    std::size_t low = 0;
    for (std::size_t left = n; left-- > 0;) {
        while (head[low] == no_index) ++low;
        const Index j = head[low];
        unlink(j);
        removed[j] = 1;
        order[left] = j;
        neighbours(j, [&](Index u) {
            if (removed[u]) return;
            unlink(u);
            --degree[u];
            link(u);
        });
        if (low > 0) --low;  // a neighbour may now sit one bucket lower
    }
    return order;
}

} // namespace zel::rt::detail
