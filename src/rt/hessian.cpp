// Hessian blocks: the structural sparsity of one output's Hessian, its column colouring by the
// core library, and one reverse sweep per colour whose gradient holds that colour's entries.
#include <algorithm>
#include <iterator>
#include <utility>

#include "rt/derive.hpp"
#include "rt/hessian.hpp"
#include "rt/color_pattern.hpp"
#include "rt/operand_closure.hpp"
#include "rt/color_sweeps.hpp"
#include "zel/corelib.hpp"
#include "zel/big_memory.hpp"
#include "zel/invariant.hpp"

namespace zel::rt {

namespace {

/// A dependency set: the symbols a node's value depends on. Small sets are a sorted list, and a
/// set turns into n bits once its list would take more memory than the bits, so a model of
/// 10^6 symbols whose nodes each depend on a few pays for a few, and a running sum over all of
/// them pays n / 8 bytes once.
class DepSet {
public:
    DepSet() = default;
    DepSet(const DepSet&) = default;
    DepSet& operator=(const DepSet&) = default;
    // Moves that cannot throw, so a growing pool moves its sets instead of copying each one.
    DepSet(DepSet&&) noexcept = default;
    DepSet& operator=(DepSet&&) noexcept = default;

    bool dense() const noexcept { return !bits_.empty(); }
    bool empty() const noexcept { return dense() ? size_ == 0 : list_.empty(); }

    static DepSet single(std::uint32_t k) {
        DepSet d;
        d.list_.push_back(k);
        return d;
    }

    /// Adds every symbol of `other`; `n` symbols in all.
    void unite(const DepSet& other, std::size_t n) {
        if (other.empty()) return;
        if (other.dense() && !dense()) {
            DepSet merged = other;
            for (const std::uint32_t k : list_) merged.insert_dense(k);
            *this = std::move(merged);
            return;
        }
        if (dense()) {
            if (other.dense()) {
                bits_ |= other.bits_;
                size_ = bits_.count();
            } else {
                for (const std::uint32_t k : other.list_) insert_dense(k);
            }
            return;
        }
        // Members below the other set's smallest stay where they are; only the rest is merged. A
        // running sum whose terms come in index order (the common case) then appends, where a
        // merge into a new list would copy the whole sum's set for every term.
        const std::vector<std::uint32_t>& add = other.list_;
        const auto from = static_cast<std::size_t>(std::lower_bound(list_.begin(), list_.end(), add.front()) - list_.begin());
        if (from == list_.size()) {
            list_.insert(list_.end(), add.begin(), add.end());
        } else {
            std::vector<std::uint32_t> tail;
            tail.reserve(list_.size() - from + add.size());
            std::set_union(list_.begin() + static_cast<std::ptrdiff_t>(from), list_.end(), add.begin(), add.end(),
                           std::back_inserter(tail));
            list_.resize(from);
            list_.insert(list_.end(), tail.begin(), tail.end());
        }
        // Four bytes a member against one bit a symbol.
        if (list_.size() > n / 32 + 8) {
            bits_.resize(n);
            for (const std::uint32_t k : list_) bits_.set(k);
            size_ = list_.size();
            std::vector<std::uint32_t>().swap(list_);
        }
    }

    std::size_t size() const noexcept { return dense() ? size_ : list_.size(); }

    bool contains(std::uint32_t k) const noexcept {
        return dense() ? bits_.test(k) : std::binary_search(list_.begin(), list_.end(), k);
    }

    bool is_subset_of(const DepSet& other) const {
        // Sizes first: a running sum's large set meets many small ones, and must not be walked.
        if (size() > other.size()) return false;
        if (dense() && other.dense()) return bits_.is_subset_of(other.bits_);
        if (!dense() && !other.dense()) return std::includes(other.list_.begin(), other.list_.end(), list_.begin(), list_.end());
        bool all = true;
        each([&](std::uint32_t k) { all = all && other.contains(k); });
        return all;
    }

    template <class F>
    void each(F&& f) const {
        if (dense()) {
            for (auto k = bits_.find_first(); k != Bits::npos; k = bits_.find_next(k)) f(static_cast<std::uint32_t>(k));
        } else {
            for (const std::uint32_t k : list_) f(k);
        }
    }

    /// The members in ascending order.
    void list(std::vector<std::uint32_t>& out) const {
        out.clear();
        each([&](std::uint32_t k) { out.push_back(k); });
    }

private:
    void insert_dense(std::uint32_t k) {
        if (!bits_.test(k)) {
            bits_.set(k);
            ++size_;
        }
    }

