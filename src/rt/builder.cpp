// Node arena: hashing, interning, folding and rewrite rules, symbol naming, the current arena.
#include "rt/builder.hpp"
#include "zel/big_memory.hpp"
#include "zel/invariant.hpp"

#include "rt/scalar_rules.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace zel::rt {

namespace {

constexpr std::uint64_t empty_entry = ~std::uint64_t{0};

/// Pending entries before a flush, and the size of their table (load at most one half); only a
/// lookup of at least `batched_lookup` entries (8 MB, well past the caches) takes new nodes in
/// batches, so a small arena never pays for the pending table.
constexpr std::size_t pending_batch = std::size_t{1} << 14;
constexpr unsigned pending_bits = 15;
constexpr std::size_t batched_lookup = std::size_t{1} << 20;

/// Nodes between restarts of the worker faulting in node records ahead of the builder, and the
/// nodes it faults in each time (64 MB of records, prefault_bytes: a worker's least task). It
/// first starts once an arena holds a window of nodes, so that the pages it faults in past the
/// last node (a window at most) are never more than the arena's own.
constexpr std::size_t ahead_step = std::size_t{1} << 20;
constexpr std::size_t ahead_window = 2 * ahead_step;
static_assert(ahead_window * sizeof(Node) >= prefault_bytes);

/// The operand that tells where to look for a node (its key): the newest of its operands that is
/// not a constant, or `no_node` for a leaf. Equal nodes have equal operands, so they share it.
/// Constants are passed over because they stand beside a great many nodes, and an array
/// operation makes its number's constant after the elements it combines them with exist: were
/// the constant the key of `100 * m[i]` for every i, each of those nodes would be looked up in
/// the table, whereas the key `m[i]` makes each new without looking. (A node of constants alone
/// folds to a constant, so it is rarely made; its newest operand is its key.)
inline std::uint32_t key_operand(const Node* nodes, const Node& n) noexcept {
    const auto newer = [nodes](std::uint32_t p, std::uint32_t q) {
        if (p < q) std::swap(p, q);  // p is the newer
        return nodes[p].op == Op::constant && nodes[q].op != Op::constant ? q : p;
    };
    switch (arity(n.op)) {
    case 0: return no_node;
    case 1: return n.a;
    case 2: return newer(n.a, n.b);
    default: return newer(newer(n.a, n.b), n.c);
    }
}

constexpr std::uint64_t lookup_entry(std::uint64_t hash, std::uint32_t index) noexcept {
    return (hash & 0xFFFFFFFF00000000ull) | index;
}

constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
    std::uint64_t t = v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    t ^= h;
    t *= 0xFF51AFD7ED558CCDull;
    return t ^ (t >> 33);
}

// "x is k" of the rewrite rules: a constant comparing equal to k (so -0.0 is 0, NaN is nothing).
bool is_value(const Builder& arena, std::uint32_t i, double k) noexcept {
    if (i == no_node) return false;
    const Node& n = arena[i];
    return n.op == Op::constant && n.value == k;
}

/// floor, ceil, round and trunc: each gives a whole number, ±inf or NaN.
constexpr bool is_rounding(Op op) noexcept {
    return op == Op::floor || op == Op::ceil || op == Op::round || op == Op::trunc;
}

thread_local std::shared_ptr<Builder> tls_current;

/// Room for `want` elements in `v`, growing it at least twofold: a model that names vectors many
/// times in a row must not move the whole list each time.
template <class Vector>
void room_for(Vector& v, std::size_t want) {
    if (v.capacity() >= want) return;
    want = std::max(want, 2 * v.capacity());
    if constexpr (std::is_same_v<Vector, std::vector<typename Vector::value_type>>)
        reserve_advised(v, want);
    else
        v.reserve(want);
}

