// Arena rules that Python cannot see: lookup growth, symbol renumbering, constants, rewrites.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <random>
#include <vector>

#include "doubles.hpp"
#include "rt/builder.hpp"

namespace zel::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using test::same_bits;

TEST(Builder, LookupStartsAt64AndDoublesAtThe49thNode) {
    Builder arena;
    EXPECT_EQ(arena.lookup_size(), 0u);
    std::vector<std::uint32_t> made;
    for (int i = 0; i < 48; ++i) made.push_back(arena.constant(i + 0.5));
    EXPECT_EQ(arena.lookup_size(), 64u);  // three quarters full
    made.push_back(arena.constant(100.5));
    EXPECT_EQ(arena.lookup_size(), 128u);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(arena.constant(i + 0.5), made[i]);
    EXPECT_EQ(arena.size(), 49u);
}

TEST(Builder, EveryNodeIsFoundAgainAfterTheLookupDoublesInPlaceManyTimes) {
    // Constants are found through the table alone; 800,000 of them double it from 64 entries
    // to 2^21, in place, the last doublings with entries pending in batches.
    Builder arena;
    const std::size_t n = 800'000;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(arena.constant(0.5 + static_cast<double>(i)), i);
    EXPECT_EQ(arena.lookup_size(), std::size_t{1} << 21);
    for (std::size_t i = n; i-- > 0;) ASSERT_EQ(arena.constant(0.5 + static_cast<double>(i)), i) << i;
    EXPECT_EQ(arena.size(), n);
}

TEST(Builder, NodesWhoseLastOperandHasOneParentStayOutOfTheLookup) {
    // A chain of 100,000 sines: each names the one before last, and nothing else does, so the
    // table holds only the symbol and never grows. A second parent of a chain node puts both
    // of its parents in the table, and each is still found, as are all the others.
    Builder arena;
    std::vector<std::uint32_t> chain{arena.symbol("x")};
    for (int i = 0; i < 100000; ++i) chain.push_back(arena.make(Op::sin, chain.back()));
    EXPECT_EQ(arena.lookup_size(), 64u);
    const std::uint32_t other = arena.make(Op::cos, chain[500]);
    EXPECT_EQ(other, chain.back() + 1);
    EXPECT_EQ(arena.make(Op::sin, chain[500]), chain[501]);
    EXPECT_EQ(arena.make(Op::cos, chain[500]), other);
    for (std::size_t i = 1; i < chain.size(); ++i) ASSERT_EQ(arena.make(Op::sin, chain[i - 1]), chain[i]);
    EXPECT_EQ(arena.size(), chain.size() + 1);
    EXPECT_EQ(arena.lookup_size(), 64u);
    // Restored, the arena finds its parents again and the table takes the same few.
    auto restored = Builder::restore({arena.nodes().begin(), arena.nodes().end()}, arena.names());
    for (std::size_t i = 1; i < chain.size(); ++i) ASSERT_EQ(restored->make(Op::sin, chain[i - 1]), chain[i]);
    EXPECT_EQ(restored->make(Op::cos, chain[500]), other);
    EXPECT_EQ(restored->size(), arena.size());
    EXPECT_EQ(restored->lookup_size(), 64u);
}

TEST(Builder, InterningIsIdempotentAndAddIsCanonical) {
    Builder arena;
    auto x = arena.symbol("x"), y = arena.symbol("y");
    auto s = arena.make(Op::add, x, y);
    auto n = arena.size();
    EXPECT_EQ(arena.make(Op::add, y, x), s);
    EXPECT_EQ(arena.make(Op::add, x, y), s);
    EXPECT_EQ(arena.size(), n);
    EXPECT_NE(arena.make(Op::div, x, y), arena.make(Op::div, y, x));
}

