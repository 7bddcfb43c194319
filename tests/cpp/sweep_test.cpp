// Interpreter sweeps: the program's per-point and 8-lane paths bitwise against each other, the
// node sweep and the scalar rule, padded lanes, signed zeros and NaN, the single rounding of fused
// steps, incremental sweeps and the whole-arena Hessian sweep.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "hand_plan.hpp"
#include "node_sweep.hpp"
#include "rt/interpreter/lowering.hpp"
#include "rt/interpreter/run.hpp"
#include "rt/interpreter/incremental.hpp"
#include "rt/interpreter/hessians.hpp"

namespace zel::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using hand::bits;
using hand::Columns;
using hand::plan_of;

void expect_bitwise(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t p = 0; p < a.size(); ++p) {
        ASSERT_EQ(a[p].size(), b[p].size());
        for (std::size_t k = 0; k < a[p].size(); ++k)
            EXPECT_EQ(bits(a[p][k]), bits(b[p][k])) << "point " << p << " root " << k << ": " << a[p][k] << " vs "
                                                    << b[p][k];
    }
}

/// Runs `plan` over input columns (one vector per input) by `sweep`, returning all roots per point.
template <class Sweep>
std::vector<std::vector<double>> run_by(const Graph<double>& plan, const std::vector<std::vector<double>>& in,
                                        std::size_t points, bool* guards, Sweep&& sweep) {
    std::vector<const double*> cols;
    for (auto& c : in) cols.push_back(c.data());
    Columns v(plan.value_count, points), f(plan.first_count, points), s(plan.second_count, points);
    sweep(cols, OutputColumns{v.addresses, f.addresses, s.addresses});
    if (guards) *guards = v.guards_intact() && f.guards_intact() && s.guards_intact();
    std::vector<std::vector<double>> out(points);
    for (std::size_t p = 0; p < points; ++p) {
        for (std::size_t k = 0; k < plan.value_count; ++k) out[p].push_back(v.at(k, p));
        for (std::size_t k = 0; k < plan.first_count; ++k) out[p].push_back(f.at(k, p));
        for (std::size_t k = 0; k < plan.second_count; ++k) out[p].push_back(s.at(k, p));
    }
    return out;
}

/// Runs `plan`'s program over input columns (one vector per input), returning all roots per
/// point; checks them bit for bit against the node sweep's, guards included.
std::vector<std::vector<double>> run(const Graph<double>& plan, const std::vector<std::vector<double>>& in,
                                     std::size_t points, bool* guards = nullptr) {
    using Inputs = std::span<const double* const>;
    const Program program = lower(plan);
    bool program_guards = false, reference_guards = false;
    auto got = run_by(plan, in, points, &program_guards, [&](Inputs cols, const OutputColumns& o) {
        run_program(program, cols, o, points);
    });
    const auto want = run_by(plan, in, points, &reference_guards, [&](Inputs cols, const OutputColumns& o) {
        node_sweep::sweep_columns(plan, cols, o, points);
    });
    expect_bitwise(got, want);
    EXPECT_TRUE(reference_guards);
    if (guards) *guards = program_guards;
    return got;
}

/// Every point of `in` alone (points = 1, the per-point path).
std::vector<std::vector<double>> run_singly(const Graph<double>& plan, const std::vector<std::vector<double>>& in,
                                            std::size_t points) {
    std::vector<std::vector<double>> out;
    for (std::size_t p = 0; p < points; ++p) {
        std::vector<std::vector<double>> one;
        for (auto& c : in) one.push_back({c[p]});
        out.push_back(run(plan, one, 1)[0]);
    }
    return out;
}

const std::vector<double> special{nan, inf, -inf, 0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 3.0,
                                  1e308, -1e-310, 0.7853981633974483, 1.0000000000000002};

