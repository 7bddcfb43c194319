// Repeated structure: what the search groups (templates, instance tables, chains left in order,
// plans without repetition left alone), and random structured models whose looped single-point
// program and compiled loops give the node sweep's bits for every block, at one point and in
// batches around the lane width.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "node_sweep.hpp"
#include "test_compiler.hpp"
#include "rt/equation_state.hpp"
#include "rt/interpreter/loop_lowering.hpp"
#include "rt/interpreter/lowering.hpp"
#include "rt/interpreter/run.hpp"
#include "rt/plan_build.hpp"
#include "step_shapes.hpp"
#include "zel/corelib.hpp"
#include "zel/plan_view.hpp"

namespace zel::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::vector<std::uint32_t> symbols(Builder& arena, std::size_t n) {
    std::vector<std::uint32_t> x;
    char name[16];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "x%05zu", i);
        x.push_back(arena.symbol(name));
    }
    return x;
}

/// A small random computation over `width` inputs: each operation reads inputs, earlier
/// operations or constants, and the last one is the result.
struct Recipe {
    struct Term {
        Op op;
        int operand[3];  ///< < 0: input -1 - k; < 1000: operation k; else constant k - 1000
    };
    std::vector<Term> terms;
    std::vector<double> constants;
    int width = 0;

    /// The recipe over `in`; `variant` changes one constant (bit 0) or one operation (bit 1).
    std::uint32_t apply(Builder& arena, const std::vector<std::uint32_t>& in, unsigned variant = 0) const {
        std::vector<std::uint32_t> done;
        for (std::size_t k = 0; k < terms.size(); ++k) {
            const Term& t = terms[k];
            std::uint32_t x[3];
            for (int j = 0; j < 3; ++j) {
                const int r = t.operand[j];
                if (r < 0)
                    x[j] = in[static_cast<std::size_t>(-1 - r)];
                else if (r < 1000)
                    x[j] = done[static_cast<std::size_t>(r)];
                else
                    x[j] = arena.constant(constants[static_cast<std::size_t>(r - 1000)] + ((variant & 1) && k == 0 ? 0.25 : 0.0));
            }
            Op op = t.op;
            if ((variant & 2) && k + 1 == terms.size() && arity(op) == 2) op = op == Op::add ? Op::mul : Op::add;
            done.push_back(arity(op) == 1 ? arena.make(op, x[0]) : arity(op) == 2 ? arena.make(op, x[0], x[1])
                                                                                  : arena.make(op, x[0], x[1], x[2]));
        }
        return done.back();
    }
};

Recipe random_recipe(std::mt19937& rng, int width) {
    // Mostly arithmetic, where lanes do the work; every kind of operation now and then.
    const Op common[] = {Op::add, Op::mul, Op::add, Op::mul, Op::div, Op::neg, Op::exp, Op::sin, Op::sqrt};
    std::vector<Op> all;
    for (std::size_t o = 0; o < op_count; ++o)
        if (op_table[o].arity > 0) all.push_back(static_cast<Op>(o));
    Recipe r;
    r.width = width;
    const double constants[] = {2.0, -0.5, 100.0, 1.0, -0.0, 3.0};
    r.constants.assign(std::begin(constants), std::end(constants));
    const int size = 2 + static_cast<int>(rng() % 6);
    for (int k = 0; k < size; ++k) {
        Recipe::Term t;
        t.op = rng() % 5 == 0 ? all[rng() % all.size()] : common[rng() % std::size(common)];
        for (int j = 0; j < 3; ++j) {
            const unsigned pick = rng() % 8;
            if (pick == 0)
                t.operand[j] = 1000 + static_cast<int>(rng() % r.constants.size());
            else if (pick < 4 || k == 0)
                t.operand[j] = -1 - static_cast<int>(rng() % static_cast<unsigned>(width));
            else
                t.operand[j] = k - 1 - static_cast<int>(rng() % static_cast<unsigned>(std::min(k, 3)));
        }
        r.terms.push_back(t);
    }
    return r;
}

