// Whole-file replacement of the regular file a path names (the container's write).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>

#include "zel/errc.hpp"

namespace zel::rt::detail {

/// Makes `bytes` the whole contents of the regular file that `path` names, following symlinks to
/// it, or creates that file. Anything else there (directory, FIFO, socket, device) is refused and
/// left alone; every refusal is archive_io and leaves the old file whole.
std::expected<void, errc> replace_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

/// The contents in parts, written one after another: a file framed around a large buffer is
/// written without first copying the buffer behind its frame.
using Parts = std::span<const std::span<const std::byte>>;
std::expected<void, errc> replace_file(const std::filesystem::path& path, Parts bytes);

} // namespace zel::rt::detail
