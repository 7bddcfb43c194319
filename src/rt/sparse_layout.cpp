// CSR layouts of Jacobians and Hessians from their entry patterns, and the gather of one point's
// entries into CSR values.
#include "rt/sparse_layout.hpp"

#include <algorithm>
#include <utility>

#include "zel/coloring.hpp"

namespace zel::rt {

namespace {

/// Fills `layout` from elements grouped by row (`layout.indptr` already set, and columns and
/// entries in the order a dense result writes them within each row): sorts each row by column,
/// keeping the later of two elements with one column (the one the dense result keeps), and
/// closes the gaps that dropped elements leave.
void settle_rows(SparseLayout& layout) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> row;
    std::uint64_t out = 0;
    for (std::size_t r = 0; r < layout.rows; ++r) {
        const std::uint64_t first = layout.indptr[r], last = layout.indptr[r + 1];
        layout.indptr[r] = out;
        bool ascending = true;
        for (std::uint64_t p = first + 1; p < last && ascending; ++p)
            ascending = layout.indices[p - 1] < layout.indices[p];
        if (ascending) {
            // The common case (every built block): the row moves down over the dropped elements.
            for (std::uint64_t p = first; p < last; ++p, ++out) {
                layout.indices[out] = layout.indices[p];
                layout.entry[out] = layout.entry[p];
            }
            continue;
        }
        row.clear();
        for (std::uint64_t p = first; p < last; ++p) row.emplace_back(layout.indices[p], layout.entry[p]);
        std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t t = 0; t < row.size(); ++t) {
            if (t + 1 < row.size() && row[t + 1].first == row[t].first) continue;  // a later write wins
            layout.indices[out] = row[t].first;
            layout.entry[out] = row[t].second;
            ++out;
        }
    }
    layout.indptr[layout.rows] = out;
    layout.indices.resize(out);
    layout.entry.resize(out);
}

} // namespace

SparseLayout jacobian_layout(const Pattern& pattern, std::size_t outputs) {
    SparseLayout layout;
    layout.rows = outputs;
    layout.columns = pattern.columns;
    layout.indptr.assign(pattern.rowptr.begin(), pattern.rowptr.end());
    layout.indptr.resize(outputs + 1, pattern.rowptr.empty() ? 0 : pattern.rowptr.back());
    layout.indices.assign(pattern.col.begin(), pattern.col.end());
    layout.entry.resize(pattern.col.size());
    for (std::size_t e = 0; e < layout.entry.size(); ++e) layout.entry[e] = e;
    settle_rows(layout);
    return layout;
}

SparseLayout hessian_layout(std::span<const std::uint64_t> color, std::span<const std::uint64_t> scatter,
                            std::span<const std::uint64_t> cell, std::size_t symbols) {
    SparseLayout layout;
    layout.rows = symbols;
    layout.columns = symbols;
    layout.indptr.assign(symbols + 1, 0);
    const std::size_t colors = color.empty() || symbols == 0 ? 0 : scatter.size() / symbols;
    // A counting sort by row that keeps the colour order within each row: the dense recovery's
    // write order, colour by colour.
    for (std::size_t c = 0; c < colors; ++c)
        for (std::size_t k = 0; k < symbols; ++k)
            if (scatter[c * symbols + k] != no_entry) ++layout.indptr[k + 1];
    for (std::size_t k = 0; k < symbols; ++k) layout.indptr[k + 1] += layout.indptr[k];
    layout.indices.resize(layout.indptr[symbols]);
    layout.entry.resize(layout.indptr[symbols]);
    std::vector<std::uint64_t> fill(layout.indptr.begin(), layout.indptr.end() - 1);
    for (std::size_t c = 0; c < colors; ++c)
        for (std::size_t k = 0; k < symbols; ++k) {
            const std::size_t e = c * symbols + k;
            if (scatter[e] == no_entry) continue;
            const std::uint64_t p = fill[k]++;
            layout.indices[p] = static_cast<std::uint32_t>(scatter[e]);
            layout.entry[p] = cell[e];
        }
    settle_rows(layout);
    return layout;
}

SparseLayout pattern_union(std::span<const SparseLayout> layouts) {
    SparseLayout merged;
    if (layouts.empty()) return merged;
    merged.rows = layouts.front().rows;
    merged.columns = layouts.front().columns;
    merged.indptr.assign(merged.rows + 1, 0);
    std::vector<std::uint32_t> row;
    for (std::size_t r = 0; r < merged.rows; ++r) {
        row.clear();
        for (const SparseLayout& l : layouts)
            row.insert(row.end(), l.indices.begin() + static_cast<std::ptrdiff_t>(l.indptr[r]),
                       l.indices.begin() + static_cast<std::ptrdiff_t>(l.indptr[r + 1]));
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        merged.indices.insert(merged.indices.end(), row.begin(), row.end());
        merged.indptr[r + 1] = merged.indices.size();
    }
    return merged;
}

void gather_entries(const SparseLayout& layout, const double* entries, double* data) noexcept {
    for (std::size_t p = 0; p < layout.entry.size(); ++p) data[p] = entries[layout.entry[p]];
}

} // namespace zel::rt
