// The node sweep: a plan's steps one by one, each looking up its node's operation and operands in
// the plan's own table, on a tape of one double per plan node. The reference the interpreter's
// program is checked against bit for bit (it runs the same pinned instructions) and measured
// against in interpreter_bench; built with the dispatch loops' flags (x86-64-v3, contraction off).
#include "node_sweep.hpp"

#include <algorithm>
#include <cmath>

#include "rt/interpreter/pinned_ops.hpp"
#include "rt/interpreter/scratch.hpp"
#include "zel/invariant.hpp"
#include "zel/plan_view.hpp"
#include "rt/scalar_rules.hpp"

namespace zel::rt::node_sweep {

namespace {

using namespace detail;

/// One step on one point. add and mul are the pinned forms, the fused steps one rounding;
/// every other operation is its rule in scalar_rules.hpp, the very code folding runs, so folding,
/// the per-point path and the lanes agree bit for bit.
inline void scalar_step(const PlanView& g, const Step& s, double* t, const double* in) noexcept {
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
    case Op::floor:
    case Op::ceil:
    case Op::round:
    case Op::trunc:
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
    case Op::le:
    case Op::mod: t[n] = scalar::binary(op, x(), y()); return;
    case Op::select: t[n] = scalar::select(x(), y(), t[g.operand(n, 2)]); return;
    }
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
    case Op::select:
    case Op::floor:
    case Op::ceil:
    case Op::round:
    case Op::trunc:
    case Op::mod: break;  // not a C library function
    }
    ::zel::fail("each_libm_lane of an operation that is not a C library function");
}

/// One step on 8 points. Vector instructions only where one instruction computes exactly the
/// scalar rule (sign flips, square root, add, mul, div, fused multiply-add, comparisons and the
/// select blend); everything else runs the scalar rule, or its C library function, once per lane.
inline void lane_step(const PlanView& g, const Step& s, double* lt, const double* lin) noexcept {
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
    case Op::sign:
    case Op::floor:
    case Op::ceil:
    case Op::round:
    case Op::trunc: {
        // The scalar rule once per lane: the reference the interpreter's rounding instruction
        // is held to.
        const double* a = x();
        for (std::size_t l = 0; l < lanes; ++l) dst[l] = scalar::unary(op, a[l]);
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
    case Op::min:
    case Op::mod: {
        // max, min and mod carry NaN and signed-zero rules no single instruction has.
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

/// One group of roots and the columns that receive them.
struct Group {
    const std::uint32_t* roots;
    double* const* columns;
    std::size_t count;  ///< min(group size, columns given)
};

struct Groups {
    Group g[3];

    Groups(const Graph<double>& plan, const OutputColumns& out) noexcept {
        const std::uint32_t* r = plan.roots.data();
        g[0] = {r, out.values.data(), std::min<std::size_t>(plan.value_count, out.values.size())};
        r += plan.value_count;
        g[1] = {r, out.first.data(), std::min<std::size_t>(plan.first_count, out.first.size())};
        r += plan.first_count;
        g[2] = {r, out.second.data(), std::min<std::size_t>(plan.second_count, out.second.size())};
    }
};

void sweep_each_point(const Graph<double>& plan, std::span<const double* const> inputs, const Groups& groups,
                      std::uint64_t points) {
    detail::Scratch& s = detail::scratch();
    const std::size_t nin = plan.inputs();
    double* in = s.point.reserve(nin);
    double* tape = s.tape.reserve(plan.nodes.size());
    const PlanView g(plan);
    const Step* steps = plan.steps.data();
    const std::size_t nsteps = plan.steps.size();
    for (std::uint64_t p = 0; p < points; ++p) {
        for (std::size_t j = 0; j < nin; ++j) in[j] = inputs[j][p];
        for (std::size_t i = 0; i < nsteps; ++i) scalar_step(g, steps[i], tape, in);
        for (const Group& grp : groups.g)
            for (std::size_t k = 0; k < grp.count; ++k) grp.columns[k][p] = tape[grp.roots[k]];
    }
}

void sweep_lanes(const Graph<double>& plan, std::span<const double* const> inputs, const Groups& groups,
                 std::uint64_t points) {
    detail::Scratch& s = detail::scratch();
    const std::size_t nin = plan.inputs();
    double* lin = s.lane_inputs.reserve(lanes * nin);
    double* lt = s.lane_tape.reserve(lanes * plan.nodes.size());
    const PlanView g(plan);
    const Step* steps = plan.steps.data();
    const std::size_t nsteps = plan.steps.size();
    for (std::uint64_t p = 0; p < points; p += lanes) {
        const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(lanes, points - p));
        // A short pass repeats its last real point in the padding lanes: real numbers, so the
        // padding costs what a real point costs and is never written out.
        for (std::size_t j = 0; j < nin; ++j) {
            const double* col = inputs[j] + p;
            double* dst = lin + lanes * j;
            for (std::size_t l = 0; l < m; ++l) dst[l] = col[l];
            for (std::size_t l = m; l < lanes; ++l) dst[l] = col[m - 1];
        }
        for (std::size_t i = 0; i < nsteps; ++i) lane_step(g, steps[i], lt, lin);
        for (const Group& grp : groups.g)
            for (std::size_t k = 0; k < grp.count; ++k) {
                const double* src = lt + lanes * grp.roots[k];
                double* col = grp.columns[k] + p;
                for (std::size_t l = 0; l < m; ++l) col[l] = src[l];
            }
    }
}

} // namespace

void sweep_point(const Graph<double>& plan, const double* inputs, std::span<const Step> steps,
                 double* tape) noexcept {
    const PlanView g(plan);
    for (const Step& s : steps) scalar_step(g, s, tape, inputs);
}

void sweep_columns(const Graph<double>& plan, std::span<const double* const> inputs, const OutputColumns& out,
                   std::uint64_t points) {
    const Groups groups(plan, out);
    // Decided once per call: fewer than 8 points would spend more on padding than they gain.
    if (points < lanes)
        sweep_each_point(plan, inputs, groups, points);
    else
        sweep_lanes(plan, inputs, groups, points);
}

} // namespace zel::rt::node_sweep
