// DOT node descriptions: the label, shape, live and ordered flag of every kind of plan node, on
// plans made by hand (so seeds, signed zeros and non-finite constants are reachable) and on a plan
// built from an arena.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "rt/dot_nodes.hpp"
#include "rt/equation_state.hpp"
#include "rt/plan_build.hpp"

namespace zel::rt {
namespace {

Graph<double> leaves_plan(std::vector<double> constants) {
    Graph<double> plan;
    plan.names = {"alpha", "beta"};
    plan.nodes.push_back({.value = 0.0, .slot = 1, .op = Op::var});
    plan.nodes.push_back({.value = 0.0, .slot = 0, .op = Op::var});
    plan.nodes.push_back({.value = 0.0, .slot = 7, .op = Op::seed});
    for (double c : constants) plan.nodes.push_back({.value = c, .slot = 0, .op = Op::constant});
    plan.live.resize(plan.nodes.size());
    return plan;
}

TEST(DotNodes, LeafLabels) {
    const double inf = std::numeric_limits<double>::infinity();
    const Graph<double> plan = leaves_plan({0.5, 2.0, 1e20, -0.0, 0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                                            5e-324, 0.1, 1.0 / 3.0, 1.7976931348623157e308, 123456789.0});
    const std::vector<std::string> expected{
        "0: beta", "1: alpha", "2: v[7]", "3: 0.5", "4: 2", "5: 1e+20", "6: -0", "7: 0", "8: inf", "9: -inf",
        "10: nan", "11: 5e-324", "12: 0.1", "13: 0.3333333333333333", "14: 1.7976931348623157e+308", "15: 123456789"};
    const std::vector<DotNode> nodes = dot_nodes(plan);
    ASSERT_EQ(nodes.size(), expected.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].label, expected[i]);
        EXPECT_EQ(nodes[i].shape, "box") << i;
        EXPECT_FALSE(nodes[i].live);
        EXPECT_FALSE(nodes[i].ordered);
    }
}

// Every operation of arity 1 to 3 over the leaves x (0) and y (1): its label from the table, and
// ordered exactly for the operations whose operands are not interchangeable.
TEST(DotNodes, OperationLabelsAndOrder) {
    Graph<double> plan;
    plan.names = {"x", "y"};
    plan.nodes.push_back({.value = 0.0, .slot = 0, .op = Op::var});
    plan.nodes.push_back({.value = 0.0, .slot = 1, .op = Op::var});
    for (std::size_t k = 3; k < op_count; ++k) plan.nodes.push_back({.op = static_cast<Op>(k)});
    plan.live.resize(plan.nodes.size());
    const std::vector<DotNode> nodes = dot_nodes(plan);

    const std::vector<std::string> ordered{"/", "pow", "atan2", "<", "<=", "select", "mod"};
    for (std::size_t k = 3; k < op_count; ++k) {
        const DotNode& d = nodes[k - 1];
        const std::string label(op_table[k].label);
        EXPECT_EQ(d.label, std::to_string(k - 1) + ": " + label);
        EXPECT_EQ(d.shape, "ellipse") << label;
        EXPECT_EQ(d.ordered, std::find(ordered.begin(), ordered.end(), label) != ordered.end()) << label;
    }
    EXPECT_EQ(nodes[2].label, "2: -");
    EXPECT_EQ(nodes[23].label, "23: +");
}

// Only value roots are outputs; first- and second-order roots keep their kind's shape, and live
// is the plan's set, not anything derived from roots here.
TEST(DotNodes, OutputsAreTheValueRoots) {
    Graph<double> plan = leaves_plan({1.0});
    plan.nodes.push_back({.value = 0.0, .slot = 0, .op = Op::sin});  // 4
    plan.nodes.push_back({.value = 0.0, .slot = 0, .op = Op::mul});  // 5
    plan.roots = {1, 4, 0, 5, 3};             // values 1 (a symbol) and 4; first 0, 5; second 3
    plan.value_count = 2;
    plan.first_count = 2;
    plan.second_count = 1;
    plan.live.resize(plan.nodes.size());
    plan.live.set(0).set(4).set(5);
    const std::vector<DotNode> nodes = dot_nodes(plan);
    const std::vector<std::string_view> shapes{"box", "doubleoctagon", "box", "box", "doubleoctagon", "ellipse"};
    const std::vector<bool> live{true, false, false, false, true, true};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].shape, shapes[i]) << i;
        EXPECT_EQ(nodes[i].live, live[i]) << i;
    }
}

TEST(DotNodes, EmptyPlan) { EXPECT_TRUE(dot_nodes(Graph<double>{}).empty()); }

// A plan built from an arena: x / y with a dead sin(x), rendered by libzel.
TEST(DotNodes, BuiltPlanRendersLiveAndAll) {
    auto arena = std::make_shared<Builder>();
    const std::uint32_t y = arena->symbol("y"), x = arena->symbol("x");
    arena->make(Op::sin, x);
    const std::uint32_t q = arena->make(Op::div, x, y);
    EquationState eq(arena, {q});
    const Graph<double> plan = build_plan(*arena, eq.roots_of(Want::VALUE), true);
    const std::vector<DotNode> nodes = dot_nodes(plan);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].label, "0: y");
    EXPECT_EQ(nodes[1].label, "1: x");
    EXPECT_EQ(nodes[2].label, "2: sin");
    EXPECT_FALSE(nodes[2].live);
    EXPECT_EQ(nodes[3].label, "3: /");
    EXPECT_EQ(nodes[3].shape, "doubleoctagon");
    EXPECT_TRUE(nodes[3].ordered);

    const std::string live = to_dot(plan.edges, nodes, Scope::live);
    const std::string all = to_dot(plan.edges, nodes, Scope::all);
    EXPECT_EQ(live.find("2: sin"), std::string::npos);
    EXPECT_NE(all.find("n2 [label=\"2: sin\", shape=\"ellipse\", style=\"dashed\""), std::string::npos) << all;
    EXPECT_NE(live.find("n3 -> n1 [label=\"a\"];\n  n3 -> n0 [label=\"b\"];"), std::string::npos) << live;
}

} // namespace
} // namespace zel::rt
