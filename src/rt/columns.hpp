// Output columns of one evaluation: where each root of a plan's three groups is written.
#pragma once

#include <cstdint>
#include <span>

namespace zel::rt {

/// The three groups of output column addresses handed to an evaluation (value, first-order,
/// second-order), one address per root of the group. A column holds one double per point.
/// The caller owns the columns; evaluators write them, possibly without the interpreter lock.
struct OutputColumns {
    std::span<double* const> values;
    std::span<double* const> first;
    std::span<double* const> second;

    std::size_t size() const noexcept { return values.size() + first.size() + second.size(); }
};

} // namespace zel::rt
