// Hessian blocks: the structural sparsity of one output's Hessian, its column colouring by the
// core library, and one reverse sweep per colour whose gradient holds that colour's entries.
#include <utility>

#include "zel/blocks.hpp"
#include "zel/corelib.hpp"
#include "zel/invariant.hpp"

namespace zel::rt {

namespace {

// Marks A × B into the pattern: sets (j, k) and (k, j) for every j of A and k of B. The set bits
// of each side are listed once (find-first/find-next over 64-bit words) and the pairs walked from
// the lists; a side with more bits than words is OR-ed in word by word instead.
class Marker {
public:
    explicit Marker(std::vector<Bits>& pattern) : pattern_(pattern) {}

    void operator()(const Bits& a, const Bits& b) {
        list(a, ia_);
        list(b, ib_);
        spread(ia_, b, ib_);
        if (&a != &b) spread(ib_, a, ia_);
    }

private:
    static void list(const Bits& s, std::vector<std::size_t>& out) {
        out.clear();
        for (auto j = s.find_first(); j != Bits::npos; j = s.find_next(j)) out.push_back(j);
    }
    // For every row j of `rows`, sets the bits of `cols` (given as a set and as its list).
    void spread(const std::vector<std::size_t>& rows, const Bits& cols, const std::vector<std::size_t>& list) {
        const bool dense = list.size() > cols.num_blocks();
        for (const std::size_t j : rows) {
            if (dense) {
                pattern_[j] |= cols;
            } else {
                for (const std::size_t k : list) pattern_[j].set(k);
            }
        }
    }

