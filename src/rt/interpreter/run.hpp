// The program's dispatch loops, for the interpreter's other sweeps: a whole program at one point
// on a tape of the caller's, and a selection of an in-place program's instructions (the columns
// entry, `run_program`, is in interpreter.hpp).
#pragma once

#include <cstdint>
#include <span>

#include "rt/interpreter/program.hpp"

namespace zel::rt {

/// A program at one point (`inputs`: one value per input) on `tape` (`program.slots` doubles),
/// constants placed first; afterwards each root's value is at its slot of `program.roots`.
void run_in_place(const Program& program, const double* inputs, double* tape) noexcept;

/// The instructions `selected` (ascending) of an in-place program, at one point, on a tape that
/// holds every other value already; `read` lists every input the selected instructions load.
void run_selected(const Program& program, std::span<const std::uint32_t> selected, std::span<const std::uint32_t> read,
                  const double* inputs, double* tape);

} // namespace zel::rt
