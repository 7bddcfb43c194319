// The JIT against the interpreter. Compiled kernels must give the interpreter's doubles at every
// point: every operation of the list over special values, at batch sizes around every lane
// width, fused steps, no contraction of its own, random models through the kernel slots, many
// threads on one kernel; and the compiler's own contract: host identity, options reaching LLVM,
// refusals, and destruction with compilations in flight.
//
// The comparison rule (same_result): bit for bit, except that two NaNs are equal whatever their
// payloads and signs. IEEE 754 leaves the NaN an operation returns from NaN operands to the
// implementation: the interpreter pins the order of the operands of add, mul and the fused steps
// (pinned_ops.hpp), while LLVM may commute them or negate a fused step's product before it is
// added. Every number, infinity and signed zero must match exactly.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "eval_fixture.hpp"
#include "hand_plan.hpp"
#include "node_sweep.hpp"
#include "test_compiler.hpp"
#include "zel/corelib.hpp"
#include "jit/lane_rule.hpp"

namespace zel::test {
namespace {

using rt::Builder;
using rt::Graph;
using rt::Node;
using rt::no_node;
using rt::Op;
using rt::Step;
using rt::hand::bits;
using rt::hand::plan_of;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();


bool same_result(double compiled, double interpreted) {
    if (std::isnan(compiled) && std::isnan(interpreted)) return true;
    return bits(compiled) == bits(interpreted);
}

jit::KernelResult compile(std::shared_ptr<const Graph<double>> plan, jit::Options o) {
    return compiler().compile_async(std::move(plan), std::move(o)).get();
}

jit::Options with_lanes(std::uint32_t width, std::uint64_t points = 1) {
    jit::Options o;
    o.backend = jit::Backend::COMPILE;
    o.points = points;
    o.codegen.lanes.width_ = width;
    return jit::with_lane_rule(o);
}

using Outputs = rt::hand::Columns;
/// The three groups of a plan, filled by either evaluator.
struct Results {
    Outputs v, f, s;
    Results(const Graph<double>& plan, std::size_t points)
        : v(plan.value_count, points), f(plan.first_count, points), s(plan.second_count, points) {}
    rt::OutputColumns columns() { return {v.addresses, f.addresses, s.addresses}; }
    const Outputs& group(int g) const { return g == 0 ? v : g == 1 ? f : s; }
};

/// Interpreted results of every point, in one sweep.
Results interpret(const Graph<double>& plan, const std::vector<std::vector<double>>& in, std::size_t points) {
    std::vector<const double*> cols;
    for (auto& c : in) cols.push_back(c.data());
    Results r(plan, points);
    rt::node_sweep::sweep_columns(plan, cols, r.columns(), points);
    return r;
}

/// Runs `kernel` over every point in batches of `batch` (the last one shorter) and compares
/// with `want` by the rule above; also checks that no batch writes outside its points.
void expect_kernel_matches(const jit::Kernel& kernel, const Graph<double>& plan,
                           const std::vector<std::vector<double>>& in, std::size_t points, const Results& want,
                           std::size_t batch, const std::string& what) {
    for (std::size_t start = 0; start < points; start += batch) {
        const std::size_t n = std::min(batch, points - start);
        std::vector<const double*> cols;
        for (auto& c : in) cols.push_back(c.data() + start);
        Results got(plan, n);
        kernel.entry(cols.data(), got.v.addresses.data(), got.f.addresses.data(), got.s.addresses.data(), n);
        for (int g = 0; g < 3; ++g) {
            ASSERT_TRUE(got.group(g).guards_intact()) << what << ": batch of " << n << " at " << start;
            for (std::size_t k = 0; k < got.group(g).data.size(); ++k)
                for (std::size_t p = 0; p < n; ++p) {
                    const double a = got.group(g).at(k, p), b = want.group(g).at(k, start + p);
                    if (!same_result(a, b)) {
                        ADD_FAILURE() << what << ": batch " << n << ", group " << g << " root " << k << " point "
                                      << start + p << ": compiled " << a << " interpreted " << b;
                        return;
                    }
                }
        }
    }
}

const std::vector<double> special{nan,  -nan, inf,  -inf, 0.0,   -0.0,    1.0,     -1.0,    0.5,    -2.5,
                                  3.0,  1e308, -1e-310, 4.9e-324, -2.2250738585072014e-308, 1e-300, -7e15,
                                  0.7853981633974483, 1.0000000000000002, 710.0, -745.5, 1e16};

/// Every operation of the list on x, y (both orders) and select on x, y, z, plus the two fused
/// steps, as one plan; the inputs are every pair of special values.
struct OperationTable {
    Builder arena;
    Graph<double> plan;
    std::vector<std::vector<double>> in = std::vector<std::vector<double>>(3);
    std::vector<Op> ops;  ///< the operation of each root (add for the fused ones)
    std::size_t points = 0;

