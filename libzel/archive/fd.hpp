// A file descriptor owned by a scope: closed on every way out of it.
#pragma once

#include <unistd.h>

#include <utility>

namespace zel::rt::detail {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) noexcept : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.release()) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() noexcept { return std::exchange(fd, -1); }
};

} // namespace zel::rt::detail
