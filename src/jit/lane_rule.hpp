// The lane rule: what an unstated lane width means for an equation of few points.
#pragma once

#include "zel/options.hpp"

namespace zel::jit {

/// The copy of `o` that reaches the JIT: an unstated width with at most 7 points becomes 1.
Options with_lane_rule(Options o);
/// `o`'s code-generation settings with the lane rule applied, without copying the rest.
Codegen lane_ruled_codegen(const Options& o) noexcept;

} // namespace zel::jit
