// An arena's node records read as a plan's are (plan_view.hpp): for building a plan's steps and
// lowering them without the plan's own node table and operand rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "rt/builder.hpp"
#include "zel/plan_view.hpp"

namespace zel::rt {

/// The same reads, straight from an arena's node records: for building steps and lowering them
/// without the plan's own node table and rows. Settles the arena's names; valid while the arena
/// is not appended to.
class ArenaView : public StepReads<ArenaView> {
public:
    explicit ArenaView(const Builder& arena) : nodes_(arena.nodes().data()), symbols_(arena.names().size()) {}

    Op op(std::uint32_t i) const noexcept { return nodes_[i].op; }
    double value(std::uint32_t i) const noexcept { return nodes_[i].value; }
    std::uint32_t slot(std::uint32_t i) const noexcept { return nodes_[i].slot; }
    std::uint32_t operand(std::uint32_t i, unsigned k) const noexcept {
        return k == 0 ? nodes_[i].a : k == 1 ? nodes_[i].b : nodes_[i].c;
    }
    std::array<std::uint32_t, 3> operands(std::uint32_t i) const noexcept {
        const unsigned k = arity(nodes_[i].op);
        return {k > 0 ? nodes_[i].a : no_node, k > 1 ? nodes_[i].b : no_node, k > 2 ? nodes_[i].c : no_node};
    }
    std::size_t symbols() const noexcept { return symbols_; }

private:
    const Node* nodes_;
    std::size_t symbols_;
};

} // namespace zel::rt
