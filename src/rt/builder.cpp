// Node arena: hashing, interning, folding and rewrite rules, symbol naming, the current arena.
#include "zel/arena.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zel::rt {

namespace {

constexpr std::uint32_t empty_entry = no_node;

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

thread_local std::shared_ptr<Builder> tls_current;

} // namespace

std::uint64_t node_hash(const Node& n) noexcept {
    std::uint64_t h = static_cast<std::uint8_t>(n.op);
    h = mix(h, n.a);
    h = mix(h, n.b);
    h = mix(h, n.c);
    return mix(h, n.op == Op::constant ? std::bit_cast<std::uint64_t>(n.value) : std::uint64_t{n.slot});
}

bool node_equal(const Node& x, const Node& y) noexcept {
    if (x.op != y.op || x.a != y.a || x.b != y.b || x.c != y.c) return false;
    return x.op == Op::constant ? x.value == y.value : x.slot == y.slot;
}

double eval_unary(Op op, double x) noexcept {
    switch (op) {
    case Op::neg: return -x;
    case Op::abs: return std::fabs(x);
    case Op::sign: return x > 0 ? 1.0 : x < 0 ? -1.0 : x - x;
    case Op::sin: return std::sin(x);
    case Op::cos: return std::cos(x);
    case Op::exp: return std::exp(x);
    case Op::tan: return std::tan(x);
    case Op::log: return std::log(x);
    case Op::log10: return std::log10(x);
    case Op::sqrt: return std::sqrt(x);
    case Op::cbrt: return std::cbrt(x);
    case Op::asin: return std::asin(x);
    case Op::acos: return std::acos(x);
    case Op::atan: return std::atan(x);
    case Op::sinh: return std::sinh(x);
    case Op::cosh: return std::cosh(x);
    case Op::tanh: return std::tanh(x);
    case Op::asinh: return std::asinh(x);
    case Op::acosh: return std::acosh(x);
    case Op::atanh: return std::atanh(x);
    case Op::erf: return std::erf(x);
    default: return 0.0;
    }
}

double eval_binary(Op op, double x, double y) noexcept {
    switch (op) {
    case Op::add: return x + y;
    case Op::mul: return x * y;
    case Op::div: return x / y;
    case Op::pow: return std::pow(x, y);
    case Op::atan2: return std::atan2(x, y);
    case Op::hypot: return std::hypot(x, y);
    case Op::lt: return x < y ? 1.0 : 0.0;
    case Op::le: return x <= y ? 1.0 : 0.0;
    case Op::max:
    case Op::min:
        // Symmetric in NaN and signed zeros, so canonical operand order cannot change a result.
        if (std::isnan(x) || std::isnan(y)) return (x - y) * 0.0;
        if (x == y) {
            if (x == 0.0) return op == Op::max ? x + y : -((-x) - y);
            return x;
        }
        return op == Op::max ? (x > y ? x : y) : (x < y ? x : y);
    default: return 0.0;
    }
}

void Builder::grow_lookup(std::size_t need) {
    std::size_t length = std::max<std::size_t>(std::bit_ceil(need), 64);
    lookup_.assign(length, empty_entry);
    const std::size_t mask = length - 1;
    // Re-entry compares nothing: every node is distinct already.
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
        std::size_t pos = node_hash(nodes_[i]) & mask;
        while (lookup_[pos] != empty_entry) pos = (pos + 1) & mask;
        lookup_[pos] = i;
    }
}

std::uint32_t Builder::append(const Node& n) {
    if (nodes_.size() >= max_nodes) [[unlikely]]
        throw std::length_error("zel arena is full: it holds at most 4294967294 nodes");
    nodes_.push_back(n);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

std::uint32_t Builder::intern(const Node& n) {
    const std::size_t k = nodes_.size();
    if (lookup_.size() < 2 * k + 2) grow_lookup(2 * k + 2);
    const std::size_t mask = lookup_.size() - 1;
    std::size_t pos = node_hash(n) & mask;
    while (lookup_[pos] != empty_entry) {
        if (node_equal(nodes_[lookup_[pos]], n)) return lookup_[pos];
        pos = (pos + 1) & mask;
    }
    std::uint32_t index = append(n);
    lookup_[pos] = index;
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
    default:
        return std::nullopt;
    }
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

std::uint32_t Builder::symbol(std::string_view name) {
    auto it = std::lower_bound(names_.begin(), names_.end(), name,
                               [](const std::string& s, std::string_view n) { return std::string_view(s) < n; });
    const std::size_t i = static_cast<std::size_t>(it - names_.begin());
    if (it != names_.end() && *it == name) return symbol_nodes_[i];
    if (sealed_) return no_node;
    // Reserve first so that a failed allocation leaves names and nodes consistent.
    names_.reserve(names_.size() + 1);
    symbol_nodes_.reserve(symbol_nodes_.size() + 1);
    // The var nodes of later names move one position up.
    for (std::size_t j = i; j < symbol_nodes_.size(); ++j) ++nodes_[symbol_nodes_[j]].slot;
    std::uint32_t k;
    try {
        k = intern(Node{Op::var, no_node, no_node, no_node, 0.0, static_cast<std::uint32_t>(i)});
    } catch (...) {
        for (std::size_t j = i; j < symbol_nodes_.size(); ++j) --nodes_[symbol_nodes_[j]].slot;
        throw;
    }
    names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(i), std::string(name));
    symbol_nodes_.insert(symbol_nodes_.begin() + static_cast<std::ptrdiff_t>(i), k);
    return k;
}

std::shared_ptr<Builder> Builder::restore(std::vector<Node> nodes, std::vector<std::string> names) {
    auto arena = std::make_shared<Builder>();
    arena->nodes_ = std::move(nodes);
    arena->names_ = std::move(names);
    arena->symbol_nodes_.assign(arena->names_.size(), no_node);
    for (std::uint32_t i = 0; i < arena->nodes_.size(); ++i)
        if (arena->nodes_[i].op == Op::var) arena->symbol_nodes_[arena->nodes_[i].slot] = i;
    if (!arena->nodes_.empty()) arena->grow_lookup(2 * arena->nodes_.size() + 2);
    arena->sealed_ = true;
    return arena;
}

const std::shared_ptr<Builder>& current_arena() noexcept { return tls_current; }

ArenaScope::ArenaScope(std::shared_ptr<Builder> arena) : previous_(std::move(tls_current)) {
    tls_current = std::move(arena);
}

ArenaScope::~ArenaScope() { tls_current = std::move(previous_); }

} // namespace zel::rt
