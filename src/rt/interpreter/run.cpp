// The interpreter proper: runs a lowered program at one point or eight, by threaded dispatch.
//
// Every instruction ends by jumping straight to the handler of the next one (computed goto, one
// indirect branch per handler, so the branch predictor learns each handler's successor); the
// list ends with `halt`, so no handler counts. Handlers compute exactly the rule of the step they
// came from (scalar_rules.hpp), with the pinned instructions of pinned_ops.hpp for add, mul and
// the fused forms, so a program and the plan it came from give the same bits.
#include <algorithm>
#include <bit>
#include <cmath>

#include "rt/interpreter/pinned_ops.hpp"
#include "rt/interpreter/run.hpp"
#include "rt/interpreter/scratch.hpp"
#include "rt/scalar_rules.hpp"

namespace zel::rt {

namespace {

using detail::lanes;
using detail::V8;

/// `x` with its sign flipped where bit j of `mask` is set: the negation step's bits, no branch.
inline double flip(double x, std::uint32_t mask, unsigned j) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ (std::uint64_t{(mask >> j) & 1u} << 63));
}

/// `flip` on eight lanes.
inline V8 flip8(V8 v, std::uint32_t mask, unsigned j) noexcept {
    const __m256d m = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(std::uint64_t{(mask >> j) & 1u} << 63)));
    return V8{_mm256_xor_pd(v.lo, m), _mm256_xor_pd(v.hi, m)};
}

/// The rounding instruction in direction `Mode` on eight lanes: exact like the scalar rounding,
/// so it gives floor's, ceil's, round's (ties to even) and trunc's bits, NaN and zeros included.
template <int Mode>
inline V8 round8(V8 v) noexcept {
    return detail::map8(v, [](__m256d x) { return _mm256_round_pd(x, Mode | _MM_FROUND_NO_EXC); });
}

// The handler table: one entry per instruction code, in code order. Operations come from the one
// list, so a new operation needs a handler in both loops below before anything compiles.
#define ZEL_HANDLER(name, label, arity, kind) &&op_##name,
#define ZEL_TIMES3(x) x, x, x
#define ZEL_TIMES7(x) x, x, x, x, x, x, x
#define ZEL_HANDLERS                                                                                      \
    {                                                                                                     \
        ZEL_OPERATIONS(ZEL_HANDLER) &&op_fma, &&op_fnma, ZEL_TIMES3(&&add_neg), ZEL_TIMES3(&&mul_neg),      \
            ZEL_TIMES7(&&fma_neg), ZEL_TIMES7(&&fnma_neg), &&op_sincos, &&op_inputs, &&op_repeat, &&op_halt \
    }

void run_passes(const LoopBody* bodies, const Instr& in, double* t) noexcept;

