// Evaluation plans: the immutable snapshot of everything one Want needs, run by the interpreter,
// compiled by the JIT, drawn by DOT export and identified by its fingerprint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>

#include "zel/big_memory.hpp"
#include "zel/op.hpp"

namespace zel::rt {

/// Operand edges of a plan: from each node to each operand, the property is the operand position.
using EdgeGraph = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, std::uint32_t,
                                                     boost::no_property, std::uint64_t, std::uint64_t>;

struct PlanNode {
    // Widest first: 16 bytes, where operation first would pad it to 24. A plan holds one of these
    // for every node of the arena.
    double value = 0.0;
    std::uint32_t slot = 0;
    Op op = Op::constant;
};
static_assert(sizeof(PlanNode) == 16);

/// One interpreter instruction. With `left == no_node` the step evaluates `node` by its own
/// operation; otherwise `node = addend ± left * right` with a single rounding.
struct Step {
    std::uint32_t node = no_node;
    std::uint32_t left = no_node;
    std::uint32_t right = no_node;
    std::uint32_t addend = no_node;
    bool negate = false;
    friend bool operator==(const Step&, const Step&) = default;
};

template <class T>
struct Graph {
    BigVector<PlanNode> nodes;
    EdgeGraph edges;
    std::vector<std::uint32_t> roots;   ///< values, then first-order, then second-order
    std::uint64_t value_count = 0;
    std::uint64_t first_count = 0;
    std::uint64_t second_count = 0;
    BigVector<std::uint64_t> color, scatter, cell;  ///< HESSIAN: first output's colouring
    BigVector<std::uint64_t> rowptr;                ///< Jacobian pattern, where the Want has one
    BigVector<std::uint32_t> col;
    std::uint64_t columns = 0;
    std::vector<std::string> names;
    std::uint64_t seeds = 0;            ///< seed inputs read after the symbols
    boost::dynamic_bitset<std::uint64_t> live;
    BigVector<std::uint32_t> order;   ///< live nodes, ascending
    BigVector<Step> steps;

    std::uint64_t inputs() const noexcept { return names.size() + seeds; }
};

using Plan = std::shared_ptr<const Graph<double>>;

} // namespace zel::rt

namespace zel::jit {

/// What a kernel reads and writes: inputs (symbols then seeds) and the three group sizes.
struct KernelShape {
    std::uint64_t inputs = 0;
    std::uint64_t value_count = 0;
    std::uint64_t first_count = 0;
    std::uint64_t second_count = 0;
    friend bool operator==(const KernelShape&, const KernelShape&) = default;
};

} // namespace zel::jit

namespace zel::rt {

/// What a kernel of `plan` reads and writes.
inline jit::KernelShape shape(const Graph<double>& plan) noexcept {
    return jit::KernelShape{plan.inputs(), plan.value_count, plan.first_count, plan.second_count};
}

} // namespace zel::rt