    OperationTable() {
        const auto x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
        std::vector<std::uint32_t> roots;
        for (std::size_t o = 0; o < rt::op_count; ++o) {
            const Op op = static_cast<Op>(o);
            switch (rt::shape(op)) {
            case rt::OpShape::leaf: break;
            case rt::OpShape::unary: roots.push_back(arena.intern(Node{op, x})); break;
            case rt::OpShape::binary:
                roots.push_back(arena.intern(Node{op, x, y}));
                roots.push_back(arena.intern(Node{op, y, x}));
                break;
            case rt::OpShape::select: roots.push_back(arena.intern(Node{op, x, y, z})); break;
            }
        }
        const auto prod = arena.make(Op::mul, x, y);
        const auto fused = arena.intern(Node{Op::add, prod, z});
        const auto fused_neg = arena.intern(Node{Op::add, arena.make(Op::neg, prod), z});
        std::vector<Step> steps;
        for (std::uint32_t i = 0; i < arena.size(); ++i) steps.push_back(Step{i});
        steps[fused] = Step{fused, x, y, z, false};
        steps[fused_neg] = Step{fused_neg, x, y, z, true};
        roots.push_back(fused);
        roots.push_back(fused_neg);
        for (auto r : roots) ops.push_back(arena[r].op);
        plan = plan_of(arena, roots, {}, {}, steps);
        for (double a : special)
            for (double b : special) {
                in[0].push_back(a);
                in[1].push_back(b);
                in[2].push_back(special[(in[2].size() * 7) % special.size()]);
            }
        points = in[0].size();
    }
};

TEST(Jit, EveryOperationEqualsTheInterpreterAtEveryLaneWidthAndBatch) {
    OperationTable t;
    const auto plan = std::make_shared<const Graph<double>>(t.plan);
    const Results want = interpret(*plan, t.in, t.points);
    // Lane width 1, 4 and 8 stated, 3 (odd, legalised by LLVM) and 16, and the host's own width
    // (unstated with many points).
    for (const jit::Options& o : {with_lanes(1), with_lanes(4), with_lanes(8), with_lanes(3), with_lanes(16),
                                  with_lanes(0, 1000)}) {
        const auto k = compile(plan, o);
        ASSERT_TRUE(k) << k.error().text;
        ASSERT_NE(k->entry, nullptr);
        for (std::size_t batch : {1u, 7u, 8u, 9u, 13u, 484u})
            expect_kernel_matches(*k, *plan, t.in, t.points, want, batch,
                                  "lanes " + std::to_string(o.codegen.lanes.width_));
    }
}

TEST(Jit, EveryOptimisationAndCodegenLevelKeepsTheInterpretersResults) {
    OperationTable t;
    const auto plan = std::make_shared<const Graph<double>>(t.plan);
    const Results want = interpret(*plan, t.in, t.points);
    for (int level = 0; level < 4; ++level)
        for (bool vectorise : {false, true}) {
            jit::Options o = with_lanes(level % 2 ? 4 : 1);
            o.codegen.opt_level = static_cast<jit::Level>(level);
            o.codegen.codegen_level = static_cast<jit::Level>(3 - level);
            o.codegen.slp = o.codegen.loop_vectorize = vectorise;
            const auto k = compile(plan, o);
            ASSERT_TRUE(k) << k.error().text;
            expect_kernel_matches(*k, *plan, t.in, t.points, want, 13,
                                  "O" + std::to_string(level) + (vectorise ? " vectorised" : ""));
        }
}

/// x × y + z at x = y = 1 + 2^-52 and z = −fl(x × y): one rounding leaves the residual 2^-104,
/// two roundings leave 0. The fused step keeps the residual, and an unfused plan must not gain
/// one: the JIT contracts nothing the plan does not fuse.
TEST(Jit, FusedStepsRoundOnceAndNothingElseIsContracted) {
    Builder arena;
    const auto x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    const auto prod = arena.make(Op::mul, x, y);
    const auto sum = arena.intern(Node{Op::add, prod, z});
    const auto diff = arena.intern(Node{Op::add, arena.make(Op::neg, prod), z});
    const double a = 1.0000000000000002, p = a * a;
    ASSERT_NE(std::fma(a, a, -p), 0.0);
    // Each root alone, so that its product has no other use and nothing stops a contraction.
    for (const bool negated : {false, true}) {
        const auto root = negated ? diff : sum;
        const double addend = negated ? p : -p;
        const double residual = negated ? std::fma(-a, a, p) : std::fma(a, a, -p);
        const std::vector<std::vector<double>> in{std::vector<double>(9, a), std::vector<double>(9, a),
                                                  std::vector<double>(9, addend)};
        const auto fused = std::make_shared<const Graph<double>>(
            plan_of(arena, {root}, {}, {}, {Step{x}, Step{y}, Step{z}, Step{root, x, y, z, negated}}));
        const auto separate = std::make_shared<const Graph<double>>(plan_of(arena, {root}));
        for (std::uint32_t width : {1u, 4u, 8u})
            for (const auto& plan : {fused, separate}) {
                const auto k = compile(plan, with_lanes(width));
                ASSERT_TRUE(k) << k.error().text;
                Results got(*plan, 9);
                std::vector<const double*> cols{in[0].data(), in[1].data(), in[2].data()};
                k->entry(cols.data(), got.v.addresses.data(), nullptr, nullptr, 9);
                const bool is_fused = plan == fused;
                for (std::size_t q = 0; q < 9; ++q)
                    EXPECT_EQ(bits(got.v.at(0, q)), bits(is_fused ? residual : 0.0))
                        << (negated ? "z - x*y" : "x*y + z") << (is_fused ? " fused" : " separate") << ", lanes "
                        << width << ", point " << q;
            }
    }
}

/// A sine and a cosine of one operand share one sincos call, which must give sin's and cos's
/// bits: over every binary exponent, both signs, and the specials, scalar and in lanes.
TEST(Jit, SineAndCosineOfOneOperandShareOneCallWithTheirBits) {
    Builder arena;
    const auto x = arena.symbol("x");
    const auto plan = std::make_shared<const Graph<double>>(plan_of(arena, {arena.make(Op::sin, x), arena.make(Op::cos, x)}));
    std::vector<std::vector<double>> in(1);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    for (int e = -1074; e <= 1023; ++e)
        for (double sign : {1.0, -1.0}) in[0].push_back(sign * std::ldexp(unit(rng), e));
    in[0].insert(in[0].end(), special.begin(), special.end());
    const Results want = interpret(*plan, in, in[0].size());
    for (std::uint32_t width : {1u, 8u}) {
        const auto k = compile(plan, with_lanes(width));
        ASSERT_TRUE(k) << k.error().text;
        const std::string call = "sincos";
        EXPECT_NE(std::search(k->object.begin(), k->object.end(), call.begin(), call.end(),
                              [](std::byte b, char c) { return static_cast<char>(b) == c; }),
                  k->object.end())
            << "lanes " << width << ": the kernel calls sin and cos apart";
        expect_kernel_matches(*k, *plan, in, in[0].size(), want, 1000, "sincos, lanes " + std::to_string(width));
    }
}

/// select(c, t, f) at c = NaN takes t; at ±0 f; max and min of ±0 in either order.
TEST(Jit, SelectAndSignedZeroRules) {
    Builder arena;
    const auto c = arena.symbol("c"), t = arena.symbol("t"), f = arena.symbol("f");
    const auto sel = arena.intern(Node{Op::select, c, t, f});
    const auto mx = arena.intern(Node{Op::max, c, t}), mn = arena.intern(Node{Op::min, c, t});
    const auto plan = std::make_shared<const Graph<double>>(plan_of(arena, {sel, mx, mn}));
    const std::vector<std::vector<double>> in{{nan, 0.0, -0.0, 0.0, -0.0, -0.0, 2.0, -nan, 1e-320},
                                              {1.0, 1.0, 1.0, -0.0, 0.0, -0.0, 2.0, 1.0, 1.0},
                                              {2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0}};
    for (std::uint32_t width : {1u, 4u, 8u}) {
        const auto k = compile(plan, with_lanes(width));
        ASSERT_TRUE(k) << k.error().text;
        Results got(*plan, 9);
        std::vector<const double*> cols{in[0].data(), in[1].data(), in[2].data()};
        k->entry(cols.data(), got.v.addresses.data(), nullptr, nullptr, 9);
        EXPECT_EQ(got.v.at(0, 0), 1.0) << "NaN selects the if-true value";
        EXPECT_EQ(got.v.at(0, 1), 2.0);
        EXPECT_EQ(got.v.at(0, 2), 2.0);
        EXPECT_EQ(got.v.at(0, 8), 1.0) << "a subnormal is not zero";
        EXPECT_EQ(bits(got.v.at(1, 3)), bits(0.0)) << "max(+0, -0)";
        EXPECT_EQ(bits(got.v.at(1, 4)), bits(0.0)) << "max(-0, +0)";
        EXPECT_EQ(bits(got.v.at(1, 5)), bits(-0.0)) << "max(-0, -0)";
        EXPECT_EQ(bits(got.v.at(2, 3)), bits(-0.0)) << "min(+0, -0)";
        EXPECT_EQ(bits(got.v.at(2, 4)), bits(-0.0)) << "min(-0, +0)";
        EXPECT_TRUE(std::isnan(got.v.at(1, 0)) && std::isnan(got.v.at(2, 7)));
        expect_kernel_matches(*k, *plan, in, 9, interpret(*plan, in, 9), 9, "select");
    }
}

/// A random model over four symbols: every operation may appear, operands drawn from what
/// exists, outputs among the last nodes.
std::vector<std::uint32_t> random_model(Builder& arena, std::mt19937_64& rng, int size) {
    std::vector<std::uint32_t> pool{arena.symbol("a"), arena.symbol("b"), arena.symbol("c"), arena.symbol("d"),
                                    arena.constant(0.5), arena.constant(-2.0)};
    std::vector<Op> ops;
    for (std::size_t o = 0; o < rt::op_count; ++o)
        if (rt::arity(static_cast<Op>(o)) > 0) ops.push_back(static_cast<Op>(o));
    auto any = [&] { return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)]; };
    auto recent = [&] { return pool[pool.size() - 1 - std::uniform_int_distribution<std::size_t>(0, 3)(rng)]; };
    for (int i = 0; i < size; ++i) {
        const Op op = ops[std::uniform_int_distribution<std::size_t>(0, ops.size() - 1)(rng)];
        // Sums and products of recent nodes make fused steps and deep chains.
        const Op chosen = i % 3 == 0 ? (i % 2 ? Op::add : Op::mul) : op;
        const auto a = recent();
        const std::uint32_t n = rt::arity(chosen) == 1   ? arena.make(chosen, a)
                                : rt::arity(chosen) == 2 ? arena.make(chosen, a, any())
                                                         : arena.make(chosen, a, any(), any());
        pool.push_back(n);
    }
    return {pool[pool.size() - 1], pool[pool.size() - 2]};
}

