// The import-time processor check: which feature sets are refused, and what the refusal names.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "py/cpu_guard.hpp"

namespace zel::py {
namespace {

/// The host's feature list with the named features reported missing.
std::array<CpuFeature, sweep_feature_count> without(const std::vector<std::string_view>& missing) {
    std::array<CpuFeature, sweep_feature_count> f = host_cpu_features();
    for (CpuFeature& c : f) c.present = std::find(missing.begin(), missing.end(), c.name) == missing.end();
    return f;
}

TEST(CpuGuard, RefusesExactlyWhenAFeatureIsMissingAndNamesOnlyThose) {
    struct Row {
        std::vector<std::string_view> missing;
        const char* named;  ///< the list the message ends with; empty: accepted
    };
    const Row rows[] = {
        {{}, ""},
        {{"avx2"}, "avx2"},
        {{"fma"}, "fma"},
        {{"avx2", "fma"}, "avx2, fma"},
        {{"avx", "avx2", "fma"}, "avx, avx2, fma"},  // an OS that does not save the vector registers
        {{"movbe"}, "movbe"},
        {{"avx", "avx2", "fma", "bmi", "bmi2", "f16c", "lzcnt", "movbe"},
         "avx, avx2, fma, bmi, bmi2, f16c, lzcnt, movbe"},
    };
    for (const Row& r : rows) {
        const std::string message = cpu_refusal(without(r.missing));
        if (*r.named == '\0') {
            EXPECT_EQ(message, "");
            continue;
        }
        EXPECT_EQ(message, std::string("_zel needs an x86-64 processor with AVX2 and FMA (x86-64-v3); this one lacks: ") +
                               r.named);
    }
}

/// The host's answers agree with the compiler's own test of the whole level: a feature left out
/// of the list would let a processor through that the sweeps' code cannot run on.
TEST(CpuGuard, HostAnswersAgreeWithTheLevelTest) {
    __builtin_cpu_init();
    EXPECT_EQ(cpu_refusal(host_cpu_features()).empty(), __builtin_cpu_supports("x86-64-v3") != 0);
}

} // namespace
} // namespace zel::py
