// CRC-32C (Castagnoli) of a byte range: the checksum the archive container stores for its frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zel::rt::detail {

/// CRC-32C (reflected polynomial 0x82F63B78, initial and final XOR 0xFFFFFFFF) of `bytes`,
/// continuing from the checksum `crc` of the bytes before them (0 for a fresh range).
std::uint32_t crc32c(std::span<const std::byte> bytes, std::uint32_t crc = 0) noexcept;

} // namespace zel::rt::detail