/// Every operation over every pair of `special` values: each node's value, from the lane path, from the
/// per-point path, and from the scalar rule itself, bit for bit.
TEST(Sweep, EveryOperationLanesMatchPerPointAndScalarRule) {
    Builder arena;
    const auto x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    struct Row {
        Op op;
        std::uint32_t node;
        bool swapped;  // binary operands as (y, x)
    };
    std::vector<Row> rows;
    for (std::size_t o = 0; o < op_count; ++o) {
        const Op op = static_cast<Op>(o);
        const auto ar = arity(op);
        if (ar == 1) rows.push_back({op, arena.intern(Node{op, x}), false});
        if (ar == 2) {
            rows.push_back({op, arena.intern(Node{op, x, y}), false});
            rows.push_back({op, arena.intern(Node{op, y, x}), true});  // both operand orders
        }
        if (ar == 3) rows.push_back({op, arena.intern(Node{op, x, y, z}), false});
    }
    // Fused steps: z + x × y and z - x × y, on nodes of their own.
    const auto prod = arena.make(Op::mul, x, y);
    const auto fused = arena.intern(Node{Op::add, prod, z});
    const auto fused_neg = arena.intern(Node{Op::add, arena.make(Op::neg, prod), z});
    std::vector<Step> steps;
    for (std::uint32_t i = 0; i < arena.size(); ++i) steps.push_back(Step{i});
    steps[fused] = Step{fused, x, y, z, false};
    steps[fused_neg] = Step{fused_neg, x, y, z, true};
    std::vector<std::uint32_t> roots;
    for (auto& r : rows) roots.push_back(r.node);
    roots.push_back(fused);
    roots.push_back(fused_neg);
    const Graph<double> plan = plan_of(arena, roots, {}, {}, steps);

    std::vector<std::vector<double>> in(3);
    for (double a : special)
        for (double b : special) {
            in[0].push_back(a);
            in[1].push_back(b);
            in[2].push_back(special[(in[2].size() * 7) % special.size()]);
        }
    const std::size_t points = in[0].size();  // 196: 24 full passes and one of 4
    const auto lanes = run(plan, in, points);
    expect_bitwise(lanes, run_singly(plan, in, points));

    for (std::size_t p = 0; p < points; ++p) {
        const double a = in[0][p], b = in[1][p], c = in[2][p];
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const Row& row = rows[r];
            double want;
            switch (arity(row.op)) {
            case 1: want = eval_unary(row.op, a); break;
            case 2: want = row.swapped ? eval_binary(row.op, b, a) : eval_binary(row.op, a, b); break;
            default: want = a != 0.0 ? b : c; break;
            }
            EXPECT_EQ(bits(lanes[p][r]), bits(want)) << info(row.op).name << "(" << a << ", " << b << ")";
        }
        const double f = lanes[p][rows.size()], fn = lanes[p][rows.size() + 1];
        // Against the C library's fma: bits where the result is a number (a NaN's sign depends on
        // where the negation is applied; the two sweeps agree on it, checked above).
        const double want_f = std::fma(a, b, c), want_fn = std::fma(-a, b, c);
        EXPECT_EQ(std::isnan(f), std::isnan(want_f));
        EXPECT_EQ(std::isnan(fn), std::isnan(want_fn));
        if (!std::isnan(want_f)) {
            EXPECT_EQ(bits(f), bits(want_f));
        }
        if (!std::isnan(want_fn)) {
            EXPECT_EQ(bits(fn), bits(want_fn));
        }
    }
}

/// A plan with seeds, three groups and several kinds of step, at batch sizes around the lane width:
/// every batch equals its points swept alone, and no padded lane reaches a column.
TEST(Sweep, BatchesAroundTheLaneWidthEqualSinglePoints) {
    Builder arena;
    const auto x = arena.symbol("x"), y = arena.symbol("y");
    const auto s0 = arena.intern(Node{Op::seed, no_node, no_node, no_node, 0.0, 0});
    const auto s1 = arena.intern(Node{Op::seed, no_node, no_node, no_node, 0.0, 1});
    const auto sx = arena.make(Op::sin, x);
    const auto q = arena.make(Op::div, sx, arena.make(Op::hypot, x, y));
    const auto m = arena.make(Op::max, q, arena.make(Op::mul, s0, y));
    const auto sel = arena.make(Op::select, arena.make(Op::lt, x, y), m, arena.make(Op::sqrt, s1));
    const auto e = arena.make(Op::add, arena.make(Op::mul, sx, s1), arena.make(Op::exp, y));
    const Graph<double> plan = plan_of(arena, {q, sel}, {m}, {e, x});
    ASSERT_EQ(plan.inputs(), 4u);

    for (std::size_t points : {1, 7, 8, 9, 13, 16, 17}) {
        SCOPED_TRACE(points);
        std::vector<std::vector<double>> in(4);
        for (std::size_t p = 0; p < points; ++p) {
            in[0].push_back(0.3 * p - 1.1);
            in[1].push_back(std::ldexp(1.7, int(p % 5)) - 2.0);
            in[2].push_back(p % 3 ? 0.25 * p : -0.0);
            in[3].push_back(1.5 + p);
        }
        bool guards = false;
        const auto batch = run(plan, in, points, &guards);
        EXPECT_TRUE(guards);
        expect_bitwise(batch, run_singly(plan, in, points));
    }
}

TEST(Sweep, ZeroPointsWriteNothing) {
    Builder arena;
    const auto x = arena.symbol("x");
    const Graph<double> plan = plan_of(arena, {arena.make(Op::neg, x)});
    bool guards = false;
    EXPECT_TRUE(run(plan, {{}}, 0, &guards).empty());
    EXPECT_TRUE(guards);
}

