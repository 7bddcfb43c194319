// The import-time interpreter check: which runtime version strings belong to the 3.11 series.
#include <gtest/gtest.h>

#include "py/version_guard.hpp"

namespace zel::py {
namespace {

// Each row pairs a runtime string with the verdict expected against compiled_python: the series
// alone or followed by a dot, a space or '+' passes, while a longer minor number such as "3.110",
// another series, "3.1" and the empty string fail.
TEST(VersionGuard, AcceptsTheSeriesAndRefusesLookalikes) {
    struct Row {
        const char* runtime;
        bool accepted;
    };
    const Row rows[] = {
        {"3.11", true},
        {"3.11.0", true},
        {"3.11.12", true},
        {"3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
        {"3.11+", true},
        {"3.12", false},
        {"3.12.1", false},
        {"3.110", false},
        {"3.119.1", false},
        {"3.1", false},
        {"2.11.0", false},
        {"", false},
    };
    for (const Row& r : rows) EXPECT_EQ(version_matches(compiled_python, r.runtime), r.accepted) << r.runtime;
}

TEST(VersionGuard, IsTheSeriesTheModuleIsBuiltFor) {
    EXPECT_STREQ(compiled_python, "3.11");
    // Being static_asserts, these show that version_matches can run at compile time.
    static_assert(version_matches("3.11", "3.11.9"));
    static_assert(!version_matches("3.11", "3.110"));
}

} // namespace
} // namespace zel::py
