// The node arena: hash-consed, append-only node records, the sorted symbol names, and the
// per-thread arena in which Python code names symbols.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zel/big_memory.hpp"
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

/// The one report of an arena that cannot take another node: every path that would exceed
/// `Builder::max_nodes` throws this (Python sees a ValueError with its message).
struct ArenaFull : std::length_error {
    ArenaFull() : std::length_error("zel arena is full: it holds at most 4294967294 nodes") {}
};

/// Scalar meaning of each operation (scalar_rules.hpp), out of line for callers that fold.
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
    /// The var node of `name`, created if new; `no_node` for a new name once sealed. Constant
    /// time on average: a new name's place in the sorted order is settled later, all at once.
    std::uint32_t symbol(std::string_view name);
    /// The var nodes of the `out.size()` names `stem` followed by the index zero-padded to
    /// `width` digits, in index order: what `symbol` gives each name, made in one go (a vector of
    /// symbols). Room in every list is taken once, up front; names that all sort after every
    /// name the arena holds (a model's vectors, named in turn) are placed straight in the sorted
    /// list, so they need no fresh-name table and no settling. False where the arena is sealed
    /// and a name is new (the symbols named before it stay).
    bool symbols(std::string_view stem, std::size_t width, std::span<std::uint32_t> out);
    /// Room for `n` more nodes, taken once: for loops that make many nodes in a row.
    void reserve(std::size_t n);
    /// Forbids new symbol names from now on (settling them first); nodes may still be appended.
    void seal() {
        settle();
        sealed_ = true;
    }
    /// Sorts the names given since the last settling into `names` and renumbers every var
    /// node's slot to its name's position. Reading `names`, `symbol_nodes` or `nodes` settles
    /// first, and so does every equation and plan; `operator[]` (the hot path) shows settled var
    /// slots only after one of these.
    void settle() const;

    const Node& operator[](std::uint32_t i) const noexcept { return nodes_[i]; }
    std::size_t size() const noexcept { return nodes_.size(); }
    std::span<const Node> nodes() const {
        if (!fresh_names_.empty()) settle();
        return nodes_;
    }
    const std::vector<std::string>& names() const {
        if (!fresh_names_.empty()) settle();
        return names_;
    }
    const std::vector<std::uint32_t>& symbol_nodes() const {
        if (!fresh_names_.empty()) settle();
        return symbol_nodes_;
    }
    bool sealed() const noexcept { return sealed_; }
    std::size_t lookup_size() const noexcept { return lookup_.size(); }

    /// An arena holding exactly `nodes` and `names` (already validated: operands precede users,
    /// every name has exactly one var node whose slot is its position), sealed; the lookup is
    /// rebuilt when first needed.
    static std::shared_ptr<Builder> restore(BigVector<Node> nodes, std::vector<std::string> names);

    /// Largest number of nodes an arena holds; one more index would collide with `no_node`.
    static constexpr std::size_t max_nodes = 4294967294u;

