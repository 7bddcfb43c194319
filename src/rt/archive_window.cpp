// The payload's windowed writer and reader: what they do when a window fills or runs dry, and the
// counted fields whose lengths are checked against the payload before anything is allocated.
#include "rt/archive_window.hpp"

#include <algorithm>
#include <cstring>

namespace zel::rt::detail {

// Hands the window to the sink and empties it, so with a sink `bytes` never holds more than a
// window. It is emptied even after a failure, and once the sink refuses a piece `ok_` stays false.
bool PayloadWriter::flush() {
    if (sink_ && ok_ && !bytes.empty()) ok_ = sink_->write(bytes);
    bytes.clear();
    return ok_;
}

std::size_t PayloadReader::count(std::size_t min_bytes) {
    const std::uint64_t n = u64();
    // Dividing the bytes left by `min_bytes` avoids overflowing `n * min_bytes`. For example, with
    // 100 bytes left and `min_bytes` of 8, counts up to 12 pass. `min_bytes` must not be zero.
    if (!ok_ || n > left() / min_bytes) {
        fail();
        return 0;
    }
    return static_cast<std::size_t>(n);
}

std::string PayloadReader::str() {
    const std::size_t n = count(1);
    const std::byte* p = take(n);
    if (!ok_) return {};
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::vector<std::byte> PayloadReader::blob() {
    const std::size_t n = count(1);
    std::vector<std::byte> b(n);
    copy_to(b);
    return ok_ ? b : std::vector<std::byte>{};
}

std::vector<std::string> PayloadReader::strs() {
    // Each string brings at least its own 8-byte length, so 8 bytes per element is the least a
    // real count needs.
    std::vector<std::string> v(count(8));
    for (auto& s : v) s = str();
    return ok_ ? v : std::vector<std::string>{};
}

void PayloadReader::copy_to(std::span<std::byte> out) {
    if (!ok_ || out.empty()) return;
    const std::size_t held = std::min(out.size(), window_.size() - in_window_);
    if (held) std::memcpy(out.data(), window_.data() + in_window_, held);
    in_window_ += held;
    at_ += held;
    if (held == out.size()) return;
    // A payload held whole has no stream, so a shortfall here can only mean its end was passed.
    if (!stream_) return fail();
    if (!check(stream_->read(out.subspan(held)))) return;
    at_ += out.size() - held;
}

bool PayloadReader::check(std::expected<void, errc> done) noexcept {
    if (!done) {
        stream_failure_ = done.error();
        fail();
    }
    return ok_;
}

bool PayloadReader::refill(std::size_t bytes) {
    if (!ok_ || !stream_ || bytes > left()) {
        fail();
        return false;
    }
    const std::size_t kept = window_.size() - in_window_;
    if (buffer_.size() < bytes) {
        // The buffer grows at least to double its size, and never below a window, so fields that
        // keep growing do not reallocate each time.
        std::vector<std::byte> larger(std::max<std::size_t>({bytes, 2 * buffer_.size(), window_bytes}));
        if (kept) std::memcpy(larger.data(), window_.data() + in_window_, kept);
        buffer_.swap(larger);
    } else if (kept) {
        std::memmove(buffer_.data(), window_.data() + in_window_, kept);
    }
    const std::size_t more = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer_.size() - kept, stream_->left()));
    if (!check(stream_->read(std::span(buffer_).subspan(kept, more)))) return false;
    window_ = std::span<const std::byte>(buffer_).first(kept + more);
    in_window_ = 0;
    return true;
}

} // namespace zel::rt::detail