/// One point: `t` is the tape (constants already in place), input j is `in[j][p]`; a looped
/// program's `repeat` instructions run `bodies`.
void run_point(const Instr* ip, double* t, const double* const* in, std::uint64_t p,
               const LoopBody* bodies = nullptr) noexcept {
    static constexpr void* handlers[] = ZEL_HANDLERS;
    static_assert(std::size(handlers) == code::count);
#define NEXT goto* handlers[(++ip)->code]
#define X t[ip->a]
#define Y t[ip->b]
#define D t[ip->dst]
    goto* handlers[ip->code];
op_constant:
    ::zel::fail("a constant instruction: constants live in the pool");
op_var:
op_seed:
    D = in[ip->a][p];
    NEXT;
op_neg:
    D = -X;
    NEXT;
op_abs:
    D = std::fabs(X);
    NEXT;
op_sign:
    D = scalar::sign(X);
    NEXT;
op_sqrt:
    D = std::sqrt(X);
    NEXT;
op_round:
    D = scalar::round(X);
    NEXT;
#define ZEL_UNARY_HANDLER(name) \
    op_##name:                  \
    D = std::name(X);           \
    NEXT;
    ZEL_LIBM_UNARY(ZEL_UNARY_HANDLER)
    ZEL_UNARY_HANDLER(floor)
    ZEL_UNARY_HANDLER(ceil)
    ZEL_UNARY_HANDLER(trunc)
#undef ZEL_UNARY_HANDLER
op_add:
    D = detail::add1(X, Y);
    NEXT;
op_mul:
    D = detail::mul1(X, Y);
    NEXT;
op_div:
    D = X / Y;
    NEXT;
#define ZEL_BINARY_HANDLER(name) \
    op_##name:                   \
    D = std::name(X, Y);         \
    NEXT;
    ZEL_LIBM_BINARY(ZEL_BINARY_HANDLER)
#undef ZEL_BINARY_HANDLER
op_max:
    D = scalar::max(X, Y);
    NEXT;
op_min:
    D = scalar::min(X, Y);
    NEXT;
op_mod:
    D = scalar::mod(X, Y);
    NEXT;
op_lt:
    D = scalar::lt(X, Y);
    NEXT;
op_le:
    D = scalar::le(X, Y);
    NEXT;
op_select:
    D = scalar::select(X, Y, t[ip->c]);
    NEXT;
op_fma:
    D = detail::fmadd1(X, Y, t[ip->c]);
    NEXT;
op_fnma:
    D = detail::fnmadd1(X, Y, t[ip->c]);
    NEXT;
    // Negated operands: the negation steps and their reader in one. Bit j of the form's mask
    // flips operand j's sign bit, exactly what the negation step computes.
add_neg: {
    const std::uint32_t m = ip->code - code::add_neg + 1;
    D = detail::add1(flip(X, m, 0), flip(Y, m, 1));
    NEXT;
}
mul_neg: {
    const std::uint32_t m = ip->code - code::mul_neg + 1;
    D = detail::mul1(flip(X, m, 0), flip(Y, m, 1));
    NEXT;
}
fma_neg: {
    const std::uint32_t m = ip->code - code::fma_neg + 1;
    D = detail::fmadd1(flip(X, m, 0), flip(Y, m, 1), flip(t[ip->c], m, 2));
    NEXT;
}
fnma_neg: {
    const std::uint32_t m = ip->code - code::fnma_neg + 1;
    D = detail::fnmadd1(flip(X, m, 0), flip(Y, m, 1), flip(t[ip->c], m, 2));
    NEXT;
}
op_sincos: {
    double s, c;
    ::sincos(X, &s, &c);
    D = s;
    Y = c;
    NEXT;
}
op_inputs: {
    double* d = &D;
    const double* const* col = in + ip->a;
    for (std::uint32_t k = 0, n = ip->b; k < n; ++k) d[k] = col[k][p];
    NEXT;
}
op_repeat:
    run_passes(bodies, *ip, t);
    NEXT;
op_halt:
    return;
#undef D
#undef Y
#undef X
#undef NEXT
}

