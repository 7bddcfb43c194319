// Structural validation of a decoded graph image: the rules that let a restored equation index its
// arrays without ever leaving them. With N nodes, S symbols and R roots:
//
//   1. symbols strictly ascending, byte-wise (so no duplicates);
//   2. node i of arity k: its first k operands below i, the others no_node; a var's slot below S, a
//      seed's below max(S, R); add, mul, hypot, max and min with a <= b (the arena's order);
//   3. every symbol named by exactly one var node;
//   4. at least one root (an equation has an output, and its Hessian reads the first block), every
//      root below N;
//   5. Jacobian: value, partial and zero below N; rowptr of R + 1 entries, from 0, never
//      decreasing, ending at the length of col; columns = S; col as long as partial, each entry
//      below columns, no column repeated back to back within a row;
//   6. Hessians: none, or R blocks, each with value and zero below N, S partials below N, S colours
//      below K = |scatter| / S, scatter a whole multiple of S long (empty when S = 0), cell as long
//      as scatter, one compressed entry (below N) per cell entry that is not all ones, every such
//      cell entry below that count; and, because dense Hessians are rebuilt as
//      H(k, scatter[c*S + k]) = compressed[cell[c*S + k]], every scatter entry that is not all ones
//      is a symbol index below S, and a scatter entry is all ones exactly where its cell entry is;
//   7. Hessian-vector block: value no_node with both vectors empty, or value below N and S partials
//      and S products below N;
//   8. vector-Jacobian block: both vectors empty, or R values and S products below N;
//   9. Jacobian-vector block: both vectors empty, or R values and R products below N;
//  10. every retained object's want is a Want (at most 6);
//  11. the options' enumerations (backend, both levels, veclib, also in every retained object's
//      code-generation record) hold one of their members, so no restored equation carries a
//      backend or level that no code path knows.
#include <algorithm>

#include "rt/archive.hpp"

