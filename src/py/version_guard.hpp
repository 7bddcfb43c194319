// The import-time interpreter check: does a runtime version string match the one compiled for?
#pragma once

#include <string_view>

namespace zel::py {

/// The interpreter series this module is built for; the entry point refuses any other.
inline constexpr char compiled_python[] = "3.11";

/// True when `runtime` (the interpreter's full version string, e.g. "3.11.2 (main, ...)")
/// belongs to the `compiled` series: it starts with `compiled` and the next character is not a
/// digit, so "3.11.12" matches "3.11" while "3.110" does not.
constexpr bool version_matches(std::string_view compiled, std::string_view runtime) noexcept {
    if (!runtime.starts_with(compiled)) return false;
    if (runtime.size() == compiled.size()) return true;
    const char next = runtime[compiled.size()];
    return next < '0' || next > '9';
}

} // namespace zel::py