    std::vector<std::uint32_t> list_;  ///< ascending, while the set is sparse
    Bits bits_;                        ///< n bits once dense; empty while sparse
    std::size_t size_ = 0;             ///< members, while dense
};

/// The dependency set of every node, as a 4-byte handle per node into a pool of the sets alive
/// at once. A set is dropped after its last reader, so the pool follows the graph's width; a
/// table of sets indexed by node would cost some 80 bytes for each of tens of millions of nodes,
/// nearly all of them empty by the time it is full.
class DepTable {
public:
    explicit DepTable(std::size_t count) : handle_(count, none) {}

    /// D(x); the empty set for a node without one (constants, seeds, comparisons, dropped sets).
    const DepSet& operator[](std::uint32_t x) const noexcept {
        const std::uint32_t h = handle_[x];
        return h == none ? empty_ : pool_[h];
    }
    /// D(x) moved out, its place freed.
    DepSet take(std::uint32_t x) {
        const std::uint32_t h = handle_[x];
        if (h == none) return DepSet();
        handle_[x] = none;
        free_.push_back(h);
        return std::move(pool_[h]);
    }
    void drop(std::uint32_t x) { (void)take(x); }
    void put(std::uint32_t i, DepSet&& d) {
        if (d.empty()) return;
        std::uint32_t h;
        if (!free_.empty()) {
            h = free_.back();
            free_.pop_back();
            pool_[h] = std::move(d);
        } else {
            h = static_cast<std::uint32_t>(pool_.size());
            pool_.push_back(std::move(d));
        }
        handle_[i] = h;
    }

private:
    static constexpr std::uint32_t none = 0xFFFFFFFFu;
    BigVector<std::uint32_t> handle_;
    BigVector<DepSet> pool_;
    std::vector<std::uint32_t> free_;
    DepSet empty_;
};

/// The marked pairs, row by row: each row gathers its columns with repeats, and is sorted and
/// made unique whenever it has doubled since the last time, so a row never holds more than
/// twice its distinct columns plus the latest marks. The rows' lists come from a pool whose
/// chunks are on huge pages: a million lists from the heap cost a fault every 4 KB.
class Rows {
public:
    explicit Rows(std::size_t n) : cols_(n, &pool_), clean_(n) {}

    /// Marks A × B and B × A.
    void mark(const DepSet& a, const DepSet& b) {
        a.list(la_);
        b.list(lb_);
        spread(la_, lb_);
        if (&a != &b) spread(lb_, la_);
    }

    SparsePattern finish() {
        SparsePattern p;
        p.n = cols_.size();
        p.rowptr.reserve(p.n + 1);  // holds its leading 0 already
        std::size_t total = 0;
        for (std::size_t j = 0; j < p.n; ++j) {
            tidy(j);
            total += cols_[j].size();
        }
        p.col.reserve(total);
        for (std::size_t j = 0; j < p.n; ++j) {
            p.col.insert(p.col.end(), cols_[j].begin(), cols_[j].end());
            cols_[j].clear();
            cols_[j].shrink_to_fit();
            p.rowptr.push_back(p.col.size());
        }
        return p;
    }

private:
    void spread(const std::vector<std::uint32_t>& rows, const std::vector<std::uint32_t>& cols) {
        for (const std::uint32_t j : rows) {
            std::pmr::vector<std::uint32_t>& row = cols_[j];
            row.insert(row.end(), cols.begin(), cols.end());
            if (row.size() >= 2 * clean_[j] + 64) tidy(j);
        }
    }

    void tidy(std::size_t j) {
        std::pmr::vector<std::uint32_t>& row = cols_[j];
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        clean_[j] = row.size();
    }