TEST(Builder, SymbolRenumbering) {
    Builder arena;
    EXPECT_EQ(arena.symbol("b"), 0u);
    EXPECT_EQ(arena.symbol("a"), 1u);
    ASSERT_EQ(arena.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(arena[1].slot, 0u);
    EXPECT_EQ(arena[0].slot, 1u);
    EXPECT_EQ(arena.symbol_nodes(), (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(arena.symbol("b"), 0u);
    EXPECT_EQ(arena.size(), 2u);
    // A proper prefix sorts first; bytes compare unsigned.
    arena.symbol("ab");
    arena.symbol("\xc3\xa9");
    EXPECT_EQ(arena.names(), (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9"}));
    for (std::size_t i = 0; i < arena.names().size(); ++i) EXPECT_EQ(arena[arena.symbol_nodes()[i]].slot, i);
}

TEST(Builder, NamesInAnyOrderSettleSorted) {
    // Names given in Python's natural order (x0 x1 ... x10 ...), read back now and then while
    // more arrive: the sorted list and every var slot agree with a plain sorted copy throughout.
    Builder arena;
    std::vector<std::string> given;
    std::vector<std::uint32_t> nodes;
    for (int i = 0; i < 1500; ++i) {
        given.push_back("x" + std::to_string(i * 7919 % 1500));
        nodes.push_back(arena.symbol(given.back()));
        EXPECT_EQ(arena.symbol(given.back()), nodes.back());  // found again before settling
        if (i % 500 == 499) {
            auto sorted = given;
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(arena.names(), sorted);
            for (std::size_t k = 0; k < sorted.size(); ++k) EXPECT_EQ(arena[arena.symbol_nodes()[k]].slot, k);
        }
    }
    for (std::size_t i = 0; i < given.size(); ++i) EXPECT_EQ(arena.symbol(given[i]), nodes[i]);
    EXPECT_EQ(arena.size(), given.size());
    // Sealing settles: names given last are in place, and new ones are refused.
    arena.symbol("a");
    arena.seal();
    EXPECT_EQ(arena.names().front(), "a");
    EXPECT_EQ(arena[arena.symbol_nodes().front()].slot, 0u);
    EXPECT_EQ(arena.symbol("zz"), no_node);
}

TEST(Builder, SealedArenaFindsKnownNamesOnly) {
    Builder arena;
    auto x = arena.symbol("x");
    arena.seal();
    EXPECT_EQ(arena.symbol("x"), x);
    EXPECT_EQ(arena.symbol("y"), no_node);
    EXPECT_EQ(arena.size(), 1u);
    EXPECT_EQ(arena.names().size(), 1u);
    EXPECT_NE(arena.constant(3.0), no_node);  // nodes may still be appended
}

TEST(Builder, Constants) {
    Builder arena;
    EXPECT_NE(arena.constant(nan), arena.constant(nan));
    EXPECT_EQ(arena.constant(2.5), arena.constant(2.5));
}

// +0.0 and -0.0 are equal nodes: whichever is interned first stands for both, however many nodes
// lie between them (across growths and batched insertions of the lookup) and after a restore.
TEST(Builder, SignedZerosAreOneNodeTheFirstWins) {
    for (const double first : {0.0, -0.0}) {
        for (const std::size_t filler : {0uz, 40uz, 5000uz, 300000uz}) {
            Builder arena;
            const auto x = arena.symbol("x");
            const auto zero = arena.constant(first);
            for (std::size_t i = 0; i < filler; ++i) arena.constant(1.0 + static_cast<double>(i));
            EXPECT_EQ(arena.constant(-first), zero) << first << " then " << filler;
            EXPECT_EQ(std::signbit(arena[zero].value), std::signbit(first));
            EXPECT_EQ(arena.make(Op::select, x, arena.constant(0.0), arena.constant(-0.0)), zero);
            auto restored = Builder::restore({arena.nodes().begin(), arena.nodes().end()}, arena.names());
            EXPECT_EQ(restored->constant(-first), zero);
            EXPECT_EQ(restored->constant(first), zero);
        }
    }
}

TEST(Builder, Folding) {
    Builder arena;
    auto one = arena.constant(1), zero = arena.constant(0);
    EXPECT_EQ(arena[arena.make(Op::div, one, zero)].value, inf);
    EXPECT_TRUE(std::isnan(arena[arena.make(Op::div, zero, zero)].value));
    EXPECT_EQ(arena[arena.make(Op::lt, arena.constant(nan), one)].value, 0.0);
    EXPECT_TRUE(std::isnan(arena[arena.make(Op::sqrt, arena.constant(-1))].value));
}

TEST(Builder, RewriteRules) {
    Builder arena;
    auto x = arena.symbol("x"), y = arena.symbol("y");
    auto c = [&](double v) { return arena.constant(v); };
    EXPECT_EQ(arena.make(Op::mul, x, c(0)), c(0));
    EXPECT_EQ(arena.make(Op::mul, c(-0.0), x), arena.constant(0.0));
    EXPECT_EQ(arena.make(Op::mul, c(1), x), x);
    EXPECT_EQ(arena.make(Op::mul, x, c(1)), x);
    EXPECT_EQ(arena.make(Op::mul, arena.make(Op::div, y, x), x), y);
    EXPECT_EQ(arena.make(Op::mul, x, arena.make(Op::div, y, x)), y);
    EXPECT_EQ(arena.make(Op::add, c(-0.0), x), x);
    EXPECT_EQ(arena.make(Op::add, x, c(0)), x);
    EXPECT_EQ(arena.make(Op::div, x, x), c(1));
    EXPECT_EQ(arena.make(Op::div, c(0), x), c(0));
    EXPECT_EQ(arena.make(Op::div, x, c(1)), x);
    EXPECT_EQ(arena.make(Op::pow, x, c(0)), c(1));
    EXPECT_EQ(arena.make(Op::pow, x, c(1)), x);
    auto sq = arena.make(Op::pow, x, c(2));
    EXPECT_EQ(arena[sq].op, Op::mul);
    EXPECT_EQ(arena[sq].a, x);
    EXPECT_EQ(arena[sq].b, x);
    EXPECT_EQ(arena.make(Op::neg, arena.make(Op::neg, x)), x);
    // A rounding of a rounding is the inner one, in every pair of directions; mod keeps its node.
    const Op roundings[] = {Op::floor, Op::ceil, Op::round, Op::trunc};
    for (const Op inner : roundings) {
        const auto r = arena.make(inner, x);
        EXPECT_EQ(arena[r].op, inner);
        for (const Op outer : roundings) EXPECT_EQ(arena.make(outer, r), r) << info(outer).name << " of " << info(inner).name;
        EXPECT_EQ(arena[arena.make(Op::floor, arena.make(Op::mod, r, y))].op, Op::floor);
    }
    // NaN never counts as a rule's constant.
    EXPECT_EQ(arena[arena.make(Op::mul, x, c(nan))].op, Op::mul);
}

TEST(Builder, SelectShortcuts) {
    Builder arena;
    auto x = arena.symbol("x"), y = arena.symbol("y");
    EXPECT_EQ(arena.make(Op::select, x, y, y), y);
    EXPECT_EQ(arena.make(Op::select, arena.constant(-0.0), x, y), y);
    EXPECT_EQ(arena.make(Op::select, arena.constant(nan), x, y), x);
    auto s = arena.make(Op::select, x, y, x);
    EXPECT_EQ(arena[s].op, Op::select);
    EXPECT_EQ(arena[s].c, x);
}

TEST(EvalBinary, MaxMinSignedZerosAndNaN) {
    for (auto [x, y] : {std::pair{0.0, -0.0}, std::pair{-0.0, 0.0}}) {
        EXPECT_TRUE(same_bits(eval_binary(Op::max, x, y), 0.0));
        EXPECT_TRUE(same_bits(eval_binary(Op::min, x, y), -0.0));
    }
    EXPECT_TRUE(same_bits(eval_binary(Op::max, -0.0, -0.0), -0.0));
    EXPECT_TRUE(same_bits(eval_binary(Op::min, 0.0, 0.0), 0.0));
    EXPECT_TRUE(std::isnan(eval_binary(Op::max, 1.0, nan)));
    EXPECT_TRUE(std::isnan(eval_binary(Op::min, nan, 1.0)));
    EXPECT_EQ(eval_binary(Op::max, 2.0, 3.0), 3.0);
    EXPECT_EQ(eval_binary(Op::min, 2.0, 3.0), 2.0);
    EXPECT_EQ(eval_binary(Op::le, 2.0, 2.0), 1.0);
    EXPECT_EQ(eval_binary(Op::lt, 2.0, 2.0), 0.0);
}

TEST(EvalUnary, Sign) {
    EXPECT_TRUE(same_bits(eval_unary(Op::sign, -0.0), 0.0));
    EXPECT_TRUE(same_bits(eval_unary(Op::sign, 0.0), 0.0));
    EXPECT_TRUE(std::isnan(eval_unary(Op::sign, nan)));
    EXPECT_EQ(eval_unary(Op::sign, -3.0), -1.0);
    EXPECT_TRUE(same_bits(eval_unary(Op::neg, 0.0), -0.0));
    EXPECT_TRUE(same_bits(eval_unary(Op::abs, -0.0), 0.0));
}

TEST(Builder, RestoreRebuildsLookupAndSeals) {
    Builder built;
    auto y = built.symbol("y"), x = built.symbol("x");
    auto s = built.make(Op::mul, x, y);
    auto arena = Builder::restore({built.nodes().begin(), built.nodes().end()}, built.names());
    EXPECT_TRUE(arena->sealed());
    EXPECT_EQ(arena->symbol_nodes(), built.symbol_nodes());
    EXPECT_EQ(arena->make(Op::mul, y, x), s);
    EXPECT_EQ(arena->size(), built.size());
}

TEST(Builder, EveryNodeIsFoundAgainWhereverItsLookupStands) {
    // Nodes are found through their last operand's one parent, through the batch not yet in the
    // table, or through the table; interning everything again, in several orders, across many
    // batches and table growths, and after a restore, must find each node and add none.
    std::mt19937 rng(7);
    auto arena = std::make_shared<Builder>();
    std::vector<std::uint32_t> pool{arena->symbol("x"), arena->symbol("y"), arena->constant(2.0)};
    const Op ops[] = {Op::add, Op::mul, Op::sin, Op::div, Op::max};
    std::vector<Node> made;
    while (arena->size() < 600000) {  // past the size where new nodes enter the lookup in batches
        const Op op = ops[rng() % std::size(ops)];
        // Mostly the newest node with an older one (a chain, each node with one parent), now
        // and then an old node with many parents.
        const std::uint32_t a = pool[pool.size() - 1 - rng() % std::min<std::size_t>(pool.size(), 3)];
        const std::uint32_t b = pool[rng() % 8 == 0 ? rng() % 3 : rng() % pool.size()];
        const std::uint32_t n = arity(op) == 1 ? arena->make(op, a) : arena->make(op, a, b);
        if (n + 1 == arena->size()) made.push_back((*arena)[n]);
        pool.push_back(n);
    }
    const std::size_t size = arena->size();
    auto again = [&](Builder& b) {
        for (std::size_t k = 0; k < made.size(); k += 1 + rng() % 3) {
            const Node& n = made[k];
            ASSERT_EQ(b[b.intern(n)].op, n.op);
        }
        for (std::size_t k = made.size(); k-- > 0;) ASSERT_TRUE(node_equal(b[b.intern(made[k])], made[k]));
        EXPECT_EQ(b.size(), size);
    };
    again(*arena);
    auto restored = Builder::restore({arena->nodes().begin(), arena->nodes().end()}, arena->names());
    again(*restored);
}

TEST(ArenaScope, NestsAndRestores) {
    EXPECT_EQ(current_arena(), nullptr);
    auto outer = std::make_shared<Builder>();
    {
        ArenaScope a(outer);
        EXPECT_EQ(current_arena(), outer);
        {
            ArenaScope b(std::make_shared<Builder>());
            EXPECT_NE(current_arena(), outer);
        }
        EXPECT_EQ(current_arena(), outer);
    }
    EXPECT_EQ(current_arena(), nullptr);
}

} // namespace
} // namespace zel::rt