/// W lanes (8, or a multiple of 8 for template passes): slot s of the tape is W doubles at
/// `t + W s` (64-byte aligned); input j of the pass is the W doubles at `in[j] + p` (any
/// alignment). Every handler does its lane-wise work 8 lanes at a time, so each lane computes
/// exactly what it computes in a pass of 8; wider passes only spread one dispatch over more lanes.
template <std::size_t W>
void run_lanes(const Instr* ip, double* t, const double* const* in, std::uint64_t p) noexcept {
    static_assert(W % lanes == 0);
    static constexpr void* handlers[] = ZEL_HANDLERS;
    static_assert(std::size(handlers) == code::count);
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
#define NEXT goto* handlers[(++ip)->code]
#define X (t + W * ip->a + k)
#define Y (t + W * ip->b + k)
#define C (t + W * ip->c + k)
#define D (t + W * ip->dst + k)
    // Each 8 lanes of the pass in turn (k: the first of them).
#define PER8(...)                                          \
    do {                                                   \
        for (std::size_t k = 0; k < W; k += lanes) {       \
            __VA_ARGS__;                                   \
        }                                                  \
    } while (0)
#define EACH(expr)                                         \
    do {                                                   \
        const std::size_t k = 0;                           \
        double* d_ = D;                                    \
        const double* x_ = X;                              \
        const double* y_ = Y;                              \
        (void)y_;                                          \
        for (std::size_t l = 0; l < W; ++l) expr;          \
    } while (0)
    goto* handlers[ip->code];
op_constant:
    ::zel::fail("a constant instruction: constants live in the pool");
op_var:
op_seed:
    PER8(const double* col = in[ip->a] + p + k; detail::store8(D, V8{_mm256_loadu_pd(col), _mm256_loadu_pd(col + 4)}));
    NEXT;
op_neg:
    PER8(detail::store8(D, detail::map8(detail::load8(X), [&](__m256d v) { return _mm256_xor_pd(v, sign_bit); })));
    NEXT;
op_abs:
    PER8(detail::store8(D, detail::map8(detail::load8(X), [&](__m256d v) { return _mm256_andnot_pd(sign_bit, v); })));
    NEXT;
op_sqrt:
    PER8(detail::store8(D, detail::map8(detail::load8(X), [](__m256d v) { return _mm256_sqrt_pd(v); })));
    NEXT;
op_sign:
    EACH(d_[l] = scalar::sign(x_[l]));
    NEXT;
#define ZEL_ROUNDING_HANDLER(name, mode)                       \
    op_##name:                                                \
    PER8(detail::store8(D, round8<mode>(detail::load8(X))));  \
    NEXT;
    ZEL_ROUNDING_HANDLER(floor, _MM_FROUND_TO_NEG_INF)
    ZEL_ROUNDING_HANDLER(ceil, _MM_FROUND_TO_POS_INF)
    ZEL_ROUNDING_HANDLER(round, _MM_FROUND_TO_NEAREST_INT)
    ZEL_ROUNDING_HANDLER(trunc, _MM_FROUND_TO_ZERO)
#undef ZEL_ROUNDING_HANDLER
#define ZEL_UNARY_HANDLER(name) \
    op_##name:                  \
    EACH(d_[l] = std::name(x_[l])); \
    NEXT;
    ZEL_LIBM_UNARY(ZEL_UNARY_HANDLER)
#undef ZEL_UNARY_HANDLER
#define ZEL_BINARY_HANDLER(name) \
    op_##name:                   \
    EACH(d_[l] = std::name(x_[l], y_[l])); \
    NEXT;
    ZEL_LIBM_BINARY(ZEL_BINARY_HANDLER)
#undef ZEL_BINARY_HANDLER
op_add:
    PER8(detail::store8(D, detail::zip8(detail::load8(X), detail::load8(Y), [](__m256d a, __m256d b) { return detail::add4(a, b); })));
    NEXT;
op_mul:
    PER8(detail::store8(D, detail::zip8(detail::load8(X), detail::load8(Y), [](__m256d a, __m256d b) { return detail::mul4(a, b); })));
    NEXT;
op_div:
    PER8(detail::store8(D, detail::zip8(detail::load8(X), detail::load8(Y), [](__m256d a, __m256d b) { return _mm256_div_pd(a, b); })));
    NEXT;
op_lt:
    // Ordered compares: false with a NaN on either side, so the lane gets +0.0.
    PER8(detail::store8(D, detail::zip8(detail::load8(X), detail::load8(Y), [&](__m256d a, __m256d b) {
                            return _mm256_and_pd(_mm256_cmp_pd(a, b, _CMP_LT_OQ), one);
                        })));
    NEXT;
op_le:
    PER8(detail::store8(D, detail::zip8(detail::load8(X), detail::load8(Y), [&](__m256d a, __m256d b) {
                            return _mm256_and_pd(_mm256_cmp_pd(a, b, _CMP_LE_OQ), one);
                        })));
    NEXT;
op_max:
    // max and min carry NaN and signed-zero rules no single instruction has.
    EACH(d_[l] = scalar::max(x_[l], y_[l]));
    NEXT;
op_min:
    EACH(d_[l] = scalar::min(x_[l], y_[l]));
    NEXT;
op_mod:
    EACH(d_[l] = scalar::mod(x_[l], y_[l]));
    NEXT;
op_select:
    // Unordered-or-unequal to zero takes the if-true lane: NaN picks it, both zeros do not.
    PER8(const V8 c = detail::load8(X), yes = detail::load8(Y), no = detail::load8(C);
         detail::store8(D, V8{_mm256_blendv_pd(no.lo, yes.lo, _mm256_cmp_pd(c.lo, zero, _CMP_NEQ_UQ)),
                              _mm256_blendv_pd(no.hi, yes.hi, _mm256_cmp_pd(c.hi, zero, _CMP_NEQ_UQ))}));
    NEXT;
op_fma:
    PER8(const V8 l = detail::load8(X), r = detail::load8(Y), a = detail::load8(C);
         detail::store8(D, V8{detail::fmadd4(l.lo, r.lo, a.lo), detail::fmadd4(l.hi, r.hi, a.hi)}));
    NEXT;
op_fnma:
    PER8(const V8 l = detail::load8(X), r = detail::load8(Y), a = detail::load8(C);
         detail::store8(D, V8{detail::fnmadd4(l.lo, r.lo, a.lo), detail::fnmadd4(l.hi, r.hi, a.hi)}));
    NEXT;
    // Negated operands: the negation steps and their reader in one (see run_point).
add_neg: {
    const std::uint32_t m = ip->code - code::add_neg + 1;
    PER8(detail::store8(D, detail::zip8(flip8(detail::load8(X), m, 0), flip8(detail::load8(Y), m, 1),
                                        [](__m256d a, __m256d b) { return detail::add4(a, b); })));
    NEXT;
}
mul_neg: {
    const std::uint32_t m = ip->code - code::mul_neg + 1;
    PER8(detail::store8(D, detail::zip8(flip8(detail::load8(X), m, 0), flip8(detail::load8(Y), m, 1),
                                        [](__m256d a, __m256d b) { return detail::mul4(a, b); })));
    NEXT;
}
fma_neg: {
    const std::uint32_t m = ip->code - code::fma_neg + 1;
    PER8(const V8 l = flip8(detail::load8(X), m, 0), r = flip8(detail::load8(Y), m, 1), a = flip8(detail::load8(C), m, 2);
         detail::store8(D, V8{detail::fmadd4(l.lo, r.lo, a.lo), detail::fmadd4(l.hi, r.hi, a.hi)}));
    NEXT;
}
fnma_neg: {
    const std::uint32_t m = ip->code - code::fnma_neg + 1;
    PER8(const V8 l = flip8(detail::load8(X), m, 0), r = flip8(detail::load8(Y), m, 1), a = flip8(detail::load8(C), m, 2);
         detail::store8(D, V8{detail::fnmadd4(l.lo, r.lo, a.lo), detail::fnmadd4(l.hi, r.hi, a.hi)}));
    NEXT;
}
op_sincos: {
    const std::size_t k = 0;
    double* d_ = D;
    double* c_ = Y;
    const double* x_ = X;
    for (std::size_t l = 0; l < W; ++l) ::sincos(x_[l], d_ + l, c_ + l);
    NEXT;
}
op_inputs: {
    const std::size_t k = 0;
    double* d = D;
    const double* const* col = in + ip->a;
    for (std::uint32_t j = 0, n = ip->b; j < n; ++j)
        for (std::size_t q = 0; q < W; q += lanes)
            detail::store8(d + W * j + q, V8{_mm256_loadu_pd(col[j] + p + q), _mm256_loadu_pd(col[j] + p + q + 4)});
    NEXT;
}
op_repeat:
    ::zel::fail("a repeat instruction in lanes over points: only a single point's program loops");
op_halt:
    return;
#undef EACH
#undef PER8
#undef D
#undef C
#undef Y
#undef X
#undef NEXT
}

