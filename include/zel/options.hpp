// Compilation options of an equation: backend policy, ADAPT thresholds and JIT code generation.
// The record is also handed to the core library's JIT, so its layout is shared with libzel.
#pragma once

#include <cstdint>
#include <string>

namespace zel::jit {

enum class Backend : std::uint8_t { INTERPRET, COMPILE, ADAPT, DEVICE };
enum class VecLib : std::uint8_t { NONE, AUTO, LIBMVEC };
enum class Level : std::uint8_t { O0, O1, O2, O3 };

/// SIMD lane width of compiled kernels; 0 means no width is stated.
struct Lanes {
    std::uint32_t width_ = 0;
    friend bool operator==(const Lanes&, const Lanes&) = default;
};

/// Code-generation settings, compared as a group when retained object code is reused.
struct Codegen {
    Lanes lanes{};
    Level opt_level = Level::O3;
    Level codegen_level = Level::O1;
    bool slp = false;
    bool loop_vectorize = false;
    VecLib veclib = VecLib::NONE;
    bool contract = true;  ///< fuse a product into an addition when plans are built
    friend bool operator==(const Codegen&, const Codegen&) = default;
};

struct Options {
    Backend backend = Backend::INTERPRET;
    std::uint64_t points = 1;
    Codegen codegen{};
    std::uint64_t warm_points = 65536;
    std::uint64_t hot_points = 1048576;
    bool time_passes = false;
    bool retain_object = true;
    std::string cache_dir;
    std::string device;
    /// Field by field, in the record's order: a field added is compared without another word.
    friend bool operator==(const Options&, const Options&) = default;
};

} // namespace zel::jit
