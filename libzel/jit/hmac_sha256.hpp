// HMAC-SHA-256 (FIPS 180-4, RFC 2104), fed in pieces: the tag of sealed object code and of host
// records. Computed here rather than by the C library of cryptography, so that adopting retained
// code loads nothing beyond this library (libcrypto alone takes longer to load than a warm start
// may take in all).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zel::jit {

/// SHA-256 of bytes given a piece at a time.
class Sha256 {
public:
    static constexpr std::size_t size = 32;
    using Digest = std::array<unsigned char, size>;

    void update(const void* data, std::size_t n) noexcept;
    /// The digest of everything given; the object is spent.
    Digest final() noexcept;

private:
    std::array<std::uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<unsigned char, 64> block_{};
    std::size_t used_ = 0;
    std::uint64_t length_ = 0;  ///< bytes given so far

    /// One block of 64 bytes into the state.
    void compress(const unsigned char* block) noexcept;
};

/// HMAC-SHA-256 under a key of at most one block (64 bytes; zel's keys have 32).
class HmacSha256 {
public:
    explicit HmacSha256(std::span<const unsigned char> key) noexcept;
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    void update(const void* data, std::size_t n) noexcept { inner_.update(data, n); }
    /// The tag of everything given; the object is spent.
    Sha256::Digest final() noexcept;

private:
    Sha256 inner_;
    std::array<unsigned char, 64> outer_pad_{};
};

/// Whether two tags are equal, in time that does not depend on where they differ.
bool same_tag(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept;

} // namespace zel::jit
