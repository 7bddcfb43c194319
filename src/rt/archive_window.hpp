// The payload's windowed writer and reader: numbers, strings and counted arrays in the archive's
// little-endian encoding, either over a payload held whole or through a window of a megabyte that
// meets the file piece by piece, so a payload of gigabytes never sits in memory at once. Private
// to the payload's encoding (archive_payload.cpp).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/corelib.hpp"
#include "zel/errc.hpp"
#include "zel/big_memory.hpp"

namespace zel::rt::detail {

/// A little-endian number at `p` (one load where the machine is little-endian).
template <class T>
T load_le(const std::byte* p) noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(std::to_integer<std::uint8_t>(p[i])) << (8 * i));
    return v;
}

/// Writes a payload whole into `bytes`, or, given a sink, through a window that is handed to the
/// sink whenever it fills (large arrays go to the sink directly), so a payload of gigabytes takes
/// a megabyte of memory and reaches the file while it is being made.
class PayloadWriter {
public:
    static constexpr std::size_t window_bytes = std::size_t{1} << 20;

    PayloadWriter() = default;
    explicit PayloadWriter(PayloadSink& sink) : sink_(&sink) { bytes.reserve(window_bytes); }

    BigVector<std::byte> bytes;  ///< the whole payload, or what the sink has not taken yet

    void u8(std::uint8_t v) { *grow(1) = std::byte{v}; }
    void u32(std::uint32_t v) { le(v); }
    void u64(std::uint64_t v) { le(v); }
    void f64(double v) { le(std::bit_cast<std::uint64_t>(v)); }
    void flag(bool v) { u8(v ? 1 : 0); }
    void str(std::string_view s) {
        u64(s.size());
        raw(s.data(), s.size());
    }
    void blob(std::span<const std::byte> b) {
        u64(b.size());
        raw(b.data(), b.size());
    }
    void vec32(std::span<const std::uint32_t> v) {
        u64(v.size());
        raw(v.data(), v.size() * sizeof(std::uint32_t));
    }
    void vec64(std::span<const std::uint64_t> v) {
        u64(v.size());
        raw(v.data(), v.size() * sizeof(std::uint64_t));
    }

private:
    // The format is little-endian, as this host is: numbers are their own bytes, copied whole
    // (an archive of millions of nodes is written at memory speed, not a byte at a time).
    static_assert(std::endian::native == std::endian::little, "the archive writer copies host numbers as they are");
public:
    /// Hands what the window holds to the sink; false once the sink has refused a piece.
    bool flush();

    /// `n` more bytes at the end, to be written through the pointer returned (with a sink, at
    /// most a window's worth at a time). Growth doubles.
    std::byte* grow(std::size_t n) {
        if (sink_ && bytes.size() + n > window_bytes) flush();
        const std::size_t at = bytes.size();
        if (at + n > bytes.capacity()) bytes.reserve(std::max(at + n, 2 * bytes.capacity()));
        bytes.resize(at + n);
        return bytes.data() + at;
    }

private:
    void raw(const void* data, std::size_t n) {
        if (sink_ && n >= window_bytes) {
            flush();
            if (ok_) ok_ = sink_->write(std::span(static_cast<const std::byte*>(data), n));
            return;
        }
        if (n != 0) std::memcpy(grow(n), data, n);
    }
    template <class T>
    void le(T v) {
        raw(&v, sizeof v);
    }

    PayloadSink* sink_ = nullptr;
    bool ok_ = true;
};

// A cursor over the payload that never reads past its end. The first failed read marks it failed;
// from then on every read fails too and yields zeros or empties, so callers check once at the end
// (and inside loops, to stop early). Counts are checked against the bytes left before any
// allocation, so a forged count cannot make the reader allocate more than a few times the input.
class PayloadReader {
public:
    /// A stream's window; it grows only for a single field longer than this.
    static constexpr std::size_t window_bytes = std::size_t{1} << 20;

    /// Over a payload held whole.
    explicit PayloadReader(std::span<const std::byte> bytes) noexcept : window_(bytes), total_(bytes.size()) {}
    /// Over a payload read from its file in pieces, through the window; large arrays go from the
    /// file straight to their place.
    explicit PayloadReader(PayloadStream& stream) : stream_(&stream), total_(stream.size()) {}

    bool ok() const noexcept { return ok_; }
    bool done() const noexcept { return ok_ && at_ == total_; }
    void fail() noexcept { ok_ = false; }
    /// Fails for `why` rather than as corrupt: the bytes read, but name what this build lacks.
    void refuse(errc why) noexcept {
        ok_ = false;
        stream_failure_ = why;
    }
    /// Why a stream failed (archive_io or archive_corrupt) or was refused; archive_corrupt otherwise.
    errc failure() const noexcept { return stream_failure_; }

    std::uint8_t u8() { return le<std::uint8_t>(); }
    std::uint32_t u32() { return le<std::uint32_t>(); }
    std::uint64_t u64() { return le<std::uint64_t>(); }
    double f64() { return std::bit_cast<double>(le<std::uint64_t>()); }
    bool flag() { return u8() != 0; }

    /// An element count, refused unless `count * min_bytes` bytes are left.
    std::size_t count(std::size_t min_bytes);

    std::string str();
    std::vector<std::byte> blob();
    std::vector<std::string> strs();
    BigVector<std::uint32_t> vec32() { return vec<BigVector<std::uint32_t>>(); }
    BigVector<std::uint64_t> vec64() { return vec<BigVector<std::uint64_t>>(); }

    /// A counted array of little-endian numbers, copied in one piece (the count has checked its
    /// length), as a vector of type `V`.
    template <class V>
    V vec() {
        using T = typename V::value_type;
        const std::size_t n = count(sizeof(T));
        V v(n);
        if constexpr (std::endian::native == std::endian::little) {
            copy_to(std::as_writable_bytes(std::span(v)));
        } else {
            const std::byte* p = take(n * sizeof(T));
            for (std::size_t i = 0; p && i < n; ++i) v[i] = load_le<T>(p + i * sizeof(T));
        }
        return ok_ ? v : V{};
    }

    /// The next `bytes` bytes in one piece, which a `count` has already found in the payload; null
    /// once failed.
    const std::byte* take(std::size_t bytes) {
        if (window_.size() - in_window_ < bytes && !refill(bytes)) return nullptr;
        const std::byte* p = window_.data() + in_window_;
        in_window_ += bytes;
        at_ += bytes;
        return p;
    }

    /// The next `out.size()` bytes copied into `out` (found by a `count` too): from a stream, all
    /// but what the window already holds come straight from the file.
    void copy_to(std::span<std::byte> out);

private:
    std::size_t left() const noexcept { return ok_ ? total_ - at_ : 0; }

    bool check(std::expected<void, errc> done) noexcept;

    /// Makes the next `bytes` bytes one piece of the window.
    bool refill(std::size_t bytes);

    template <class T>
    T le() {
        if (left() < sizeof(T)) {
            fail();
            return 0;
        }
        const std::byte* p = take(sizeof(T));
        return p ? load_le<T>(p) : 0;
    }

    PayloadStream* stream_ = nullptr;
    std::vector<std::byte> buffer_;       ///< a stream's window
    std::span<const std::byte> window_;   ///< the payload's bytes at hand
    std::size_t in_window_ = 0;           ///< the cursor within them
    std::uint64_t total_ = 0;             ///< the payload's length
    std::uint64_t at_ = 0;                ///< the cursor within the payload
    bool ok_ = true;
    errc stream_failure_ = errc::archive_corrupt;
};

} // namespace zel::rt::detail
