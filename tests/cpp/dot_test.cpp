// DOT renderer: escaping, operand order of ordered nodes, what each scope prints, and that Graphviz
// itself reads the text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zel/corelib.hpp"

namespace zel::rt {
namespace {

// Edges (node, operand, position) in the order given: CSR keeps them as listed per node.
EdgeGraph graph_of(std::size_t nodes, std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> edges) {
    // The CSR constructor takes the edge pairs and an iterator over their properties side by side,
    // so each position is stored at the same index as its edge.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> list;
    std::vector<std::uint32_t> positions;
    for (auto [from, to, pos] : edges) {
        list.emplace_back(from, to);
        positions.push_back(pos);
    }
    // The node count is passed on its own, so nodes with no edges, such as leaves or the single
    // node of an edgeless graph, still exist in the graph.
    return EdgeGraph(boost::edges_are_unsorted_multi_pass, list.begin(), list.end(), positions.begin(), nodes);
}

// Counts matches that do not overlap, because each search resumes just past the previous match;
// for example, "aa" occurs once in "aaa".
std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// x, y, a dead sin(x), and the output y / x with its operands listed in reverse.
struct Sample {
    // Node 3 lists operand 0 at position 1 before operand 1 at position 0, so the listing order is
    // the reverse of the operand order that ordered nodes must show.
    EdgeGraph graph = graph_of(4, {{2, 0, 0}, {3, 0, 1}, {3, 1, 0}});
    std::vector<DotNode> nodes{
        {"0: x", "box", true, false},
        {"1: y", "box", true, false},
        {"2: sin", "ellipse", false, false},
        {"3: /", "doubleoctagon", true, true},
    };
};

// Edges of an ordered node come out by position, labelled a for position 0 and b for position 1,
// even though the graph lists them the other way round.
TEST(Dot, OrderedNodesDrawOperandsInOperandOrder) {
    Sample s;
    const std::string text = to_dot(s.graph, s.nodes, Scope::live);
    EXPECT_NE(text.find("n3 [label=\"3: /\", shape=\"doubleoctagon\", ordering=\"out\"];"), std::string::npos) << text;
    const auto numerator = text.find("n3 -> n1 [label=\"a\"];");
    const auto denominator = text.find("n3 -> n0 [label=\"b\"];");
    ASSERT_NE(numerator, std::string::npos) << text;
    ASSERT_NE(denominator, std::string::npos) << text;
    EXPECT_LT(numerator, denominator);
}

// Live scope drops dead node 2 and its one edge, leaving 2 edges; all scope keeps both, and the
// two "dashed" matches are that node's style and its edge's style.
TEST(Dot, LiveScopeLeavesDeadNodesOutAndAllDimsThem) {
    Sample s;
    const std::string live = to_dot(s.graph, s.nodes, Scope::live);
    EXPECT_EQ(count(live, "label=\"2: sin\""), 0u);
    EXPECT_EQ(count(live, "n2 -> "), 0u);
    EXPECT_EQ(count(live, " -> "), 2u);
    EXPECT_EQ(count(live, "dashed"), 0u);

    const std::string all = to_dot(s.graph, s.nodes, Scope::all);
    EXPECT_NE(all.find("n2 [label=\"2: sin\", shape=\"ellipse\", style=\"dashed\""), std::string::npos) << all;
    EXPECT_NE(all.find("n2 -> n0 [style=\"dashed\""), std::string::npos) << all;
    EXPECT_EQ(count(all, " -> "), 3u);
    EXPECT_EQ(count(all, "dashed"), 2u);
}

// The label holds a quote, a backslash, a newline and a CR LF pair; the expected text escapes the
// first three and turns CR LF into a single \n, so the carriage return leaves no trace.
TEST(Dot, LabelsAreQuotedAndEscaped) {
    const std::vector<DotNode> nodes{{"0: a\"b\\c\nd\r\n}", "box", true, false}};
    const std::string text = to_dot(graph_of(1, {}), nodes, Scope::live);
    EXPECT_NE(text.find("n0 [label=\"0: a\\\"b\\\\c\\nd\\n}\", shape=\"box\"];"), std::string::npos) << text;
}

// With no nodes the text is only the header, the default font line and the closing brace.
TEST(Dot, EmptyGraphIsAnEmptyDigraph) {
    EXPECT_EQ(to_dot(graph_of(0, {}), {}, Scope::all), "digraph zel {\n  node [fontname=\"Helvetica\"];\n}\n");
}

// Runs `dot -Tsvg` on the text; returns the SVG, or nothing when dot fails.
std::optional<std::string> render_svg(const std::string& text) {
    // The process id in the name keeps test processes that run at the same time from writing the
    // same files.
    const auto base = std::filesystem::temp_directory_path() / ("zel-dot-" + std::to_string(::getpid()));
    const auto in = base.string() + ".dot", out = base.string() + ".svg";
    // The temporary stream is flushed and closed at the end of this statement, before dot reads
    // the file.
    std::ofstream(in) << text;
    // Both paths are single-quoted for the shell and dot's error output is discarded; a failing
    // dot, or a missing one, gives a nonzero status.
    const int status = std::system(("dot -Tsvg -o '" + out + "' '" + in + "' 2>/dev/null").c_str());
    // The output is read before the status is checked, so both temporary files are removed on the
    // failure path too.
    std::ifstream f(out);
    std::string svg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    if (status != 0) return std::nullopt;
    return svg;
}

// Graphviz marks each drawn node and edge with a class attribute, so all scope should show 4 nodes
// and 3 edges, and live scope 3 and 2; the quotes in the label come back as &quot; entities.
TEST(Dot, GraphvizRendersEveryScope) {
    if (std::system("command -v dot >/dev/null 2>&1") != 0) GTEST_SKIP() << "Graphviz dot is not installed";
    Sample s;
    s.nodes[0].label = "0: \"quoted\" \\ back\nslash";
    for (Scope scope : {Scope::live, Scope::all}) {
        auto svg = render_svg(to_dot(s.graph, s.nodes, scope));
        ASSERT_TRUE(svg.has_value());
        EXPECT_EQ(count(*svg, "class=\"node\""), scope == Scope::all ? 4u : 3u);
        EXPECT_EQ(count(*svg, "class=\"edge\""), scope == Scope::all ? 3u : 2u);
        EXPECT_NE(svg->find("&quot;quoted&quot; \\ back"), std::string::npos) << *svg;
    }
    // The empty digraph must also be accepted by dot, and it draws no nodes.
    auto empty = render_svg(to_dot(graph_of(0, {}), {}, Scope::live));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(count(*empty, "class=\"node\""), 0u);
}

} // namespace
} // namespace zel::rt
