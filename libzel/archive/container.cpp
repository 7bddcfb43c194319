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
#include <utility>

#include "crc32c.hpp"
#include "fd.hpp"
#include "replace_file.hpp"
#include "zel/corelib.hpp"
#include "zel/big_memory.hpp"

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

/// Reads up to `out.size()` bytes, stopping early only at the end of the file: how many arrived,
/// or -1 when the file cannot be read.
std::int64_t read_fully(int fd, std::span<std::byte> out) noexcept {
    std::size_t have = 0;
    while (have < out.size()) {
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        have += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(have);
}

/// `path` opened for reading if it names a regular file, with its size; a FIFO or device named by
/// mistake is refused instead of waited on (the open does not block).
std::expected<std::pair<Fd, std::uint64_t>, errc> open_regular(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return std::unexpected(errc::archive_io);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(errc::archive_io);
    return std::pair(std::move(f), static_cast<std::uint64_t>(st.st_size));
}

/// Everything of the file before the payload: signature, kind, header, payload length and the
/// frame's checksum, written at `out` (room for `frame_bytes(kind)`).
void put_frame(std::byte* out, std::string_view kind, const FileHeader& header, std::uint64_t payload_size,
               std::uint32_t payload_crc) {
    std::byte* p = std::copy(signature.begin(), signature.end(), out);
    p = put<std::uint32_t>(p, static_cast<std::uint32_t>(kind.size()));
    p = std::transform(kind.begin(), kind.end(), p, [](char c) { return static_cast<std::byte>(c); });
    p = put<std::uint32_t>(p, header.version);
    p = put<std::uint32_t>(p, header.schema);
    p = put<std::uint8_t>(p, header.scalar_size);
    p = put<std::uint8_t>(p, header.scalar_kind);
    p = put<std::uint32_t>(p, header.model_nodes);
    p = put<std::uint64_t>(p, header.model_digest);
    p = put<std::uint32_t>(p, payload_crc);
    p = put<std::uint64_t>(p, payload_size);
    put<std::uint32_t>(p, crc32c(std::span<const std::byte>(out, p)));
}

std::size_t frame_bytes(std::string_view kind) noexcept {
    return signature.size() + 4 + kind.size() + header_bytes + trailer_bytes;
}

/// The frame at the start of a file of `size` bytes, of which `bytes` are at hand (all of them,
/// or at least a whole frame's worth where the file has that many): the header, where the payload
/// starts and its length. Every refusal of unpack but the payload's checksum, in its order.
struct Frame {
    FileHeader header;
    std::size_t payload_at = 0;
};

std::expected<Frame, errc> parse_frame(std::span<const std::byte> bytes, std::uint64_t size, std::string_view kind) {
    const std::byte* p = bytes.data();
    if (size < signature.size() + 4 || bytes.size() < signature.size() + 4) return std::unexpected(errc::bad_archive);
    if (std::memcmp(p, signature.data(), signature.size()) != 0) return std::unexpected(errc::bad_archive);
    std::size_t at = signature.size();
    if (get<std::uint32_t>(p + at) != kind.size()) return std::unexpected(errc::bad_archive);
    at += 4;
    // Compare only the bytes that are there: a cut-off kind that agrees so far is a truncated file.
    const std::size_t present = std::min(kind.size(), bytes.size() - at);
    if (present > 0 && std::memcmp(p + at, kind.data(), present) != 0) return std::unexpected(errc::bad_archive);
    if (bytes.size() - at < kind.size() + header_bytes + trailer_bytes) return std::unexpected(errc::archive_corrupt);

    Frame f;
    FileHeader& h = f.header;
    h.magic = std::string_view(reinterpret_cast<const char*>(p + at), kind.size());
    at += kind.size();
    h.version = get<std::uint32_t>(p + at), at += 4;
    h.schema = get<std::uint32_t>(p + at), at += 4;
    h.scalar_size = get<std::uint8_t>(p + at), at += 1;
    h.scalar_kind = get<std::uint8_t>(p + at), at += 1;
    h.model_nodes = get<std::uint32_t>(p + at), at += 4;
    h.model_digest = get<std::uint64_t>(p + at), at += 8;
    h.payload_crc = get<std::uint32_t>(p + at), at += 4;
    const std::uint64_t length = get<std::uint64_t>(p + at);
    at += 8;
    if (get<std::uint32_t>(p + at) != crc32c(bytes.first(at))) return std::unexpected(errc::archive_corrupt);
    at += 4;
    if (length != size - at) return std::unexpected(errc::archive_corrupt);
    f.payload_at = at;
    return f;
}

} // namespace

BigVector<std::byte> Container::pack(std::string_view kind, const FileHeader& header,
                                     std::span<const std::byte> payload) {
    const std::size_t frame = frame_bytes(kind);
    BigVector<std::byte> out(frame + payload.size());
    put_frame(out.data(), kind, header, payload.size(), crc32c(payload));
    std::copy(payload.begin(), payload.end(), out.data() + frame);
    return out;
}