/// Linear probing from `home` to the first free place of `table`, which takes `entry`.
void place_in(std::span<std::uint64_t> table, std::uint64_t entry, std::size_t home) noexcept {
    const std::size_t mask = table.size() - 1;
    while (table[home] != empty_entry) home = (home + 1) & mask;
    table[home] = entry;
}

} // namespace

std::uint64_t node_hash(const Node& n) noexcept {
    std::uint64_t h = static_cast<std::uint8_t>(n.op);
    h = mix(h, n.a);
    h = mix(h, n.b);
    h = mix(h, n.c);
    // A constant hashes by a key under which nodes that compare equal agree: both zeros hash as
    // +0.0, so the probe for one reaches the other's entry (home and tag alike) and the first wins.
    if (n.op == Op::constant) return mix(h, n.value == 0.0 ? 0 : std::bit_cast<std::uint64_t>(n.value));
    return mix(h, n.slot);
}

bool node_equal(const Node& x, const Node& y) noexcept {
    if (x.op != y.op || x.a != y.a || x.b != y.b || x.c != y.c) return false;
    return x.op == Op::constant ? x.value == y.value : x.slot == y.slot;
}

// Out of line and built for the baseline instruction set: folding runs these in every process.
double eval_unary(Op op, double x) noexcept { return scalar::unary(op, x); }

double eval_binary(Op op, double x, double y) noexcept { return scalar::binary(op, x, y); }

bool Builder::in_table(std::uint32_t i) const noexcept {
    const std::uint32_t key = key_operand(nodes_.data(), nodes_[i]);
    return key == no_node || parent_[key] == many_parents;
}

void Builder::make_room(std::size_t extra) {
    if (4 * (entries_ + extra) > 3 * lookup_.size()) grow_lookup(extra);
}

void Builder::enter(std::uint64_t h, std::uint32_t index) {
    ++entries_;
    if (lookup_.size() >= batched_lookup)
        add_pending(lookup_entry(h, index));
    else
        place_entry(lookup_entry(h, index), h >> lookup_shift_);
}

void Builder::grow_lookup(std::size_t extra) {
    // Room for `extra` more entries at a load of at most three quarters.
    auto length_for = [](std::size_t entries) {
        return std::max<std::size_t>(std::bit_ceil((4 * entries + 2) / 3), 64);
    };
    // Homes come from the hash's top bits, so a doubled table keeps the old order of homes.
    auto shift_for = [](std::size_t length) { return 64 - static_cast<unsigned>(std::bit_width(length) - 1); };
    if (!lookup_.empty()) {
        if (const std::size_t length = length_for(entries_ + extra); shift_for(length) >= 32) {
            // The table filling up (intern grows it the moment it would pass three quarters, so
            // always to twice its length): its entries keep the hash's top 32 bits, which hold
            // their homes.
            ZEL_ASSERT(length == 2 * lookup_.size());
            double_lookup(shift_for(length));
            flush_pending();
            return;
        }
    }
    // The first table, or one past 2^32 entries whose entries no longer hold their homes: every
    // node that belongs in the table from here on, pending ones included, and a restored arena
    // learns its parents first. Re-entry compares nothing: every node is distinct already.
    if (parent_.size() != nodes_.size()) {
        parent_.assign(nodes_.size(), no_node);
        for (std::uint32_t i = 0; i < nodes_.size(); ++i) note_parent(nodes_[i], i);
    }
    std::size_t entries = 0;
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) entries += in_table(i);
    const std::size_t length = length_for(entries + extra);
    const unsigned shift = shift_for(length);
    lookup_shift_ = shift;
    lookup_.assign(length, empty_entry);
    entries_ = entries;
    pending_.clear();
    if (!pending_lookup_.empty()) std::fill(pending_lookup_.begin(), pending_lookup_.end(), empty_entry);
    if (shift < 32 || nodes_.size() < (std::size_t{1} << 16)) {
        for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
            if (!in_table(i)) continue;
            const std::uint64_t h = node_hash(nodes_[i]);
            place_entry(lookup_entry(h, i), h >> shift);
        }
        return;
    }
    // Every node at once (a restored arena): entries are first dealt into 2048 runs by their
    // top bits, one pass, then placed run by run, so each run's probes stay in one stretch of
    // the table a few dozen kilobytes long.
    constexpr unsigned run_bits = 11;
    BigVector<std::uint64_t> dealing;
    dealing.reserve(entries);
    for (std::uint32_t i = 0; i < nodes_.size(); ++i)
        if (in_table(i)) dealing.push_back(lookup_entry(node_hash(nodes_[i]), i));
    std::vector<std::size_t> start((std::size_t{1} << run_bits) + 1, 0);
    for (const std::uint64_t e : dealing) ++start[(e >> (64 - run_bits)) + 1];
    for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
    BigVector<std::uint64_t> dealt(dealing.size());
    for (const std::uint64_t e : dealing) dealt[start[e >> (64 - run_bits)]++] = e;
    for (const std::uint64_t e : dealt) place_entry(e, e >> shift);
}