/// Passes of body `body` W lanes wide (W / 8 passes of 8 instances in one): as many as `count`
/// passes of 8 fill, from the rows at `g` on, heads to `out` on; returns the passes of 8
/// left over, `g` and `out` moved past the ones run. Each pass loads its instances' inputs from
/// the tape into lanes (one load for a row of consecutive slots, up or down; a gather otherwise), runs the
/// body once over the lanes and stores the heads in consecutive slots. Loads, gathers and stores
/// move bits unchanged, and a lane computes the same whatever the width of its pass.
template <std::size_t W>
std::uint32_t passes(const LoopBody& body, double* t, const std::uint32_t*& g, double*& out, std::uint32_t count) noexcept {
    constexpr std::uint32_t per = W / lanes;
    if (count < per) return count;
    double* lt = detail::scratch().lane_tape.reserve(W * body.slots);
    for (std::size_t f = 0; f < body.fixed.size(); f += 2) {
        const V8 v = detail::splat8(t[body.fixed[f + 1]]);
        for (std::size_t k = 0; k < W; k += lanes) detail::store8(lt + W * body.fixed[f] + k, v);
    }
    const std::size_t varying = body.varying.size();
    const double* heads = lt + W * (body.slots - 1);
    for (; count >= per; count -= per, out += W) {
        for (std::size_t k = 0; k < W; k += lanes)
            for (std::size_t r = 0; r < varying; ++r, ++g) {
                double* dst = lt + W * body.varying[r] + k;
                const std::uint32_t row = *g;
                const double* src = t + (row & LoopBody::slot_mask);
                if (row & LoopBody::consecutive_row) {
                    detail::store8(dst, V8{_mm256_loadu_pd(src), _mm256_loadu_pd(src + 4)});
                } else if (row & LoopBody::reversed_row) {
                    // Slots s, s − 1, ..., s − 7: two loads, each with its lanes reversed.
                    constexpr int reverse = _MM_SHUFFLE(0, 1, 2, 3);
                    detail::store8(dst, V8{_mm256_permute4x64_pd(_mm256_loadu_pd(src - 3), reverse),
                                           _mm256_permute4x64_pd(_mm256_loadu_pd(src - 7), reverse)});
                } else {
                    // The masked form with every lane on: the plain one starts from an undefined
                    // register, which gcc 12 reports as read uninitialised.
                    const std::uint32_t* slots = body.scattered.data() + std::size_t{row} * lanes;
                    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots));
                    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots + 4));
                    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
                    detail::store8(dst, V8{_mm256_mask_i32gather_pd(_mm256_setzero_pd(), t, lo, all, 8),
                                           _mm256_mask_i32gather_pd(_mm256_setzero_pd(), t, hi, all, 8)});
                }
            }
        run_lanes<W>(body.code.data(), lt, nullptr, 0);
        for (std::size_t k = 0; k < W; k += 4) _mm256_storeu_pd(out + k, _mm256_load_pd(heads + k));
    }
    return count;
}