/// The rules no instruction carries: select on NaN and -0.0 conditions, and max/min on signed
/// zeros whichever operand comes first in the arena, on both paths.
TEST(Sweep, SelectAndMaxMinSignedZerosOnBothPaths) {
    Builder arena;
    const auto a = arena.symbol("a"), b = arena.symbol("b"), c = arena.symbol("c");
    const auto sel = arena.make(Op::select, a, b, c);
    const std::vector<std::uint32_t> roots{sel,
                                           arena.intern(Node{Op::max, b, c}),
                                           arena.intern(Node{Op::max, c, b}),
                                           arena.intern(Node{Op::min, b, c}),
                                           arena.intern(Node{Op::min, c, b})};
    const Graph<double> plan = plan_of(arena, roots);
    for (std::size_t points : {1, 8}) {
        std::vector<std::vector<double>> in{std::vector<double>(points, nan), std::vector<double>(points, 0.0),
                                            std::vector<double>(points, -0.0)};
        auto out = run(plan, in, points);
        EXPECT_EQ(bits(out[0][0]), bits(0.0)) << "NaN condition picks the if-true operand";
        EXPECT_EQ(bits(out[0][1]), bits(0.0));
        EXPECT_EQ(bits(out[0][2]), bits(0.0));
        EXPECT_EQ(bits(out[0][3]), bits(-0.0));
        EXPECT_EQ(bits(out[0][4]), bits(-0.0));
        in[0].assign(points, -0.0);
        out = run(plan, in, points);
        EXPECT_EQ(bits(out[0][0]), bits(-0.0)) << "-0.0 condition picks the if-false operand";
    }
}

/// x = 1 + 2^-30, y = 1 - 2^-30: x × y = 1 - 2^-60 rounds to 1, so 1 - x × y and -1 + x × y are
/// 0.0 in two roundings and exactly ±2^-60 in one.
TEST(Sweep, FusedStepRoundsOnce) {
    Builder arena;
    const auto w = arena.symbol("w"), x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    const auto prod = arena.make(Op::mul, x, y);
    const auto diff = arena.make(Op::add, z, arena.make(Op::neg, prod));
    const auto sum = arena.make(Op::add, w, prod);
    const Graph<double> separate = plan_of(arena, {diff, sum});
    std::vector<Step> fused_steps;
    for (std::uint32_t i = 0; i < arena.size(); ++i) fused_steps.push_back(Step{i});
    fused_steps[diff] = Step{diff, x, y, z, true};
    fused_steps[sum] = Step{sum, x, y, w, false};
    const Graph<double> fused = plan_of(arena, {diff, sum}, {}, {}, fused_steps);

    const double a = 1 + std::ldexp(1.0, -30), b = 1 - std::ldexp(1.0, -30);
    for (std::size_t points : {1, 8}) {
        SCOPED_TRACE(points);
        const std::vector<std::vector<double>> in{std::vector<double>(points, -1.0), std::vector<double>(points, a),
                                                  std::vector<double>(points, b), std::vector<double>(points, 1.0)};
        const auto f = run(fused, in, points), s = run(separate, in, points);
        EXPECT_EQ(f[0][0], std::ldexp(1.0, -60));
        EXPECT_EQ(f[0][1], -std::ldexp(1.0, -60));
        EXPECT_EQ(bits(s[0][0]), bits(0.0));
        EXPECT_EQ(bits(s[0][1]), bits(0.0));
    }
}