void Builder::double_lookup(unsigned shift) {
    // A new table beside the old one would be twice the old one's size in fresh pages, and fresh
    // pages cost more than the rehash (a table of millions of nodes is hundreds of megabytes).
    // Instead the table grows where it lies and is rehashed in place: the old entries are first
    // packed to the front in the order they stand, then placed from the last one back, each
    // leaving its packed slot before its new place is probed. A new home is twice the old one
    // or one more, and a packed entry stands at most where it stood, so placements land above
    // the packed entries still waiting; the few whose probe would reach into those (a probe that
    // wraps around the end, or a long run near the front) wait in a list and are placed last.
    const std::size_t half = lookup_.size();
    lookup_.resize(2 * half, empty_entry);
    lookup_shift_ = shift;
    const std::span<std::uint64_t> t(lookup_.data(), lookup_.size());
    std::size_t packed = 0;
    for (std::size_t i = 0; i < half; ++i)
        if (t[i] != empty_entry) t[packed++] = t[i];
    std::fill(t.begin() + static_cast<std::ptrdiff_t>(packed), t.begin() + static_cast<std::ptrdiff_t>(half),
              empty_entry);
    const std::size_t mask = t.size() - 1;
    std::vector<std::uint64_t> waiting;
    for (std::size_t k = packed; k-- > 0;) {
        const std::uint64_t entry = std::exchange(t[k], empty_entry);
        std::size_t at = entry >> shift;
        while (at >= k && t[at] != empty_entry) at = (at + 1) & mask;
        if (at >= k)
            t[at] = entry;
        else
            waiting.push_back(entry);
    }
    for (const std::uint64_t entry : waiting) place_in(t, entry, entry >> shift);
}

std::uint32_t Builder::append(const Node& n) {
    if (nodes_.size() >= max_nodes) [[unlikely]]
        throw ArenaFull();
    if ((nodes_.size() & (ahead_step - 1)) == 0 && nodes_.size() >= ahead_window) [[unlikely]]
        fault_ahead();
    if (nodes_.size() == nodes_.capacity()) [[unlikely]]
        ahead_.reset();  // the records may move as they grow
    nodes_.push_back(n);
    parent_.push_back(no_node);
    const auto index = static_cast<std::uint32_t>(nodes_.size() - 1);
    note_parent(n, index);
    return index;
}

void Builder::fault_ahead() {
    // Every `ahead_step` nodes the worker starts again, `ahead_window` nodes ahead of the last:
    // it stays a step or more ahead, and past the last node it faults in at most a window.
    ahead_.reset();
    const std::size_t size = nodes_.size();
    if (nodes_.capacity() < size + ahead_window) nodes_.reserve(std::max(size + ahead_window, 2 * nodes_.capacity()));
    ahead_.emplace(nodes_.data() + size, ahead_window * sizeof(Node));
}

