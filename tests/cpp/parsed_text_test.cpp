// Values of parsed texts: the same nodes the Python operators build, symbols named up front, and
// bad_syntax for every inconsistency a parse result could carry.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "rt/parsed_text.hpp"

namespace zel::rt::text {
namespace {

// Leaf steps carry their index in the fifth field and their kind in the sixth: kind 1 reads names
// and kind 2 reads numbers. The rows further down refuse kinds 0 and 3.
TextStep name_leaf(std::uint32_t i) { return {Op::var, no_node, no_node, no_node, i, 1}; }
TextStep number_leaf(std::uint32_t i) { return {Op::constant, no_node, no_node, no_node, i, 2}; }
// An operation step holds up to three operand step indices, with index and kind 0.
TextStep step(Op op, std::uint32_t a, std::uint32_t b = no_node, std::uint32_t c = no_node) {
    return {op, a, b, c, 0, 0};
}

// Compares the arenas node by node, values by bits, so 0.0 and -0.0 differ while identical NaN
// bits match. The names must also agree, in order.
bool same_nodes(const Builder& x, const Builder& y) {
    if (x.size() != y.size() || x.names() != y.names()) return false;
    for (std::uint32_t i = 0; i < x.size(); ++i) {
        const Node &p = x[i], &q = y[i];
        if (p.op != q.op || p.a != q.a || p.b != q.b || p.c != q.c || p.slot != q.slot ||
            std::bit_cast<std::uint64_t>(p.value) != std::bit_cast<std::uint64_t>(q.value))
            return false;
    }
    return true;
}

TEST(ParsedText, BuildsTheNodesOfTheSameExpressionWrittenWithBuilders) {
    // "sin(x) * 2 - y / x >= 0.5": the text path against the builders the Python operators use,
    // names in the text's order of first use.
    Builder from_text;
    const auto parsed = parse("sin(x) * 2 - y / x >= 0.5");
    ASSERT_TRUE(parsed);
    const auto value = build_parsed(from_text, *parsed);
    ASSERT_TRUE(value);

    Builder by_hand;
    // x before y, the order in which the text first uses them.
    const Expr x = Expr::at(by_hand, by_hand.symbol("x"));
    const Expr y = Expr::at(by_hand, by_hand.symbol("y"));
    // One statement per operation: argument evaluation order would otherwise decide node order.
    const Expr product = apply_binary(Op::mul, apply_unary(Op::sin, x), Expr::literal(2));
    const Expr quotient = apply_binary(Op::div, y, x);
    // Subtraction is built as adding a negation, the same nodes the text path makes.
    const Expr lhs = apply_binary(Op::add, product, apply_unary(Op::neg, quotient));
    // a >= b becomes le with its operands swapped: 0.5 <= lhs.
    const Expr expected = apply_binary(Op::le, Expr::literal(0.5), lhs);

    EXPECT_TRUE(same_nodes(from_text, by_hand));
    EXPECT_EQ(value->arena, &from_text);
    // Same node index in both arenas, and the value points at the arena it was built in.
    EXPECT_EQ(value->node, expected.node);
}

TEST(ParsedText, NamesEverySymbolFirstEvenUnused) {
    // names y, x, z (z used by no step): all three become symbols, in the order given, sorted.
    ParsedText p;
    p.names = {"y", "x", "z"};
    p.numbers = {"2"};
    // The steps trace to x + 2 × y. Step 0 is names[1] = x, step 1 the number 2, step 2 names[0] =
    // y, step 3 multiplies steps 1 and 2, and step 4 adds step 0 to it.
    p.steps = {name_leaf(1), number_leaf(0), name_leaf(0), step(Op::mul, 1, 2), step(Op::add, 0, 3)};
    p.result = 4;
    Builder arena;
    const auto value = build_parsed(arena, p);
    ASSERT_TRUE(value);
    EXPECT_EQ(arena.names(), (std::vector<std::string>{"x", "y", "z"}));
    // y, named first, gets node 0, yet its slot is 1, its place among the sorted names. x becomes
    // node 1 with slot 0.
    EXPECT_EQ(arena[0].op, Op::var);  // y, named first
    EXPECT_EQ(arena[0].slot, 1u);
    EXPECT_EQ(arena[1].slot, 0u);     // x
    const Node& sum = arena[value->node];
    EXPECT_EQ(sum.op, Op::add);
    // The sum's first operand is node 1, x.
    EXPECT_EQ(sum.a, 1u);
    EXPECT_EQ(arena[sum.b].op, Op::mul);
}

TEST(ParsedText, LiteralTextsStayLiteralAndNumbersReadInFull) {
    struct Row {
        const char* number;
        double value;
    };
    // Includes forms without a leading digit and the largest finite double, which must be read
    // exactly.
    const Row rows[] = {{"2", 2.0}, {"1e5", 1e5}, {".5", 0.5}, {"0.1", 0.1}, {"1.7976931348623157e308", 1.7976931348623157e308}};
    for (const Row& r : rows) {
        ParsedText p;
        p.numbers = {r.number};
        p.steps = {number_leaf(0), step(Op::neg, 0)};
        p.result = 1;
        Builder arena;
        const auto value = build_parsed(arena, p);
        ASSERT_TRUE(value) << r.number;
        // Negating a literal folds: the value stays a literal with its sign flipped, and the arena
        // gains no node.
        EXPECT_TRUE(value->is_literal());
        EXPECT_EQ(std::bit_cast<std::uint64_t>(value->value), std::bit_cast<std::uint64_t>(-r.value)) << r.number;
        EXPECT_EQ(arena.size(), 0u);
    }
}

TEST(ParsedText, SelectTakesItsThreeOperandsInOrder) {
    ParsedText p;
    p.names = {"c"};
    p.numbers = {"1", "-1"};
    p.steps = {name_leaf(0), number_leaf(0), number_leaf(1), step(Op::select, 0, 1, 2)};
    p.result = 3;
    Builder arena;
    const auto value = build_parsed(arena, p);
    ASSERT_TRUE(value);
    const Node& s = arena[value->node];
    EXPECT_EQ(s.op, Op::select);
    EXPECT_EQ(arena[s.a].op, Op::var);
    // The constants under a select on a symbol become nodes, held in operand order b then c.
    EXPECT_EQ(arena[s.b].value, 1.0);
    EXPECT_EQ(arena[s.c].value, -1.0);
}

TEST(ParsedText, RefusesEveryInconsistencyWithBadSyntax) {
    struct Row {
        const char* what;
        ParsedText text;
    };
    // Each row, given as steps, names, numbers, result, breaks one rule: a result or leaf index
    // out of range, an unknown leaf kind, an operand that is its own step or a later one, a
    // missing operand, a number text not read whole or outside double range, or an operation past
    // op_count.
    const Row rows[] = {
        {"no steps", {{}, {"x"}, {}, 0}},
        {"result past the values", {{name_leaf(0)}, {"x"}, {}, 1}},
        {"name index past names", {{name_leaf(1)}, {"x"}, {}, 0}},
        {"number index past numbers", {{number_leaf(0)}, {}, {}, 0}},
        {"leaf kind 0", {{TextStep{Op::var, no_node, no_node, no_node, 0, 0}}, {"x"}, {}, 0}},
        {"leaf kind 3", {{TextStep{Op::constant, no_node, no_node, no_node, 0, 3}}, {}, {"1"}, 0}},
        {"unary operand is itself", {{name_leaf(0), step(Op::sin, 1)}, {"x"}, {}, 1}},
        {"binary operand ahead", {{name_leaf(0), step(Op::add, 0, 2), name_leaf(0)}, {"x"}, {}, 1}},
        {"select operand ahead", {{name_leaf(0), step(Op::select, 0, 0, 1)}, {"x"}, {}, 1}},
        {"absent operand", {{name_leaf(0), step(Op::mul, 0, no_node)}, {"x"}, {}, 1}},
        {"number not in full", {{number_leaf(0)}, {}, {"1x"}, 0}},
        {"number empty", {{number_leaf(0)}, {}, {""}, 0}},
        {"number signed", {{number_leaf(0)}, {}, {"+1"}, 0}},
        {"number out of range", {{number_leaf(0)}, {}, {"1e999"}, 0}},
        {"operation past the table", {{name_leaf(0), step(static_cast<Op>(op_count), 0)}, {"x"}, {}, 1}},
    };
    for (const Row& r : rows) {
        Builder arena;
        const auto value = build_parsed(arena, r.text);
        ASSERT_FALSE(value) << r.what;
        EXPECT_EQ(value.error(), errc::bad_syntax) << r.what;
        // Names are entered before any step is checked, so even a refused text leaves its symbols
        // in the arena.
        EXPECT_EQ(arena.names(), r.text.names) << r.what;  // symbols are named before any step
    }
}

TEST(ParsedText, ASealedArenaCarriesTheRefusalOfANewName) {
    Builder arena;
    arena.symbol("x");
    // After sealing, the new name y cannot be added.
    arena.seal();
    ParsedText p;
    p.names = {"x", "y"};
    p.steps = {name_leaf(0), name_leaf(1), step(Op::add, 0, 1)};
    p.result = 2;
    const auto value = build_parsed(arena, p);
    ASSERT_TRUE(value);
    // Not an error result: the build returns a value marked failed, carrying the sealed_arena
    // code.
    EXPECT_TRUE(value->failed);
    EXPECT_EQ(value->code, errc::sealed_arena);
}

} // namespace
} // namespace zel::rt::text
