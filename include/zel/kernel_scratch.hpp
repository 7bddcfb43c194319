// Scratch memory of compiled kernels (libzel/jit/kernel_scratch.cpp), in libzel.so.1 so that
// kernels linked by the code generator and by zel's own object loader call the same function.
#pragma once

#include <cstdint>
#include <string_view>

#include "zel/core_api.hpp"

namespace zel::jit {

/// The symbol under which kernels reach `kernel_scratch`.
inline constexpr std::string_view scratch_symbol = "zel_kernel_scratch";

/// At least `bytes` of memory aligned to 64 bytes, the calling thread's own, valid until the
/// thread's next call. Kernels call it; it never fails (it ends the process when memory runs
/// out, as a kernel cannot refuse).
ZEL_CORE_API void* kernel_scratch(std::uint64_t bytes) noexcept;

} // namespace zel::jit
