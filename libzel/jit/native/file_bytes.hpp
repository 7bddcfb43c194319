// Whole reads and writes on file descriptors, for the key file and the kernel cache: a
// descriptor closed on every path, and loops that carry on after interruptions and short
// transfers.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zel::jit::native {

/// Closes its descriptor (when it has one) on every path.
struct Descriptor {
    explicit Descriptor(int f) noexcept : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

/// Reads exactly `n` bytes, or fails.
inline bool read_exactly(int fd, void* out, std::size_t n) {
    auto* at = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ssize_t got = ::read(fd, at, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

/// Writes all `n` bytes, or fails.
inline bool write_exactly(int fd, const void* data, std::size_t n) {
    const auto* at = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t put = ::write(fd, at, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

} // namespace zel::jit::native