/// Random models through the kernel slots under COMPILE: every Want is compiled, installed, and
/// run against the interpreter on the same plan, at batch sizes around the lane widths.
void expect_random_models_match(std::uint64_t seed, int models, int base_size) {
    std::mt19937_64 rng(seed);
    for (int model = 0; model < models; ++model) {
        auto arena = std::make_shared<Builder>();
        const auto outputs = random_model(*arena, rng, base_size + 4 * model);
        rt::EquationState eq(arena, outputs);
        eq.options.backend = jit::Backend::COMPILE;
        eq.options.points = model % 2 ? 100 : 1;
        for (std::size_t w = 0; w < rt::want_count; ++w) {
            const auto want = static_cast<rt::Want>(w);
            const jit::RunSettings r = jit::run_settings(eq, &compiler());
            jit::kernel_for(eq, want, 0, r);
            jit::KernelSlot& slot = eq.slots[w];
            // A compilation answered at once (the same plan already in the disk cache) is
            // harvested by the first access; otherwise wait for it here.
            ASSERT_TRUE(slot.pending.valid() || (slot.compiled && slot.compiled->kernel) || slot.failure);
            if (slot.pending.valid()) slot.pending.wait();
            const auto record = jit::kernel_for(eq, want, 0, r);
            ASSERT_FALSE(slot.failure) << slot.failure->text;
            ASSERT_TRUE(record->runs_natively()) << "model " << model << " want " << w;
            const Graph<double>& plan = *record->plan;
            std::uniform_real_distribution<double> value(-2.0, 2.0);
            const std::size_t points = 29;
            std::vector<std::vector<double>> in(plan.inputs());
            for (auto& c : in)
                for (std::size_t p = 0; p < points; ++p) c.push_back(p == 3 ? 0.0 : p == 5 ? -0.0 : value(rng));
            const Results want_results = interpret(plan, in, points);
            for (std::size_t batch : {1u, 8u, 13u, 29u})
                expect_kernel_matches(*record->kernel, plan, in, points, want_results, batch,
                                      "model " + std::to_string(model) + " want " + std::to_string(w));
        }
    }
}

