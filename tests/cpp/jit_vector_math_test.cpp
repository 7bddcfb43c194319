// Kernels calling glibc's vector math (veclib LIBMVEC and AUTO) against scalar libm. Vector
// variants are not the scalar functions, so the rule here is not equality: every C library
// operation of the list, over many thousand points across every magnitude, both signs, the
// subnormals and the specials, lies within 4 ulp of scalar libm (the bound glibc documents for
// its vector functions), and at ±0, ±inf and NaN gives the same class: NaN where libm gives NaN,
// an infinity or a zero of the same sign where libm gives one.
//
// The object code must name the vector variants, so that a kernel quietly calling scalar libm
// per lane cannot pass. Hosts without AVX2 or without libmvec.so.1 skip, saying which.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rt/builder.hpp"
#include "hand_plan.hpp"
#include "test_compiler.hpp"
#include "zel/corelib.hpp"
#include "jit/lane_rule.hpp"

namespace zel::test {
namespace {

using rt::Builder;
using rt::Graph;
using rt::Op;
using rt::hand::bits;
using rt::hand::plan_of;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double ulp_bound = 4;

/// Why this host cannot run vector math kernels, or empty.
std::string missing_vector_math() {
    if (!__builtin_cpu_supports("avx2")) return "the host has no AVX2";
    if (dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL) == nullptr) return "libmvec.so.1 cannot be loaded";
    return {};
}

/// The C library's function of each operation, reached through pointers the compiler cannot
/// see through, so nothing is folded at build time.
double scalar_libm(Op op, double x, double y) {
    using Unary = double (*)(double);
    using Binary = double (*)(double, double);
    switch (op) {
#define ZEL_TEST_UNARY(name)                                 \
    case Op::name: {                                         \
        Unary volatile f = static_cast<Unary>(&::name);      \
        return f(x);                                         \
    }
#define ZEL_TEST_BINARY(name)                                \
    case Op::name: {                                         \
        Binary volatile f = static_cast<Binary>(&::name);    \
        return f(x, y);                                      \
    }
        ZEL_LIBM_UNARY(ZEL_TEST_UNARY)
        ZEL_LIBM_BINARY(ZEL_TEST_BINARY)
#undef ZEL_TEST_UNARY
#undef ZEL_TEST_BINARY
    default: return nan;
    }
}

/// Distance in units in the last place: the number of doubles between a and b, zeros of both
/// signs counting as one.
double ulps(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : inf;
    auto ordered = [](double x) {
        const auto i = std::bit_cast<std::int64_t>(x);
        return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
    };
    const std::int64_t d = ordered(a) - ordered(b);
    return static_cast<double>(d < 0 ? -d : d);
}

/// Same class: both NaN, or neither and equal in infinity, zero and sign.
bool same_class(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::isinf(a) == std::isinf(b) && (a == 0) == (b == 0) && std::signbit(a) == std::signbit(b);
}

/// Every C library operation of the list as one root of one plan over x and y.
struct LibmPlan {
    Builder arena;
    std::shared_ptr<const Graph<double>> plan;
    std::vector<Op> ops;

    LibmPlan() {
        const auto x = arena.symbol("x"), y = arena.symbol("y");
        std::vector<std::uint32_t> roots;
        for (std::size_t o = 0; o < rt::op_count; ++o) {
            const Op op = static_cast<Op>(o);
            if (rt::kind(op) != rt::OpKind::libm) continue;
            ops.push_back(op);
            roots.push_back(arena.intern(rt::Node{op, x, rt::arity(op) == 2 ? y : rt::no_node}));
        }
        plan = std::make_shared<const Graph<double>>(plan_of(arena, roots));
    }
};

const std::vector<double> specials{0.0, -0.0, inf, -inf, nan};

/// Points across every magnitude: each binary exponent of the doubles (subnormals included)
/// with both signs, dense stretches where the functions bend (around 0 and 1, tanh's and exp's
/// working ranges, exp's overflow and underflow), and the specials against a table of y.
struct Points {
    std::vector<double> x, y;

