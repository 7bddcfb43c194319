// Archive container: the on-disk frame around a header and a payload, and whole-file read and write
// (a write replaces the file whole: replace_file.cpp).
//
// Frame, all integers little-endian, no padding:
//
//   | Bytes | Field          | Content                                                          |
//   |-------|----------------|------------------------------------------------------------------|
//   | 8     | signature      | 89 'Z' 'E' 'L' 0D 0A 1A 0A                                       |
//   | 4     | kind length    | k, the byte length of the kind                                   |
//   | k     | kind           | the kind named at pack time (unpacked as the header's `magic`)    |
//   | 4     | version        | FileHeader fields, in their declaration order and widths         |
//   | 4     | schema         |                                                                  |
//   | 1     | scalar_size    |                                                                  |
//   | 1     | scalar_kind    |                                                                  |
//   | 4     | model_nodes    |                                                                  |
//   | 8     | model_digest   |                                                                  |
//   | 4     | payload_crc    | CRC-32C of the payload (the caller's value is not stored)         |
//   | 8     | payload length | n                                                                |
//   | 4     | frame crc      | CRC-32C of every byte above                                      |
//   | n     | payload        |                                                                  |
//
// The signature's high first byte and CR LF / SUB LF pair catch 7-bit and newline-translating
// transfers. Checksums are CRC-32C (Castagnoli) computed slice-by-8 (crc32c.cpp). The frame's own
// checksum means a flipped bit anywhere in the file is refused, header included.
//
// unpack refuses, first failure deciding: fewer bytes than a signature and a kind length, another
// signature, or another kind: bad_archive; the frame or payload cut short or followed by extra
// bytes, or a checksum that does not hold: archive_corrupt. It only ever reads inside the span.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "crc32c.hpp"
#include "fd.hpp"
#include "replace_file.hpp"
#include "zel/corelib.hpp"
#include "zel/huge_pages.hpp"

namespace zel::rt::detail {

namespace {

constexpr std::array<std::byte, 8> signature{std::byte{0x89}, std::byte{'Z'},  std::byte{'E'},  std::byte{'L'},
                                             std::byte{0x0D}, std::byte{0x0A}, std::byte{0x1A}, std::byte{0x0A}};
constexpr std::size_t header_bytes = 4 + 4 + 1 + 1 + 4 + 8 + 4;
constexpr std::size_t trailer_bytes = 8 + 4;  // payload length, frame crc

template <class T>
std::byte* put(std::byte* p, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) *p++ = static_cast<std::byte>((v >> (8 * i)) & 0xFFu);
    return p;
}

template <class T>
T get(const std::byte* p) noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(std::to_integer<T>(p[i]) << (8 * i));
    return v;
}

} // namespace

namespace {

/// Everything of the file before the payload: signature, kind, header, payload length and the
/// frame's checksum, written at `out` (room for `frame_bytes(kind)`).
void put_frame(std::byte* out, std::string_view kind, const FileHeader& header, std::span<const std::byte> payload) {
    std::byte* p = std::copy(signature.begin(), signature.end(), out);
    p = put<std::uint32_t>(p, static_cast<std::uint32_t>(kind.size()));
    p = std::transform(kind.begin(), kind.end(), p, [](char c) { return static_cast<std::byte>(c); });
    p = put<std::uint32_t>(p, header.version);
    p = put<std::uint32_t>(p, header.schema);
    p = put<std::uint8_t>(p, header.scalar_size);
    p = put<std::uint8_t>(p, header.scalar_kind);
    p = put<std::uint32_t>(p, header.model_nodes);
    p = put<std::uint64_t>(p, header.model_digest);
    p = put<std::uint32_t>(p, crc32c(payload));
    p = put<std::uint64_t>(p, payload.size());
    put<std::uint32_t>(p, crc32c(std::span<const std::byte>(out, p)));
}

std::size_t frame_bytes(std::string_view kind) noexcept {
    return signature.size() + 4 + kind.size() + header_bytes + trailer_bytes;
}

} // namespace

std::vector<std::byte> Container::pack(std::string_view kind, const FileHeader& header,
                                       std::span<const std::byte> payload) {
    const std::size_t frame = frame_bytes(kind);
    std::vector<std::byte> out;
    rt::resize_huge(out, frame + payload.size());
    put_frame(out.data(), kind, header, payload);
    std::copy(payload.begin(), payload.end(), out.data() + frame);
    return out;
}

std::expected<void, errc> Container::write(const std::filesystem::path& path, std::string_view kind,
                                           const FileHeader& header, std::span<const std::byte> payload) {
    std::vector<std::byte> frame(frame_bytes(kind));
    put_frame(frame.data(), kind, header, payload);
    const std::span<const std::byte> parts[] = {frame, payload};
    return replace_file(path, Parts(parts));
}

std::expected<Container::Unpacked, errc> Container::unpack(std::span<const std::byte> bytes, std::string_view kind) {
    const std::size_t size = bytes.size();
    const std::byte* p = bytes.data();
    if (size < signature.size() + 4) return std::unexpected(errc::bad_archive);
    if (std::memcmp(p, signature.data(), signature.size()) != 0) return std::unexpected(errc::bad_archive);
    std::size_t at = signature.size();
    if (get<std::uint32_t>(p + at) != kind.size()) return std::unexpected(errc::bad_archive);
    at += 4;
    // Compare only the bytes that are there: a cut-off kind that agrees so far is a truncated file.
    const std::size_t present = std::min(kind.size(), size - at);
    if (present > 0 && std::memcmp(p + at, kind.data(), present) != 0) return std::unexpected(errc::bad_archive);
    if (size - at < kind.size() + header_bytes + trailer_bytes) return std::unexpected(errc::archive_corrupt);

    Unpacked u;
    u.header.magic = std::string_view(reinterpret_cast<const char*>(p + at), kind.size());
    at += kind.size();
    u.header.version = get<std::uint32_t>(p + at), at += 4;
    u.header.schema = get<std::uint32_t>(p + at), at += 4;
    u.header.scalar_size = get<std::uint8_t>(p + at), at += 1;
    u.header.scalar_kind = get<std::uint8_t>(p + at), at += 1;
    u.header.model_nodes = get<std::uint32_t>(p + at), at += 4;
    u.header.model_digest = get<std::uint64_t>(p + at), at += 8;
    u.header.payload_crc = get<std::uint32_t>(p + at), at += 4;
    const std::uint64_t length = get<std::uint64_t>(p + at);
    at += 8;
    if (get<std::uint32_t>(p + at) != crc32c(bytes.first(at))) return std::unexpected(errc::archive_corrupt);
    at += 4;
    if (length != size - at) return std::unexpected(errc::archive_corrupt);
    u.payload = bytes.subspan(at);
    if (crc32c(u.payload) != u.header.payload_crc) return std::unexpected(errc::archive_corrupt);
    return u;
}

std::expected<void, errc> Container::write(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    return replace_file(path, bytes);
}

std::expected<std::vector<std::byte>, errc> Container::read(const std::filesystem::path& path) {
    // Non-blocking open so a FIFO or device named by mistake is refused instead of waited on.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return std::unexpected(errc::archive_io);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(errc::archive_io);
    // Straight into the result, one byte more than the file's size so a file that grew since
    // fstat is still read to its end.
    std::vector<std::byte> out;
    rt::resize_huge(out, static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == out.size()) rt::resize_huge(out, 2 * out.size());
        const ssize_t n = ::read(f.fd, out.data() + have, out.size() - have);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errc::archive_io);
        }
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
}

} // namespace zel::rt::detail
