// Colouring glue: a Hessian pattern goes to the core library as bit sets while those stay small,
// and as adjacency lists once n bit sets of n bits would cost more than a few megabytes (1.25 GB
// at 10^5 symbols). Both entry points give the same colouring.
#include "rt/derive.hpp"
#include "rt/hessian.hpp"
#include "rt/color_pattern.hpp"
#include "zel/corelib.hpp"
#include "rt/operand_closure.hpp"

namespace zel::rt {

Coloring color_pattern(const SparsePattern& pattern) {
    const std::size_t n = pattern.n;
    if (n == 0 || n > bit_set_budget * 8 / n) return color_columns(pattern.view());
    std::vector<Bits> bits(n, Bits(n));
    for (std::size_t k = 0; k < n; ++k)
        for (std::uint64_t e = pattern.rowptr[k]; e < pattern.rowptr[k + 1]; ++e) bits[k].set(pattern.col[e]);
    return color_columns(bits);
}

} // namespace zel::rt
