// The interpreter's program against the node sweep, its reference: thousands of random models,
// every block, every operation and special value, batches around the lane width, both slot modes;
// bit for bit, NaN payloads and signs included (both run the same pinned instructions).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "node_sweep.hpp"
#include "rt/interpreter/lowering.hpp"
#include "rt/equation_state.hpp"
#include "rt/interpreter/run.hpp"
#include "rt/interpreter/incremental.hpp"
#include "rt/plan_build.hpp"

namespace zel::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

/// A random model over three symbols: each node applies a random operation of the list (every
/// unary, binary and select row) to earlier nodes, symbols or constants; a few of the last nodes
/// are outputs.
EquationState random_equation(std::mt19937& rng) {
    auto arena = std::make_shared<Builder>();
    std::vector<std::uint32_t> pool;
    for (const char* name : {"x", "y", "z"}) pool.push_back(arena->symbol(name));
    const double constants[] = {0.0, -0.0, 1.0, 2.0, 0.5, -3.0, nan};
    std::vector<Op> ops;
    for (std::size_t o = 0; o < op_count; ++o)
        if (op_table[o].arity > 0) ops.push_back(static_cast<Op>(o));
    auto pick = [&] {
        if (rng() % 6 == 0) return arena->constant(constants[rng() % std::size(constants)]);
        // Recent nodes more often, so chains grow deep as well as wide.
        const std::size_t n = pool.size();
        return pool[rng() % 2 ? n - 1 - rng() % std::min<std::size_t>(n, 4) : rng() % n];
    };
    const std::size_t size = 4 + rng() % 24;
    while (pool.size() < size) {
        const Op op = ops[rng() % ops.size()];
        const std::uint32_t a = pick(), b = pick(), c = pick();
        pool.push_back(arity(op) == 1 ? arena->make(op, a) : arity(op) == 2 ? arena->make(op, a, b) : arena->make(op, a, b, c));
    }
    std::vector<std::uint32_t> outputs{pool.back()};
    if (rng() % 2) outputs.push_back(pool[pool.size() / 2]);
    return EquationState(arena, outputs);
}

/// Columns for `points` points of `inputs` inputs: special values mixed with ordinary ones.
std::vector<std::vector<double>> random_inputs(std::mt19937& rng, std::size_t inputs, std::size_t points) {
    const double special[] = {0.0, -0.0, 1.0, -1.0, inf, -inf, nan, 1e-310, 1e300, 0.75, -2.5};
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<std::vector<double>> cols(inputs, std::vector<double>(points));
    for (auto& col : cols)
        for (double& v : col) v = rng() % 4 == 0 ? special[rng() % std::size(special)] : u(rng);
    return cols;
}

/// Runs `plan` by the node sweep and by its program (both slot modes) and compares every bit.
void expect_same_bits(const Graph<double>& plan, std::mt19937& rng, std::size_t points, const std::string& what) {
    const auto cols = random_inputs(rng, plan.inputs(), points);
    std::vector<const double*> in;
    for (const auto& c : cols) in.push_back(c.data());
    const std::size_t roots = plan.roots.size();
    auto run = [&](auto&& sweep) {
        std::vector<std::vector<double>> out(roots, std::vector<double>(points, -1234.5));
        std::vector<double*> addr;
        for (auto& c : out) addr.push_back(c.data());
        double* const* a = addr.data();
        const OutputColumns oc{{a, plan.value_count}, {a + plan.value_count, plan.first_count},
                               {a + plan.value_count + plan.first_count, plan.second_count}};
        sweep(oc);
        return out;
    };
    const auto want = run([&](const OutputColumns& oc) { node_sweep::sweep_columns(plan, in, oc, points); });
    for (const bool reuse : {true, false}) {
        const Program program = lower(plan, reuse);
        const auto got = run([&](const OutputColumns& oc) { run_program(program, in, oc, points); });
        for (std::size_t r = 0; r < roots; ++r)
            for (std::size_t p = 0; p < points; ++p)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(got[r][p]), std::bit_cast<std::uint64_t>(want[r][p]))
                    << what << (reuse ? " (compact)" : " (step by step)") << ", root " << r << ", point " << p
                    << ": " << got[r][p] << " vs " << want[r][p];
    }
}