/// A structured model: a few random recipes instantiated over shifted and irregular index sets
/// of `n` symbols, with their own boundary instances, shared inputs and a few variants; summed
/// in one long accumulation, plus a few outputs of their own.
EquationState structured_equation(std::mt19937& rng, std::size_t n) {
    auto arena = std::make_shared<Builder>();
    const auto x = symbols(*arena, n);
    std::vector<std::uint32_t> outputs;
    std::uint32_t total = arena->constant(0.0);
    const int recipes = 1 + static_cast<int>(rng() % 3);
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::shuffle(order.begin(), order.end(), rng);
    for (int k = 0; k < recipes; ++k) {
        const int width = 1 + static_cast<int>(rng() % 3);
        const Recipe interior = random_recipe(rng, width), boundary = random_recipe(rng, width);
        const bool irregular = rng() % 2;
        const std::size_t stride = 1 + rng() % 2;
        for (std::size_t i = 0; i + stride * static_cast<std::size_t>(width) < n; ++i) {
            std::vector<std::uint32_t> in;
            for (int j = 0; j < width; ++j) {
                const std::size_t at = i + stride * static_cast<std::size_t>(j);
                in.push_back(x[irregular ? order[at] : at]);
            }
            const bool edge = i == 0 || i + stride * static_cast<std::size_t>(width) + 1 == n;
            const unsigned variant = rng() % 29 == 0 ? 1 + rng() % 3 : 0;
            const std::uint32_t term = (edge ? boundary : interior).apply(*arena, in, variant);
            total = rng() % 3 ? arena->make(Op::add, total, term)
                              : arena->make(Op::add, total, arena->make(Op::mul, term, term));
            if (rng() % 16 == 0) outputs.push_back(term);
        }
    }
    outputs.insert(outputs.begin(), total);
    if (outputs.size() > 6) outputs.resize(6);
    return EquationState(arena, outputs);
}

std::vector<std::vector<double>> random_columns(std::mt19937& rng, std::size_t inputs, std::size_t points) {
    const double special[] = {0.0, -0.0, 1.0, -1.0, inf, -inf, nan, 1e-310, 1e300};
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::vector<std::vector<double>> cols(inputs, std::vector<double>(points));
    for (auto& col : cols)
        for (double& v : col) v = rng() % 64 == 0 ? special[rng() % std::size(special)] : u(rng);
    return cols;
}

/// Every root of `plan` at every point by the node sweep, and by `sweep` into the same columns.
/// Bit for bit; where `any_nan`, two NaNs are equal whatever their payloads and signs (compiled
/// code may commute the operands of an addition or a product, and IEEE 754 leaves the NaN of two
/// NaN operands to the implementation).
template <class Sweep>
void expect_same_bits(const Graph<double>& plan, std::mt19937& rng, std::size_t points, const std::string& what,
                      bool any_nan, Sweep&& sweep) {
    const auto cols = random_columns(rng, plan.inputs(), points);
    std::vector<const double*> in;
    for (const auto& c : cols) in.push_back(c.data());
    auto run = [&](auto&& sweep) {
        std::vector<std::vector<double>> out(plan.roots.size(), std::vector<double>(points, -1234.5));
        std::vector<double*> addr;
        for (auto& c : out) addr.push_back(c.data());
        double* const* a = addr.data();
        sweep(OutputColumns{{a, plan.value_count}, {a + plan.value_count, plan.first_count},
                            {a + plan.value_count + plan.first_count, plan.second_count}});
        return out;
    };
    const auto want = run([&](const OutputColumns& oc) { node_sweep::sweep_columns(plan, in, oc, points); });
    const auto got = run([&](const OutputColumns& oc) { sweep(in, oc); });
    for (std::size_t r = 0; r < plan.roots.size(); ++r)
        for (std::size_t p = 0; p < points; ++p)
            if (!(any_nan && std::isnan(got[r][p]) && std::isnan(want[r][p]))) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(got[r][p]), std::bit_cast<std::uint64_t>(want[r][p]))
                    << what << ", root " << r << ", point " << p << " of " << points << ": " << got[r][p]
                    << " vs " << want[r][p];
            }
}