TEST(Jit, RandomModelsUnderCompileEqualTheInterpreterForEveryWant) { expect_random_models_match(20240611, 6, 12); }

/// The weight bound of one part of a split kernel, set through the JIT's private hook for the
/// compilations a scope starts, and restored after it.
class PartWeight {
public:
    explicit PartWeight(std::uint64_t bound) : set_(hook()) { previous_ = set_ ? set_(bound) : 0; }
    ~PartWeight() {
        if (set_) set_(previous_);
    }
    PartWeight(const PartWeight&) = delete;
    PartWeight& operator=(const PartWeight&) = delete;
    bool ready() const { return set_ != nullptr; }

private:
    using Set = std::uint64_t (*)(std::uint64_t);
    Set set_;
    std::uint64_t previous_ = 0;
    static Set hook() {
        compiler();  // loads libzel-jit.so.1
        void* jit = dlopen("libzel-jit.so.1", RTLD_NOW | RTLD_NOLOAD);
        return jit ? reinterpret_cast<Set>(dlsym(jit, "zel_jit_part_weight")) : nullptr;
    }
};

/// How many functions the kernel's steps were split into, as named in its object (parts that
/// turned out to do nothing, such as one loading a leaf that only later parts read, are gone).
std::size_t parts_of(const jit::Kernel& k) {
    const auto* at = reinterpret_cast<const char*>(k.object.data());
    const auto* last = at + k.object.size();
    const std::string name = "zel.part.";
    std::size_t n = 0;
    while ((at = std::search(at, last, name.begin(), name.end())) != last) {
        ++n;
        at += name.size();
    }
    return n;
}

