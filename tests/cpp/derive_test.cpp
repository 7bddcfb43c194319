// Derivative blocks: node identities the rules promise, the value of every local rule against
// finite differences, and the seeded product blocks against Jacobians and Hessians.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>
#include <limits>

#include "reference_eval.hpp"
#include "rt/derive.hpp"
#include "rt/hessian.hpp"

namespace zel::rt {
namespace {

using reference::central_difference;
using reference::close;
using reference::evaluate;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// An arena with symbols x, y, z (slots 0, 1, 2) and Expr helpers.
struct Xyz {
    Builder arena;
    Expr x = Expr::at(arena, arena.symbol("x"));
    Expr y = Expr::at(arena, arena.symbol("y"));
    Expr z = Expr::at(arena, arena.symbol("z"));

    Expr un(Op op, const Expr& a) { return apply_unary(op, a); }
    Expr bin(Op op, const Expr& a, const Expr& b) { return apply_binary(op, a, b); }
    Expr lit(double v) { return Expr::literal(v); }
    const Node& at(std::uint32_t i) { return arena[i]; }
    bool is_constant(std::uint32_t i, double v) {
        return arena[i].op == Op::constant && std::bit_cast<std::uint64_t>(arena[i].value) == std::bit_cast<std::uint64_t>(v);
    }
};

TEST(GradientRow, ProductOfASymbolWithItselfAccumulatesTwoContributions) {
    Xyz m;
    const Expr f = m.bin(Op::mul, m.x, m.x);
    const GradientRow g = gradient_row(m.arena, f.node);
    const Node& p = m.at(g.partial[0]);
    EXPECT_EQ(p.op, Op::add);
    EXPECT_EQ(p.a, m.x.node);
    EXPECT_EQ(p.b, m.x.node);
    EXPECT_TRUE(m.is_constant(g.partial[1], 0.0));
    EXPECT_TRUE(m.arena.sealed());

    const Expr s = m.bin(Op::add, m.x, m.x);
    EXPECT_TRUE(m.is_constant(gradient_row(m.arena, s.node).partial[0], 2.0));
}

TEST(GradientRow, ConstantAndSymbolOutputs) {
    Xyz m;
    const std::uint32_t c = m.arena.constant(3.5);
    const GradientRow gc = gradient_row(m.arena, c);
    ASSERT_EQ(gc.partial.size(), 3u);
    for (auto p : gc.partial) EXPECT_TRUE(m.is_constant(p, 0.0));

    const GradientRow gy = gradient_row(m.arena, m.y.node);
    EXPECT_TRUE(m.is_constant(gy.partial[0], 0.0));
    EXPECT_TRUE(m.is_constant(gy.partial[1], 1.0));
    EXPECT_TRUE(m.is_constant(gy.partial[2], 0.0));
    EXPECT_EQ(gy.value, m.y.node);
}

TEST(GradientRow, DifferentiatingTwiceAppendsNothing) {
    Xyz m;
    const Expr f = m.bin(Op::pow, m.un(Op::sin, m.bin(Op::mul, m.x, m.y)), m.bin(Op::max, m.z, m.x));
    const std::vector<std::uint32_t> out{f.node, m.bin(Op::atan2, m.x, m.z).node};
    const GradientRow first = gradient_row(m.arena, out[0]);
    jacobian_block(m.arena, out);
    hvp_block(m.arena, out);
    vjp_block(m.arena, out);
    jvp_block(m.arena, out);
    hessian_block(m.arena, out[0]);
    const std::size_t size = m.arena.size();
    EXPECT_EQ(gradient_row(m.arena, out[0]).partial, first.partial);
    jacobian_block(m.arena, out);
    hvp_block(m.arena, out);
    vjp_block(m.arena, out);
    jvp_block(m.arena, out);
    hessian_block(m.arena, out[0]);
    EXPECT_EQ(m.arena.size(), size);
}

// Sweeps of one block share an adjoint table: each must leave it as it found it (every entry
// no_node), or the next sweep would start from the last one's adjoints.
TEST(GradientRow, SweepsSharingATableEachGiveTheRowOfAFreshOne) {
    Xyz m;
    const Expr f = m.bin(Op::mul, m.un(Op::sin, m.bin(Op::mul, m.x, m.y)), m.bin(Op::add, m.z, m.x));
    const Expr g = m.bin(Op::div, m.bin(Op::mul, m.y, m.y), m.un(Op::exp, m.z));
    const Expr h = m.bin(Op::mul, m.x, m.x);
    AdjointTable shared;
    for (const Expr& e : {f, g, h, f}) {
        const GradientRow together = gradient_row(m.arena, e.node, shared);
        EXPECT_EQ(together.partial, gradient_row(m.arena, e.node).partial);
        const std::uint32_t* table = shared.cleared(m.arena.size());
        for (std::size_t i = 0; i < m.arena.size(); ++i) ASSERT_EQ(table[i], no_node) << "entry " << i;
    }
}

// The sweep over what an output reaches meets the adjoints in the whole sweep's order: the same
// nodes appended in the same order, and the partials the whole row holds where a symbol is
// reached. Outputs share subexpressions, repeat an operand and pass through select.
TEST(SparseGradientRow, MakesTheNodesOfTheWholeSweep) {
    auto model = [](Xyz& m) {
        const Expr s = m.un(Op::sin, m.bin(Op::mul, m.x, m.y));
        const Expr xx = m.bin(Op::mul, m.x, m.x);
        return std::vector<Expr>{
            m.bin(Op::mul, s, m.bin(Op::add, m.z, m.x)),
            m.bin(Op::div, xx, m.un(Op::exp, s)),
            apply_select(m.bin(Op::lt, m.x, m.z), m.bin(Op::pow, m.y, m.z), xx),
            m.bin(Op::add, m.z, m.lit(2.0)),
            m.lit(3.0),
            m.bin(Op::mul, m.bin(Op::max, s, m.y), m.bin(Op::mul, m.y, m.lit(0.0))),
        };
    };
    Xyz whole, reached;
    const std::vector<Expr> a = model(whole), b = model(reached);
    AdjointTable wt, rt;
    SparseRow row;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const GradientRow g = gradient_row(whole.arena, node_in(whole.arena, a[k]), wt);
        sparse_gradient_row(reached.arena, node_in(reached.arena, b[k]), rt, row);
        ASSERT_EQ(whole.arena.size(), reached.arena.size()) << "output " << k;
        for (std::uint32_t i = 0; i < whole.arena.size(); ++i) {
            const Node& p = whole.arena[i];
            const Node& q = reached.arena[i];
            ASSERT_TRUE(p.op == q.op && p.a == q.a && p.b == q.b && p.c == q.c && p.slot == q.slot &&
                        std::bit_cast<std::uint64_t>(p.value) == std::bit_cast<std::uint64_t>(q.value))
                << "output " << k << ", node " << i;
        }
        std::vector<std::uint32_t> dense(g.partial.size(), whole.arena.constant(0.0));
        for (std::size_t e = 0; e < row.entries.size(); ++e) {
            if (e > 0) ASSERT_LT(row.entries[e - 1].first, row.entries[e].first);
            dense[row.entries[e].first] = row.entries[e].second;
        }
        EXPECT_EQ(std::vector<std::uint32_t>(g.partial.begin(), g.partial.end()), dense) << "output " << k;
        const std::uint32_t* table = rt.cleared(reached.arena.size());
        for (std::size_t i = 0; i < reached.arena.size(); ++i) ASSERT_EQ(table[i], no_node) << "entry " << i;
    }
}

// The rules are built inner parts first, left before right, so the appended nodes are fixed.
TEST(GradientRow, TanAppendsExactlyItsRuleNodes) {
    Xyz m;
    const Expr t = m.un(Op::tan, m.x);
    const std::uint32_t base = static_cast<std::uint32_t>(m.arena.size());
    const GradientRow g = gradient_row(m.arena, t.node);
    // 1.0 (seed of the sweep), y·y, 1 + y·y; adj × L folds to L; then 0.0 for y and z.
    ASSERT_EQ(m.arena.size(), base + 4);
    EXPECT_TRUE(m.is_constant(base, 1.0));
    EXPECT_EQ(m.at(base + 1).op, Op::mul);
    EXPECT_EQ(m.at(base + 1).a, t.node);
    EXPECT_EQ(m.at(base + 1).b, t.node);
    EXPECT_EQ(m.at(base + 2).op, Op::add);
    EXPECT_EQ(m.at(base + 2).a, base);
    EXPECT_EQ(m.at(base + 2).b, base + 1);
    EXPECT_TRUE(m.is_constant(base + 3, 0.0));
    EXPECT_EQ(g.partial[0], base + 2);
}

TEST(GradientRow, PowSelectsAgainstZeroBaseAndExponent) {
    Xyz m;
    const Expr f = m.bin(Op::pow, m.x, m.y);
    const GradientRow g = gradient_row(m.arena, f.node);
    // Both partials are selects whose if-true branch is the constant 0.0.
    for (int k = 0; k < 2; ++k) {
        const Node& s = m.at(g.partial[k]);
        ASSERT_EQ(s.op, Op::select);
        EXPECT_TRUE(m.is_constant(s.b, 0.0));
    }
    // The exponent rule reuses the pow node itself: (adj × pow(x, y)) × log(x) is pow · log x.
    const Node& rule = m.at(m.at(g.partial[1]).c);
    EXPECT_EQ(rule.op, Op::mul);
    EXPECT_EQ(rule.a, f.node);
    EXPECT_EQ(m.at(rule.b).op, Op::log);

    struct Row { double x, y, dx, dy; };
    const Row rows[] = {
        {2.0, 3.0, 12.0, 8.0 * std::log(2.0)},
        {0.0, 2.0, 0.0, 0.0},    // base 0, power 0: no 0 × log 0 in the exponent partial
        {0.0, 0.0, 0.0, -inf},   // base rule is 0; the exponent rule sees pow(0, 0) = 1, not 0
        {3.0, 0.0, 0.0, std::log(3.0)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.x) + ", " + ::testing::PrintToString(r.y));
        const auto v = evaluate(m.arena, {r.x, r.y, 0.0});
        EXPECT_DOUBLE_EQ(v[g.partial[0]], r.dx);
        EXPECT_DOUBLE_EQ(v[g.partial[1]], r.dy);
    }
}

