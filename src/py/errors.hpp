// The exception the module throws for a refusal; one translator (errors.cpp) makes it _zel.Error.
#pragma once

#include <stdexcept>

#include <fmt/format.h>

#include "zel/errc.hpp"

namespace zel::py {

/// A refusal on its way to Python. Carries the code (through `error`) and the code's fixed
/// message (through `std::runtime_error`), nothing else: no context, no number, no name.
class PyError : public error, public std::runtime_error {
public:
    explicit PyError(errc code) : error{code}, std::runtime_error(fmt::format("{}", error{code})) {}
};

/// Throws the refusal `code` unchanged. The one way src/py turns an errc into an exception.
[[noreturn, gnu::cold, gnu::noinline]] inline void raise(errc code) { throw PyError(code); }

} // namespace zel::py
