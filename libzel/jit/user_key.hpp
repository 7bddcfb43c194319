// The user's key (user_key.cpp): read, or made on first need, with the rules of its file.
#pragma once

#include <array>
#include <expected>

#include "zel/sealed_object.hpp"

namespace zel::jit {

using Key = std::array<unsigned char, key_size>;

/// The user's key from `key_path()`, made there first when no file exists; refuses (jit_object)
/// a file that is not a regular file of exactly the key's size, owned by this user and closed to
/// everybody else. The caller wipes it (explicit_bzero) when done.
std::expected<Key, Refusal> user_key();

} // namespace zel::jit