/// Ten symbols, outputs touching different subsets: after changing some inputs the incremental
/// sweep's tape equals a fresh sweep, and steps the change cannot reach are not re-run.
TEST(Sweep, IncrementalSweepEqualsFreshSweep) {
    Builder arena;
    std::vector<std::uint32_t> s;
    for (char c = 'a'; c < 'k'; ++c) s.push_back(arena.symbol(std::string(1, c)));
    const auto ab = arena.make(Op::mul, s[0], s[1]);
    const auto inv = arena.make(Op::div, arena.constant(1.0), s[2]);
    const auto chain = arena.make(Op::add, arena.make(Op::sin, ab), inv);
    const auto rest = arena.make(Op::atan2, s[5], arena.make(Op::add, s[6], arena.make(Op::mul, s[7], s[8])));
    const auto all = arena.make(Op::add, chain, arena.make(Op::mul, rest, s[9]));
    std::vector<Step> steps;
    for (std::uint32_t i = 0; i < arena.size(); ++i) steps.push_back(Step{i});
    const auto plan = std::make_shared<const Graph<double>>(plan_of(arena, {chain, rest}, {all}, {}, steps));

    DependencyIndex index;
    EXPECT_EQ(&dependency_index(index, plan), &index);
    EXPECT_EQ(index.plan, plan);

    std::vector<double> before{1, 2, 0.0, 4, 5, 6, 7, 8, 9, 10};
    struct Case {
        std::vector<std::uint32_t> changed;
        std::vector<double> after;
    };
    const Case cases[] = {
        {{2}, {1, 2, -0.0, 4, 5, 6, 7, 8, 9, 10}},  // +0.0 -> -0.0 flips 1/c
        {{0, 9}, {-3, 2, 0.0, 4, 5, 6, 7, 8, 9, 0.5}},
        {{3}, {1, 2, 0.0, nan, 5, 6, 7, 8, 9, 10}},  // an input nothing reads
    };
    for (const Case& c : cases) {
        std::vector<double> tape(plan->nodes.size()), fresh(plan->nodes.size());
        sweep_tape(index, before.data(), tape.data());
        // Poison a node the change cannot reach: it must keep its value, as it is not re-run.
        const bool rest_reached = std::find(c.changed.begin(), c.changed.end(), 9) != c.changed.end();
        if (!rest_reached) tape[rest] = 42.0;
        sweep_changed(index, tape.data(), c.after.data(), c.changed);
        node_sweep::sweep_point(*plan, c.after.data(), plan->steps, fresh.data());
        for (std::uint32_t r : plan->roots)
            if (r != rest && r != all) {
                EXPECT_EQ(bits(tape[r]), bits(fresh[r])) << "root " << r;
            }
        if (rest_reached) {
            EXPECT_EQ(bits(tape[all]), bits(fresh[all]));
        } else {
            EXPECT_EQ(tape[rest], 42.0);
        }
    }
    std::vector<double> tape(plan->nodes.size());
    sweep_tape(index, before.data(), tape.data());
    std::vector<double> after = before;
    after[2] = -0.0;
    const std::uint32_t changed[] = {2};
    sweep_changed(index, tape.data(), after.data(), changed);
    EXPECT_EQ(tape[inv], -inf);

    // A different plan rebuilds the index.
    const auto other = std::make_shared<const Graph<double>>(plan_of(arena, {all}));
    dependency_index(index, other);
    EXPECT_EQ(index.plan, other);
}

/// Two outputs over three symbols: values, Jacobian and dense Hessians through strided columns,
/// and the whole-arena steps built once, with the adds of products fused.
TEST(Sweep, HessiansOfSeveralOutputs) {
    auto arena = std::make_shared<Builder>();
    const auto x = arena->symbol("x"), y = arena->symbol("y"), z = arena->symbol("z");
    const auto f0 = arena->make(Op::add, arena->make(Op::mul, x, y), arena->make(Op::sin, z));
    const auto f1 = arena->make(Op::add, arena->make(Op::mul, arena->make(Op::mul, x, x), z), arena->make(Op::neg, y));
    EquationState eq(arena, {f0, f1});

    const double px = 2, py = 3, pz = 0.5;
    const double* in[] = {&px, &py, &pz};
    // Value stride 2, J transposed (j-major), H as [o][k][j] in a padded block.
    std::vector<double> value(4, -7), jac(6, -7), hes(2 * 3 * 4, -7);
    const HessianColumns out{value.data(), 2, jac.data(), 1, 2, hes.data(), 12, 4, 1};
    sweep_hessians(eq, in, out);

    EXPECT_EQ(value[0], 6 + std::sin(pz));
    EXPECT_EQ(value[2], -1.0);
    EXPECT_EQ(value[1], -7);  // between the strides
    const double J[2][3] = {{3, 2, std::cos(pz)}, {2, -1, 4}};
    const double H[2][3][3] = {{{0, 1, 0}, {1, 0, 0}, {0, 0, -std::sin(pz)}}, {{1, 0, 4}, {0, 0, 0}, {4, 0, 0}}};
    for (int o = 0; o < 2; ++o)
        for (int j = 0; j < 3; ++j) {
            EXPECT_DOUBLE_EQ(jac[o + 2 * j], J[o][j]) << o << "," << j;
            for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(hes[12 * o + 4 * k + j], H[o][k][j]) << o << k << j;
            EXPECT_EQ(hes[12 * o + 4 * j + 3], -7);  // padding untouched
        }

    ASSERT_TRUE(eq.hessian_program);
    const Program* built = eq.hessian_program.get();
    bool any_fused = false;
    for (const Instr& in : built->code) any_fused |= in.code == code::fma || (in.code >= code::fma_neg && in.code < code::sincos);
    EXPECT_TRUE(any_fused);
    const double qx = 1;
    const double* in2[] = {&qx, &py, &pz};
    sweep_hessians(eq, in2, out);
    EXPECT_EQ(eq.hessian_program.get(), built);  // kept, not rebuilt
    EXPECT_EQ(value[2], -2.5);                   // 1 * 1 * 0.5 - 3
}

} // namespace
} // namespace zel::rt
