// Scatters of evaluated derivative entries into dense result arrays.
#pragma once

#include <cstdint>
#include <span>

#include "rt/derive.hpp"

namespace zel::rt {

/// Dense J (nout x nsym entries, each a column of `count` doubles) from the entry buffer `entries`
/// (one column per structurally non-zero entry, in the order of the Jacobian block's partials).
/// Every element of J is written: 0.0 wherever the pattern names no entry.
void scatter_jacobian(const double* entries, double* J, const Pattern& pattern, std::size_t outputs,
                      std::uint64_t count) noexcept;

/// Dense H (nsym x nsym entries of `count` doubles) from compressed Hessian entries and their
/// colouring. Every element of H is written: 0.0 wherever the recovery names no entry.
void recover_hessian(const double* entries, double* H, std::span<const std::uint64_t> color,
                     std::span<const std::uint64_t> scatter, std::span<const std::uint64_t> cell,
                     std::size_t symbols, std::uint64_t count) noexcept;

/// Where evaluation can write each Jacobian entry straight into a dense J: column e of the
/// first-order group is J's entry (r, col[e]). `out` gets one address per pattern entry.
void jacobian_targets(const Pattern& pattern, double* J, std::uint64_t count, std::span<double*> out) noexcept;

/// Sets to 0.0 every element of a dense J that the pattern names no entry for (the structural
/// zeros), leaving the pattern's entries alone; with `jacobian_targets`, every element is written
/// exactly once.
void zero_structural(const Pattern& pattern, double* J, std::size_t outputs, std::uint64_t count) noexcept;

} // namespace zel::rt
