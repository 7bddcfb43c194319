// Jacobian scatter and Hessian recovery: compressed entry columns into dense arrays.
#include "rt/scatter.hpp"

#include <algorithm>
#include <functional>

namespace zel::rt {

void scatter_jacobian(const double* entries, double* J, const Pattern& pattern, std::size_t outputs,
                      std::uint64_t count) noexcept {
    const std::size_t symbols = pattern.columns;
    if (outputs * symbols == 0) return;
    // One point is the optimiser's case: one pass per row that stores each entry and clears the
    // gaps before it (a copy call per entry, or a separate clearing pass, costs more than the
    // whole kernel of a small model). A row whose columns are not ascending (read from a file)
    // is cleared whole and then scattered.
    if (count == 1) {
        for (std::size_t r = 0; r < outputs; ++r) {
            double* row = J + r * symbols;
            const std::uint64_t begin = pattern.rowptr[r], end = pattern.rowptr[r + 1];
            // A dense row (a gradient's, mostly) is its entries in order: one branch-free check
            // of its columns and one copy.
            if (end - begin == symbols) {
                bool dense = true;
                for (std::size_t c = 0; c < symbols; ++c) dense &= pattern.col[begin + c] == c;
                if (dense) {
                    std::copy_n(entries + begin, symbols, row);
                    continue;
                }
            }
            std::size_t next = 0;  // first column not yet written
            std::uint64_t e = begin;
            for (; e < end; ++e) {
                const std::size_t c = pattern.col[e];
                if (c < next) break;
                for (; next < c; ++next) row[next] = 0.0;
                row[c] = entries[e];
                next = c + 1;
            }
            if (e == end) {
                for (; next < symbols; ++next) row[next] = 0.0;
                continue;
            }
            std::fill(row, row + symbols, 0.0);
            for (e = begin; e < end; ++e) row[pattern.col[e]] = entries[e];
        }
        return;
    }
    // Only the structural zeros are cleared: a dense row clears nothing.
    zero_structural(pattern, J, outputs, count);
    for (std::size_t r = 0; r < outputs; ++r)
        for (std::uint64_t e = pattern.rowptr[r]; e < pattern.rowptr[r + 1]; ++e)
            std::copy_n(entries + e * count, count, J + (r * symbols + pattern.col[e]) * count);
}

void jacobian_targets(const Pattern& pattern, double* J, std::uint64_t count, std::span<double*> out) noexcept {
    const std::size_t symbols = pattern.columns;
    for (std::size_t r = 0; r + 1 < pattern.rowptr.size(); ++r)
        for (std::uint64_t e = pattern.rowptr[r]; e < pattern.rowptr[r + 1]; ++e)
            out[e] = J + (r * symbols + pattern.col[e]) * count;
}

void zero_structural(const Pattern& pattern, double* J, std::size_t outputs, std::uint64_t count) noexcept {
    const std::size_t symbols = pattern.columns;
    for (std::size_t r = 0; r < outputs; ++r) {
        double* row = J + r * symbols * count;
        const auto first = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[r]);
        const auto last = pattern.col.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[r + 1]);
        // Built blocks list a row's columns ascending, so the gaps between them are the zeros. A
        // row read from a file need not be; then the whole row is cleared (evaluation writes the
        // entries afterwards).
        if (!std::is_sorted(first, last, std::less_equal<std::uint32_t>{}) && first != last) {
            std::fill(row, row + symbols * count, 0.0);
            continue;
        }
        std::size_t next = 0;  // first column of this row not yet accounted for
        for (auto c = first; c != last; ++c) {
            std::fill(row + next * count, row + std::size_t{*c} * count, 0.0);
            next = std::size_t{*c} + 1;
        }
        std::fill(row + next * count, row + symbols * count, 0.0);
    }
}

void recover_hessian(const double* entries, double* H, std::span<const std::uint64_t> color,
                     std::span<const std::uint64_t> scatter, std::span<const std::uint64_t> cell,
                     std::size_t symbols, std::uint64_t count) noexcept {
    const std::size_t colors = color.empty() ? 0 : scatter.size() / color.size();
    // One point: row by row, each row cleared and then given its entries while it is still in
    // the first-level cache. Clearing the whole array first would leave the entries' lines to
    // be fetched again from memory for a Hessian larger than the caches.
    if (count == 1) {
        for (std::size_t k = 0; k < symbols; ++k) {
            double* row = H + k * symbols;
            std::fill_n(row, symbols, 0.0);
            for (std::size_t c = 0; c < colors; ++c) {
                const std::uint64_t j = scatter[c * symbols + k];
                if (j != no_entry) row[j] = entries[cell[c * symbols + k]];
            }
        }
        return;
    }
    std::fill_n(H, symbols * symbols * count, 0.0);
    for (std::size_t c = 0; c < colors; ++c)
        for (std::size_t k = 0; k < symbols; ++k) {
            const std::uint64_t j = scatter[c * symbols + k];
            if (j == no_entry) continue;
            std::copy_n(entries + cell[c * symbols + k] * count, count, H + (k * symbols + j) * count);
        }
}

} // namespace zel::rt