TEST(GradientRow, MaxAndMinSplitEquallyAtTies) {
    Xyz m;
    const Expr hi = m.bin(Op::max, m.x, m.y);
    const Expr lo = m.bin(Op::min, m.x, m.y);
    const GradientRow gh = gradient_row(m.arena, hi.node);
    const GradientRow gl = gradient_row(m.arena, lo.node);
    struct Row { double x, y, hx, hy; };
    for (const Row& r : {Row{1.5, 1.5, 0.5, 0.5}, Row{2.0, 1.0, 1.0, 0.0}, Row{-1.0, 4.0, 0.0, 1.0}}) {
        const auto v = evaluate(m.arena, {r.x, r.y, 0.0});
        EXPECT_EQ(v[gh.partial[0]], r.hx);
        EXPECT_EQ(v[gh.partial[1]], r.hy);
        EXPECT_EQ(v[gl.partial[0]], 1.0 - r.hx);
        EXPECT_EQ(v[gl.partial[1]], 1.0 - r.hy);
    }
}

TEST(GradientRow, PiecewiseConstantOperationsContributeNothing) {
    Xyz m;
    for (const Expr& f : {m.un(Op::sign, m.x), m.bin(Op::lt, m.x, m.y), m.bin(Op::le, m.y, m.x)}) {
        const GradientRow g = gradient_row(m.arena, f.node);
        for (auto p : g.partial) EXPECT_TRUE(m.is_constant(p, 0.0));
    }
    // The condition of a select receives nothing; each branch its own half.
    const Expr s = m.bin(Op::lt, m.x, m.y);
    const Expr f = apply_select(s, m.bin(Op::mul, m.x, m.z), m.y);
    const GradientRow g = gradient_row(m.arena, f.node);
    for (const auto& [pt, dx, dy, dz] : {std::tuple{std::vector<double>{1, 2, 5}, 5.0, 0.0, 1.0},
                                         std::tuple{std::vector<double>{3, 2, 5}, 0.0, 1.0, 0.0}}) {
        const auto v = evaluate(m.arena, pt);
        EXPECT_EQ(v[g.partial[0]], dx);
        EXPECT_EQ(v[g.partial[1]], dy);
        EXPECT_EQ(v[g.partial[2]], dz);
    }
}

