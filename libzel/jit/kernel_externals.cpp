// The scalar functions compiled kernels call by name, and the JIT's scratch.
#include "zel/kernel_externals.hpp"

#include <cmath>
#include <string>

#include "zel/kernel_scratch.hpp"
#include "zel/op.hpp"

namespace zel::jit {

void for_each_kernel_external(const std::function<void(const char* name, const void* address)>& add) {
    using Unary = double (*)(double);
    using Binary = double (*)(double, double);
    auto put = [&](const char* name, auto function) { add(name, reinterpret_cast<const void*>(function)); };
#define ZEL_EXTERNAL_UNARY(name) put(#name, static_cast<Unary>(&::name));
#define ZEL_EXTERNAL_BINARY(name) put(#name, static_cast<Binary>(&::name));
    ZEL_LIBM_UNARY(ZEL_EXTERNAL_UNARY)
    ZEL_LIBM_BINARY(ZEL_EXTERNAL_BINARY)
#undef ZEL_EXTERNAL_UNARY
#undef ZEL_EXTERNAL_BINARY
    put("fma", static_cast<double (*)(double, double, double)>(&::fma));
    put("fmod", static_cast<Binary>(&::fmod));
    // The roundings, for hosts without the rounding instruction (LLVM then calls these).
    put("floor", static_cast<Unary>(&::floor));
    put("ceil", static_cast<Unary>(&::ceil));
    put("roundeven", static_cast<Unary>(&::roundeven));
    put("trunc", static_cast<Unary>(&::trunc));
    put("sincos", static_cast<void (*)(double, double*, double*)>(&::sincos));
    put(std::string(scratch_symbol).c_str(), &kernel_scratch);
}

} // namespace zel::jit
