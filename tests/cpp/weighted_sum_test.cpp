// The weighted sum of an equation's outputs against the reference evaluator: the copy of the
// model computes what the model computes, and the sum weighs each output by its own symbol.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "reference_eval.hpp"
#include "rt/weighted_sum.hpp"

namespace zel::rt {
namespace {

TEST(WeightedSum, CopiesTheModelAndWeighsEachOutput) {
    auto arena = std::make_shared<Builder>();
    const std::uint32_t y = arena->symbol("y"), x = arena->symbol("x");
    // A shared subexpression and a constant, so the copy must keep operands and values apart.
    const std::uint32_t xy = arena->make(Op::mul, x, y);
    const std::uint32_t o1 = arena->make(Op::add, xy, arena->constant(2.5));
    const std::uint32_t o2 = arena->make(Op::sin, xy);
    const std::uint32_t o3 = arena->make(Op::div, x, arena->make(Op::exp, y));
    EquationState eq(arena, {o1, o2, o3});

    const std::vector<std::string> weights{"w0", "w1", "w2"};
    const WeightedSum sum = weighted_sum(eq, weights);
    ASSERT_EQ(sum.arena->names(), (std::vector<std::string>{"w0", "w1", "w2", "x", "y"}));
    ASSERT_FALSE(sum.arena->sealed());

    const double xv = 0.7, yv = -1.3, w[] = {2.0, -0.5, 3.0};
    const double model[] = {xv * yv + 2.5, std::sin(xv * yv), xv / std::exp(yv)};
    const double got = reference::value_at(*sum.arena, sum.output, {w[0], w[1], w[2], xv, yv});
    // Left to right from 0: ((0 + w0 o1) + w1 o2) + w2 o3, as the arena's nodes round it.
    EXPECT_EQ(got, (w[0] * model[0] + w[1] * model[1]) + w[2] * model[2]);
    // The source arena's names and nodes are untouched.
    EXPECT_EQ(arena->names(), (std::vector<std::string>{"x", "y"}));
}

} // namespace
} // namespace zel::rt
