// The rule of one step, on one point and on 8 lanes at once, over either a plan's node snapshot
// or an arena. Included only by the sweep files (all built for AVX2 + FMA, contraction off), and
// kept in an unnamed namespace so no copy built for other flags can be merged with these.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "zel/arena.hpp"
#include "zel/plan.hpp"

namespace zel::rt::detail {
namespace {

/// Node records of a plan: op, value and slot from `nodes`, operands from the compressed rows of
/// `edges`, where each node's edges are stored in operand order. The plan is immutable, so this
/// view is safe to read without the interpreter lock while the arena keeps growing.
struct PlanNodes {
    const PlanNode* nodes;
    const std::uint64_t* rowstart;
    const std::uint64_t* column;
    std::size_t symbols;

    explicit PlanNodes(const Graph<double>& plan) noexcept
        : nodes(plan.nodes.data()), rowstart(plan.edges.m_forward.m_rowstart.data()),
          column(plan.edges.m_forward.m_column.data()), symbols(plan.names.size()) {}

    Op op(std::uint32_t i) const noexcept { return nodes[i].op; }
    double value(std::uint32_t i) const noexcept { return nodes[i].value; }
    std::uint32_t slot(std::uint32_t i) const noexcept { return nodes[i].slot; }
    std::uint32_t operand(std::uint32_t i, unsigned k) const noexcept {
        return static_cast<std::uint32_t>(column[rowstart[i] + k]);
    }
};

/// Node records read straight from an arena; only for sweeps that hold the interpreter lock.
struct ArenaNodes {
    const Node* nodes;
    std::size_t symbols;

    explicit ArenaNodes(const Builder& arena) noexcept
        : nodes(arena.nodes().data()), symbols(arena.names().size()) {}