private:
    /// Grows (or first builds) the lookup so that `extra` more entries keep it at most three
    /// quarters full.
    void grow_lookup(std::size_t extra);
    /// Grows the lookup first if `extra` more entries would fill it past three quarters.
    void make_room(std::size_t extra);
    /// Puts node `index` (hash `h`) in the lookup, or with the pending ones; room was made.
    void enter(std::uint64_t h, std::uint32_t index);
    /// Whether node `i` belongs in the lookup: a leaf, or a node whose key operand is the key of
    /// more than one node.
    bool in_table(std::uint32_t i) const noexcept;
    std::uint32_t append(const Node& n);
    /// The pending node equal to `n` (hash `h`), or `no_node`.
    std::uint32_t find_pending(std::uint64_t h, const Node& n) const noexcept;
    void add_pending(std::uint64_t entry);
    /// Puts `entry` in the first free place of `lookup_` from `home` on.
    void place_entry(std::uint64_t entry, std::size_t home) noexcept;
    /// The node equal to `n` (hash `h`) among the entries of `table` probed from `home`, or
    /// `no_node`, with the empty entry that ended the search at `empty_at` where given: one probe
    /// for the lookup and for the pending nodes' table.
    std::uint32_t find_in(std::span<const std::uint64_t> table, std::size_t home, std::uint64_t h, const Node& n,
                          std::size_t* empty_at = nullptr) const noexcept;
    /// Doubles the lookup where it lies: only the new half is fresh memory.
    void double_lookup(unsigned shift);
    /// Records node `index` (`n`) as a parent of its key operand.
    void note_parent(const Node& n, std::uint32_t index) noexcept;
    /// Moves every pending entry into `lookup_`.
    void flush_pending();

    // Settling rewrites var slots and moves fresh names into the sorted list: a change of
    // representation, not of meaning, so it may happen in const readers. Like every mutation it
    // runs with the caller's serialisation (the interpreter lock), and never once sealed.
    /// Grows in place: at millions of nodes a doubling copy would touch every page again.
    mutable MappedArray<Node> nodes_;
    /// Past two million nodes, a worker of the pool faults in the records' next stretch ahead of
    /// `append` (zel/prefault.hpp): on a virtual machine a fresh page costs more than the nodes
    /// written into it, and the builder would otherwise pay for each one as it reaches it.
    /// Stopped before the records grow (growing may move them); goes before them.
    std::optional<Prefault> ahead_;
    /// Stops the worker and starts it again over the next stretch, past the last node.
    void fault_ahead();
    /// Open addressing, linear probing, load at most three quarters (a table of millions of
    /// entries costs more in fresh pages than its longer probes cost, which mostly stay in one
    /// cache line), homes from the hash's top bits.
    /// Each entry holds a node's index in its low 32 bits and the high 32 bits of the node's
    /// hash above them, so a probe that meets another node is mostly told apart without reading
    /// that node, and growing the table re-enters entries without hashing nodes again.
    MappedArray<std::uint64_t> lookup_;
    unsigned lookup_shift_ = 64;  ///< a hash shifted right by this is its home
    std::size_t entries_ = 0;     ///< in the lookup or pending
    /// A node that exists names its key operand (its newest operand that is not a constant), so a
    /// node's key operand tells where to look: `parent_[i]` is `no_node` while node i is no
    /// node's key (a node keyed by i is then new without looking), the one node it keys while
    /// there is one (the only candidate), and `many_parents` after that (the table decides). Most
    /// nodes a model or a derivative sweep makes are of the first two kinds. So the table holds
    /// only the nodes it decides between: leaves, and the nodes whose key keys more than one node
    /// (the first of those enters when the second comes). A derivative arena's table holds about
    /// two nodes in five, and is half the length it would be with every node in it.
    MappedArray<std::uint32_t> parent_;
    static constexpr std::uint32_t many_parents = no_node - 1;
    /// New nodes enter `lookup_` in batches: a probe of a table of many megabytes is a cache
    /// miss wherever it lands, and one at a time they are paid one after another, but a batch's
    /// homes are known up front and fetched many at once. Until then they are found through
    /// `pending_lookup_`, a table small enough to stay in cache.
    std::vector<std::uint64_t> pending_;
    std::vector<std::uint64_t> pending_lookup_;
    mutable std::vector<std::string> names_;
    mutable std::vector<std::uint32_t> symbol_nodes_;
    /// Names given since the last settling, in the order given, with their var nodes. Their
    /// provisional slots are the number of names when they were given: distinct from every slot
    /// in use, so no two var nodes ever compare equal.
    mutable BigVector<std::string> fresh_names_;
    mutable BigVector<std::uint32_t> fresh_nodes_;
    /// Finds a fresh name: open addressing, linear probing, load at most one half. An entry holds
    /// the name's position plus one in its low 32 bits (0: free) and the high 32 bits of the
    /// name's hash above them, so most probes that meet another name never read its string.
    /// A model names a hundred thousand symbols in a row: one flat table, no node per name.
    mutable BigVector<std::uint64_t> fresh_table_;

    /// The entry of `name` (hash `h`) in `fresh_table_`, or the free place it would take.
    std::size_t fresh_place(std::string_view name, std::uint64_t h) const noexcept;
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
