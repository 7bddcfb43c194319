// Evaluation plans and the equation's block cache: edges, liveness, fused steps, seeds,
// fingerprints, shapes, and the root groups of every Want.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "rt/equation_state.hpp"
#include "zel/plan_view.hpp"
#include "rt/plan_build.hpp"
#include "rt/operand_closure.hpp"

namespace zel::rt {
namespace {

constexpr Step plain(std::uint32_t node) { return Step{node, no_node, no_node, no_node, false}; }

// x, y, z are nodes 0, 1, 2.
struct Xyz {
    std::shared_ptr<Builder> arena = std::make_shared<Builder>();
    std::uint32_t x = arena->symbol("x"), y = arena->symbol("y"), z = arena->symbol("z");

    std::uint32_t make(Op op, std::uint32_t a, std::uint32_t b = no_node) { return arena->make(op, a, b); }
    Graph<double> value_plan(std::vector<std::uint32_t> outputs, bool contract = true) {
        PlanRoots r;
        r.values = std::move(outputs);
        return build_plan(*arena, std::move(r), contract);
    }
};

TEST(Plan, ProductIntoSumFusesUnderContraction) {
    Xyz m;
    const auto p = m.make(Op::mul, m.x, m.y);
    const auto f = m.make(Op::add, p, m.z);
    const auto fused = m.value_plan({f});
    EXPECT_EQ(fused.steps, (std::vector<Step>{plain(0), plain(1), plain(2), Step{f, m.x, m.y, m.z, false}}));
    EXPECT_EQ(fused.order, (std::vector<std::uint32_t>{0, 1, 2, p, f}));  // the product is live, just not stepped
    const auto loose = m.value_plan({f}, false);
    EXPECT_EQ(loose.steps, (std::vector<Step>{plain(0), plain(1), plain(2), plain(p), plain(f)}));
}

TEST(Plan, SubtractedProductFusesWithNegate) {
    Xyz m;
    const auto p = m.make(Op::mul, m.x, m.y);
    const auto f = m.make(Op::add, m.z, m.make(Op::neg, p));
    const auto plan = m.value_plan({f});
    ASSERT_EQ(plan.steps.size(), 4u);
    EXPECT_EQ(plan.steps.back(), (Step{f, m.x, m.y, m.z, true}));
}

TEST(Plan, ProductUsedElsewhereKeepsItsStep) {
    Xyz m;
    const auto p = m.make(Op::mul, m.x, m.y);
    const auto f = m.make(Op::add, p, m.z);
    const auto plan = m.value_plan({f, p});
    EXPECT_EQ(plan.steps, (std::vector<Step>{plain(0), plain(1), plain(2), plain(p), Step{f, m.x, m.y, m.z, false}}));
    // A product feeding something other than an addition is computed on its own.
    const auto g = m.make(Op::sin, p);
    EXPECT_EQ(m.value_plan({g}).steps.size(), 4u);
}

TEST(Plan, EdgesCarryOperandPositions) {
    Xyz m;
    const auto q = m.make(Op::div, m.y, m.x);
    const auto c = m.make(Op::lt, m.x, m.z);
    const auto s = m.arena->make(Op::select, c, q, m.z);
    const auto plan = m.value_plan({s});
    EXPECT_EQ(plan.nodes.size(), m.arena->size());
    EXPECT_EQ(boost::num_edges(plan.edges), 2u + 2u + 3u);
    auto edges_of = [&](std::uint32_t i) {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
        auto [e, end] = boost::out_edges(std::uint64_t{i}, plan.edges);
        for (; e != end; ++e) out.emplace_back(plan.edges[*e], boost::target(*e, plan.edges));
        return out;
    };
    using V = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
    EXPECT_EQ(edges_of(q), (V{{0, m.y}, {1, m.x}}));
    EXPECT_EQ(edges_of(s), (V{{0, c}, {1, q}, {2, m.z}}));
    EXPECT_TRUE(edges_of(m.x).empty());

    // The view evaluators read agrees with the edges and with the arena, node for node.
    const PlanView view(plan);
    for (std::uint32_t i = 0; i < plan.nodes.size(); ++i) {
        const Node& n = (*m.arena)[i];
        EXPECT_EQ(view.op(i), n.op);
        EXPECT_EQ(view.operands(i), (std::array<std::uint32_t, 3>{n.a, n.b, n.c})) << i;
        for (unsigned k = 0; k < arity(n.op); ++k) EXPECT_EQ(view.operand(i, k), view.operands(i)[k]);
    }
    EXPECT_EQ(view.input_of(m.z), 2u);
}

TEST(Plan, SeedsCountOnlyLiveSeeds) {
    Xyz m;
    const std::uint32_t s3 = m.arena->intern(Node{Op::seed, no_node, no_node, no_node, 0.0, 3});
    m.arena->intern(Node{Op::seed, no_node, no_node, no_node, 0.0, 7});  // dead
    const auto plan = m.value_plan({m.make(Op::mul, s3, m.x)});
    EXPECT_EQ(plan.seeds, 4u);
    EXPECT_EQ(plan.inputs(), 7u);
    EXPECT_EQ(shape(plan), (jit::KernelShape{7, 1, 0, 0}));
    EXPECT_EQ(m.value_plan({m.x}).seeds, 0u);
}

// FNV-1a over the documented byte layout, for a plan of one constant output.
TEST(Fingerprint, HashesTheDocumentedBytes) {
    Builder arena;
    const std::uint32_t c = arena.constant(2.0);
    PlanRoots r;
    r.values = {c};
    const auto plan = build_plan(arena, r, true);
    std::vector<std::uint8_t> bytes;
    auto put = [&](std::uint64_t v, int size) {
        for (int k = 0; k < size; ++k) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    };
    put(0, 8), put(0, 8), put(1, 8), put(0, 8), put(0, 8), put(1, 8);     // names, inputs, counts, steps
    put(0, 4), put(0, 1), put(std::bit_cast<std::uint64_t>(2.0), 8), put(0, 4);  // node, op, value, slot
    put(0xFFFFFFFFu, 4), put(0xFFFFFFFFu, 4), put(0xFFFFFFFFu, 4);        // no operands
    put(0xFFFFFFFFu, 4), put(0xFFFFFFFFu, 4), put(0xFFFFFFFFu, 4), put(0, 1);  // not fused
    put(0, 4);                                                            // the root
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (const auto b : bytes) h = (h ^ b) * 0x100000001B3ull;
    EXPECT_EQ(fingerprint(plan), h);
}

std::uint64_t fingerprint_of(const char* a, const char* b, double k, double dead) {
    Builder arena;
    const std::uint32_t x = arena.symbol(a), y = arena.symbol(b);
    arena.constant(dead);
    const std::uint32_t f = arena.make(Op::add, arena.make(Op::mul, x, arena.constant(k)), y);
    PlanRoots r;
    r.values = {f};
    return fingerprint(build_plan(arena, r, true));
}

TEST(Fingerprint, FollowsStructureAndLiveValuesOnly) {
    const auto base = fingerprint_of("a", "b", 2.5, 9.0);
    EXPECT_EQ(fingerprint_of("p", "q", 2.5, 9.0), base);  // same sorted order, other names
    EXPECT_EQ(fingerprint_of("a", "b", 2.5, 8.0), base);  // a dead constant takes no part
    EXPECT_NE(fingerprint_of("a", "b", 3.5, 9.0), base);  // a live one does
    EXPECT_NE(fingerprint_of("b", "a", 2.5, 9.0), base);  // symbols swap places
}

TEST(Fingerprint, TellsFusedFromUnfusedPlans) {
    // x·y + z fused into one step, and the same sum with the product as a step of its own: the
    // two plans round differently, so retained code of one must not pass for the other.
    Builder arena;
    const std::uint32_t x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
    const std::uint32_t f = arena.make(Op::add, arena.make(Op::mul, x, y), z);
    PlanRoots r;
    r.values = {f};
    const auto fused = build_plan(arena, r, true);
    const auto plain = build_plan(arena, r, false);
    ASSERT_NE(fused.steps.back().left, no_node);
    EXPECT_NE(fingerprint(fused), fingerprint(plain));

    // A step differing in `negate` alone: z − x·y against z + x·y over the same nodes.
    auto negated = fused;
    negated.steps.back().negate = !negated.steps.back().negate;
    EXPECT_NE(fingerprint(negated), fingerprint(fused));
}

// An equation of f0 = x·y + sin(z), f1 = x / z.
struct State : ::testing::Test {
    Xyz m;
    std::vector<std::uint32_t> outputs;
    std::unique_ptr<EquationState> eq;

