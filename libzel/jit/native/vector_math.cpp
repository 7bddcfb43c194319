// glibc's vector math library, libmvec: which operations of the list it has in vector form, the
// names of its variants under the x86-64 vector function ABI, and their addresses in this
// process. The library is loaded by its soname, once per host bring-up, and never unloaded; it
// is part of the C library (built without fast-math, so loading it changes no floating-point
// mode of the process).
//
// Names follow the ABI's mangling, _ZGV<isa>N<lanes><args>_<name>: isa `d` is AVX2 with 4
// doubles in a ymm register, `e` is AVX-512 with 8 doubles in a zmm register; one `v` per vector
// argument. Each lane is computed from its own arguments alone, so a lane's result does not
// depend on what the other lanes hold.
#include <dlfcn.h>

#include <functional>
#include <string>

#include "native.hpp"

namespace zel::jit::native {

namespace {

using rt::Op;

/// The operations of the list glibc exports in vector form, at both widths (glibc 2.22 brought
/// sin, cos, exp, log and pow; 2.35 the others). An operation missing here, or missing from the
/// library found at run time, is computed by scalar libm per lane.
constexpr Op in_libmvec[] = {Op::sin,   Op::cos,  Op::exp,  Op::tan,   Op::log,   Op::log10, Op::cbrt,
                             Op::asin,  Op::acos, Op::atan, Op::sinh,  Op::cosh,  Op::tanh,  Op::asinh,
                             Op::acosh, Op::atanh, Op::erf, Op::pow,   Op::atan2, Op::hypot};

constexpr std::size_t index_of(std::uint32_t width) noexcept { return width == 8 ? 1 : 0; }

} // namespace

std::string VectorMath::name(Op op, std::uint32_t width) {
    const std::string_view base = rt::info(op).name;
    std::string mangled = width == 8 ? "_ZGVeN8" : "_ZGVdN4";
    mangled += rt::arity(op) == 2 ? "vv_" : "v_";
    mangled.append(base.data(), base.size());
    return mangled;
}

VectorMath VectorMath::load(bool avx2, bool avx512) {
    VectorMath m;
    // The 4-wide variants need AVX2; without them no kernel calls the library at all.
    if (!avx2) return m;
    void* library = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return m;
    for (Op op : in_libmvec)
        for (std::uint32_t width : {4u, 8u}) {
            if (width == 8 && !avx512) continue;
            const std::string symbol = name(op, width);
            if (void* address = dlsym(library, symbol.c_str()))
                m.address_[index_of(width)][static_cast<std::size_t>(op)] = address;
        }
    return m;
}

std::uint32_t VectorMath::width_for(std::uint32_t lanes) const noexcept {
    if (!available() || lanes < 2) return 0;
    // One variant for every lane of a kernel, so that no point's result depends on the lane it
    // falls in: the 8-wide one where a pass fills it, else the 4-wide one.
    return lanes >= 8 && has_width(8) ? 8 : 4;
}

bool VectorMath::has_width(std::uint32_t width) const noexcept {
    for (const void* a : address_[index_of(width)])
        if (a) return true;
    return false;
}

bool VectorMath::has(Op op, std::uint32_t width) const noexcept {
    return (width == 4 || width == 8) && address_[index_of(width)][static_cast<std::size_t>(op)] != nullptr;
}

void VectorMath::for_each(const std::function<void(const std::string&, const void*)>& visit) const {
    for (std::uint32_t width : {4u, 8u})
        for (std::size_t o = 0; o < rt::op_count; ++o)
            if (const void* a = address_[index_of(width)][o]) visit(name(static_cast<Op>(o), width), a);
}

const VectorMath* vector_math_for(const Codegen& codegen, const Host& host) noexcept {
    if (codegen.veclib == VecLib::NONE || !host.vector_math().available()) return nullptr;
    return &host.vector_math();
}

} // namespace zel::jit::native