/// Split kernels equal the interpreter bit for bit: every operation over the special values,
/// and random models whose values cross from part to part over every distance. The bounds are
/// tiny: a part of a step or two, and parts of a few steps each that write values of their own
/// after reading ones an earlier part left, both at every lane width and batch.
TEST(Jit, SplitKernelsEqualTheInterpreter) {
    OperationTable t;
    const auto plan = std::make_shared<const Graph<double>>(t.plan);
    const Results want = interpret(*plan, t.in, t.points);
    for (std::uint64_t bound : {3u, 40u}) {
        PartWeight tiny(bound);
        ASSERT_TRUE(tiny.ready()) << "libzel-jit.so.1 has no zel_jit_part_weight";
        for (const jit::Options& o : {with_lanes(1), with_lanes(8), with_lanes(3), with_lanes(0, 1000)}) {
            const auto k = compile(plan, o);
            ASSERT_TRUE(k) << k.error().text;
            EXPECT_GT(parts_of(*k), 10u) << "bound " << bound;
            for (std::size_t batch : {1u, 7u, 8u, 9u, 13u, 484u})
                expect_kernel_matches(*k, *plan, t.in, t.points, want, batch,
                                      "bound " + std::to_string(bound) + ", lanes " + std::to_string(o.codegen.lanes.width_));
        }
        expect_random_models_match(77 + bound, 3, 40);
    }
}

