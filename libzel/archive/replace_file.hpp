// Whole-file replacement of the regular file a path names (the container's write).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "zel/errc.hpp"

namespace zel::rt::detail {

/// Makes `bytes` the whole contents of the regular file that `path` names, following symlinks to
/// it, or creates that file. Anything else there (directory, FIFO, socket, device) is refused and
/// left alone, and so is a link the kernel would not follow in a shared sticky directory (one
/// neither the writer's nor the directory owner's); every refusal is archive_io and leaves the
/// old file whole.
std::expected<void, errc> replace_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

/// The same, with the new contents as written by `contents` to the descriptor it is given (a
/// new, empty file open for writing); false where they could not be written. It may be called a
/// second time, on a second file, where the first cannot be named.
using Contents = std::function<bool(int fd)>;
std::expected<void, errc> replace_file(const std::filesystem::path& path, const Contents& contents);

/// Writes all of `bytes` to `fd`, retrying after interruptions.
bool write_fully(int fd, std::span<const std::byte> bytes) noexcept;

} // namespace zel::rt::detail
