// Want: which blocks an evaluation fills; indexes an equation's plans, kernel slots and caches.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zel::rt {

// X(member, name), in code order (the code indexes slots and is stored in archives).
#define ZEL_WANTS(X)          \
    X(VALUE, "Value")         \
    X(JACOBIAN, "Jacobian")   \
    X(HESSIAN, "Hessian")     \
    X(HVP, "Hvp")             \
    X(VJP, "Vjp")             \
    X(JVP, "Jvp")             \
    X(GRADIENT, "Gradient")

enum class Want : std::uint8_t {
#define ZEL_WANT_ENUMERATOR(member, name) member,
    ZEL_WANTS(ZEL_WANT_ENUMERATOR)
#undef ZEL_WANT_ENUMERATOR
};

/// Block names; Python members are these upper-cased, `Call.__repr__` prints them lower-cased.
inline constexpr std::array want_names{
#define ZEL_WANT_NAME(member, name) std::string_view{name},
    ZEL_WANTS(ZEL_WANT_NAME)
#undef ZEL_WANT_NAME
};

inline constexpr std::size_t want_count = want_names.size();
static_assert(want_count == static_cast<std::size_t>(Want::GRADIENT) + 1, "one name per block");

} // namespace zel::rt