// Every unary and binary rule against a central difference of the reference evaluator.
struct RuleCase {
    Op op;
    std::vector<double> at;  // x, y
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << zel::rt::info(c.op).name; }

class LocalRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(LocalRule, MatchesFiniteDifferences) {
    const RuleCase& c = GetParam();
    Xyz m;
    // Compose with a non-trivial inner function so the adjoint entering the rule is not 1.
    const Expr u = m.bin(Op::mul, m.x, m.lit(0.5));
    const Expr v = m.bin(Op::add, m.y, m.lit(0.25));
    const Expr inner = arity(c.op) == 1 ? m.un(c.op, u) : m.bin(c.op, u, v);
    const Expr f = m.bin(Op::mul, m.un(Op::exp, m.x), inner);
    const GradientRow g = gradient_row(m.arena, f.node);
    const std::vector<double> point{2 * c.at[0], c.at.size() > 1 ? c.at[1] - 0.25 : 0.7, 0.0};
    const auto values = evaluate(m.arena, point);
    auto fn = [&](const std::vector<double>& p) { return evaluate(m.arena, p)[f.node]; };
    for (std::size_t k = 0; k < 2; ++k) {
        const double want = central_difference(fn, point, k);
        EXPECT_TRUE(close(values[g.partial[k]], want, 1e-5))
            << info(c.op).name << " d/d" << k << ": " << values[g.partial[k]] << " vs " << want;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllRules, LocalRule,
    ::testing::Values(RuleCase{Op::neg, {0.3}}, RuleCase{Op::abs, {-0.3}}, RuleCase{Op::abs, {0.8}},
                      RuleCase{Op::sin, {0.3}}, RuleCase{Op::cos, {0.3}}, RuleCase{Op::exp, {0.3}},
                      RuleCase{Op::tan, {0.3}}, RuleCase{Op::log, {0.3}}, RuleCase{Op::log10, {0.3}},
                      RuleCase{Op::sqrt, {0.3}}, RuleCase{Op::cbrt, {-0.3}}, RuleCase{Op::asin, {0.3}},
                      RuleCase{Op::acos, {0.3}}, RuleCase{Op::atan, {0.3}}, RuleCase{Op::sinh, {0.3}},
                      RuleCase{Op::cosh, {0.3}}, RuleCase{Op::tanh, {0.3}}, RuleCase{Op::asinh, {0.3}},
                      RuleCase{Op::acosh, {1.3}}, RuleCase{Op::atanh, {0.3}}, RuleCase{Op::erf, {0.3}},
                      RuleCase{Op::add, {0.3, 0.7}}, RuleCase{Op::mul, {0.3, 0.7}}, RuleCase{Op::div, {0.3, 0.7}},
                      RuleCase{Op::pow, {0.3, 0.7}}, RuleCase{Op::atan2, {0.3, -0.7}},
                      RuleCase{Op::hypot, {0.3, 0.7}}, RuleCase{Op::max, {0.3, 0.7}}, RuleCase{Op::min, {0.3, 0.7}},
                      RuleCase{Op::floor, {1.3}}, RuleCase{Op::ceil, {-1.3}}, RuleCase{Op::round, {2.3}},
                      RuleCase{Op::trunc, {-1.7}}, RuleCase{Op::mod, {1.3, 0.7}}, RuleCase{Op::mod, {-1.3, 0.7}},
                      RuleCase{Op::mod, {1.3, -0.7}}, RuleCase{Op::mod, {-2.9, -0.7}}),
    [](const auto& p) { return std::string(zel::rt::info(p.param.op).name) + std::to_string(p.index); });

TEST(JacobianBlock, KeepsNanPartialsAndDropsZeroOnes) {
    Xyz m;
    const std::uint32_t nan_node = m.arena.constant(nan);
    const Expr f0 = m.bin(Op::mul, m.x, Expr::at(m.arena, nan_node));         // ∂x is NaN
    const Expr f1 = m.bin(Op::add, m.bin(Op::add, m.y, m.un(Op::neg, m.y)), m.z);  // ∂y folds to 0
    const std::uint32_t c = m.arena.constant(4.0);
    const JacobianBlock j = jacobian_block(m.arena, {f0.node, f1.node, c, m.x.node});
    EXPECT_EQ(j.value, (std::vector<std::uint32_t>{f0.node, f1.node, c, m.x.node}));
    EXPECT_EQ(j.pattern.rowptr, (std::vector<std::uint64_t>{0, 1, 2, 2, 3}));
    EXPECT_EQ(j.pattern.col, (std::vector<std::uint32_t>{0, 2, 0}));
    EXPECT_EQ(j.pattern.columns, 3u);
    ASSERT_EQ(j.partial.size(), 3u);
    EXPECT_TRUE(std::isnan(m.at(j.partial[0]).value));
    EXPECT_TRUE(m.is_constant(j.partial[1], 1.0));
    EXPECT_TRUE(m.is_constant(j.partial[2], 1.0));
    EXPECT_TRUE(m.is_constant(j.zero, 0.0));
}

TEST(SeedSum, FoldsFromZeroAndDropsZeroFactors) {
    Xyz m;
    EXPECT_TRUE(seed_sum(m.arena, {}).is_literal());
    const std::uint32_t zero = m.arena.constant(0.0);
    const Expr s = seed_sum(m.arena, std::vector<std::uint32_t>{m.x.node, zero, m.z.node});
    // seed0·x + seed2·z: the middle product vanished, seeds are the ordinals 0 and 2.
    const Node& sum = m.at(s.node);
    ASSERT_EQ(sum.op, Op::add);
    for (const std::uint32_t p : {sum.a, sum.b}) {
        const Node& prod = m.at(p);
        ASSERT_EQ(prod.op, Op::mul);
        const bool seed_first = m.at(prod.a).op == Op::seed;  // operands in ascending index order
        const Node& seed = m.at(seed_first ? prod.a : prod.b);
        ASSERT_EQ(seed.op, Op::seed);
        EXPECT_EQ(seed_first ? prod.b : prod.a, seed.slot == 0 ? m.x.node : m.z.node);
    }
    EXPECT_TRUE(m.arena.sealed());
}

// f0 = x·y·sin(z) + exp(x)·z, f1 = y/z − x: products against finite differences.
struct Products : ::testing::Test {
    Xyz m;
    std::vector<std::uint32_t> out;
    std::vector<double> point{0.4, -1.1, 0.9};

