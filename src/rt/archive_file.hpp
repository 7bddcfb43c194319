// Archives of whole equations: save, verify against a file, load, and the cache lookup that
// equation() makes before building.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "rt/archive.hpp"
#include "rt/equation_state.hpp"
#include "zel/errc.hpp"

namespace zel::rt {

/// Whether `image` describes the equation of `arena` (its first `model_nodes` nodes make up the
/// model) with `outputs`: the same roots element by element and the same model digest.
bool describes(const GraphImage& image, const Builder& arena, std::size_t model_nodes,
               std::span<const std::uint32_t> outputs);

/// The host identity stored with `eq`'s retained objects: the process-wide JIT's, asked for (and
/// so created) only when some slot holds retained object code; empty when none does or when the
/// JIT could not be created.
std::string snapshot_host(const EquationState& eq);

/// Snapshot (building the Jacobian and Hessian blocks if need be) and write through the container,
/// which replaces the file whole. Refusals are the container's (archive_io).
std::expected<void, errc> save_equation(EquationState& eq, const std::filesystem::path& path);

/// Reads, decodes and validates the file (the container's and the decoder's codes), then
/// archive_mismatch unless it describes `eq`.
std::expected<void, errc> verify_equation(const EquationState& eq, const std::filesystem::path& path);

/// Reads, decodes, validates and restores: a sealed equation with `loaded` set.
std::expected<EquationState, errc> load_equation(const std::filesystem::path& path);

/// The cache lookup for a freshly built arena, every node of which belongs to the model: the
/// restored equation when the file describes it, nothing otherwise. Every failure to read,
/// decode or validate is a miss.
std::optional<EquationState> cached_equation(const std::filesystem::path& path, const Builder& arena,
                                             std::span<const std::uint32_t> outputs);

} // namespace zel::rt
