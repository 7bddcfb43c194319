// The meaning of every operation on one double: the rules folding, the interpreter and the JIT
// all implement. Where a rule is more than one IEEE operation or one C library call (sign, max,
// min, the comparisons, select, mod), this header is its definition, and a code generator must
// emit the same sequence to give the same bits.
//
// Everything here has internal linkage on purpose: translation units built for different
// instruction sets (the interpreter's AVX2 sweeps, the baseline runtime) each keep their own
// copy, so the linker can never hand baseline code a copy that needs AVX2.
#pragma once

#include <cmath>

#include "zel/invariant.hpp"
#include "zel/op.hpp"

namespace zel::rt::scalar {

/// sign: 1 above zero, -1 below, and x − x otherwise, so ±0 give +0 and NaN stays NaN.
static inline double sign(double x) noexcept { return x > 0 ? 1.0 : x < 0 ? -1.0 : x - x; }

/// lt and le: 1.0 or 0.0; ordered comparisons, so a NaN on either side gives 0.0.
static inline double lt(double x, double y) noexcept { return x < y ? 1.0 : 0.0; }
static inline double le(double x, double y) noexcept { return x <= y ? 1.0 : 0.0; }

/// max and min, symmetric in their operands (canonical operand order cannot change a result):
/// a NaN operand gives (x − y) × 0, a NaN; equal zeros give max +0 unless both are −0 and min −0
/// unless both are +0 (computed as x + y and −((−x) − y)); otherwise the larger or smaller.
static inline double max(double x, double y) noexcept {
    if (std::isnan(x) || std::isnan(y)) return (x - y) * 0.0;
    if (x == y) return x == 0.0 ? x + y : x;
    return x > y ? x : y;
}
static inline double min(double x, double y) noexcept {
    if (std::isnan(x) || std::isnan(y)) return (x - y) * 0.0;
    if (x == y) return x == 0.0 ? -((-x) - y) : x;
    return x < y ? x : y;
}

/// select: a condition that is not equal to zero (NaN included) takes the if-true value; +0 and
/// −0 take the if-false value.
static inline double select(double c, double t, double f) noexcept { return c != 0.0 ? t : f; }

/// round: to the nearest integer, ties to even (IEEE roundToIntegralTiesToEven, NumPy's round and
/// rint, Python's round), so 0.5 gives +0, 2.5 gives 2 and −0.5 gives −0. Like floor, ceil and
/// trunc it is exact and keeps the sign of a zero result; the vector rounding instruction
/// computes each of the four identically, NaN and infinities included.
static inline double round(double x) noexcept { return __builtin_roundeven(x); }

/// mod: the remainder of x / y with the sign of y, as Python's float % and NumPy's remainder.
/// r = fmod(x, y) is exact; a non-zero r (NaN counts as non-zero) whose sign differs from y's
/// becomes r + y, rounded once; a zero r becomes a zero with y's sign. So a zero y, an infinite
/// x or a NaN gives NaN (where Python raises for a zero y), −1 mod inf is inf, and −0 mod 3 is
/// +0. Its derivatives, 1 in x and −floor(x / y) in y, are those of x − y × floor(x / y).
static inline double mod(double x, double y) noexcept {
    const double r = std::fmod(x, y);
    if (r != 0.0) return (r < 0.0) != (y < 0.0) ? r + y : r;
    return std::copysign(0.0, y);
}

/// The value of a unary operation. `exact` ones are single IEEE operations, `libm` ones the C
/// library function of the same name.
static inline double unary(Op op, double x) noexcept {
    switch (op) {
    case Op::neg: return -x;
    case Op::abs: return std::fabs(x);
    case Op::sign: return sign(x);
    case Op::sqrt: return std::sqrt(x);
    case Op::floor: return std::floor(x);
    case Op::ceil: return std::ceil(x);
    case Op::round: return round(x);
    case Op::trunc: return std::trunc(x);
#define ZEL_LIBM_CASE(name) \
    case Op::name: return std::name(x);
        ZEL_LIBM_UNARY(ZEL_LIBM_CASE)
#undef ZEL_LIBM_CASE
        ZEL_CASES_NOT_UNARY break;
    }
    ::zel::fail("scalar::unary of an operation that does not take one operand");
}

/// The value of a binary operation.
static inline double binary(Op op, double x, double y) noexcept {
    switch (op) {
    case Op::add: return x + y;
    case Op::mul: return x * y;
    case Op::div: return x / y;
#define ZEL_LIBM_CASE(name) \
    case Op::name: return std::name(x, y);
        ZEL_LIBM_BINARY(ZEL_LIBM_CASE)
#undef ZEL_LIBM_CASE
    case Op::max: return max(x, y);
    case Op::min: return min(x, y);
    case Op::lt: return lt(x, y);
    case Op::le: return le(x, y);
    case Op::mod: return mod(x, y);
        ZEL_CASES_NOT_BINARY break;
    }
    ::zel::fail("scalar::binary of an operation that does not take two operands");
}

} // namespace zel::rt::scalar
