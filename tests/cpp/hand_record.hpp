// Kernel records made by hand, for tests that install a kernel (or only its object code) in a
// slot themselves: the plan lowered as preparation lowers it, so every record carries a program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "rt/interpreter/lowering.hpp"
#include "jit/kernel_record.hpp"

namespace zel::rt::hand {

/// A record of `plan` with `kernel`, built at `level`.
inline std::shared_ptr<const detail::Compiled<double>> record_of(const Plan& plan, std::optional<jit::Kernel> kernel,
                                                                 std::uint8_t level) {
    auto program = std::make_shared<const Program>(lower(*plan));
    return std::make_shared<const detail::Compiled<double>>(
        detail::Compiled<double>{plan, plan, std::move(kernel), level, std::move(program)});
}

} // namespace zel::rt::hand