/// A lane tape this many slots long or shorter, 32 lanes wide, stays within 16 KiB of the
/// first-level cache.
constexpr std::uint32_t wide_slots = 64;

/// `in.c` passes of 8 instances of body `in.a` from pass `in.b`, heads to consecutive slots from
/// `in.dst`: 32 instances a dispatch where the body is small, then 8.
void run_passes(const LoopBody* bodies, const Instr& in, double* t) noexcept {
    const LoopBody& body = bodies[in.a];
    const std::uint32_t* g = body.rows.data() + std::size_t{in.b} * body.varying.size();
    double* out = t + in.dst;
    std::uint32_t left = in.c;
    if (body.slots <= wide_slots) left = passes<4 * lanes>(body, t, g, out, left);
    passes<lanes>(body, t, g, out, left);
}

#undef ZEL_HANDLERS
#undef ZEL_TIMES7
#undef ZEL_TIMES3
#undef ZEL_HANDLER

/// Where each root goes: its tape slot and its output column, for the roots that have one.
struct Outputs {
    const std::uint32_t* slot[3];
    double* const* column[3];
    std::size_t count[3];

    Outputs(const Program& p, const OutputColumns& out) noexcept {
        const std::uint32_t* r = p.roots.data();
        const std::uint64_t sizes[3] = {p.value_count, p.first_count, p.second_count};
        const std::span<double* const> given[3] = {out.values, out.first, out.second};
        for (int g = 0; g < 3; ++g) {
            slot[g] = r;
            column[g] = given[g].data();
            count[g] = std::min<std::size_t>(sizes[g], given[g].size());
            r += sizes[g];
        }
    }
};