void Builder::place_entry(std::uint64_t entry, std::size_t home) noexcept {
    place_in({lookup_.data(), lookup_.size()}, entry, home);
}

std::uint32_t Builder::find_in(std::span<const std::uint64_t> table, std::size_t home, std::uint64_t h,
                               const Node& n, std::size_t* empty_at) const noexcept {
    const std::size_t mask = table.size() - 1;
    const std::uint64_t tag = lookup_entry(h, 0);
    for (;; home = (home + 1) & mask) {
        const std::uint64_t entry = table[home];
        if (entry == empty_entry) {
            if (empty_at) *empty_at = home;
            return no_node;
        }
        const auto index = static_cast<std::uint32_t>(entry);
        if ((entry ^ tag) <= 0xFFFFFFFFull && node_equal(nodes_[index], n)) return index;
    }
}

void Builder::note_parent(const Node& n, std::uint32_t index) noexcept {
    if (const std::uint32_t key = key_operand(nodes_.data(), n); key != no_node)
        parent_[key] = parent_[key] == no_node ? index : many_parents;
}

std::uint32_t Builder::find_pending(std::uint64_t h, const Node& n) const noexcept {
    if (pending_.empty()) return no_node;
    return find_in(pending_lookup_, h >> (64 - pending_bits), h, n);
}

void Builder::add_pending(std::uint64_t entry) {
    if (pending_lookup_.empty()) pending_lookup_.assign(std::size_t{1} << pending_bits, empty_entry);
    place_in(pending_lookup_, entry, entry >> (64 - pending_bits));
    pending_.push_back(entry);
    if (pending_.size() == pending_batch) flush_pending();
}

void Builder::flush_pending() {
    if (pending_.empty()) return;
    // Each entry's home is a cache miss of its own in a large table; fetching homes a few
    // entries ahead keeps many misses in flight instead of one.
    constexpr std::size_t ahead = 16;
    const std::size_t count = pending_.size();
    for (std::size_t i = 0; i < std::min(ahead, count); ++i) __builtin_prefetch(&lookup_[pending_[i] >> lookup_shift_], 1);
    for (std::size_t i = 0; i < count; ++i) {
        if (i + ahead < count) __builtin_prefetch(&lookup_[pending_[i + ahead] >> lookup_shift_], 1);
        place_entry(pending_[i], pending_[i] >> lookup_shift_);
    }
    pending_.clear();
    std::fill(pending_lookup_.begin(), pending_lookup_.end(), empty_entry);
}

std::uint32_t Builder::intern(const Node& n) {
    if (lookup_.empty()) grow_lookup(1);  // the first table; a restored arena learns its parents
    const std::uint32_t key = key_operand(nodes_.data(), n);
    const std::uint32_t parent = key == no_node ? many_parents : parent_[key];
    // The first node keyed by `key` is new without looking, and stays out of the table: the next
    // one keyed by it compares with it alone. Neither needs a hash.
    if (parent == no_node) return append(n);
    if (parent != many_parents) {
        // One node is keyed by `key`: it is the only one `n` can be.
        if (node_equal(nodes_[parent], n)) return parent;
        // The second: from here on the table tells them apart, so the first goes in as well.
        make_room(2);
        const std::uint32_t index = append(n);
        enter(node_hash(nodes_[parent]), parent);
        enter(node_hash(n), index);
        return index;
    }
    // It may exist: among the pending nodes, or in the table.
    make_room(1);
    const std::uint64_t h = node_hash(n);
    if (const std::uint32_t found = find_pending(h, n); found != no_node) return found;
    std::size_t empty_at;
    if (const std::uint32_t found = find_in(lookup_, h >> lookup_shift_, h, n, &empty_at); found != no_node)
        return found;
    // A new node takes the empty entry its search ended at, whose line the search has just
    // fetched, rather than waiting with the pending ones for a second miss of its own. Linear
    // probing takes entries in any order, and nothing was placed in between.
    const std::uint32_t index = append(n);
    lookup_[empty_at] = lookup_entry(h, index);
    ++entries_;
    return index;
}

