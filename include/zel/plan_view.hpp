// A plan's nodes as evaluators read them: operation, number, slot and operands by position.
// This is the one place that knows how the operand edges are laid out in memory, so the
// interpreter and the JIT read operands in constant time without going through Boost's
// iterator machinery on every step.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "zel/big_memory.hpp"
#include "zel/fnv.hpp"
#include "zel/plan.hpp"

namespace zel::rt {

/// Writes a plan's operand edges as the compressed rows `PlanView` reads: one row per node in
/// node order, its operands in operand order (the sorted form the graph keeps). `operands(i,
/// x)` puts node i's operands into x[0..3) and returns how many; `edge_count` is their total
/// over the `count` nodes. The rows are written in place, into buffers sized exactly and advised
/// for huge pages: no list of edges is ever materialised (Boost's sorted-edge constructor would
/// take one, twice the rows' size), and the rows of millions of nodes arrive 2 MB a fault.
template <class Operands>
void write_operand_rows(EdgeGraph& graph, std::size_t count, std::uint64_t edge_count, Operands&& operands) {
    // The graph keeps its rows, edge positions and (empty) vertex records in protected vectors;
    // classes derived from their owners name them.
    struct EdgeRecords : EdgeGraph::forward_type {
        static auto rowstart() { return &EdgeRecords::m_rowstart; }
        static auto column() { return &EdgeRecords::m_column; }
        static auto positions() { return &EdgeRecords::m_edge_properties; }
    };
    struct VertexRecords : EdgeGraph {
        static auto rows() { return &VertexRecords::m_forward; }
        static auto records() { return &VertexRecords::m_vertex_properties; }
    };
    auto& rows = graph.*VertexRecords::rows();
    auto& rowstart = rows.*EdgeRecords::rowstart();
    auto& column = rows.*EdgeRecords::column();
    auto& positions = rows.*EdgeRecords::positions();
    rowstart.clear();  // a graph starts with the row start of no vertices
    column.clear();
    positions.clear();
    reserve_advised(rowstart, count + 1);
    reserve_advised(column, edge_count);
    reserve_advised(positions, edge_count);
    std::uint32_t x[3];
    for (std::size_t i = 0; i < count; ++i) {
        rowstart.push_back(column.size());
        const unsigned k = operands(i, x);
        for (std::uint32_t j = 0; j < k; ++j) {
            column.push_back(x[j]);
            positions.push_back(j);
        }
    }
    rowstart.push_back(column.size());
    (graph.*VertexRecords::records()).resize(count);
}

/// What both views derive from their node reads (`op`, `slot`, `operand`, `symbols`).
template <class View>
class StepReads {
public:
    /// The nodes step `s` reads, into `out`: its fused operands (left, right, addend), or its
    /// node's operands in order. Returns how many.
    unsigned reads(const Step& s, std::uint32_t out[3]) const noexcept {
        if (s.left != no_node) {
            out[0] = s.left;
            out[1] = s.right;
            out[2] = s.addend;
            return 3;
        }
        const unsigned k = arity(view().op(s.node));
        for (unsigned i = 0; i < k; ++i) out[i] = view().operand(s.node, i);
        return k;
    }
    /// Position of a leaf's value among one point's inputs: a var its slot, a seed after the
    /// symbols.
    std::size_t input_of(std::uint32_t i) const noexcept {
        return view().op(i) == Op::var ? view().slot(i) : view().symbols() + view().slot(i);
    }

private:
    const View& view() const noexcept { return static_cast<const View&>(*this); }
};

/// Read-only view of a plan's node records. The plan is immutable, so a view may be read
/// without the interpreter lock, on any number of threads, while the arena keeps growing; it
/// must not outlive the plan.
class PlanView : public StepReads<PlanView> {
public:
    explicit PlanView(const Graph<double>& plan) noexcept
        : nodes_(plan.nodes.data()), rowstart_(plan.edges.m_forward.m_rowstart.data()),
          column_(plan.edges.m_forward.m_column.data()), symbols_(plan.names.size()) {}

    Op op(std::uint32_t i) const noexcept { return nodes_[i].op; }
    /// The number of a constant; 0.0 for every other node.
    double value(std::uint32_t i) const noexcept { return nodes_[i].value; }
    /// var: the symbol's position in name order; seed: its ordinal; 0 elsewhere.
    std::uint32_t slot(std::uint32_t i) const noexcept { return nodes_[i].slot; }
    /// Operand `k` (0, 1 or 2, below the node's arity): edges of a node are stored in operand
    /// order, so operand k is the node's k-th edge target.
    std::uint32_t operand(std::uint32_t i, unsigned k) const noexcept {
        return static_cast<std::uint32_t>(column_[rowstart_[i] + k]);
    }
    /// Operands at positions 0, 1 and 2; `no_node` where the node has none.
    std::array<std::uint32_t, 3> operands(std::uint32_t i) const noexcept {
        std::array<std::uint32_t, 3> x{no_node, no_node, no_node};
        const std::uint64_t begin = rowstart_[i], end = rowstart_[i + 1];
        for (std::uint64_t e = begin; e < end; ++e) x[e - begin] = static_cast<std::uint32_t>(column_[e]);
        return x;
    }
    /// Number of symbols: the plan's inputs are the symbols, then the seeds.
    std::size_t symbols() const noexcept { return symbols_; }

private:
    const PlanNode* nodes_;
    const std::uint64_t* rowstart_;
    const std::uint64_t* column_;
    std::size_t symbols_;
};

/// Feeds `put` every field that decides what `plan` computes, in one fixed order: the counts
/// (names, inputs, values, first- and second-order results, steps), then each step's node, its
/// operation, number (as bits), slot and operands (`no_node` for a position it does not have)
/// and its fusion, then the roots. `put` takes std::uint64_t, std::uint32_t and std::uint8_t.
/// Everything that must tell plans apart (the fingerprint, the kernel cache's key, the seal of
/// object code) walks these fields through here, so a field added here reaches all of them.
template <class Sink>
void for_each_identity_field(const Graph<double>& plan, Sink&& put) {
    const PlanView g(plan);
    put(std::uint64_t{plan.names.size()});
    put(std::uint64_t{plan.inputs()});
    put(std::uint64_t{plan.value_count});
    put(std::uint64_t{plan.first_count});
    put(std::uint64_t{plan.second_count});
    put(std::uint64_t{plan.steps.size()});
    for (const Step& s : plan.steps) {
        put(std::uint32_t{s.node});
        put(static_cast<std::uint8_t>(g.op(s.node)));
        put(std::bit_cast<std::uint64_t>(g.value(s.node)));
        put(std::uint32_t{g.slot(s.node)});
        for (const std::uint32_t x : g.operands(s.node)) put(x);
        // Plans that differ only in which additions absorb a product round differently.
        put(std::uint32_t{s.left});
        put(std::uint32_t{s.right});
        put(std::uint32_t{s.addend});
        put(static_cast<std::uint8_t>(s.negate));
    }
    for (const std::uint32_t r : plan.roots) put(r);
}

/// 64-bit FNV-1a over the fields of for_each_identity_field: what a plan computes, in 64 bits.
inline std::uint64_t fingerprint(const Graph<double>& plan) {
    Fnv h;
    for_each_identity_field(plan, [&](auto field) { h.put(field); });
    return h.value();
}

} // namespace zel::rt