void each_point(const Program& prog, const double* const* in, const Outputs& o, std::uint64_t points,
                const LoopBody* bodies = nullptr) {
    double* t = detail::scratch().tape.reserve(prog.slots);
    std::copy(prog.constants.begin(), prog.constants.end(), t);
    for (std::uint64_t p = 0; p < points; ++p) {
        run_point(prog.code.data(), t, in, p, bodies);
        for (int g = 0; g < 3; ++g)
            for (std::size_t k = 0; k < o.count[g]; ++k) o.column[g][k][p] = t[o.slot[g][k]];
    }
}

void eight_at_a_time(const Program& prog, std::span<const double* const> inputs, const Outputs& o,
                     std::uint64_t points) {
    detail::Scratch& s = detail::scratch();
    double* t = s.lane_tape.reserve(lanes * prog.slots);
    for (std::size_t k = 0; k < prog.constants.size(); ++k) detail::store8(t + lanes * k, detail::splat8(prog.constants[k]));
    const std::uint64_t whole = points - points % lanes;
    for (std::uint64_t p = 0; p < whole; p += lanes) {
        run_lanes<lanes>(prog.code.data(), t, inputs.data(), p);
        for (int g = 0; g < 3; ++g)
            for (std::size_t k = 0; k < o.count[g]; ++k) {
                const double* src = t + lanes * o.slot[g][k];
                double* dst = o.column[g][k] + p;
                _mm256_storeu_pd(dst, _mm256_load_pd(src));
                _mm256_storeu_pd(dst + 4, _mm256_load_pd(src + 4));
            }
    }
    if (whole == points) return;
    // The short last pass reads padded copies of its inputs: the last real point repeated, real
    // numbers, so the padding costs what a point costs and is never written out.
    const std::size_t m = static_cast<std::size_t>(points - whole);
    double* padded = s.lane_inputs.reserve(lanes * prog.inputs);
    const double** columns = s.lane_columns.reserve(prog.inputs);
    for (std::size_t j = 0; j < prog.inputs; ++j) {
        double* dst = padded + lanes * j;
        for (std::size_t l = 0; l < lanes; ++l) dst[l] = inputs[j][whole + std::min(l, m - 1)];
        columns[j] = dst;
    }
    run_lanes<lanes>(prog.code.data(), t, columns, 0);
    for (int g = 0; g < 3; ++g)
        for (std::size_t k = 0; k < o.count[g]; ++k) std::copy_n(t + lanes * o.slot[g][k], m, o.column[g][k] + whole);
}

} // namespace

void run_in_place(const Program& program, const double* inputs, double* tape) noexcept {
    place_constants(program, tape);
    const double** columns = detail::scratch().point_columns.reserve(program.inputs);
    for (std::size_t j = 0; j < program.inputs; ++j) columns[j] = inputs + j;
    run_point(program.code.data(), tape, columns, 0);
}

void run_single_point(const Program& program, const double* const* columns, double* tape) noexcept {
    const Program& p = single_point(program);
    place_constants(p, tape);
    run_point(p.code.data(), tape, columns, 0, program.looped ? program.looped->bodies.data() : nullptr);
}

void run_selected(const Program& program, std::span<const std::uint32_t> selected, std::span<const std::uint32_t> read,
                  const double* inputs, double* tape) {
    detail::Scratch& s = detail::scratch();
    Instr* list = s.instructions.reserve(selected.size() + 1);
    for (std::size_t i = 0; i < selected.size(); ++i) list[i] = program.code[selected[i]];
    list[selected.size()] = Instr{};  // halt
    // Only the inputs that changed are loaded again.
    const double** columns = s.point_columns.reserve(program.inputs);
    for (const std::uint32_t j : read) columns[j] = inputs + j;
    run_point(list, tape, columns, 0);
}

void run_program(const Program& program, std::span<const double* const> inputs, const OutputColumns& out,
                 std::uint64_t points) {
    if (points < lanes && program.looped) {
        const Looped& l = *program.looped;
        return each_point(l.point, inputs.data(), Outputs(l.point, out), points, l.bodies.data());
    }
    const Outputs o(program, out);
    if (points < lanes)
        each_point(program, inputs.data(), o, points);
    else
        eight_at_a_time(program, inputs, o, points);
}

} // namespace zel::rt
