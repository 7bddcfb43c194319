// The rule of one step, on one point and on 8 lanes at once, over a view of a plan's nodes.
// Included only by the sweep files (all built for AVX2 + FMA, contraction off), and
// kept in an unnamed namespace so no copy built for other flags can be merged with these.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "zel/plan.hpp"
#include "zel/plan_view.hpp"
#include "zel/scalar_rules.hpp"

namespace zel::rt::detail {
namespace {

/// Node records of a plan, through the plan's public view. The plan is immutable, so this is
/// safe to read without the interpreter lock while the arena keeps growing.
using PlanNodes = PlanView;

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

/// One step on one point. add and mul are the pinned forms above, the fused steps one rounding;
/// every other operation is its rule in scalar_rules.hpp, the very code folding runs, so folding,
/// the per-point path and the lanes agree bit for bit.
template <class Nodes>
inline void scalar_step(const Nodes& g, const Step& s, double* t, const double* in) noexcept {
    const std::uint32_t n = s.node;
    if (s.left != no_node) {
        // One rounding: addend ± left × right, the same instruction the lane path uses.
        t[n] = s.negate ? fnmadd1(t[s.left], t[s.right], t[s.addend]) : fmadd1(t[s.left], t[s.right], t[s.addend]);
        return;
    }
    const Op op = g.op(n);
    auto x = [&] { return t[g.operand(n, 0)]; };
    auto y = [&] { return t[g.operand(n, 1)]; };
    switch (op) {
    case Op::constant: t[n] = g.value(n); return;
    case Op::var:
    case Op::seed: t[n] = in[g.input_of(n)]; return;
    case Op::neg: t[n] = -x(); return;
    case Op::abs:
    case Op::sign:
    case Op::sqrt:
#define ZEL_LIBM_CASE(name) case Op::name:
        ZEL_LIBM_UNARY(ZEL_LIBM_CASE)
        t[n] = scalar::unary(op, x());
        return;
    case Op::add: t[n] = add1(x(), y()); return;
    case Op::mul: t[n] = mul1(x(), y()); return;
    case Op::div: t[n] = x() / y(); return;
    ZEL_LIBM_BINARY(ZEL_LIBM_CASE)
#undef ZEL_LIBM_CASE
    case Op::max:
    case Op::min:
    case Op::lt:
    case Op::le: t[n] = scalar::binary(op, x(), y()); return;
    case Op::select: t[n] = scalar::select(x(), y(), t[g.operand(n, 2)]); return;
    }
}

inline constexpr std::size_t lanes = 8;

/// Eight lanes as two 4-wide registers. Lane tapes are 64-byte aligned, 8 doubles per node.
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

/// A C library function once per lane, the function chosen once per step rather than per lane.
/// These are the very functions scalar::unary and scalar::binary call, so the lanes give their
/// bits.
inline void each_libm_lane(Op op, double* dst, const double* x, const double* y) noexcept {
    switch (op) {
#define ZEL_EACH_LANE(name)                                               \
    case Op::name:                                                         \
        for (std::size_t l = 0; l < lanes; ++l) dst[l] = std::name(x[l]); \
        return;
        ZEL_LIBM_UNARY(ZEL_EACH_LANE)
#undef ZEL_EACH_LANE
#define ZEL_EACH_LANE(name)                                                     \
    case Op::name:                                                               \
        for (std::size_t l = 0; l < lanes; ++l) dst[l] = std::name(x[l], y[l]); \
        return;
        ZEL_LIBM_BINARY(ZEL_EACH_LANE)
#undef ZEL_EACH_LANE
    case Op::constant:
    case Op::var:
    case Op::seed:
    case Op::neg:
    case Op::abs:
    case Op::sign:
    case Op::sqrt:
    case Op::add:
    case Op::mul:
    case Op::div:
    case Op::max:
    case Op::min:
    case Op::lt:
    case Op::le:
    case Op::select: break;  // not a C library function
    }
    ::zel::fail("each_libm_lane of an operation that is not a C library function");
}

/// One step on 8 points. Vector instructions only where one instruction computes exactly the
/// scalar rule (sign flips, square root, add, mul, div, fused multiply-add, comparisons and the
/// select blend); everything else runs the scalar rule, or its C library function, once per lane.
template <class Nodes>
inline void lane_step(const Nodes& g, const Step& s, double* lt, const double* lin) noexcept {
    double* dst = lt + lanes * s.node;
    if (s.left != no_node) {
        const V8 l = load8(lt + lanes * s.left), r = load8(lt + lanes * s.right),
                 d = load8(lt + lanes * s.addend);
        // fnmadd is -(l × r) + d rounded once: bit for bit the scalar step.
        store8(dst, s.negate ? V8{fnmadd4(l.lo, r.lo, d.lo), fnmadd4(l.hi, r.hi, d.hi)}
                             : V8{fmadd4(l.lo, r.lo, d.lo), fmadd4(l.hi, r.hi, d.hi)});
        return;
    }
    const std::uint32_t n = s.node;
    const Op op = g.op(n);
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    auto x = [&] { return lt + lanes * g.operand(n, 0); };
    auto y = [&] { return lt + lanes * g.operand(n, 1); };
    auto compare = [&](auto predicate) {
        // Ordered compares: false with a NaN on either side, so the lane gets +0.0.
        store8(dst, zip8(load8(x()), load8(y()), [&](__m256d a, __m256d b) {
                   return _mm256_and_pd(predicate(a, b), one);
               }));
    };
    switch (op) {
    case Op::constant: store8(dst, splat8(g.value(n))); return;
    case Op::var:
    case Op::seed: store8(dst, load8(lin + lanes * g.input_of(n))); return;
    case Op::neg: store8(dst, map8(load8(x()), [&](__m256d v) { return _mm256_xor_pd(v, sign_bit); })); return;
    case Op::abs: store8(dst, map8(load8(x()), [&](__m256d v) { return _mm256_andnot_pd(sign_bit, v); })); return;
    case Op::sqrt: store8(dst, map8(load8(x()), [](__m256d v) { return _mm256_sqrt_pd(v); })); return;
    case Op::sign: {
        const double* a = x();
        for (std::size_t l = 0; l < lanes; ++l) dst[l] = scalar::sign(a[l]);
        return;
    }
#define ZEL_LIBM_CASE(name) case Op::name:
        ZEL_LIBM_UNARY(ZEL_LIBM_CASE)
        each_libm_lane(op, dst, x(), nullptr);
        return;
        ZEL_LIBM_BINARY(ZEL_LIBM_CASE)
#undef ZEL_LIBM_CASE
        each_libm_lane(op, dst, x(), y());
        return;
    case Op::add: store8(dst, zip8(load8(x()), load8(y()), [](__m256d a, __m256d b) { return add4(a, b); })); return;
    case Op::mul: store8(dst, zip8(load8(x()), load8(y()), [](__m256d a, __m256d b) { return mul4(a, b); })); return;
    case Op::div: store8(dst, zip8(load8(x()), load8(y()), [](__m256d a, __m256d b) { return _mm256_div_pd(a, b); })); return;
    case Op::lt: compare([](__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }); return;
    case Op::le: compare([](__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }); return;
    case Op::max:
    case Op::min: {
        // max and min carry NaN and signed-zero rules no single instruction has.
        const double *a = x(), *b = y();
        for (std::size_t l = 0; l < lanes; ++l) dst[l] = scalar::binary(op, a[l], b[l]);
        return;
    }
    case Op::select: {
        // Unordered-or-unequal to zero takes the if-true lane, so NaN picks it and both zeros
        // pick the if-false lane.
        const V8 c = load8(x());
        const V8 t = load8(y());
        const V8 f = load8(lt + lanes * g.operand(n, 2));
        const __m256d zero = _mm256_setzero_pd();
        store8(dst, V8{_mm256_blendv_pd(f.lo, t.lo, _mm256_cmp_pd(c.lo, zero, _CMP_NEQ_UQ)),
                       _mm256_blendv_pd(f.hi, t.hi, _mm256_cmp_pd(c.hi, zero, _CMP_NEQ_UQ))});
        return;
    }
    }
}

} // namespace
} // namespace zel::rt::detail