    std::vector<Bits>& pattern_;
    std::vector<std::size_t> ia_, ib_;
};

} // namespace

std::vector<Bits> hessian_pattern(const Builder& arena, std::uint32_t o) {
    const std::size_t n = arena.names().size();
    std::vector<Bits> pattern(n, Bits(n));
    const std::size_t count = static_cast<std::size_t>(o) + 1;  // nothing above o is reachable

    Bits reach(count);
    reach.set(o);
    close_under_operands(arena, reach);

    // The last reachable user of each node, so a dependency set is freed (or moved into its
    // user) once nothing else will read it: peak memory follows the graph's width, not its size.
    std::vector<std::uint32_t> last_use(count, no_node);
    for (auto i = reach.find_first(); i != Bits::npos; i = reach.find_next(i)) {
        const Node& m = arena[static_cast<std::uint32_t>(i)];
        for (const std::uint32_t x : {m.a, m.b, m.c})
            if (x != no_node) last_use[x] = static_cast<std::uint32_t>(i);
    }

    Marker mark(pattern);
    std::vector<Bits> dep(count);  // unassigned sets stay empty (size 0)
    // closed[i]: D(i) × D(i) is known to be marked already, so marks inside it can be skipped.
    // Results are unchanged; deep non-linear chains over saturated sets then cost one set
    // operation per node instead of |D|² bits.
    std::vector<char> closed(count, 0);
    // D(x) for a user at index i: moved out when i is its last reader, copied otherwise.
    auto take = [&](std::uint32_t x, std::size_t i) -> Bits {
        if (last_use[x] == i) return std::move(dep[x]);
        return dep[x];
    };
    auto release = [&](std::uint32_t x, std::size_t i) {
        if (x != no_node && last_use[x] == i) Bits().swap(dep[x]);
    };
    // Whether D(x) ∪ D(y) × itself is already marked: true when a closed side covers the other.
    auto union_closed = [&](std::uint32_t x, std::uint32_t y) {
        if (x == y) return closed[x] != 0;
        return (closed[x] && dep[y].is_subset_of(dep[x])) || (closed[y] && dep[x].is_subset_of(dep[y]));
    };

    for (auto i = reach.find_first(); i != Bits::npos; i = reach.find_next(i)) {
        const Node& m = arena[static_cast<std::uint32_t>(i)];
        Bits d;
        bool done = false;
        // A binary operation: `cross` marks what the operation's own second derivatives add
        // before D(i) is formed; `whole` operations mark all of D(i) × D(i) afterwards.
        auto binary = [&](auto cross, bool whole) {
            done = union_closed(m.a, m.b);
            if (!done) cross();
            d = take(m.a, i);
            if (m.b != m.a) d |= dep[m.b];
            if (whole) {
                if (!done) mark(d, d);
                done = true;
            }
        };
        auto unary = [&](bool linear) {
            d = take(m.a, i);
            done = closed[m.a] != 0;
            if (!linear) {
                if (!done) mark(d, d);
                done = true;
            }
        };
        switch (m.op) {
        case Op::constant:
        case Op::seed:
            d.resize(n);
            done = true;  // the empty set
            break;
        case Op::var:
            d.resize(n);
            d.set(m.slot);
            break;
        case Op::neg: unary(true); break;
        case Op::abs:
        case Op::sign:
        case Op::sqrt:
#define ZEL_LIBM_CASE(name) case Op::name:
            ZEL_LIBM_UNARY(ZEL_LIBM_CASE)
            unary(false);
            break;
        case Op::lt:
        case Op::le:
            d.resize(n);  // a comparison is piecewise constant
            done = true;
            break;
        case Op::add: binary([] {}, false); break;
        case Op::mul: binary([&] { mark(dep[m.a], dep[m.b]); }, false); break;
        case Op::div:
            binary(
                [&] {
                    mark(dep[m.a], dep[m.b]);
                    mark(dep[m.b], dep[m.b]);
                },
                false);
            break;
        case Op::max:
        case Op::min:
            ZEL_LIBM_BINARY(ZEL_LIBM_CASE)
#undef ZEL_LIBM_CASE
            binary([] {}, true);
            break;
        case Op::select:
            // The value depends on both branches; the condition adds nothing.
            done = union_closed(m.b, m.c);
            d = take(m.b, i);
            if (m.c != m.b) d |= dep[m.c];
            break;
        }
        release(m.a, i);
        release(m.b, i);
        release(m.c, i);
        dep[i] = std::move(d);
        closed[i] = done;
    }
    return pattern;
}

HessianBlock hessian_block(Builder& arena, std::uint32_t o) {
    GradientRow g = gradient_row(arena, o);
    const std::vector<Bits> pattern = hessian_pattern(arena, o);
    Coloring coloring = color_columns(pattern);

    const std::size_t n = g.partial.size();
    const std::size_t colors = coloring.colors();
    ZEL_ASSERT(coloring.color.size() == n && coloring.scatter.size() == colors * n && coloring.cell.size() == colors * n);

    const std::uint32_t zero = arena.constant(0.0);
    std::size_t slots = 0;
    for (const auto c : coloring.cell) slots += c != no_entry;
    std::vector<std::uint32_t> compressed(slots, zero);

    // Columns of each colour, ascending.
    std::vector<std::vector<std::uint32_t>> members(colors);
    for (std::size_t j = 0; j < n; ++j) members[coloring.color[j]].push_back(static_cast<std::uint32_t>(j));

    for (std::size_t c = 0; c < colors; ++c) {
        // The sum of the colour's gradient entries; differentiated once more, component k is
        // the sum of H(k, j) over the colour's columns j, of which at most one is non-zero.
        std::uint32_t sum;
        if (members[c].empty()) {
            sum = arena.constant(0.0);
        } else {
            sum = node_in(arena, apply_binary(Op::add, Expr::literal(0.0), Expr::at(arena, g.partial[members[c][0]])));
            for (std::size_t t = 1; t < members[c].size(); ++t) sum = arena.make(Op::add, sum, g.partial[members[c][t]]);
        }
        const GradientRow h = gradient_row(arena, sum);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t e = c * n + k;
            if (coloring.scatter[e] == no_entry) continue;
            ZEL_ASSERT(coloring.cell[e] < slots);
            compressed[coloring.cell[e]] = h.partial[k];
        }
    }

    HessianBlock block;
    block.value = o;
    block.partial = std::move(g.partial);
    block.compressed = std::move(compressed);
    block.coloring = std::move(coloring);
    block.zero = zero;
    return block;
}

} // namespace zel::rt