    void SetUp() override {
        outputs = {m.make(Op::add, m.make(Op::mul, m.x, m.y), m.make(Op::sin, m.z)), m.make(Op::div, m.x, m.z)};
        eq = std::make_unique<EquationState>(m.arena, outputs);
    }
};

TEST_F(State, RecordsModelNodesAndBuildsBlocksOnce) {
    EXPECT_EQ(eq->model_nodes, m.arena->size());
    EXPECT_FALSE(eq->jacobian.has_value());
    const JacobianBlock* j = &eq->jacobian_block();
    const auto* h = &eq->hessian_blocks();
    const HvpBlock* hv = &eq->hvp_block();
    const VjpBlock* vj = &eq->vjp_block();
    const JvpBlock* jv = &eq->jvp_block();
    const std::size_t size = m.arena->size();
    EXPECT_EQ(&eq->jacobian_block(), j);
    EXPECT_EQ(&eq->hessian_blocks(), h);
    EXPECT_EQ(&eq->hvp_block(), hv);
    EXPECT_EQ(&eq->vjp_block(), vj);
    EXPECT_EQ(&eq->jvp_block(), jv);
    EXPECT_EQ(m.arena->size(), size);
    EXPECT_EQ(h->size(), 2u);
    EXPECT_LT(eq->model_nodes, size);
}

TEST_F(State, RootGroupsOfEachWant) {
    struct Row { Want want; std::size_t values, first, second; bool pattern, coloring; };
    // Jacobian: row 0 has x, y, z; row 1 has x, z.
    const Row rows[] = {
        {Want::VALUE, 2, 0, 0, false, false},   {Want::JACOBIAN, 2, 5, 0, true, false},
        {Want::GRADIENT, 0, 5, 0, true, false}, {Want::HESSIAN, 2, 5, 3, true, true},
        {Want::HVP, 2, 5, 3, true, false},      {Want::VJP, 2, 3, 0, false, false},
        {Want::JVP, 2, 2, 0, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.want));
        const PlanRoots roots = eq->roots_of(r.want);
        EXPECT_EQ(roots.values.size(), r.values);
        EXPECT_EQ(roots.first.size(), r.first);
        EXPECT_EQ(roots.second.size(), r.second);
        EXPECT_EQ(roots.rowptr.size(), r.pattern ? 3u : 0u);
        EXPECT_EQ(roots.columns, r.pattern ? 3u : 0u);
        EXPECT_EQ(roots.color.empty(), !r.coloring);
        if (r.values) {
            EXPECT_EQ(roots.values, outputs);
        }
    }
    EXPECT_TRUE(m.arena->sealed());
    // HESSIAN carries the first output's compressed entries and colouring: x·y + sin z has
    // slots (x, y), (y, x), (z, z).
    const PlanRoots h = eq->roots_of(Want::HESSIAN);
    EXPECT_EQ(h.second, eq->hessian_blocks()[0].compressed);
    EXPECT_EQ(h.scatter, eq->hessian_blocks()[0].coloring.scatter);
    EXPECT_EQ(h.cell, eq->hessian_blocks()[0].coloring.cell);
    const PlanRoots j = eq->roots_of(Want::JACOBIAN);
    EXPECT_EQ(j.first, eq->jacobian_block().partial);
    EXPECT_EQ(j.col, (std::vector<std::uint32_t>{0, 1, 2, 0, 2}));
}

TEST_F(State, JacobianPlanIsLiveOnItsRootsAndTheirOperandsOnly) {
    eq->hessian_blocks();  // nodes the Jacobian plan must not reach
    const auto plan = build_plan(*m.arena, eq->roots_of(Want::JACOBIAN), true);
    Bits want(m.arena->size());
    for (const auto r : plan.roots) want.set(r);
    for (std::size_t i = want.size(); i-- > 0;) {
        if (!want.test(i)) continue;
        const Node& n = (*m.arena)[static_cast<std::uint32_t>(i)];
        for (const auto x : {n.a, n.b, n.c})
            if (x != no_node) want.set(x);
    }
    EXPECT_EQ(plan.live, want);
    EXPECT_LT(plan.live.count(), m.arena->size());
    EXPECT_EQ(plan.order.size(), plan.live.count());
    EXPECT_EQ(plan.rowptr, (std::vector<std::uint64_t>{0, 3, 5}));
}

TEST(HvpPlan, ProductOfTwoSymbolsReadsTwoSeeds) {
    Xyz m;
    EquationState eq(m.arena, {m.make(Op::mul, m.x, m.z)});
    const auto plan = build_plan(*m.arena, eq.roots_of(Want::HVP), true);
    ASSERT_EQ(plan.second_count, 3u);
    auto seed_slot = [&](std::size_t k) {
        const PlanNode& n = plan.nodes[plan.roots[plan.value_count + plan.first_count + k]];
        return n.op == Op::seed ? static_cast<int>(n.slot) : -1;
    };
    // ∇(seed0·z + seed2·x) over x, y, z: seed 2, nothing, seed 0.
    EXPECT_EQ(seed_slot(0), 2);
    EXPECT_EQ(seed_slot(1), -1);
    EXPECT_EQ(seed_slot(2), 0);
    EXPECT_EQ(plan.seeds, 3u);
    EXPECT_EQ(shape(plan), (jit::KernelShape{6, 1, 2, 3}));  // seed 1 exists but is dead

    auto owned = std::make_shared<Builder>();
    const auto a = owned->symbol("a"), b = owned->symbol("b");
    EquationState lin(owned, {owned->make(Op::add, a, b)});
    const auto lp = build_plan(*owned, lin.roots_of(Want::HVP), true);
    for (std::size_t k = 0; k < 2; ++k) {
        const PlanNode& n = lp.nodes[lp.roots[3 + k]];
        EXPECT_EQ(n.op, Op::constant);
        EXPECT_EQ(n.value, 0.0);
    }
    EXPECT_EQ(lp.seeds, 0u);
}

TEST(HvpPlan, TwoSymbolProductHasSeedsTwo) {
    auto arena = std::make_shared<Builder>();
    const auto x = arena->symbol("x"), y = arena->symbol("y");
    EquationState eq(arena, {arena->make(Op::mul, x, y)});
    const auto plan = build_plan(*arena, eq.roots_of(Want::HVP), true);
    EXPECT_EQ(plan.seeds, 2u);
    EXPECT_EQ(plan.inputs(), 4u);
    const std::vector<std::uint32_t> second(plan.roots.end() - 2, plan.roots.end());
    EXPECT_EQ(plan.nodes[second[0]].op, Op::seed);
    EXPECT_EQ(plan.nodes[second[0]].slot, 1u);
    EXPECT_EQ(plan.nodes[second[1]].slot, 0u);
}

} // namespace
} // namespace zel::rt