    BigChunkResource chunks_;
    std::pmr::unsynchronized_pool_resource pool_{{.max_blocks_per_chunk = std::size_t{1} << 20,
                                                   .largest_required_pool_block = 4096},
                                                  &chunks_};
    std::pmr::vector<std::pmr::vector<std::uint32_t>> cols_;
    BigVector<std::size_t> clean_;  ///< distinct columns of each row at its last tidying
    std::vector<std::uint32_t> la_, lb_;
};

} // namespace

SparsePattern hessian_pattern(const Builder& arena, std::uint32_t o) { return hessian_pattern(arena, std::span(&o, 1)); }

SparsePattern hessian_pattern(const Builder& arena, std::span<const std::uint32_t> outputs) {
    const std::size_t n = arena.names().size();
    Rows rows(n);
    // Nothing above the last output is reachable.
    const std::size_t count = outputs.empty() ? 0 : std::size_t{*std::max_element(outputs.begin(), outputs.end())} + 1;

    // One pass over what any output reaches: the marks a node makes follow from its operands'
    // dependency sets alone, whichever output reaches it, so the pattern is the union of the
    // outputs' patterns in time and memory that follow one model, not one model per output.
    Bits reach(count);
    for (const std::uint32_t o : outputs) reach.set(o);
    close_under_operands(arena, reach);

    // The last reachable user of each node, so a dependency set is freed (or moved into its
    // user) once nothing else will read it: peak memory follows the graph's width, not its size.
    BigVector<std::uint32_t> last_use(count, no_node);
    for (auto i = reach.find_first(); i != Bits::npos; i = reach.find_next(i)) {
        const Node& m = arena[static_cast<std::uint32_t>(i)];
        for (const std::uint32_t x : {m.a, m.b, m.c})
            if (x != no_node) last_use[x] = static_cast<std::uint32_t>(i);
    }

    DepTable dep(count);
    // closed[i]: D(i) × D(i) is known to be marked already, so marks inside it can be skipped.
    // Results are unchanged; deep non-linear chains over saturated sets then cost one set
    // operation per node instead of |D|² marks.
    BigVector<char> closed(count);
    // D(x) for a user at index i: moved out when i is its last reader, copied otherwise.
    auto take = [&](std::uint32_t x, std::size_t i) -> DepSet {
        if (last_use[x] == i) return dep.take(x);
        return dep[x];
    };
    auto release = [&](std::uint32_t x, std::size_t i) {
        if (x != no_node && last_use[x] == i) dep.drop(x);
    };
    // Whether D(x) ∪ D(y) × itself is already marked: true when a closed side covers the other.
    auto union_closed = [&](std::uint32_t x, std::uint32_t y) {
        if (x == y) return closed[x] != 0;
        return (closed[x] && dep[y].is_subset_of(dep[x])) || (closed[y] && dep[x].is_subset_of(dep[y]));
    };

    for (auto i = reach.find_first(); i != Bits::npos; i = reach.find_next(i)) {
        const Node& m = arena[static_cast<std::uint32_t>(i)];
        DepSet d;
        bool done = false;
        // A binary operation: `cross` marks what the operation's own second derivatives add
        // before D(i) is formed; `whole` operations mark all of D(i) × D(i) afterwards.
        auto binary = [&](auto cross, bool whole) {
            done = union_closed(m.a, m.b);
            if (!done) cross();
            d = take(m.a, i);
            if (m.b != m.a) d.unite(dep[m.b], n);
            if (whole) {
                if (!done) rows.mark(d, d);
                done = true;
            }
        };
        auto unary = [&](bool linear) {
            d = take(m.a, i);
            done = closed[m.a] != 0;
            if (!linear) {
                if (!done) rows.mark(d, d);
                done = true;
            }
        };
        switch (m.op) {
        case Op::constant:
        case Op::seed:
            done = true;  // the empty set
            break;
        case Op::var: d = DepSet::single(m.slot); break;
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
        case Op::floor:
        case Op::ceil:
        case Op::round:
        case Op::trunc:
            done = true;  // piecewise constant: no derivative flows through
            break;
        // mod is a − b × floor(a / b): piecewise linear, second derivatives only its operands'.
        case Op::add:
        case Op::mod: binary([] {}, false); break;
        case Op::mul: binary([&] { rows.mark(dep[m.a], dep[m.b]); }, false); break;
        case Op::div:
            binary(
                [&] {
                    rows.mark(dep[m.a], dep[m.b]);
                    rows.mark(dep[m.b], dep[m.b]);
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
            if (m.c != m.b) d.unite(dep[m.c], n);
            break;
        }
        release(m.a, i);
        release(m.b, i);
        release(m.c, i);
        dep.put(static_cast<std::uint32_t>(i), std::move(d));
        closed[i] = done;
    }
    return rows.finish();
}

HessianBlock hessian_block(Builder& arena, std::uint32_t o, const GradientRow* row) {
    ZEL_ASSERT(!row || row->value == o);
    AdjointTable table;
    GradientRow g = row ? *row : gradient_row(arena, o, table);
    Coloring coloring = color_pattern(hessian_pattern(arena, o));

    const std::size_t n = g.partial.size();
    const std::size_t colors = coloring.colors();
    ZEL_ASSERT(coloring.color.size() == n && coloring.scatter.size() == colors * n && coloring.cell.size() == colors * n);

    const std::uint32_t zero = arena.constant(0.0);
    std::size_t slots = 0;
    for (const auto c : coloring.cell) slots += c != no_entry;
    BigVector<std::uint32_t> compressed(slots, zero);

    // Component k of colour c's sweep sums H(k, j) over the colour's columns j, of which at
    // most one, the one `scatter` names, is non-zero.
    sweep_colors(arena, g.partial, coloring.color, colors, table, [&](std::size_t c, const GradientRow& h) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t e = c * n + k;
            if (coloring.scatter[e] == no_entry) continue;
            ZEL_ASSERT(coloring.cell[e] < slots);
            compressed[coloring.cell[e]] = h.partial[k];
        }
    });

    HessianBlock block;
    block.value = o;
    block.partial = std::move(g.partial);
    block.compressed = std::move(compressed);
    block.coloring = std::move(coloring);
    block.zero = zero;
    return block;
}

} // namespace zel::rt