TEST(Program, RandomModelsEveryBlockSameBitsAsTheNodeSweep) {
    std::mt19937 rng(20261216);
    const std::size_t batches[] = {1, 3, 7, 8, 9, 13, 24};
    const Want wants[] = {Want::VALUE, Want::JACOBIAN, Want::GRADIENT, Want::HESSIAN, Want::HVP, Want::VJP, Want::JVP};
    for (int model = 0; model < 1500; ++model) {
        EquationState eq = random_equation(rng);
        const Want want = wants[model % std::size(wants)];
        const Graph<double> plan = build_plan(*eq.arena, eq.roots_of(want), model % 3 != 0);
        expect_same_bits(plan, rng, batches[model % std::size(batches)], "model " + std::to_string(model));
        if (HasFatalFailure()) return;
        // The steps alone, lowered over the arena: the same steps and the same program.
        const Graph<double> steps = plan_steps(*eq.arena, eq.roots_of(want), model % 3 != 0);
        ASSERT_EQ(steps.steps, plan.steps) << model;
        ASSERT_TRUE(steps.roots == plan.roots && steps.seeds == plan.seeds && steps.inputs() == plan.inputs()) << model;
        const Program a = lower(plan), b = lower(steps, *eq.arena);
        ASSERT_EQ(a.code.size(), b.code.size()) << model;
        for (std::size_t k = 0; k < a.code.size(); ++k) {
            const Instr &x = a.code[k], &y = b.code[k];
            ASSERT_TRUE(x.code == y.code && x.dst == y.dst && x.a == y.a && x.b == y.b && x.c == y.c) << model << " " << k;
        }
        ASSERT_TRUE(a.constants.size() == b.constants.size() && a.roots == b.roots && a.slots == b.slots) << model;
        for (std::size_t k = 0; k < a.constants.size(); ++k) ASSERT_EQ(std::bit_cast<std::uint64_t>(a.constants[k]), std::bit_cast<std::uint64_t>(b.constants[k])) << model;
    }
}

TEST(Program, SlotsAreReusedAndRootsKept) {
    // A chain of 200 sines keeps two values alive at a time; every root keeps its slot.
    auto arena = std::make_shared<Builder>();
    std::uint32_t v = arena->symbol("x");
    const std::uint32_t first = arena->make(Op::sin, v);
    v = first;
    for (int i = 0; i < 199; ++i) v = arena->make(Op::sin, v);
    PlanRoots r;
    r.values = {v, first};
    const Graph<double> plan = build_plan(*arena, r, true);
    const Program reused = lower(plan, true), own = lower(plan, false);
    EXPECT_EQ(reused.size(), 201u);
    EXPECT_LE(reused.slots, 4u);
    EXPECT_EQ(own.slots, 201u);
    EXPECT_NE(reused.roots[0], reused.roots[1]);
    std::mt19937 rng(1);
    for (const std::size_t points : {1, 8, 11}) expect_same_bits(plan, rng, points, "chain");
}

TEST(Program, ConstantsLiveInThePool) {
    auto arena = std::make_shared<Builder>();
    const std::uint32_t x = arena->symbol("x");
    const std::uint32_t two = arena->constant(2.0);
    PlanRoots r;
    r.values = {arena->make(Op::mul, x, two), two};  // a constant root, too
    const Graph<double> plan = build_plan(*arena, r, true);
    const Program p = lower(plan, true);
    EXPECT_EQ(p.constants, std::vector<double>{2.0});
    EXPECT_EQ(p.size(), 2u);  // the input and the product
    EXPECT_EQ(p.roots[1], 0u);
    std::mt19937 rng(2);
    for (const std::size_t points : {1, 9}) expect_same_bits(plan, rng, points, "constants");
}

