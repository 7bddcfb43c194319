// Doubles as the tests compare them: bit for bit, so that signed zeros and NaN payloads count.
#pragma once

#include <bit>
#include <cstdint>

namespace zel::test {

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

inline bool same_bits(double x, double y) { return bits(x) == bits(y); }

} // namespace zel::test
