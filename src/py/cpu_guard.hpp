// The import-time processor check: the interpreter's sweeps are built for x86-64-v3 (AVX2, FMA
// and the instructions that level brings with them). On a processor without them the first sweep
// would stop the whole process with SIGILL; the module's exec slot refuses the import instead.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace zel::py {

/// One processor feature, named as the compiler's feature test spells it.
struct CpuFeature {
    std::string_view name;
    bool present = false;
};

inline constexpr std::size_t sweep_feature_count = 8;

/// What this processor says about each feature x86-64-v3 code may use. AVX, AVX2 and FMA are
/// reported only when the operating system also saves the vector registers.
inline std::array<CpuFeature, sweep_feature_count> host_cpu_features() noexcept {
    __builtin_cpu_init();
    // The feature test takes string literals only, hence one call per feature.
    return {{
        {"avx", __builtin_cpu_supports("avx") != 0},
        {"avx2", __builtin_cpu_supports("avx2") != 0},
        {"fma", __builtin_cpu_supports("fma") != 0},
        {"bmi", __builtin_cpu_supports("bmi") != 0},
        {"bmi2", __builtin_cpu_supports("bmi2") != 0},
        {"f16c", __builtin_cpu_supports("f16c") != 0},
        {"lzcnt", __builtin_cpu_supports("lzcnt") != 0},
        {"movbe", __builtin_cpu_supports("movbe") != 0},
    }};
}

/// Empty when every feature is present; otherwise the import error, naming the missing ones.
inline std::string cpu_refusal(std::span<const CpuFeature> features) {
    std::string missing;
    for (const CpuFeature& f : features) {
        if (f.present) continue;
        if (!missing.empty()) missing += ", ";
        missing += f.name;
    }
    if (missing.empty()) return missing;
    return "_zel needs an x86-64 processor with AVX2 and FMA (x86-64-v3); this one lacks: " + missing;
}

} // namespace zel::py