TEST(Jit, ManyThreadsRunOneKernel) {
    OperationTable t;
    const auto plan = std::make_shared<const Graph<double>>(t.plan);
    const Results want = interpret(*plan, t.in, t.points);
    const auto k = compile(plan, with_lanes(0, 1000));
    ASSERT_TRUE(k) << k.error().text;
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 40; ++round) {
                std::vector<const double*> cols;
                for (auto& c : t.in) cols.push_back(c.data());
                Results got(*plan, t.points);
                k->entry(cols.data(), got.v.addresses.data(), nullptr, nullptr, t.points);
                for (std::size_t r = 0; r < plan->roots.size(); ++r)
                    for (std::size_t p = 0; p < t.points; ++p)
                        mismatches[i] += !same_result(got.v.at(r, p), want.v.at(r, p));
            }
        });
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

/// Compilations asked for from several threads at once, each plan different: every kernel is
/// its own plan's, and kernels are dropped while others are still being linked.
TEST(Jit, ManyThreadsCompileAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                Builder arena;
                const auto x = arena.symbol("x");
                // x * k + sin(x), with k different for every thread and round.
                const double k = 1 + i * 10 + round;
                const auto f = arena.make(Op::add, arena.make(Op::mul, x, arena.constant(k)), arena.make(Op::sin, x));
                const auto plan = std::make_shared<const Graph<double>>(plan_of(arena, {f}));
                const auto kernel = compile(plan, with_lanes(round % 2 ? 4 : 1));
                if (!kernel) {
                    ++wrong[i];
                    continue;
                }
                const double in[] = {0.5, 1.5, -2.0, 3.0, 0.25};
                const double* cols[] = {in};
                double out[5], want[5];
                double* outs[] = {out};
                double* wants[] = {want};
                kernel->entry(cols, outs, nullptr, nullptr, 5);
                rt::node_sweep::sweep_columns(*plan, cols, rt::OutputColumns{wants, {}, {}}, 5);
                for (int p = 0; p < 5; ++p) wrong[i] += !same_result(out[p], want[p]);
            }
        });
    for (auto& t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

/// A long chain of libm calls, slow enough to compile that several are still queued or
/// running when the compiler goes. Its operations follow no period (a chain that repeats one
/// stretch compiles as a loop over it, in no time and unsplit).
std::shared_ptr<const Graph<double>> long_plan(Builder& arena, int length) {
    auto v = arena.symbol("x");
    const auto y = arena.symbol("y");
    const Op ops[] = {Op::sin, Op::add, Op::atan2, Op::mul};
    std::mt19937 rng(4);
    for (int i = 0; i < length; ++i) v = arena.make(ops[rng() % 4], v, y);
    return std::make_shared<const Graph<double>>(plan_of(arena, {v}));
}

/// A long chain of C library calls and arithmetic splits at the default bound, and the parts
/// together compute what the interpreter does.
TEST(Jit, LargePlansSplitAtTheDefaultBound) {
    Builder arena;
    const auto plan = long_plan(arena, 6000);
    const std::vector<std::vector<double>> in{{0.5, -1.25, 3.0, 1e-3, -7.5, 0.0, -0.0, 2.0, 100.0},
                                              {1.5, 0.25, -2.0, 4.0, 0.5, 1.0, -1.0, 1e-8, 3.0}};
    const Results want = interpret(*plan, in, 9);
    for (std::uint32_t width : {1u, 8u}) {
        const auto k = compile(plan, with_lanes(width));
        ASSERT_TRUE(k) << k.error().text;
        EXPECT_GT(parts_of(*k), 2u) << "lanes " << width;
        expect_kernel_matches(*k, *plan, in, 9, want, 9, "long plan, lanes " + std::to_string(width));
    }
}

TEST(Jit, ACompilerDestroyedWithCompilationsInFlightAnswersEveryFuture) {
    Builder arena;
    const auto plan = long_plan(arena, 400);
    std::vector<std::shared_future<jit::KernelResult>> futures;
    {
        auto created = jit::Compiler::create();
        ASSERT_TRUE(created) << created.error().text;
        for (int i = 0; i < 12; ++i) futures.push_back((*created)->compile_async(plan, with_lanes(i % 2 ? 8 : 1)));
    }  // destroyed here: queued compilations are cancelled, running ones finish
    int kernels = 0;
    for (auto& f : futures) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        const jit::KernelResult& r = f.get();
        if (r) {
            ++kernels;
            // The kernel's code outlives the compiler that made it.
            const double x = 0.5, y = 1.5;
            const double* in[] = {&x, &y};
            double out = 0.0, want = 0.0;
            double* outs[] = {&out};
            r->entry(in, outs, nullptr, nullptr, 1);
            double* wants[] = {&want};
            const double* cols[] = {&x, &y};
            rt::node_sweep::sweep_columns(*plan, cols, rt::OutputColumns{wants, {}, {}}, 1);
            EXPECT_TRUE(same_result(out, want));
        } else {
            EXPECT_EQ(r.error().code, errc::jit_module) << r.error().text;
        }
    }
    EXPECT_LT(kernels, 12) << "nothing was in flight: the test proves nothing";
}