    Op op(std::uint32_t i) const noexcept { return nodes[i].op; }
    double value(std::uint32_t i) const noexcept { return nodes[i].value; }
    std::uint32_t slot(std::uint32_t i) const noexcept { return nodes[i].slot; }
    std::uint32_t operand(std::uint32_t i, unsigned k) const noexcept {
        return k == 0 ? nodes[i].a : k == 1 ? nodes[i].b : nodes[i].c;
    }
};

/// Position of a leaf's value among the point's inputs: symbols first, then seeds.
template <class Nodes>
inline std::size_t input_of(const Nodes& g, std::uint32_t n) noexcept {
    return g.op(n) == Op::var ? g.slot(n) : g.symbols + g.slot(n);
}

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

/// One step on one point. add, mul, div and neg are the single IEEE operations eval_binary and
/// eval_unary perform (add and mul in the pinned forms above); every other operation goes
/// through them, so folding, the per-point path and the lanes agree bit for bit.
template <class Nodes>
inline void scalar_step(const Nodes& g, const Step& s, double* t, const double* in) noexcept {
    const std::uint32_t n = s.node;
    if (s.left != no_node) {
        // One rounding: addend ± left × right, the same instruction the lane path uses.
        t[n] = s.negate ? fnmadd1(t[s.left], t[s.right], t[s.addend]) : fmadd1(t[s.left], t[s.right], t[s.addend]);
        return;
    }
    const Op op = g.op(n);
    if (op == Op::constant) {
        t[n] = g.value(n);
        return;
    }
    switch (arity(op)) {
    case 0: t[n] = in[input_of(g, n)]; return;
    case 1: {
        const double x = t[g.operand(n, 0)];
        t[n] = op == Op::neg ? -x : eval_unary(op, x);
        return;
    }
    case 2: {
        const double x = t[g.operand(n, 0)], y = t[g.operand(n, 1)];
        switch (op) {
        case Op::add: t[n] = add1(x, y); return;
        case Op::mul: t[n] = mul1(x, y); return;
        case Op::div: t[n] = x / y; return;
        default: t[n] = eval_binary(op, x, y); return;
        }
    }
    default: {
        // select: a NaN condition is "not zero"; either zero picks the if-false operand.
        const double c = t[g.operand(n, 0)];
        t[n] = c != 0.0 ? t[g.operand(n, 1)] : t[g.operand(n, 2)];
        return;
    }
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
/// These are the very functions eval_unary calls, so the lanes give its bits.
inline void each_unary_lane(Op op, double* dst, const double* x) noexcept {
#define ZEL_EACH_LANE(name)                                                        \
    case Op::name:                                                                  \
        for (std::size_t l = 0; l < lanes; ++l) dst[l] = std::name(x[l]);          \
        return;
    switch (op) {
        ZEL_EACH_LANE(sin)
        ZEL_EACH_LANE(cos)
        ZEL_EACH_LANE(exp)
        ZEL_EACH_LANE(tan)
        ZEL_EACH_LANE(log)
        ZEL_EACH_LANE(log10)
        ZEL_EACH_LANE(cbrt)
        ZEL_EACH_LANE(asin)
        ZEL_EACH_LANE(acos)
        ZEL_EACH_LANE(atan)
        ZEL_EACH_LANE(sinh)
        ZEL_EACH_LANE(cosh)
        ZEL_EACH_LANE(tanh)
        ZEL_EACH_LANE(asinh)
        ZEL_EACH_LANE(acosh)
        ZEL_EACH_LANE(atanh)
        ZEL_EACH_LANE(erf)
    default:
        for (std::size_t l = 0; l < lanes; ++l) dst[l] = eval_unary(op, x[l]);
        return;
    }
#undef ZEL_EACH_LANE
}

/// One step on 8 points. Vector instructions only where one instruction computes exactly the
/// scalar rule (sign flips, square root, add, mul, div, fused multiply-add, comparisons and the
/// select blend); everything else calls the scalar rule once per lane.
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
    if (op == Op::constant) {
        store8(dst, splat8(g.value(n)));
        return;
    }
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    switch (arity(op)) {
    case 0: store8(dst, load8(lin + lanes * input_of(g, n))); return;
    case 1: {
        const double* x = lt + lanes * g.operand(n, 0);
        switch (op) {
        case Op::neg: store8(dst, map8(load8(x), [&](__m256d v) { return _mm256_xor_pd(v, sign_bit); })); return;
        case Op::abs: store8(dst, map8(load8(x), [&](__m256d v) { return _mm256_andnot_pd(sign_bit, v); })); return;
        case Op::sqrt: store8(dst, map8(load8(x), [](__m256d v) { return _mm256_sqrt_pd(v); })); return;
        default:
            each_unary_lane(op, dst, x);
            return;
        }
    }
    case 2: {
        const double* x = lt + lanes * g.operand(n, 0);
        const double* y = lt + lanes * g.operand(n, 1);
        const __m256d one = _mm256_set1_pd(1.0);
        switch (op) {
        case Op::add: store8(dst, zip8(load8(x), load8(y), [](__m256d a, __m256d b) { return add4(a, b); })); return;
        case Op::mul: store8(dst, zip8(load8(x), load8(y), [](__m256d a, __m256d b) { return mul4(a, b); })); return;
        case Op::div: store8(dst, zip8(load8(x), load8(y), [](__m256d a, __m256d b) { return _mm256_div_pd(a, b); })); return;
        case Op::lt:
            // Ordered compare: false with a NaN on either side, so the lane gets +0.0.
            store8(dst, zip8(load8(x), load8(y), [&](__m256d a, __m256d b) {
                       return _mm256_and_pd(_mm256_cmp_pd(a, b, _CMP_LT_OQ), one);
                   }));
            return;
        case Op::le:
            store8(dst, zip8(load8(x), load8(y), [&](__m256d a, __m256d b) {
                       return _mm256_and_pd(_mm256_cmp_pd(a, b, _CMP_LE_OQ), one);
                   }));
            return;
        case Op::pow: for (std::size_t l = 0; l < lanes; ++l) dst[l] = std::pow(x[l], y[l]); return;
        case Op::atan2: for (std::size_t l = 0; l < lanes; ++l) dst[l] = std::atan2(x[l], y[l]); return;
        case Op::hypot: for (std::size_t l = 0; l < lanes; ++l) dst[l] = std::hypot(x[l], y[l]); return;
        default:
            // max and min carry NaN and signed-zero rules no single instruction has.
            for (std::size_t l = 0; l < lanes; ++l) dst[l] = eval_binary(op, x[l], y[l]);
            return;
        }
    }
    default: {
        // select: unordered-or-unequal to zero takes the if-true lane, so NaN picks it and
        // both zeros pick the if-false lane.
        const V8 c = load8(lt + lanes * g.operand(n, 0));
        const V8 t = load8(lt + lanes * g.operand(n, 1));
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