TEST(Repetition, RandomStructuredModelsLoopWithTheUnrolledBitsForEveryBlock) {
    std::mt19937 rng(20261217);
    const Want wants[] = {Want::VALUE, Want::JACOBIAN, Want::GRADIENT, Want::HESSIAN, Want::HVP, Want::VJP, Want::JVP};
    const std::size_t batches[] = {1, 7, 8, 9};
    int looped = 0, models = 0;
    for (int model = 0; model < 60; ++model) {
        // Every tenth model large enough for passes of many instances at once.
        EquationState eq = structured_equation(rng, model % 10 == 9 ? 300 + rng() % 300 : 24 + rng() % 90);
        for (const Want want : wants) {
            const bool contract = (model + static_cast<int>(want)) % 4 != 0;
            const Graph<double> plan = build_plan(*eq.arena, eq.roots_of(want), contract);
            const Program program = lower(plan, model % 5 != 0);
            ++models;
            looped += program.looped != nullptr;
            for (const std::size_t points : batches) {
                expect_same_bits(plan, rng, points,
                                 "model " + std::to_string(model) + " want " + std::to_string(static_cast<int>(want)),
                                 false, [&](const std::vector<const double*>& in, const OutputColumns& oc) {
                                     run_program(program, in, oc, points);
                                 });
                if (HasFatalFailure()) return;
            }
        }
    }
    // The models are built to repeat: most of their plans must loop, or this test proves little.
    EXPECT_GT(looped, models / 2) << looped << " of " << models;
}

/// Whether compiled object code runs the plan as loops (their functions are named in it).
bool looped(const jit::Kernel& k) {
    const std::string name = "zel.loops.";
    const auto* at = reinterpret_cast<const char*>(k.object.data());
    return std::search(at, at + k.object.size(), name.begin(), name.end()) != at + k.object.size();
}

/// Every plan whose templates do most of its work compiles as loops while one lives, however
/// small, at any lane width, and however irregular its instances' inputs.
class LoopEveryPlan {
public:
    LoopEveryPlan() {
        test::compiler();  // loads libzel-jit.so.1
        void* jit = dlopen("libzel-jit.so.1", RTLD_NOW | RTLD_NOLOAD);
        set_ = jit ? reinterpret_cast<Set>(dlsym(jit, "zel_jit_loop_steps")) : nullptr;
        if (set_) previous_ = set_(1);
    }
    ~LoopEveryPlan() {
        if (set_) set_(previous_);
    }
    bool ready() const { return set_ != nullptr; }

private:
    using Set = std::uint64_t (*)(std::uint64_t);
    Set set_ = nullptr;
    std::uint64_t previous_ = 0;
};