std::uint32_t Builder::constant(double v) {
    return intern(Node{Op::constant, no_node, no_node, no_node, v, 0});
}

std::optional<std::uint32_t> Builder::simplify(Op op, std::uint32_t a, std::uint32_t b) {
    const auto ar = arity(op);
    // 1. Folding, whatever the result (infinities and NaN become constants too).
    if (ar == 1 && a != no_node && nodes_[a].op == Op::constant)
        return constant(eval_unary(op, nodes_[a].value));
    if (ar != 1 && a != no_node && b != no_node && nodes_[a].op == Op::constant &&
        nodes_[b].op == Op::constant)
        return constant(eval_binary(op, nodes_[a].value, nodes_[b].value));

    // 2. Rewrite rules, first match wins. Algebraic, not IEEE-exact (x * 0 is 0 even for inf).
    switch (op) {
    case Op::mul:
        if (is_value(*this, a, 0) || is_value(*this, b, 0)) return constant(0.0);
        if (is_value(*this, a, 1)) return b;
        if (is_value(*this, b, 1)) return a;
        if (a != no_node && nodes_[a].op == Op::div && nodes_[a].b == b) return nodes_[a].a;
        if (b != no_node && nodes_[b].op == Op::div && nodes_[b].b == a) return nodes_[b].a;
        return std::nullopt;
    case Op::add:
        if (is_value(*this, a, 0)) return b;
        if (is_value(*this, b, 0)) return a;
        return std::nullopt;
    case Op::div:
        if (a == b) return constant(1.0);
        if (is_value(*this, a, 0)) return constant(0.0);
        if (is_value(*this, b, 1)) return a;
        return std::nullopt;
    case Op::pow:
        if (is_value(*this, b, 0)) return constant(1.0);
        if (is_value(*this, b, 1)) return a;
        if (is_value(*this, b, 2)) return make(Op::mul, a, a);
        return std::nullopt;
    case Op::neg:
        if (a != no_node && nodes_[a].op == Op::neg) return nodes_[a].a;
        return std::nullopt;
    case Op::floor:
    case Op::ceil:
    case Op::round:
    case Op::trunc:
        // A whole number (or ±inf, or NaN) is its own rounding in every direction, exactly.
        if (a != no_node && is_rounding(nodes_[a].op)) return a;
        return std::nullopt;
    case Op::constant:
    case Op::var:
    case Op::seed:
    case Op::abs:
    case Op::sign:
    case Op::sin:
    case Op::cos:
    case Op::exp:
    case Op::tan:
    case Op::log:
    case Op::log10:
    case Op::sqrt:
    case Op::cbrt:
    case Op::asin:
    case Op::acos:
    case Op::atan:
    case Op::sinh:
    case Op::cosh:
    case Op::tanh:
    case Op::asinh:
    case Op::acosh:
    case Op::atanh:
    case Op::erf:
    case Op::atan2:
    case Op::hypot:
    case Op::max:
    case Op::min:
    case Op::lt:
    case Op::le:
    case Op::select:
    case Op::mod:
        return std::nullopt;  // no rewrite rule
    }
    return std::nullopt;
}

std::uint32_t Builder::make(Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (c != no_node) {
        if (b == c) return b;
        if (nodes_[a].op == Op::constant) return nodes_[a].value == 0.0 ? c : b;
        return intern(Node{Op::select, a, b, c, 0.0, 0});
    }
    if (auto r = simplify(op, a, b)) return *r;
    if (commutative(op) && b != no_node && b < a) std::swap(a, b);
    return intern(Node{op, a, b, no_node, 0.0, 0});
}

