// Want: which blocks an evaluation fills; indexes an equation's plans, kernel slots and caches.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zel::rt {

enum class Want : std::uint8_t { VALUE, JACOBIAN, HESSIAN, HVP, VJP, JVP, GRADIENT };

inline constexpr std::size_t want_count = 7;

/// Block names; Python members are these upper-cased, `Call.__repr__` prints them lower-cased.
inline constexpr std::array<std::string_view, want_count> want_names{
    "Value", "Jacobian", "Hessian", "Hvp", "Vjp", "Jvp", "Gradient"};

} // namespace zel::rt