namespace zel::rt {

namespace {

template <class V>
bool all_below(const V& v, std::uint64_t bound) noexcept {
    return std::all_of(v.begin(), v.end(), [bound](typename V::value_type x) { return std::uint64_t{x} < bound; });
}

bool symbols_ascending(const std::vector<std::string>& symbols) noexcept {
    // std::string compares through char_traits<char>, which orders bytes as unsigned char.
    for (std::size_t i = 1; i < symbols.size(); ++i)
        if (!(symbols[i - 1] < symbols[i])) return false;
    return true;
}

bool nodes_hold(const GraphImage& im) {
    const std::size_t S = im.symbols.size(), R = im.roots.size();
    std::vector<std::uint32_t> named(S, 0);
    for (std::size_t i = 0; i < im.nodes.size(); ++i) {
        const Node& n = im.nodes[i];
        if (static_cast<std::size_t>(n.op) >= op_count) return false;
        const std::uint8_t k = arity(n.op);
        const std::uint32_t operands[3] = {n.a, n.b, n.c};
        for (std::uint8_t j = 0; j < 3; ++j) {
            if (j < k ? operands[j] >= i : operands[j] != no_node) return false;
        }
        if (n.op == Op::var) {
            if (n.slot >= S) return false;
            ++named[n.slot];
        }
        if (n.op == Op::seed && n.slot >= std::max(S, R)) return false;
        if (commutative(n.op) && n.a > n.b) return false;
    }
    return std::all_of(named.begin(), named.end(), [](std::uint32_t c) { return c == 1; });
}

bool jacobian_holds(const JacobianBlock& j, std::size_t N, std::size_t S, std::size_t R) noexcept {
    const Pattern& p = j.pattern;
    if (!all_below(j.value, N) || !all_below(j.partial, N) || j.zero >= N) return false;
    if (p.rowptr.size() != R + 1 || p.rowptr.front() != 0 || p.rowptr.back() != p.col.size()) return false;
    if (!std::is_sorted(p.rowptr.begin(), p.rowptr.end())) return false;
    if (p.columns != S || p.col.size() != j.partial.size() || !all_below(p.col, p.columns)) return false;
    for (std::size_t r = 0; r < R; ++r)
        for (std::uint64_t e = p.rowptr[r] + 1; e < p.rowptr[r + 1]; ++e)
            if (p.col[e] == p.col[e - 1]) return false;
    return true;
}

bool hessian_holds(const HessianBlock& h, std::size_t N, std::size_t S) noexcept {
    const Coloring& g = h.coloring;
    if (h.value >= N || h.zero >= N) return false;
    if (h.partial.size() != S || !all_below(h.partial, N)) return false;
    if (g.color.size() != S) return false;
    if (S == 0 ? !g.scatter.empty() : g.scatter.size() % S != 0) return false;
    if (g.cell.size() != g.scatter.size()) return false;
    const std::size_t colors = S == 0 ? 0 : g.scatter.size() / S;
    if (!all_below(g.color, colors)) return false;
    const auto slots = static_cast<std::size_t>(std::count_if(g.cell.begin(), g.cell.end(),
                                                              [](std::uint64_t c) { return c != no_entry; }));
    if (h.compressed.size() != slots || !all_below(h.compressed, N)) return false;
    for (std::size_t e = 0; e < g.cell.size(); ++e) {
        const bool empty = g.cell[e] == no_entry;
        if (empty != (g.scatter[e] == no_entry)) return false;
        if (!empty && (g.cell[e] >= slots || g.scatter[e] >= S)) return false;
    }
    return true;
}

bool products_hold(const GraphImage& im, std::size_t N, std::size_t S, std::size_t R) noexcept {
    const HvpBlock& hvp = im.hvp;
    if (hvp.value == no_node) {
        if (!hvp.partial.empty() || !hvp.product.empty()) return false;
    } else if (hvp.value >= N || hvp.partial.size() != S || hvp.product.size() != S || !all_below(hvp.partial, N) ||
               !all_below(hvp.product, N)) {
        return false;
    }
    const VjpBlock& vjp = im.vjp;
    if (!(vjp.value.empty() && vjp.product.empty()) &&
        (vjp.value.size() != R || vjp.product.size() != S || !all_below(vjp.value, N) || !all_below(vjp.product, N)))
        return false;
    const JvpBlock& jvp = im.jvp;
    if (!(jvp.value.empty() && jvp.product.empty()) &&
        (jvp.value.size() != R || jvp.product.size() != R || !all_below(jvp.value, N) || !all_below(jvp.product, N)))
        return false;
    return true;
}

bool codegen_holds(const jit::Codegen& c) noexcept {
    return static_cast<unsigned>(c.opt_level) <= static_cast<unsigned>(jit::Level::O3) &&
           static_cast<unsigned>(c.codegen_level) <= static_cast<unsigned>(jit::Level::O3) &&
           static_cast<unsigned>(c.veclib) <= static_cast<unsigned>(jit::VecLib::LIBMVEC);
}

bool options_hold(const GraphImage& im) noexcept {
    return static_cast<unsigned>(im.options.backend) <= static_cast<unsigned>(jit::Backend::DEVICE) &&
           codegen_holds(im.options.codegen) &&
           std::all_of(im.objects.begin(), im.objects.end(),
                       [](const jit::RetainedObject& o) { return codegen_holds(o.codegen); });
}

} // namespace

std::expected<void, errc> validate_image(const GraphImage& im) {
    const std::size_t N = im.nodes.size(), S = im.symbols.size(), R = im.roots.size();
    bool ok = symbols_ascending(im.symbols) && nodes_hold(im) && R > 0 && all_below(im.roots, N) &&
              jacobian_holds(im.jacobian, N, S, R);
    if (ok && im.hessians) {
        ok = im.hessians->size() == R &&
             std::all_of(im.hessians->begin(), im.hessians->end(),
                         [&](const HessianBlock& h) { return hessian_holds(h, N, S); });
    }
    ok = ok && products_hold(im, N, S, R) &&
         std::all_of(im.objects.begin(), im.objects.end(),
                     [](const jit::RetainedObject& o) { return o.want < want_count; }) &&
         options_hold(im);
    if (!ok) return std::unexpected(errc::archive_corrupt);
    return {};
}

} // namespace zel::rt