std::size_t Builder::fresh_place(std::string_view name, std::uint64_t h) const noexcept {
    const std::size_t mask = fresh_table_.size() - 1;
    const std::uint64_t tag = h >> 32 << 32;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
        const std::uint64_t e = fresh_table_[i];
        if (e == 0) return i;
        if ((e & ~std::uint64_t{0xFFFFFFFFu}) == tag && fresh_names_[(e & 0xFFFFFFFFu) - 1] == name) return i;
    }
}

std::uint32_t Builder::symbol(std::string_view name) {
    if (!names_.empty()) {
        auto it = std::lower_bound(names_.begin(), names_.end(), name,
                                   [](const std::string& s, std::string_view n) { return std::string_view(s) < n; });
        if (it != names_.end() && *it == name) return symbol_nodes_[static_cast<std::size_t>(it - names_.begin())];
    }
    const std::uint64_t h = std::hash<std::string_view>{}(name);
    if (!fresh_table_.empty()) {
        const std::uint64_t e = fresh_table_[fresh_place(name, h)];
        if (e != 0) return fresh_nodes_[(e & 0xFFFFFFFFu) - 1];
    }
    if (sealed_) return no_node;

    // Everything that can fail comes before the first visible change: the string, room in both
    // lists, a grown table (the same names re-entered) and the node. A failure leaves no trace
    // but spare capacity.
    std::string owned(name);
    const std::size_t count = fresh_names_.size();
    if (count == fresh_names_.capacity()) fresh_names_.reserve(std::max<std::size_t>(64, 2 * count));
    if (count == fresh_nodes_.capacity()) fresh_nodes_.reserve(std::max<std::size_t>(64, 2 * count));
    if (2 * (count + 1) > fresh_table_.size()) {
        const std::size_t length = std::max<std::size_t>(128, 2 * fresh_table_.size());
        BigVector<std::uint64_t> grown(length);
        fresh_table_.swap(grown);
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t hk = std::hash<std::string_view>{}(fresh_names_[k]);
            fresh_table_[fresh_place(fresh_names_[k], hk)] = (hk >> 32 << 32) | (k + 1);
        }
    }
    const auto slot = static_cast<std::uint32_t>(names_.size() + count);
    const std::uint32_t node = intern(Node{Op::var, no_node, no_node, no_node, 0.0, slot});
    fresh_table_[fresh_place(name, h)] = (h >> 32 << 32) | (count + 1);
    fresh_names_.push_back(std::move(owned));
    fresh_nodes_.push_back(node);
    return node;
}

bool Builder::symbols(std::string_view stem, std::size_t width, std::span<std::uint32_t> out) {
    const std::size_t n = out.size();
    if (n == 0) return true;
    // The names in turn, each the last one with its index counted up in place: no formatting,
    // and no string of its own for a name that fits one's inline storage.
    std::string text(stem);
    text.append(width, '0');
    const auto next = [&] {
        for (std::size_t d = text.size(); d-- > stem.size();) {
            if (text[d] != '9') {
                ++text[d];
                return;
            }
            text[d] = '0';
        }
    };
    reserve(n);
    settle();
    // Names sorting after every name held, in ascending order (one width of digits): each is new
    // and takes the next position, its final slot, so it goes straight to the sorted list, and
    // its var node straight to the lookup (no node can equal one whose slot no node has yet).
    if (!sealed_ && (names_.empty() || names_.back() < text)) {
        if (nodes_.size() + n > max_nodes) throw ArenaFull();
        room_for(names_, names_.size() + n);
        room_for(symbol_nodes_, names_.size() + n);
        for (std::size_t k = 0; k < n; ++k, next()) {
            // Room in the lookup (it grows as intern grows it, doubling) and the name come first:
            // either may fail to find memory, and the node is not made then.
            make_room(1);
            names_.push_back(text);
            const Node node{Op::var, no_node, no_node, no_node, 0.0, static_cast<std::uint32_t>(names_.size() - 1)};
            const std::uint32_t index = append(node);
            enter(node_hash(node), index);
            symbol_nodes_.push_back(index);
            out[k] = index;
        }
        return true;
    }
    // Otherwise each as `symbol` makes it, with room in the fresh lists taken once.
    room_for(fresh_names_, fresh_names_.size() + n);
    room_for(fresh_nodes_, fresh_nodes_.size() + n);
    for (std::size_t k = 0; k < n; ++k, next())
        if ((out[k] = symbol(text)) == no_node) return false;
    return true;
}

