// The interpreter's entry and its dispatch loops: a program over columns, one point at a time or
// 8 (`run_program`); for the other sweeps, a whole program at one point on a tape of the caller's,
// and a selection of an in-place program's instructions.
//
// Programs are lowered before a sweep starts, with the interpreter lock held; a sweep reads its
// program and never the arena, so it runs without the interpreter lock while other threads may
// append to the arena. Column counts are checked by dispatch before a sweep starts; sweeps
// themselves never refuse.
#pragma once

#include <cstdint>
#include <span>

#include "rt/columns.hpp"
#include "rt/interpreter/program.hpp"

namespace zel::rt {

/// Evaluates a lowered plan (`Compiled::program`) at `points` points: column j of `inputs` (at
/// least `program.inputs` of them; only those are read) holds input j of every point; root k of
/// each group is written to that group's column k, for min(group size, columns given) roots.
/// Below 8 points each point runs alone; from 8 points, 8 at a time, a short last pass padded
/// with its last real point and only its real lanes written. Writes only thread-local scratch
/// and the output columns: safe without the interpreter lock and on several threads at once.
void run_program(const Program& program, std::span<const double* const> inputs, const OutputColumns& out,
                 std::uint64_t points);

/// A program at one point (`inputs`: one value per input) on `tape` (`program.slots` doubles),
/// constants placed first; afterwards each root's value is at its slot of `program.roots`.
void run_in_place(const Program& program, const double* inputs, double* tape) noexcept;

/// The program a single point runs: `p`'s looped form where it has one (a template's instances
/// 8 a pass), else `p` itself. Its `slots` size the tape of `run_single_point`, and its `roots`
/// index that tape afterwards.
inline const Program& single_point(const Program& p) noexcept { return p.looped ? p.looped->point : p; }

/// `single_point(program)` at one point on `tape`, constants placed first: input j is
/// `*columns[j]` (a point's columns, as dispatch reads them).
void run_single_point(const Program& program, const double* const* columns, double* tape) noexcept;

/// The instructions `selected` (ascending) of an in-place program, at one point, on a tape that
/// holds every other value already; `read` lists every input the selected instructions load.
void run_selected(const Program& program, std::span<const std::uint32_t> selected, std::span<const std::uint32_t> read,
                  const double* inputs, double* tape);

} // namespace zel::rt
