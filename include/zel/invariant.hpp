// Invariants that hold in every build type. A broken one is a fault in zel itself, never an
// ordinary refusal: it is reported on stderr and the process aborts, because carrying on would
// hand out wrong numbers or touch memory the program does not own.
#pragma once

#include <source_location>
#include <string_view>

#include "zel/core_api.hpp"

namespace zel {

/// Reports a broken invariant ("zel: internal error: WHAT (file:line, function)") and aborts.
[[noreturn]] ZEL_CORE_API void fail(std::string_view what,
                                    std::source_location where = std::source_location::current()) noexcept;

} // namespace zel

/// Checks `cond` in every build type (never compiled out by NDEBUG); aborts through zel::fail.
#define ZEL_ASSERT(cond)                                         \
    do {                                                         \
        if (!(cond)) [[unlikely]] ::zel::fail("assertion " #cond); \
    } while (0)