void Builder::reserve(std::size_t n) {
    // Geometric growth still: many small loops in a row must not each move the records.
    const std::size_t want = nodes_.size() + n;
    if (nodes_.capacity() < want) {
        ahead_.reset();  // the records may move
        nodes_.reserve(std::max(want, 2 * nodes_.capacity()));
    }
    if (parent_.capacity() < want) parent_.reserve(std::max(want, 2 * parent_.capacity()));
}

void Builder::settle() const {
    if (fresh_names_.empty()) return;
    // Fresh names in name order, as positions into the fresh lists.
    BigVector<std::uint32_t> order(fresh_names_.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    const auto by_name = [&](std::uint32_t a, std::uint32_t b) { return fresh_names_[a] < fresh_names_[b]; };
    // Vectors of symbols are named in name order (their indices zero-padded): one pass tells.
    if (!std::is_sorted(order.begin(), order.end(), by_name)) std::sort(order.begin(), order.end(), by_name);

    // Merge two sorted runs; no name is in both.
    std::vector<std::string> names;
    std::vector<std::uint32_t> symbol_nodes;
    reserve_advised(names, names_.size() + order.size());
    reserve_advised(symbol_nodes, names.capacity());
    std::size_t i = 0, j = 0;
    while (i < names_.size() || j < order.size()) {
        if (j == order.size() || (i < names_.size() && names_[i] < fresh_names_[order[j]])) {
            names.push_back(std::move(names_[i]));
            symbol_nodes.push_back(symbol_nodes_[i++]);
        } else {
            names.push_back(std::move(fresh_names_[order[j]]));
            symbol_nodes.push_back(fresh_nodes_[order[j++]]);
        }
    }
    // Nothing above can fail half way through a change that is visible: the old lists are only
    // replaced, and slots only rewritten, once the merged lists exist. (Strings moved out of
    // either list above are moved, never copied, so no allocation follows the first move.)
    names_ = std::move(names);
    symbol_nodes_ = std::move(symbol_nodes);
    fresh_names_.clear();
    fresh_nodes_.clear();
    fresh_table_.clear();
    for (std::size_t k = 0; k < symbol_nodes_.size(); ++k) nodes_[symbol_nodes_[k]].slot = static_cast<std::uint32_t>(k);
}

std::shared_ptr<Builder> Builder::restore(BigVector<Node> nodes, std::vector<std::string> names) {
    auto arena = std::make_shared<Builder>();
    arena->nodes_ = MappedArray<Node>(std::move(nodes));  // adopted, left only if derivatives add nodes
    arena->names_ = std::move(names);
    arena->symbol_nodes_.assign(arena->names_.size(), no_node);
    for (std::uint32_t i = 0; i < arena->nodes_.size(); ++i)
        if (arena->nodes_[i].op == Op::var) arena->symbol_nodes_[arena->nodes_[i].slot] = i;
    // The lookup is built by the first intern: an archive holding every block it is asked for
    // never needs one.
    arena->sealed_ = true;
    return arena;
}

const std::shared_ptr<Builder>& current_arena() noexcept { return tls_current; }

ArenaScope::ArenaScope(std::shared_ptr<Builder> arena) : previous_(std::move(tls_current)) {
    tls_current = std::move(arena);
}

ArenaScope::~ArenaScope() { tls_current = std::move(previous_); }

} // namespace zel::rt