TEST(Program, CompactFormsFoldNegationsPairSinesAndLoadInputsTogether) {
    // f = sin(x)·cos(x) + (1 − x·y)² − (−x)·y: negations read by additions, products and fused
    // steps, a sine–cosine pair (whose derivatives reuse it), a run of inputs.
    auto arena = std::make_shared<Builder>();
    Builder& a = *arena;
    const std::uint32_t x = a.symbol("x"), y = a.symbol("y");
    const std::uint32_t d = a.make(Op::add, a.constant(1.0), a.make(Op::neg, a.make(Op::mul, x, y)));
    std::uint32_t f = a.make(Op::add, a.make(Op::mul, a.make(Op::sin, x), a.make(Op::cos, x)), a.make(Op::mul, d, d));
    f = a.make(Op::add, f, a.make(Op::neg, a.make(Op::mul, a.make(Op::neg, x), y)));
    EquationState eq(arena, {f});
    for (const Want want : {Want::VALUE, Want::JACOBIAN, Want::HESSIAN}) {
        const Graph<double> plan = build_plan(*eq.arena, eq.roots_of(want), true);
        const Program compact = lower(plan, true), plain = lower(plan, false);
        std::size_t negations = 0, negated = 0, pairs = 0, runs = 0;
        for (const Instr& in : compact.code) {
            negations += in.code == static_cast<std::uint32_t>(Op::neg);
            negated += in.code >= code::add_neg && in.code < code::sincos;
            pairs += in.code == code::sincos;
            runs += in.code == code::inputs;
        }
        EXPECT_EQ(negations, 0u) << "want " << static_cast<int>(want);
        EXPECT_GT(negated, 0u);
        EXPECT_EQ(pairs, 1u);
        EXPECT_EQ(runs, 1u);
        EXPECT_LT(compact.size(), plain.size());
        std::mt19937 rng(3);
        for (const std::size_t points : {1, 8, 11}) expect_same_bits(plan, rng, points, "fused forms");
    }
}

} // namespace
} // namespace zel::rt

namespace zel::rt {
namespace {

/// The stored tape of a remembered equation, by the in-place program: a full sweep, then points
/// that differ in a few inputs re-run incrementally, each tape equal to the node sweep's at that
/// point, every step's node bit for bit (the tape is read by the roots and by later changes).
TEST(Program, InPlaceTapeAndIncrementalSweepsEqualTheNodeSweep) {
    std::mt19937 rng(1612);
    const Want wants[] = {Want::VALUE, Want::JACOBIAN, Want::GRADIENT, Want::HESSIAN, Want::HVP, Want::VJP, Want::JVP};
    for (int model = 0; model < 600; ++model) {
        EquationState eq = random_equation(rng);
        const Plan plan = std::make_shared<const Graph<double>>(
            build_plan(*eq.arena, eq.roots_of(wants[model % std::size(wants)]), model % 3 != 0));
        const std::size_t nin = plan->inputs();
        DependencyIndex index;
        dependency_index(index, plan);
        auto point = random_inputs(rng, nin, 1);
        std::vector<double> values(nin);
        for (std::size_t j = 0; j < nin; ++j) values[j] = point[j][0];
        std::vector<double> tape(plan->nodes.size(), -1234.5), fresh(plan->nodes.size(), -1234.5);
        sweep_tape(index, values.data(), tape.data());
        for (int round = 0; round < 4; ++round) {
            if (round > 0) {
                std::vector<std::uint32_t> changed;
                const auto next = random_inputs(rng, nin, 1);
                for (std::uint32_t j = 0; j < nin; ++j)
                    if (rng() % 3 == 0) {
                        values[j] = next[j][0];
                        changed.push_back(j);
                    }
                sweep_changed(index, tape.data(), values.data(), changed);
            }
            node_sweep::sweep_point(*plan, values.data(), plan->steps, fresh.data());
            for (const Step& s : plan->steps)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(tape[s.node]), std::bit_cast<std::uint64_t>(fresh[s.node]))
                    << "model " << model << ", round " << round << ", node " << s.node;
        }
    }
}

} // namespace
} // namespace zel::rt
