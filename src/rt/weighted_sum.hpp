// The weighted sum of an equation's outputs as a new one-output model: Σ wᵢ · outputᵢ with one
// weight symbol per output, whose Hessian over the original symbols is Σ wᵢ ∇²outputᵢ (the
// Lagrangian Hessian of a set of constraints).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "rt/builder.hpp"
#include "rt/equation_state.hpp"

namespace zel::rt {

/// A fresh, unsealed arena holding a node-for-node copy of `eq`'s model, a var node per name of
/// `weights` (one per output, in output order; none may name a symbol of `eq`) and the sum, left
/// to right from 0, of weights[i] · output i, whose node is returned with the arena.
struct WeightedSum {
    std::shared_ptr<Builder> arena;
    std::uint32_t output = no_node;
};

WeightedSum weighted_sum(const EquationState& eq, std::span<const std::string> weights);

} // namespace zel::rt