    Points() {
        std::mt19937_64 rng(0x2b7e151628aed2a6);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        auto moderate = [&] { return std::uniform_real_distribution<double>(-30.0, 30.0)(rng); };
        auto anything = [&] {
            const int e = std::uniform_int_distribution<int>(-1074, 1023)(rng);
            return (unit(rng) < 0.5 ? -1 : 1) * std::ldexp(1.0 + unit(rng), e);
        };
        auto add = [&](double a) {
            x.push_back(a);
            // Powers, arctangents and hypotenuses need both: y of moderate size, of any size,
            // and small integers (negative bases).
            const int pick = static_cast<int>(x.size() % 3);
            y.push_back(pick == 0 ? moderate() : pick == 1 ? anything() : std::round(moderate() / 3));
        };
        for (int e = -1074; e <= 1023; ++e)
            for (double sign : {1.0, -1.0})
                for (int k = 0; k < 2; ++k) add(sign * std::ldexp(1.0 + unit(rng), e));
        const std::pair<double, double> ranges[] = {{-4, 4}, {-1, 1}, {0.9, 1.1}, {-40, 40}, {-750, 720}, {0, 10}};
        for (auto [lo, hi] : ranges)
            for (int k = 0; k < 1500; ++k) add(std::uniform_real_distribution<double>(lo, hi)(rng));
        for (double s : specials)
            for (double t : {0.0, -0.0, 1.0, -1.0, 2.5, -3.0, 0.5, inf, -inf, nan, 1e300, -1e-300}) {
                x.push_back(s);
                y.push_back(t);
                x.push_back(t);
                y.push_back(s);
            }
    }
    bool is_special(std::size_t p) const {
        return std::any_of(specials.begin(), specials.end(), [&](double s) { return bits(s) == bits(x[p]) || bits(s) == bits(y[p]); });
    }
};

jit::Options vector_math(jit::VecLib veclib, std::uint32_t lanes, std::uint64_t points = 1) {
    jit::Options o;
    o.backend = jit::Backend::COMPILE;
    o.points = points;
    o.codegen.lanes.width_ = lanes;
    o.codegen.veclib = veclib;
    return jit::with_lane_rule(o);
}

bool names(const jit::Kernel& k, const std::string& symbol) {
    const auto* first = reinterpret_cast<const char*>(k.object.data());
    return std::search(first, first + k.object.size(), symbol.begin(), symbol.end()) != first + k.object.size();
}

/// The width of the variants a kernel of `lanes` lanes calls on this host.
std::string variant(std::uint32_t lanes) {
    return lanes >= 8 && __builtin_cpu_supports("avx512f") ? "_ZGVeN8" : "_ZGVdN4";
}

TEST(JitVectorMath, EveryFunctionWithin4UlpOfScalarLibmWithTheSameSpecials) {
    if (const std::string why = missing_vector_math(); !why.empty()) GTEST_SKIP() << why;
    const LibmPlan t;
    const Points pts;
    const std::size_t n = pts.x.size();
    // The host's own width, a width the variants fill twice over, one they fill exactly, and
    // odd ones, with batches whose last pass is partial.
    for (std::uint32_t lanes : {0u, 4u, 8u, 3u, 12u, 16u}) {
        const jit::Options o = vector_math(jit::VecLib::LIBMVEC, lanes, 1000);
        const std::uint32_t width = o.codegen.lanes.width_ ? o.codegen.lanes.width_ : (__builtin_cpu_supports("avx512f") ? 8 : 4);
        const auto k = compiler().compile_async(t.plan, o).get();
        ASSERT_TRUE(k) << k.error().text;
        for (Op op : t.ops) {
            const std::string symbol = variant(width) + (rt::arity(op) == 2 ? "vv_" : "v_") + std::string(rt::info(op).name);
            EXPECT_TRUE(names(*k, symbol)) << "lanes " << width << ": the kernel does not call " << symbol;
        }
        std::vector<std::vector<double>> out(t.ops.size(), std::vector<double>(n));
        for (std::size_t start = 0, batch = 997; start < n; start += batch) {
            const std::size_t m = std::min(batch, n - start);
            const double* in[] = {pts.x.data() + start, pts.y.data() + start};
            std::vector<double*> columns;
            for (auto& c : out) columns.push_back(c.data() + start);
            k->entry(in, columns.data(), nullptr, nullptr, m);
        }
        for (std::size_t r = 0; r < t.ops.size(); ++r) {
            const Op op = t.ops[r];
            double worst = 0;
            std::size_t at = 0;
            for (std::size_t p = 0; p < n; ++p) {
                const double want = scalar_libm(op, pts.x[p], pts.y[p]);
                const double d = ulps(out[r][p], want);
                if (d > worst) worst = d, at = p;
                if (pts.is_special(p)) {
                    ASSERT_TRUE(same_class(out[r][p], want))
                        << rt::info(op).name << "(" << pts.x[p] << ", " << pts.y[p] << "), lanes " << width
                        << ": vector " << out[r][p] << ", libm " << want;
                }
            }
            EXPECT_LE(worst, ulp_bound) << rt::info(op).name << ", lanes " << width << ", at (" << pts.x[at] << ", "
                                        << pts.y[at] << "): vector " << out[r][at] << ", libm "
                                        << scalar_libm(op, pts.x[at], pts.y[at]);
            RecordProperty(std::string(rt::info(op).name) + "_lanes_" + std::to_string(width) + "_max_ulp",
                           std::to_string(worst));
        }
    }
}

/// A point's result does not depend on where in a batch it falls: every lane calls the same
/// variant, and the last partial pass pads its lanes and runs the same code.
TEST(JitVectorMath, APointsResultDoesNotDependOnItsPlaceInTheBatch) {
    if (const std::string why = missing_vector_math(); !why.empty()) GTEST_SKIP() << why;
    const LibmPlan t;
    const Points pts;
    const std::size_t n = 101;
    for (std::uint32_t lanes : {8u, 3u}) {
        const auto k = compiler().compile_async(t.plan, vector_math(jit::VecLib::LIBMVEC, lanes)).get();
        ASSERT_TRUE(k) << k.error().text;
        // The same points run whole, then from every offset up to a pass and a bit.
        std::vector<std::vector<double>> whole(t.ops.size(), std::vector<double>(n));
        std::vector<double*> columns;
        for (auto& c : whole) columns.push_back(c.data());
        const std::size_t first = 3000;  // into the dense range around 0
        const double* in[] = {pts.x.data() + first, pts.y.data() + first};
        k->entry(in, columns.data(), nullptr, nullptr, n);
        for (std::size_t shift = 1; shift <= lanes + 1; ++shift) {
            std::vector<std::vector<double>> part(t.ops.size(), std::vector<double>(n));
            std::vector<double*> cols;
            for (auto& c : part) cols.push_back(c.data());
            const double* shifted[] = {in[0] + shift, in[1] + shift};
            k->entry(shifted, cols.data(), nullptr, nullptr, n - shift);
            for (std::size_t r = 0; r < t.ops.size(); ++r)
                for (std::size_t p = 0; p + shift < n; ++p)
                    ASSERT_EQ(bits(part[r][p]), bits(whole[r][p + shift]))
                        << rt::info(t.ops[r]).name << ", lanes " << lanes << ", point " << p + shift << " shifted by " << shift;
        }
    }
}

/// libmvec is loaded into the process and called from it, so it must leave the process's
/// floating-point mode alone: no flush-to-zero, no denormals-are-zero (what a library built with
/// fast-math would switch on when loaded).
TEST(JitVectorMath, TheProcessKeepsItsSubnormals) {
    if (const std::string why = missing_vector_math(); !why.empty()) GTEST_SKIP() << why;
    // The control bits: rounding, flush-to-zero, denormals-are-zero, the exception masks (the
    // low six bits are the sticky exception flags, which any computation may set).
    const auto mode = [] { return _mm_getcsr() & ~0x3fu; };
    const unsigned before = mode();
    const LibmPlan t;
    const auto k = compiler().compile_async(t.plan, vector_math(jit::VecLib::LIBMVEC, 8)).get();
    ASSERT_TRUE(k) << k.error().text;
    const double x[8] = {1e-310, -2e-320, 0.5, 3.0, -1.0, 1e-300, 2.0, -0.25};
    std::vector<std::vector<double>> out(t.ops.size(), std::vector<double>(8));
    std::vector<double*> columns;
    for (auto& c : out) columns.push_back(c.data());
    const double* in[] = {x, x};
    k->entry(in, columns.data(), nullptr, nullptr, 8);
    EXPECT_EQ(mode(), before);
    EXPECT_EQ(mode() & (_MM_FLUSH_ZERO_ON | 0x40u), 0u) << "flush-to-zero or denormals-are-zero";
    volatile double tiny = 1e-310;
    EXPECT_NE(tiny * 0.5, 0.0);
    // sin of a subnormal is that subnormal, in the vector variants as in libm.
    EXPECT_EQ(bits(out[0][0]), bits(1e-310));
}

/// AUTO calls the vector variants where the host has them, exactly as LIBMVEC does; NONE never
/// does, and scalar kernels call scalar libm whatever veclib says.
TEST(JitVectorMath, AutoChoosesLibmvecAndScalarKernelsCallLibm) {
    if (const std::string why = missing_vector_math(); !why.empty()) GTEST_SKIP() << why;
    const LibmPlan t;
    const Points pts;
    const auto automatic = compiler().compile_async(t.plan, vector_math(jit::VecLib::AUTO, 8)).get();
    const auto chosen = compiler().compile_async(t.plan, vector_math(jit::VecLib::LIBMVEC, 8)).get();
    const auto none = compiler().compile_async(t.plan, vector_math(jit::VecLib::NONE, 8)).get();
    const auto scalar = compiler().compile_async(t.plan, vector_math(jit::VecLib::LIBMVEC, 1)).get();
    ASSERT_TRUE(automatic && chosen && none && scalar);
    EXPECT_TRUE(names(*automatic, variant(8) + "v_sin"));
    EXPECT_EQ(automatic->object, chosen->object);
    EXPECT_FALSE(names(*none, "_ZGV"));
    EXPECT_FALSE(names(*scalar, "_ZGV"));
    const std::size_t n = pts.x.size();
    std::vector<std::vector<double>> out(t.ops.size(), std::vector<double>(n));
    std::vector<double*> columns;
    for (auto& c : out) columns.push_back(c.data());
    const double* in[] = {pts.x.data(), pts.y.data()};
    scalar->entry(in, columns.data(), nullptr, nullptr, n);
    for (std::size_t r = 0; r < t.ops.size(); ++r)
        for (std::size_t p = 0; p < n; ++p) {
            const double want = scalar_libm(t.ops[r], pts.x[p], pts.y[p]);
            ASSERT_TRUE(bits(out[r][p]) == bits(want) || (std::isnan(want) && std::isnan(out[r][p])))
                << rt::info(t.ops[r]).name << "(" << pts.x[p] << ", " << pts.y[p] << ")";
        }
}

} // namespace
} // namespace zel::test
