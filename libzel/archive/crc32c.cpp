// CRC-32C (Castagnoli): the processor's crc32 instruction where it has one (SSE 4.2, 8 bytes per
// instruction, several GB/s: archives of hundreds of megabytes are checked on both save and load),
// else slice-by-8 over eight 256-entry tables built at compile time.
#include "crc32c.hpp"

#include <array>
#include <cstring>

namespace zel::rt::detail {

namespace {

constexpr std::uint32_t poly = 0x82F63B78u;  // 0x1EDC6F41 bit-reversed

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() noexcept {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? poly : 0u);
        t[0][i] = c;
    }
    // t[k][i]: the CRC of byte i followed by k zero bytes, so eight bytes fold in one step.
    for (std::uint32_t i = 0; i < 256; ++i)
        for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    return t;
}

constexpr Tables tables = make_tables();

inline std::uint32_t byte_at(const std::byte* p, std::size_t i) noexcept { return std::to_integer<std::uint32_t>(p[i]); }

std::uint32_t crc32c_tables(std::span<const std::byte> bytes, std::uint32_t crc) noexcept {
    std::uint32_t c = ~crc;
    const std::byte* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        const std::uint32_t lo = c ^ (byte_at(p, 0) | byte_at(p, 1) << 8 | byte_at(p, 2) << 16 | byte_at(p, 3) << 24);
        c = tables[7][lo & 0xFFu] ^ tables[6][(lo >> 8) & 0xFFu] ^ tables[5][(lo >> 16) & 0xFFu] ^
            tables[4][lo >> 24] ^ tables[3][byte_at(p, 4)] ^ tables[2][byte_at(p, 5)] ^
            tables[1][byte_at(p, 6)] ^ tables[0][byte_at(p, 7)];
    }
    for (std::size_t i = 0; i < n; ++i) c = (c >> 8) ^ tables[0][(c ^ byte_at(p, i)) & 0xFFu];
    return ~c;
}

#if defined(__x86_64__)
// The same polynomial as the tables: the instruction computes CRC-32C, bit-reflected.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_instruction(std::span<const std::byte> bytes,
                                                                  std::uint32_t crc) noexcept {
    std::uint64_t c = ~crc;
    const std::byte* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
    }
    auto c32 = static_cast<std::uint32_t>(c);
    for (; n > 0; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, std::to_integer<unsigned char>(*p));
    return ~c32;
}

const bool has_instruction = __builtin_cpu_supports("sse4.2");
#endif

} // namespace

std::uint32_t crc32c(std::span<const std::byte> bytes, std::uint32_t crc) noexcept {
#if defined(__x86_64__)
    if (has_instruction) return crc32c_instruction(bytes, crc);
#endif
    return crc32c_tables(bytes, crc);
}

} // namespace zel::rt::detail
