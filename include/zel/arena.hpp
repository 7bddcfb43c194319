// The node arena: hash-consed, append-only node records, the sorted symbol names, and the
// per-thread arena in which Python code names symbols.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/op.hpp"

namespace zel::rt {

/// One arena node. Operands always have smaller indices than the node itself.
struct Node {
    Op op = Op::constant;
    std::uint32_t a = no_node;  ///< first operand (condition of select)
    std::uint32_t b = no_node;  ///< second operand (if-true of select)
    std::uint32_t c = no_node;  ///< third operand (if-false of select)
    double value = 0.0;         ///< number of a constant; 0.0 elsewhere
    std::uint32_t slot = 0;     ///< var: name position; seed: ordinal; 0 elsewhere
};

/// Scalar meaning of each operation, shared by folding and by every evaluator.
double eval_unary(Op op, double x) noexcept;
double eval_binary(Op op, double x, double y) noexcept;

/// The 64-bit hash of a node (four mixing steps over op, a, b, c and value or slot).
std::uint64_t node_hash(const Node& n) noexcept;
/// Node equality: constants compare their values as doubles (NaN equals nothing).
bool node_equal(const Node& x, const Node& y) noexcept;

/// An append-only arena of hash-consed nodes. Not locked: callers serialise every mutation
/// (in the module, by holding the Python interpreter lock). Always held by shared pointer.
class Builder {
public:
    /// Index of the node equal to `n`, appending it first if none exists.
    std::uint32_t intern(const Node& n);
    /// The constant node of `v` (equal values share one node; NaN never does).
    std::uint32_t constant(double v);
    /// Folding and rewrite rules for a unary or binary op over existing operands.
    std::optional<std::uint32_t> simplify(Op op, std::uint32_t a, std::uint32_t b);
    /// The one general way to obtain an operation node: shortcuts, rules, canonical order, intern.
    std::uint32_t make(Op op, std::uint32_t a, std::uint32_t b = no_node, std::uint32_t c = no_node);
    /// The var node of `name`, created if new; `no_node` for a new name once sealed.
    std::uint32_t symbol(std::string_view name);
    /// Forbids new symbol names from now on; nodes may still be appended.
    void seal() noexcept { sealed_ = true; }

    const Node& operator[](std::uint32_t i) const noexcept { return nodes_[i]; }
    std::size_t size() const noexcept { return nodes_.size(); }
    std::span<const Node> nodes() const noexcept { return nodes_; }
    const std::vector<std::string>& names() const noexcept { return names_; }
    const std::vector<std::uint32_t>& symbol_nodes() const noexcept { return symbol_nodes_; }
    bool sealed() const noexcept { return sealed_; }
    std::size_t lookup_size() const noexcept { return lookup_.size(); }

    /// An arena holding exactly `nodes` and `names` (already validated: operands precede users,
    /// every name has exactly one var node whose slot is its position), lookup rebuilt, sealed.
    static std::shared_ptr<Builder> restore(std::vector<Node> nodes, std::vector<std::string> names);

    /// Largest number of nodes an arena holds; one more index would collide with `no_node`.
    static constexpr std::size_t max_nodes = 4294967294u;

private:
    void grow_lookup(std::size_t need);
    std::uint32_t append(const Node& n);

    std::vector<Node> nodes_;
    std::vector<std::uint32_t> lookup_;
    std::vector<std::string> names_;
    std::vector<std::uint32_t> symbol_nodes_;
    bool sealed_ = false;
};

/// The calling thread's current arena (empty outside a running model).
const std::shared_ptr<Builder>& current_arena() noexcept;

/// Installs an arena as the thread's current one and puts the previous one back on every exit.
class ArenaScope {
public:
    explicit ArenaScope(std::shared_ptr<Builder> arena);
    ~ArenaScope();
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;

private:
    std::shared_ptr<Builder> previous_;
};

} // namespace zel::rt
