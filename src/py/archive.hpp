// The archive faces of the module: Equation.save and Equation.verify, load(), and equation()'s
// construction step with its cache file around it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>

#include "py/equation.hpp"

namespace zel::py {

/// Writes the equation's archive (building its Jacobian and Hessian blocks first if need be);
/// raises the container's refusal unchanged.
void save(PyEquation& e, const std::filesystem::path& path);

/// Returns when the file describes this equation; raises the container's or decoder's refusal,
/// or archive_mismatch.
void verify(const PyEquation& e, const std::filesystem::path& path);

/// A new Equation restored from the file, `loaded` True; raises any refusal unchanged.
pybind11::object load(const std::filesystem::path& path, bool remember);

/// Wraps a new equation over a freshly built `arena` and its `outputs`. With `cache`, a file that
/// describes exactly this equation is restored instead (the fresh arena is then dropped); on a
/// miss the new equation's archive is written to it. Neither a bad file nor a failed write
/// raises.
pybind11::object construct(std::shared_ptr<rt::Builder> arena, std::vector<std::uint32_t> outputs,
                           const std::optional<std::filesystem::path>& cache, bool remember);

} // namespace zel::py
