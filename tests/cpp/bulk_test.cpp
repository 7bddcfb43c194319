// Element loops against the one-element-at-a-time form: the same nodes, made in the same order,
// so two arenas built the two ways are equal node for node.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "rt/bulk.hpp"

namespace zel::rt {
namespace {

/// Two arenas with the same symbols x0..x{n-1}: one for the loops, one for the scalar form.
struct TwoArenas : ::testing::Test {
    static constexpr std::size_t n = 7;
    Builder bulk, scalar;
    std::vector<std::uint32_t> bx, sx;
    std::vector<double> numbers{0.0, 1.0, -2.5, 2.0, 0.0, 3.0, 1.0};

    // Both arenas get their symbols from bulk_symbols, so they start equal node for node; every
    // test below then compares only what the loops add on top.
    void SetUp() override {
        bx.resize(n);
        sx.resize(n);
        ASSERT_TRUE(bulk_symbols(bulk, "x", bx));
        ASSERT_TRUE(bulk_symbols(scalar, "x", sx));
    }
    Expr sym(std::size_t i) { return Expr::at(scalar, sx[i]); }

    // Checks every field of every node, so equal sizes alone are not enough. Values compare with
    // ==, which also counts +0.0 and -0.0 as equal, and two NaNs count as equal through the
    // self-inequality test.
    void expect_same_arenas() {
        ASSERT_EQ(bulk.size(), scalar.size());
        for (std::uint32_t i = 0; i < bulk.size(); ++i) {
            const Node &p = bulk[i], &q = scalar[i];
            EXPECT_TRUE(p.op == q.op && p.a == q.a && p.b == q.b && p.c == q.c && p.slot == q.slot &&
                        (p.value == q.value || (p.value != p.value && q.value != q.value)))
                << "node " << i;
        }
    }
};

// Each operator takes three bulk calls, each followed by the scalar form's calls in the same
// order, so the two arenas must assign the same indices at every step.
TEST_F(TwoArenas, EveryBinaryOperatorMakesTheScalarFormsNodesInItsOrder) {
    // Nodes against nodes, nodes against numbers and numbers against nodes, a broadcast scalar.
    const char* names[] = {"add", "subtract", "multiply", "divide", "power", "arctan2", "hypot", "maximum",
                           "minimum", "less", "less_equal", "greater", "greater_equal", "equal", "not_equal"};
    std::vector<std::uint32_t> out(n);
    for (const char* name : names) {
        const BinaryOperator f = binary_operator(name);
        ASSERT_NE(f, nullptr) << name;
        bulk_binary(bulk, f, Column::of_nodes(bx), Column::of_numbers(numbers), out);
        for (std::size_t i = 0; i < n; ++i) f(sym(i), Expr::literal(numbers[i]));
        // The one-element column holds x2 and is broadcast across all n elements, which is why the
        // scalar replay uses sym(2) throughout.
        bulk_binary(bulk, f, Column::of_numbers(numbers), Column::of_nodes(std::span(bx).subspan(2, 1)), out);
        for (std::size_t i = 0; i < n; ++i) f(Expr::literal(numbers[i]), sym(2));
        // The left column is the result of the previous bulk call.
        bulk_binary(bulk, f, Column::of_nodes(out), Column::of_nodes(bx), out);
        std::vector<std::uint32_t> previous(n);
        // Interning f(literal, x2) again finds the nodes made just above and adds none, so
        // previous recovers the indices that out held before it was overwritten.
        for (std::size_t i = 0; i < n; ++i) previous[i] = node_in(scalar, f(Expr::literal(numbers[i]), sym(2)));
        for (std::size_t i = 0; i < n; ++i) f(Expr::at(scalar, previous[i]), sym(i));
    }
    // binary_operator returns nullptr for a name it does not know.
    EXPECT_EQ(binary_operator("sub"), nullptr);
    expect_same_arenas();
}

TEST_F(TwoArenas, UnaryAndSelectLoopsMatchTheScalarForm) {
    std::vector<std::uint32_t> s(n), c(n), out(n);
    Op sin_op{};
    // unary_operation reports success as a bool and writes the op through its reference; a binary
    // name such as "add" is refused.
    ASSERT_TRUE(unary_operation("sin", sin_op));
    EXPECT_FALSE(unary_operation("add", sin_op));
    bulk_unary(bulk, sin_op, Column::of_nodes(bx), s);
    bulk_binary(bulk, binary_operator("less"), Column::of_nodes(bx), Column::of_numbers(numbers), c);
    // The condition is the less column, with the sines when it holds and the numbers otherwise.
    bulk_select(bulk, Column::of_nodes(c), Column::of_nodes(s), Column::of_numbers(numbers), out);
    for (std::size_t i = 0; i < n; ++i) s[i] = node_in(scalar, apply_unary(Op::sin, sym(i)));
    for (std::size_t i = 0; i < n; ++i) c[i] = node_in(scalar, apply_binary(Op::lt, sym(i), Expr::literal(numbers[i])));
    for (std::size_t i = 0; i < n; ++i)
        apply_select(Expr::at(scalar, c[i]), Expr::at(scalar, s[i]), Expr::literal(numbers[i]));
    expect_same_arenas();
}

TEST_F(TwoArenas, ReductionsFoldAsPythonsSumAndProductsSumTheirTermsInOrder) {
    // Two rows of three for the reductions; a 2 x 3 by 3 x 2 product of symbols and numbers.
    std::vector<std::uint32_t> sums(2), tops(2), running(6), product(4);
    // The first six symbols are read as two rows of three.
    const auto row = Column::of_nodes(std::span(bx).first(6));
    // With a start of 0.0 the sum folds from the literal, as the scalar loop does; with nullopt,
    // maximum starts from each row's first element.
    bulk_reduce(bulk, binary_operator("add"), 0.0, row, 3, sums);
    bulk_reduce(bulk, binary_operator("maximum"), std::nullopt, row, 3, tops);
    // The running products fill all six slots, so only the last one of each row, running[3r+2], is
    // the row's full product.
    bulk_accumulate(bulk, binary_operator("multiply"), row, 3, running);
    // This is a 2x3 row-major matrix of symbols times a 3x2 matrix of numbers. For example,
    // product[1] is 0 + x0*numbers[1] + x1*numbers[3] + x2*numbers[5], each term added in order
    // from the literal zero.
    bulk_matmul(bulk, row, Column::of_numbers(std::span(numbers).first(6)), 2, 3, 2, product);
    for (std::size_t r = 0; r < 2; ++r) {
        Expr total = Expr::literal(0.0);
        for (std::size_t k = 0; k < 3; ++k) total = apply_binary(Op::add, total, sym(3 * r + k));
        EXPECT_EQ(node_in(scalar, total), sums[r]);
    }
    for (std::size_t r = 0; r < 2; ++r) {
        Expr top = sym(3 * r);
        for (std::size_t k = 1; k < 3; ++k) top = apply_binary(Op::max, top, sym(3 * r + k));
        EXPECT_EQ(node_in(scalar, top), tops[r]);
    }
    for (std::size_t r = 0; r < 2; ++r) {
        Expr p = sym(3 * r);
        for (std::size_t k = 1; k < 3; ++k) p = apply_binary(Op::mul, p, sym(3 * r + k));
        EXPECT_EQ(node_in(scalar, p), running[3 * r + 2]);
    }
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j) {
            Expr total = Expr::literal(0.0);
            for (std::size_t l = 0; l < 3; ++l)
                total = apply_binary(Op::add, total, apply_binary(Op::mul, sym(3 * i + l), Expr::literal(numbers[2 * l + j])));
            EXPECT_EQ(node_in(scalar, total), product[2 * i + j]);
        }
    expect_same_arenas();
}

TEST(BulkSymbols, NamesArePaddedToTheLastIndexAndASealedArenaRefusesNewOnes) {
    // The width is the digit count of the last index n-1, so 11 names need two digits and 101
    // names need three; zero still takes one digit.
    EXPECT_EQ(index_width(0), 1u);
    EXPECT_EQ(index_width(10), 1u);
    EXPECT_EQ(index_width(11), 2u);
    EXPECT_EQ(index_width(101), 3u);
    Builder arena;
    std::vector<std::uint32_t> nodes(11);
    ASSERT_TRUE(bulk_symbols(arena, "t", nodes));
    EXPECT_EQ(arena.names().front(), "t00");
    EXPECT_EQ(arena.names().back(), "t10");
    EXPECT_EQ(nodes[10], arena.symbol("t10"));
    arena.seal();
    std::vector<std::uint32_t> more(2);
    std::vector<std::uint32_t> again(11);
    // After sealing, names the arena already holds are still handed back; a new prefix fails with
    // errc::sealed_arena.
    EXPECT_TRUE(bulk_symbols(arena, "t", again));  // names it has: still given
    EXPECT_EQ(again, nodes);
    const auto refused = bulk_symbols(arena, "u", more);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), errc::sealed_arena);
}

