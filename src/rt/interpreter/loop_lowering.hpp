// Lowering a plan with repeated structure into a single point's looped program: the templates
// found in its steps run 8 instances a pass, the remainder one instruction a step.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "rt/interpreter/program.hpp"
#include "zel/repetition.hpp"

namespace zel::rt {

/// The steps templates must cover, of `computing` steps, for a looped program to pay: half. A
/// pass gathers its inputs and scatters its heads, which a few instances do not repay.
constexpr std::size_t covered_to_loop(std::size_t computing) noexcept { return (computing + 1) / 2; }

/// Whether the templates of `found` cover enough of `computing` steps (`covered_to_loop`).
bool worth_looping(const Repetition& found, std::size_t computing) noexcept;

/// The looped program of a plan's steps. `shapes`: every step (an input has code `code::input`
/// and its input position in operand 0; a constant has code `Op::constant` and its number in
/// `values`); `roots`: the plan's roots as step positions; `found`: the templates of `shapes`;
/// `plain`: the plan's own program, whose counts the looped one shares.
///
/// Units (a remainder step, or a whole instance) are ordered by level: one more than the highest
/// level of what they read, inputs at level 0. Units of one level read nothing of each other, so
/// the instances of a template at one level run together, 8 at a time; the few left over (fewer
/// than 8) run as instructions of their own. Every value read across units gets a tape slot of
/// its own; an instance's inner values live only in its lane of the body's tape. Each instance
/// computes exactly its steps, so the looped program gives the plain program's bits.
std::shared_ptr<Looped> lower_looped(std::span<const StepShape> shapes, std::span<const double> values,
                                           std::span<const std::uint32_t> roots, const Repetition& found,
                                           const Program& plain);

} // namespace zel::rt
