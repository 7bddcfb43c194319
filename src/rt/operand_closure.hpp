// The operand closure of a node set: every node a marked node reads, transitively.
#pragma once

#include <cstdint>

#include <boost/dynamic_bitset.hpp>

#include "rt/builder.hpp"

namespace zel::rt {

using Bits = boost::dynamic_bitset<std::uint64_t>;

/// Marks every operand of every marked node, transitively: `marked` holds one bit per node from 0
/// (it may stop short of the arena's end; nothing above it is visited). Operands precede their
/// users, so one descending pass closes the set.
void close_under_operands(const Builder& arena, Bits& marked);

} // namespace zel::rt