TEST(BulkSymbols, AVectorNamedInOneGoIsTheVectorNamedOneByOne) {
    // Names the arena holds before the vector: none, all sorting before it (the vector goes
    // straight to the sorted list, into a lookup that grows many times over), one sorting after
    // or among it (each name as symbol makes it), and names of the vector (found).
    const std::vector<std::vector<const char*>> before = {{}, {"a", "b"}, {"z"}, {"x05a"}, {"x000", "x119"}};
    // For each set, both arenas get the same prior names. Then the 120 names x000..x119 are made
    // in one call on one arena and one at a time on the other.
    for (const auto& names : before) {
        Builder bulk, scalar;
        for (const char* name : names) {
            bulk.symbol(name);
            scalar.symbol(name);
        }
        std::vector<std::uint32_t> bx(120), sx(120);
        ASSERT_TRUE(bulk_symbols(bulk, "x", bx));
        for (std::size_t i = 0; i < sx.size(); ++i) sx[i] = scalar.symbol(fmt::format("x{:03}", i));
        EXPECT_EQ(bx, sx);
        ASSERT_EQ(bulk.names(), scalar.names());
        EXPECT_EQ(bulk.symbol_nodes(), scalar.symbol_nodes());
        ASSERT_EQ(bulk.size(), scalar.size());
        for (std::uint32_t i = 0; i < bulk.size(); ++i) EXPECT_EQ(bulk[i].slot, scalar[i].slot) << "node " << i;
        // Found again by name, and a node of the symbols is found by value.
        EXPECT_EQ(bulk.symbol("x107"), sx[107]);
        // Equal node tables mean a node built from the symbols gets the same index in either
        // arena.
        EXPECT_EQ(bulk.make(Op::add, bx[3], bx[4]), scalar.make(Op::add, sx[3], sx[4]));
    }
}

TEST(BulkColumns, AOneElementColumnBroadcastsAndIndicesOutsideTheArenaAreSeen) {
    Builder arena;
    const std::uint32_t x = arena.symbol("x");
    const std::uint32_t nodes[] = {x, x + 1};
    // x+1 lies past the arena's only node, so the two-element column does not fit.
    EXPECT_FALSE(Column::of_nodes(nodes).fits(arena));
    EXPECT_TRUE(Column::of_nodes(std::span(nodes).first(1)).fits(arena));
    const double two[] = {2.0};
    const Column c = Column::of_numbers(two);
    EXPECT_EQ(c.size(), 1u);
    // A one-element number column gives its value at any index, here 5, which is how a scalar
    // broadcasts.
    EXPECT_EQ(c.at(arena, 5).value, 2.0);
}

} // namespace
} // namespace zel::rt