TEST(Jit, HostIdentityNamesTheJitAndStaysTheSame) {
    const std::string id(compiler().host_identity());
    EXPECT_NE(id.find("zel 1.3.5"), std::string::npos) << id;
    EXPECT_NE(id.find("LLVM 19."), std::string::npos) << id;
    EXPECT_NE(id.find("x86_64"), std::string::npos) << id;
    EXPECT_NE(id.find("+sse2"), std::string::npos) << id;
    auto other = jit::Compiler::create();
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->host_identity(), id);
}

TEST(Jit, RetainedObjectCodeAndRefusals) {
    Builder arena;
    const auto x = arena.symbol("x");
    const auto plan = std::make_shared<const Graph<double>>(plan_of(arena, {arena.make(Op::exp, x)}));
    const auto retained = compile(plan, with_lanes(1));
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->symbol, "zel_kernel");
    ASSERT_GT(retained->object.size(), 4u);
    EXPECT_EQ(std::memcmp(retained->object.data(), "\x7f" "ELF", 4), 0);
    jit::Options o = with_lanes(1);
    o.retain_object = false;
    const auto bare = compile(plan, o);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->symbol.empty() && bare->object.empty());

    // Retained code is adopted back (its authentication: sealed_kernel_test.cpp).
    const auto adopted = compiler().adopt(retained->object, retained->symbol, *plan);
    ASSERT_TRUE(adopted) << adopted.error().text;
    double x0 = 0.5, y0 = 0.0;
    const double* in[] = {&x0};
    double* out[] = {&y0};
    adopted->entry(in, out, nullptr, nullptr, 1);
    EXPECT_EQ(bits(y0), bits(std::exp(0.5)));

    const auto too_wide = compile(plan, with_lanes(65));
    ASSERT_FALSE(too_wide);
    EXPECT_EQ(too_wide.error().code, errc::jit_module);
}

TEST(Jit, TimePassesPrintsThisKernelsTimingsToStderr) {
    Builder arena;
    const auto x = arena.symbol("x");
    const auto plan = std::make_shared<const Graph<double>>(plan_of(arena, {arena.make(Op::cos, x)}));
    jit::Options o = with_lanes(1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(compile(plan, o));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    o.time_passes = true;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(compile(plan, o));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Pass execution timing report"), std::string::npos) << printed;
    EXPECT_NE(printed.find("code generation"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Instruction Selection"), std::string::npos) << "code generation's own passes";
}

} // namespace
} // namespace zel::test
