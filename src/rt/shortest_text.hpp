// A double as the shortest text that reads back to it, as reprs and DOT labels print numbers:
// "2", "0.5", "1e+05", "10000", "-0", "inf", "nan".
#pragma once

#include <charconv>
#include <string>

namespace zel::rt {

inline std::string shortest_text(double v) {
    char buffer[32];  // holds every double's shortest form
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    (void)ec;
    return std::string(buffer, end);
}

} // namespace zel::rt