TEST(Repetition, CompiledLoopsGiveTheUnrolledBitsForEveryBlock) {
    // One point (instances in the host's vectors, and the few left over one at a time) and
    // passes of 4 and 8 points (instances one at a time over lanes of points), in batches around
    // those widths.
    LoopEveryPlan every;
    ASSERT_TRUE(every.ready()) << "libzel-jit.so.1 has no zel_jit_loop_steps";
    std::mt19937 rng(20261218);
    const Want wants[] = {Want::VALUE, Want::JACOBIAN, Want::GRADIENT, Want::HESSIAN, Want::HVP, Want::VJP, Want::JVP};
    struct Case {
        std::uint32_t lanes;
        std::vector<std::size_t> batches;
    };
    const Case cases[] = {{1, {1, 2}}, {4, {1, 3, 4, 5, 9}}, {8, {7, 8, 9, 17}}};
    int with_loops = 0, kernels = 0;
    for (int model = 0; model < 8; ++model) {
        EquationState eq = structured_equation(rng, 24 + rng() % 90);
        for (const Want want : wants) {
            const bool contract = (model + static_cast<int>(want)) % 4 != 0;
            const auto plan = std::make_shared<const Graph<double>>(build_plan(*eq.arena, eq.roots_of(want), contract));
            for (const Case& c : cases) {
                jit::Options o;
                o.backend = jit::Backend::COMPILE;
                o.codegen.lanes.width_ = c.lanes;
                const jit::KernelResult k = test::compiler().compile_async(plan, o).get();
                ASSERT_TRUE(k) << k.error().text;
                ++kernels;
                with_loops += looped(*k);
                for (const std::size_t points : c.batches) {
                    expect_same_bits(*plan, rng, points,
                                     "model " + std::to_string(model) + " want " + std::to_string(static_cast<int>(want)) +
                                         " lanes " + std::to_string(c.lanes),
                                     true, [&](const std::vector<const double*>& in, const OutputColumns& oc) {
                                         k->entry(in.data(), oc.values.data(), oc.first.data(), oc.second.data(), points);
                                     });
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
    EXPECT_GT(with_loops, kernels / 2) << with_loops << " of " << kernels;
}

/// The chained Rosenbrock function of `n` symbols.
EquationState rosenbrock(std::size_t n) {
    auto arena = std::make_shared<Builder>();
    const auto x = symbols(*arena, n);
    std::uint32_t total = arena->constant(0.0);
    const std::uint32_t hundred = arena->constant(100.0), one = arena->constant(1.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::uint32_t d = arena->make(Op::add, x[i + 1], arena->make(Op::neg, arena->make(Op::mul, x[i], x[i])));
        const std::uint32_t e = arena->make(Op::add, one, arena->make(Op::neg, x[i]));
        total = arena->make(Op::add, total, arena->make(Op::mul, hundred, arena->make(Op::mul, d, d)));
        total = arena->make(Op::add, total, arena->make(Op::mul, e, e));
    }
    return EquationState(arena, {total});
}

TEST(Repetition, InstanceTablesNameWhatEachInstanceReadsAndWrites) {
    // For every template: each instance's members compute the template's operations from its
    // sources, its head is its last member, and no step is in two instances; the long sum stays
    // outside every template.
    for (const std::size_t n : {40, 300}) {
        for (const Want want : {Want::VALUE, Want::GRADIENT, Want::HVP}) {
            EquationState eq = rosenbrock(n);
            const Graph<double> plan = build_plan(*eq.arena, eq.roots_of(want), true);
            std::vector<std::uint32_t> roots;
            const std::vector<StepShape> shapes = shapes_of(plan, roots);
            const Repetition found = find_repetition(shapes, roots);
            ASSERT_FALSE(found.templates.empty()) << n;
            std::vector<int> seen(shapes.size(), 0);
            std::size_t covered = 0;
            for (const Template& t : found.templates) {
                ASSERT_GE(t.instances(), Repetition::min_instances);
                ASSERT_EQ(t.sources.size(), t.instances() * t.inputs);
                ASSERT_EQ(t.members.size(), t.instances() * t.ops.size());
                for (std::size_t k = 0; k < t.instances(); ++k) {
                    const std::uint32_t* m = t.members.data() + k * t.ops.size();
                    const std::uint32_t* src = t.sources.data() + k * t.inputs;
                    ASSERT_EQ(m[t.ops.size() - 1], t.heads[k]);
                    if (k > 0) {
                        ASSERT_LT(t.heads[k - 1], t.heads[k]);
                    }
                    for (std::size_t j = 0; j < t.ops.size(); ++j) {
                        ++seen[m[j]];
                        const StepShape& s = shapes[m[j]];
                        ASSERT_EQ(s.code, t.ops[j].code);
                        ASSERT_EQ(s.reads, t.ops[j].reads);
                        for (std::uint32_t r = 0; r < s.reads; ++r) {
                            const std::uint32_t x = t.ops[j].operand[r];
                            ASSERT_EQ(s.operand[r], (x & template_input) ? src[x & ~template_input] : m[x]);
                        }
                    }
                }
                covered += t.members.size();
            }
            EXPECT_EQ(covered, found.covered);
            for (std::size_t i = 0; i < shapes.size(); ++i) ASSERT_LE(seen[i], 1) << i;
            // The value's last additions are links of the long sum: in no instance.
            EXPECT_EQ(seen[roots[0]], 0);
            // At least half the work is inside instances.
            const auto computing = std::ranges::count_if(shapes, [](const StepShape& s) { return s.reads > 0; });
            EXPECT_GE(2 * covered, static_cast<std::size_t>(computing)) << n << " " << static_cast<int>(want);
        }
    }
}

TEST(Repetition, LargeRegularPlansCompileAsLoopsAtOnePoint) {
    // The Rosenbrock gradient (12,000 steps, every input read in runs) loops at one point a pass
    // and stays unrolled at eight; both give the interpreter's bits. A chain without repetition
    // never loops.
    EquationState rb = rosenbrock(1000);
    const auto plan = std::make_shared<const Graph<double>>(build_plan(*rb.arena, rb.roots_of(Want::GRADIENT), true));
    std::mt19937 rng(7);
    for (const std::uint32_t lanes : {1u, 8u}) {
        jit::Options o;
        o.backend = jit::Backend::COMPILE;
        o.codegen.lanes.width_ = lanes;
        const jit::KernelResult k = test::compiler().compile_async(plan, o).get();
        ASSERT_TRUE(k) << k.error().text;
        EXPECT_EQ(looped(*k), lanes == 1) << lanes;
        for (const std::size_t points : {1u, 9u})
            expect_same_bits(*plan, rng, points, "lanes " + std::to_string(lanes), true,
                             [&](const std::vector<const double*>& in, const OutputColumns& oc) {
                                 k->entry(in.data(), oc.values.data(), oc.first.data(), oc.second.data(), points);
                             });
    }
}

/// A chain through seven functions in turn, 400 steps that read each other in one line: nothing
/// in it repeats on other inputs.
EquationState chain_of_functions() {
    auto arena = std::make_shared<Builder>();
    const auto x = symbols(*arena, 3);
    std::uint32_t v = x[0];
    const Op ops[] = {Op::sin, Op::exp, Op::cos, Op::tanh, Op::atan, Op::sqrt, Op::log};
    for (int i = 0; i < 200; ++i) v = arena->make(Op::add, arena->make(ops[i % 7], v), x[1 + i % 2]);
    return EquationState(arena, {v});
}

TEST(Repetition, PlansWithoutRepetitionLowerAsBefore) {
    // The chain's program has no looped form; one that repeats has one.
    EquationState chain = chain_of_functions();
    const Graph<double> plan = build_plan(*chain.arena, chain.roots_of(Want::VALUE), true);
    ASSERT_GE(plan.steps.size(), 400u);
    EXPECT_EQ(lower(plan).looped, nullptr);
    EquationState rb = rosenbrock(100);
    EXPECT_NE(lower(build_plan(*rb.arena, rb.roots_of(Want::GRADIENT), true)).looped, nullptr);
}

TEST(Repetition, ACoverGoalStopsTheSearchAndChangesNothingItFinds) {
    // A goal the templates meet finds what the search finds without one; a goal above what they
    // cover finds nothing. A plan where nothing repeats finds nothing under the lowering's goal.
    EquationState rb = rosenbrock(300);
    const Graph<double> plan = build_plan(*rb.arena, rb.roots_of(Want::GRADIENT), true);
    std::vector<std::uint32_t> roots;
    const std::vector<StepShape> shapes = shapes_of(plan, roots);
    const Repetition all = find_repetition(shapes, roots);
    ASSERT_GT(all.covered, 0u);
    const struct {
        std::size_t goal;
        bool found;
    } cases[] = {{1, true}, {all.covered, true}, {all.covered + 1, false}, {shapes.size(), false}};
    for (const auto& c : cases) {
        const Repetition got = find_repetition(shapes, roots, c.goal);
        if (!c.found) {
            EXPECT_TRUE(got.templates.empty()) << c.goal;
            EXPECT_EQ(got.covered, 0u) << c.goal;
            continue;
        }
        ASSERT_EQ(got.templates.size(), all.templates.size()) << c.goal;
        EXPECT_EQ(got.covered, all.covered);
        for (std::size_t t = 0; t < all.templates.size(); ++t) {
            const Template &a = all.templates[t], &b = got.templates[t];
            EXPECT_EQ(a.ops, b.ops);
            EXPECT_EQ(a.inputs, b.inputs);
            EXPECT_EQ(a.heads, b.heads);
            EXPECT_EQ(a.sources, b.sources);
            EXPECT_EQ(a.members, b.members);
        }
    }

    EquationState chain = chain_of_functions();
    const Graph<double> line = build_plan(*chain.arena, chain.roots_of(Want::VALUE), true);
    const std::vector<StepShape> steps = shapes_of(line, roots);
    const auto computing = static_cast<std::size_t>(std::ranges::count_if(steps, [](const StepShape& s) { return s.reads > 0; }));
    const Repetition none = find_repetition(steps, roots, covered_to_loop(computing));
    EXPECT_TRUE(none.templates.empty());
}

} // namespace
} // namespace zel::rt