    void SetUp() override {
        const Expr a = m.bin(Op::mul, m.bin(Op::mul, m.x, m.y), m.un(Op::sin, m.z));
        const Expr b = m.bin(Op::mul, m.un(Op::exp, m.x), m.z);
        const Expr f0 = m.bin(Op::add, a, b);
        const Expr f1 = m.bin(Op::add, m.bin(Op::div, m.y, m.z), m.un(Op::neg, m.x));
        out = {f0.node, f1.node};
    }
    double jac(std::size_t r, std::size_t k) {
        return central_difference([&](const std::vector<double>& p) { return evaluate(m.arena, p)[out[r]]; }, point, k);
    }
    std::vector<double> with_seeds(const std::vector<double>& seeds) {
        std::vector<double> in = point;
        in.insert(in.end(), seeds.begin(), seeds.end());
        return in;
    }
};

TEST_F(Products, JvpVjpAndHvpMatchFiniteDifferences) {
    const JvpBlock jv = jvp_block(m.arena, out);
    const VjpBlock vj = vjp_block(m.arena, out);
    const HvpBlock hv = hvp_block(m.arena, out);
    EXPECT_EQ(jv.value, out);
    EXPECT_EQ(vj.value, out);
    EXPECT_EQ(hv.value, out[0]);

    const std::vector<double> dir{0.3, -0.5, 2.0}, w{1.5, -0.25};
    const auto vd = evaluate(m.arena, with_seeds(dir));
    for (std::size_t r = 0; r < 2; ++r) {
        double want = 0;
        for (std::size_t k = 0; k < 3; ++k) want += jac(r, k) * dir[k];
        EXPECT_TRUE(close(vd[jv.product[r]], want)) << r;
    }
    const auto vw = evaluate(m.arena, with_seeds(w));
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(close(vw[vj.product[k]], w[0] * jac(0, k) + w[1] * jac(1, k))) << k;
    }
    for (std::size_t k = 0; k < 3; ++k) {
        // (H·v)_k as the directional derivative of ∂f0/∂x_k along v.
        auto dk = [&](const std::vector<double>& p) { return evaluate(m.arena, p)[hv.partial[k]]; };
        const double h = 1e-6;
        std::vector<double> up = point, down = point;
        for (std::size_t j = 0; j < 3; ++j) up[j] += h * dir[j], down[j] -= h * dir[j];
        EXPECT_TRUE(close(vd[hv.product[k]], (dk(up) - dk(down)) / (2 * h), 1e-5)) << k;
    }
}