bool PayloadSink::write(std::span<const std::byte> bytes) noexcept {
    if (!write_fully(fd_, bytes)) return false;
    crc_ = crc32c(bytes, crc_);
    size_ += bytes.size();
    return true;
}

std::expected<void, errc> Container::write(const std::filesystem::path& path, std::string_view kind,
                                           const std::function<FileHeader()>& header,
                                           const std::function<bool(PayloadSink&)>& produce) {
    return replace_file(path, [&](int fd) {
        // The payload first, behind a hole the frame's size; then the frame, which counts it.
        std::vector<std::byte> frame(frame_bytes(kind));
        if (::lseek(fd, static_cast<off_t>(frame.size()), SEEK_SET) < 0) return false;
        PayloadSink sink(fd);
        if (!produce(sink)) return false;
        put_frame(frame.data(), kind, header(), sink.size_, sink.crc_);
        return ::lseek(fd, 0, SEEK_SET) == 0 && write_fully(fd, frame);
    });
}

std::expected<Container::Unpacked, errc> Container::unpack(std::span<const std::byte> bytes, std::string_view kind) {
    auto frame = parse_frame(bytes, bytes.size(), kind);
    if (!frame) return std::unexpected(frame.error());
    Unpacked u{frame->header, bytes.subspan(frame->payload_at)};
    if (crc32c(u.payload) != u.header.payload_crc) return std::unexpected(errc::archive_corrupt);
    return u;
}

std::expected<void, errc> Container::write(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    return replace_file(path, bytes);
}

std::expected<BigVector<std::byte>, errc> Container::read(const std::filesystem::path& path) {
    auto file = open_regular(path);
    if (!file) return std::unexpected(file.error());
    // Straight into the result, one byte more than the file's size so a file that grew since
    // fstat is still read to its end.
    BigVector<std::byte> out(static_cast<std::size_t>(file->second) + 1);
    std::size_t have = 0;
    for (;;) {
        const std::int64_t got = read_fully(file->first.fd, std::span(out).subspan(have));
        if (got < 0) return std::unexpected(errc::archive_io);
        have += static_cast<std::size_t>(got);
        if (have < out.size()) break;
        out.resize(2 * out.size());

    }
    out.resize(have);
    return out;
}

// --- Reading in pieces ----------------------------------------------------------------------------

PayloadStream::PayloadStream(PayloadStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(std::move(other.kind_)), header_(other.header_), size_(other.size_),
      read_(other.read_), crc_(other.crc_) {
    header_.magic = kind_;
}

PayloadStream::~PayloadStream() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<PayloadStream, errc> PayloadStream::open(const std::filesystem::path& path, std::string_view kind) {
    auto file = open_regular(path);
    if (!file) return std::unexpected(file.error());
    Fd& f = file->first;
    const std::uint64_t size = file->second;
    // The frame, or the whole file where it is shorter than one.
    std::vector<std::byte> head(frame_bytes(kind));
    const std::int64_t got = read_fully(f.fd, head);
    if (got < 0) return std::unexpected(errc::archive_io);
    head.resize(static_cast<std::size_t>(got));
    // A file that changed length since fstat is judged by what it held when read in full.
    auto frame = parse_frame(head, head.size() < frame_bytes(kind) ? head.size() : size, kind);
    if (!frame) return std::unexpected(frame.error());

    PayloadStream s;
    s.fd_ = f.release();
    s.kind_ = std::string(kind);
    s.header_ = frame->header;
    s.header_.magic = s.kind_;
    s.size_ = size - frame->payload_at;
    return s;
}

std::expected<void, errc> PayloadStream::read(std::span<std::byte> out) {
    if (out.size() > left()) return std::unexpected(errc::archive_corrupt);
    const std::int64_t got = read_fully(fd_, out);
    if (got < 0) return std::unexpected(errc::archive_io);
    // The file ended before the length its frame gave: cut short since it was opened.
    if (static_cast<std::size_t>(got) < out.size()) return std::unexpected(errc::archive_corrupt);
    crc_ = crc32c(out, crc_);
    read_ += out.size();
    return {};
}

std::expected<void, errc> PayloadStream::finish() {
    std::vector<std::byte> rest(static_cast<std::size_t>(std::min<std::uint64_t>(left(), std::uint64_t{1} << 20)));
    while (left() > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left(), rest.size()));
        if (auto ok = read(std::span(rest).first(n)); !ok) return ok;
    }
    std::byte extra[1];
    const std::int64_t more = read_fully(fd_, extra);
    if (more < 0) return std::unexpected(errc::archive_io);
    if (more > 0 || crc_ != header_.payload_crc) return std::unexpected(errc::archive_corrupt);
    return {};
}

} // namespace zel::rt::detail
