// Broken invariants: one report on stderr, then abort.
#include "zel/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace zel {

void fail(std::string_view what, std::source_location where) noexcept {
    // stdio, not iostreams: this may run while the process is in any state.
    std::fprintf(stderr, "zel: internal error: %.*s (%s:%u, %s)\n", static_cast<int>(what.size()), what.data(),
                 where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
    std::fflush(stderr);
    std::abort();
}

} // namespace zel