TEST_F(Products, IndependentOutputsAndSymbolsGiveTheZeroNode) {
    const std::uint32_t c = m.arena.constant(7.0);
    const Expr only_y = m.bin(Op::mul, m.y, m.y);
    const JvpBlock jv = jvp_block(m.arena, {c, m.un(Op::sign, m.x).node});
    EXPECT_TRUE(m.is_constant(jv.product[0], 0.0));
    EXPECT_TRUE(m.is_constant(jv.product[1], 0.0));
    const VjpBlock vj = vjp_block(m.arena, {only_y.node, c});
    EXPECT_TRUE(m.is_constant(vj.product[0], 0.0));
    EXPECT_TRUE(m.is_constant(vj.product[2], 0.0));
    EXPECT_FALSE(m.is_constant(vj.product[1], 0.0));
}

TEST(HvpBlock, ProductOfTwoSymbolsIsTheSwappedSeeds) {
    Builder arena;
    const std::uint32_t x = arena.symbol("x"), y = arena.symbol("y");
    const std::uint32_t f = arena.make(Op::mul, x, y);
    const HvpBlock hv = hvp_block(arena, {f});
    // ∇(seed0·y + seed1·x) = (seed1, seed0).
    ASSERT_EQ(hv.product.size(), 2u);
    EXPECT_EQ(arena[hv.product[0]].op, Op::seed);
    EXPECT_EQ(arena[hv.product[0]].slot, 1u);
    EXPECT_EQ(arena[hv.product[1]].op, Op::seed);
    EXPECT_EQ(arena[hv.product[1]].slot, 0u);
    EXPECT_EQ(hv.partial, (std::vector<std::uint32_t>{y, x}));
}

} // namespace
} // namespace zel::rt
