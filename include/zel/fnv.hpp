// 64-bit FNV-1a, fed little-endian: the digest of archives' models and of plans.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace zel {

class Fnv {
public:
    constexpr void byte(std::uint8_t b) noexcept { h_ = (h_ ^ b) * 0x100000001B3ull; }
    /// The bytes of an integer or a double, least significant first.
    template <class U>
        requires std::is_arithmetic_v<U>
    constexpr void put(U v) noexcept {
        using Bits = std::conditional_t<sizeof(U) == 8, std::uint64_t,
                                        std::conditional_t<sizeof(U) == 4, std::uint32_t,
                                                           std::conditional_t<sizeof(U) == 2, std::uint16_t, std::uint8_t>>>;
        const auto bits = std::bit_cast<Bits>(v);
        for (std::size_t k = 0; k < sizeof(U); ++k) byte(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    /// Each byte of `text`, then its length.
    constexpr void text(std::string_view text) noexcept {
        for (const char c : text) byte(static_cast<std::uint8_t>(c));
        put(std::uint64_t{text.size()});
    }
    constexpr std::uint64_t value() const noexcept { return h_; }

private:
    std::uint64_t h_ = 0xCBF29CE484222325ull;
};

} // namespace zel
