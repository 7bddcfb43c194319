// The instructions the interpreter pins, on one double and on four: add, mul and the fused
// forms with their instruction and operand order fixed, and eight lanes as two 4-wide registers.
// Included only by files built for AVX2 + FMA with contraction off (the interpreter's dispatch
// loops, and the node sweep they are checked against), and kept in an unnamed namespace so no
// copy built for other flags can be merged with these.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace zel::rt::detail {
namespace {

/// add, mul and the fused steps with their instruction and operand order fixed. When several
/// operands are NaN the processor returns the NaN of the first source, and a compiler is free to
/// swap the operands of a commutative operation differently in the scalar and in the lane code;
/// pinned here, both paths return the same NaN (sign and payload) for the same operands. The
/// negated fused step is fnmadd in both paths: -(l × r) + d rounded once, the operand NaN
/// unflipped.
inline double add1(double x, double y) noexcept {
    double r;
    asm("vaddsd %2, %1, %0" : "=x"(r) : "x"(x), "x"(y));
    return r;
}
inline double mul1(double x, double y) noexcept {
    double r;
    asm("vmulsd %2, %1, %0" : "=x"(r) : "x"(x), "x"(y));
    return r;
}
inline double fmadd1(double l, double r, double d) noexcept {
    asm("vfmadd231sd %2, %1, %0" : "+x"(d) : "x"(l), "x"(r));
    return d;
}
inline double fnmadd1(double l, double r, double d) noexcept {
    asm("vfnmadd231sd %2, %1, %0" : "+x"(d) : "x"(l), "x"(r));
    return d;
}
inline __m256d add4(__m256d x, __m256d y) noexcept {
    __m256d r;
    asm("vaddpd %2, %1, %0" : "=x"(r) : "x"(x), "x"(y));
    return r;
}
inline __m256d mul4(__m256d x, __m256d y) noexcept {
    __m256d r;
    asm("vmulpd %2, %1, %0" : "=x"(r) : "x"(x), "x"(y));
    return r;
}
inline __m256d fmadd4(__m256d l, __m256d r, __m256d d) noexcept {
    asm("vfmadd231pd %2, %1, %0" : "+x"(d) : "x"(l), "x"(r));
    return d;
}
inline __m256d fnmadd4(__m256d l, __m256d r, __m256d d) noexcept {
    asm("vfnmadd231pd %2, %1, %0" : "+x"(d) : "x"(l), "x"(r));
    return d;
}

inline constexpr std::size_t lanes = 8;

/// Eight lanes as two 4-wide registers. Lane tapes are 64-byte aligned, 8 doubles per slot.
struct V8 {
    __m256d lo, hi;
};

inline V8 load8(const double* p) noexcept { return {_mm256_load_pd(p), _mm256_load_pd(p + 4)}; }
inline void store8(double* p, V8 v) noexcept {
    _mm256_store_pd(p, v.lo);
    _mm256_store_pd(p + 4, v.hi);
}
inline V8 splat8(double x) noexcept { return {_mm256_set1_pd(x), _mm256_set1_pd(x)}; }

template <class F>
inline V8 map8(V8 x, F f) noexcept {
    return {f(x.lo), f(x.hi)};
}
template <class F>
inline V8 zip8(V8 x, V8 y, F f) noexcept {
    return {f(x.lo, y.lo), f(x.hi, y.hi)};
}

} // namespace
} // namespace zel::rt::detail
