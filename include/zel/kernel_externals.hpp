// The functions compiled kernels call by name (libzel/jit/kernel_externals.cpp): one list for the
// code generator's linker and zel's own object loader, so that both resolve a kernel alike.
#pragma once

#include <functional>

#include "zel/core_api.hpp"

namespace zel::jit {

/// Calls `add(name, address)` for each scalar C library function kernels call (the library
/// functions of the operation list, fma, fmod, the roundings, sincos) and for the JIT's scratch
/// (`scratch_symbol`). The addresses are the ones this library's own calls reach, which are the
/// interpreter's functions too. Vector variants are each linker's own business.
ZEL_CORE_API void for_each_kernel_external(const std::function<void(const char* name, const void* address)>& add);

} // namespace zel::jit
