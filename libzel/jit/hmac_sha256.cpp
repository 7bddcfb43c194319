// SHA-256 and HMAC over it, as FIPS 180-4 and RFC 2104 define them; checked against the
// standards' own vectors (tests/cpp/object_loader_test.cpp) and against the tags libzel-jit made
// with the C library of cryptography before it sealed through this library.
#include "hmac_sha256.hpp"

#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

#include <algorithm>
#include <cstring>

namespace zel::jit {

namespace {

// The 64 words added one per round: the scalar loop indexes them by round, and the extension path
// reads four at a time, so group i takes entries 4i to 4i+3.
constexpr std::array<std::uint32_t, 64> round_constants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Rotates right by n. Every caller passes n from 2 to 25, so neither shift reaches 32.
constexpr std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

/// Whether the processor has the SHA extensions (with the SSSE3 and SSE4.1 they build on).
bool has_sha_extensions() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 1 reports SSSE3 and SSE4.1 in ecx; the extension path's byte shuffles and blends need
    // both.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
    // Leaf 7 is queried only if the processor reports it; otherwise its answer says nothing about
    // SHA.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_SHA) != 0;
}

/// One block with the SHA extensions: sixteen groups of four rounds, the message schedule
/// running three groups ahead in four registers (Intel's SHA extensions white paper).
__attribute__((target("sha,sse4.1,ssse3"))) void compress_with_extensions(std::uint32_t* state,
                                                                         const unsigned char* block) noexcept {
    const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    t = _mm_shuffle_epi32(t, 0xB1);           // CDAB
    efgh = _mm_shuffle_epi32(efgh, 0x1B);     // EFGH
    // Rearranges the eight state words into the two halves that the round instruction takes, one
    // with A, B, E, F and one with C, D, G, H.
    __m128i abef = _mm_alignr_epi8(t, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, t, 0xF0);
    // Kept so they can be added back after the 64 rounds, as the scalar path adds a to h into the
    // state.
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i w[4];
    // Each pass does four rounds. sha256rnds2 does two rounds with the low two words of m, then
    // two more with the high two words after the shuffle moves them down.
    for (int i = 0; i < 16; ++i) {
        // Only the first four groups load message words from the block; the later groups use
        // schedule words built up in w.
        if (i < 4) w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), big_endian);
        __m128i m = _mm_add_epi32(w[i % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&round_constants[4 * i])));
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
        // Groups 3 to 14 finish the next group's schedule words, so group 15's words are ready and
        // nothing is computed past word 63.
        if (i >= 3 && i <= 14) {
            __m128i& next = w[(i + 1) % 4];
            next = _mm_add_epi32(next, _mm_alignr_epi8(w[i % 4], w[(i + 3) % 4], 4));
            next = _mm_sha256msg2_epu32(next, w[i % 4]);
        }
        m = _mm_shuffle_epi32(m, 0x0E);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
        // Starts the schedule for group i + 3; this stops at group 12 because group 15 is the last
        // to consume one.
        if (i >= 1 && i <= 12) w[(i + 3) % 4] = _mm_sha256msg1_epu32(w[(i + 3) % 4], w[i % 4]);
    }
    // Adds the input state back into the result of the rounds.
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
    // Converts the registers back to the plain word order that final() reads.
    t = _mm_shuffle_epi32(abef, 0x1B);        // FEBA
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);     // DCHG
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(t, cdgh, 0xF0));      // DCBA
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(cdgh, t, 8));     // HGFE
}

// Tested once during static initialisation; compress() then branches on this value for every
// block.
const bool sha_extensions = has_sha_extensions();

} // namespace

void Sha256::compress(const unsigned char* block) noexcept {
    if (sha_extensions) {
        compress_with_extensions(state_.data(), block);
        return;
    }
    std::array<std::uint32_t, 64> w{};
    // Words are read big-endian: bytes 01 02 03 04 become 0x01020304.
    for (std::size_t i = 0; i < 16; ++i)
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    // Each of the remaining 48 words mixes four earlier ones, so w must be filled in index order.
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Working copies; state_ changes only through the addition at the end.
    auto [a, b, c, d, e, f, g, h] = state_;
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + round_constants[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const std::array<std::uint32_t, 8> add{a, b, c, d, e, f, g, h};
    for (std::size_t i = 0; i < 8; ++i) state_[i] += add[i];
}

void Sha256::update(const void* data, std::size_t n) noexcept {
    const auto* at = static_cast<const unsigned char*>(data);
    length_ += n;
    while (n > 0) {
        // A partial buffer is filled first so blocks stay aligned. Example: with used_ 10 and n
        // 100, 54 bytes complete and compress the buffer, then 46 bytes are buffered.
        if (used_ == 0 && n >= block_.size()) {  // whole blocks straight from the input
            compress(at);
            at += block_.size();
            n -= block_.size();
            continue;
        }
        const std::size_t take = std::min(block_.size() - used_, n);
        std::memcpy(block_.data() + used_, at, take);
        used_ += take;
        at += take;
        n -= take;
        if (used_ == block_.size()) {
            compress(block_.data());
            used_ = 0;
        }
    }
}

Sha256::Digest Sha256::final() noexcept {
    // Captured before padding, because the padding goes through update() and raises length_.
    const std::uint64_t bits = length_ * 8;
    const unsigned char one = 0x80, zero = 0;
    update(&one, 1);
    while (used_ != 56) update(&zero, 1);
    unsigned char length[8];
    // The bit count is written highest byte first.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    // This brings the block to 64 bytes, so it is compressed and used_ returns to 0.
    update(length, sizeof length);
    Digest out{};
    // Each state word goes out highest byte first.
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
    explicit_bzero(block_.data(), block_.size());
    return out;
}

HmacSha256::HmacSha256(std::span<const unsigned char> key) noexcept {
    std::array<unsigned char, 64> inner_pad{};
    // Key bytes go into both pads; the rest of each pad stays zero before the XOR.
    const std::size_t n = std::min(key.size(), inner_pad.size());
    std::memcpy(inner_pad.data(), key.data(), n);
    std::memcpy(outer_pad_.data(), key.data(), n);
    for (auto& b : inner_pad) b ^= 0x36;
    for (auto& b : outer_pad_) b ^= 0x5c;
    // Only the inner pad is hashed now; the outer pad is kept for final().
    inner_.update(inner_pad.data(), inner_pad.size());
    explicit_bzero(inner_pad.data(), inner_pad.size());
}

// The outer pad holds key-derived bytes for the object's whole life, so it is cleared when the
// object is destroyed.
HmacSha256::~HmacSha256() { explicit_bzero(outer_pad_.data(), outer_pad_.size()); }

Sha256::Digest HmacSha256::final() noexcept {
    // The tag is the hash of the outer pad followed by the 32-byte inner digest.
    const Sha256::Digest inner = inner_.final();
    Sha256 outer;
    outer.update(outer_pad_.data(), outer_pad_.size());
    outer.update(inner.data(), inner.size());
    return outer.final();
}

bool same_tag(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept {
    unsigned char differ = 0;
    // Every byte is XORed and ORed in, so the loop always runs n times.
    for (std::size_t i = 0; i < n; ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Through a volatile, so that the comparison is not cut short at the first difference.
    volatile unsigned char seen = differ;
    return seen == 0;
}

} // namespace zel::jit
