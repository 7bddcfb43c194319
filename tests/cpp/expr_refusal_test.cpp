// Refusals inside expression values: a failure travels through every builder unchanged, the first
// failed operand decides, no node is made for it, and operands of two arenas are detected.
#include <gtest/gtest.h>

#include "rt/expr.hpp"

namespace zel::rt {
namespace {

// What var() gives for a new name once its arena is sealed.
struct SealedArena : ::testing::Test {
    Builder arena;
    Expr x, failed;
    void SetUp() override {
        x = Expr::at(arena, arena.symbol("x"));
        arena.seal();
        const std::uint32_t y = arena.symbol("y");
        ASSERT_EQ(y, no_node);
        failed = Expr::failure(errc::sealed_arena);
    }
};

void expect_sealed(const Expr& e) {
    EXPECT_TRUE(e.failed);
    EXPECT_EQ(e.code, errc::sealed_arena);
    EXPECT_EQ(e.arena, nullptr);
    EXPECT_EQ(e.node, no_node);
}

TEST_F(SealedArena, TheFailureSurvivesAnyChainOfOperations) {
    const std::size_t before = arena.size();
    Expr e = apply_unary(Op::sin, failed);
    e = apply_binary(Op::add, x, e);
    e = apply_binary(Op::mul, e, Expr::literal(2.0));
    e = apply_binary(Op::pow, Expr::literal(3.0), e);
    e = apply_select(x, e, x);
    e = apply_select(e, Expr::literal(1.0), Expr::literal(2.0));
    e = apply_unary(Op::neg, apply_unary(Op::neg, e));
    expect_sealed(e);
    EXPECT_EQ(arena.size(), before);  // a failed operand makes no node, not even a constant
}

TEST_F(SealedArena, TheFirstFailedOperandDecidesTheCode) {
    const Expr other = Expr::failure(errc::no_arena);
    EXPECT_EQ(apply_binary(Op::add, failed, other).code, errc::sealed_arena);
    EXPECT_EQ(apply_binary(Op::add, other, failed).code, errc::no_arena);
    EXPECT_EQ(apply_binary(Op::add, x, other).code, errc::no_arena);
    EXPECT_EQ(apply_select(x, other, failed).code, errc::no_arena);
    EXPECT_EQ(apply_select(x, failed, other).code, errc::sealed_arena);
    EXPECT_EQ(apply_select(other, failed, x).code, errc::no_arena);
}

TEST_F(SealedArena, KnownNamesAndNewNodesStillWork) {
    EXPECT_EQ(arena.symbol("x"), x.node);
    const Expr s = apply_binary(Op::add, x, Expr::literal(1.0));
    ASSERT_TRUE(s.is_node());
    EXPECT_EQ(arena[s.node].op, Op::add);
}

TEST(MixedArenas, OnlyNodesOfTwoDifferentArenasMix) {
    Builder a, b;
    const Expr xa = Expr::at(a, a.symbol("x"));
    const Expr ya = Expr::at(a, a.symbol("y"));
    const Expr xb = Expr::at(b, b.symbol("x"));
    const Expr lit = Expr::literal(1.0);
    const Expr bad = Expr::failure(errc::sealed_arena);
    EXPECT_FALSE(mixes_arenas(xa, ya));
    EXPECT_FALSE(mixes_arenas(xa, lit));
    EXPECT_FALSE(mixes_arenas(bad, xb));
    EXPECT_TRUE(mixes_arenas(xa, xb));
    EXPECT_TRUE(mixes_arenas(xb, xa));
    EXPECT_TRUE(mixes_arenas(lit, xa, xb));
    EXPECT_TRUE(mixes_arenas(xa, lit, xb));
    EXPECT_FALSE(mixes_arenas(xa, lit, ya));
}

} // namespace
} // namespace zel::rt
