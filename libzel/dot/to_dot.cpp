// DOT renderer: a plan's operand edges and the module's node descriptions as Graphviz text.
//
// Layout of the text:
//
//   digraph zel {
//     node [fontname="Helvetica"];
//     n0 [label="0: x", shape="box"];
//     n2 [label="2: /", shape="ellipse", ordering="out"];
//     n3 [label="3: sin", shape="ellipse", style="dashed", color="gray60", fontcolor="gray60"];
//     n2 -> n0 [label="a"];
//     n2 -> n1 [label="b"];
//   }
//
// One statement per node, in node order, then one per edge, from a node to each of its operands.
// An `ordered` node (operands not interchangeable) gets `ordering="out"` and its edges are written
// in operand order, labelled a, b, c like the node's operand fields, so the picture keeps
// numerator and denominator apart. With Scope::live only live nodes and the edges between them are
// written; with Scope::all every node is, and dead ones (and edges leaving them) are dashed and grey.
// Labels and shapes are quoted, with quotes, backslashes and line breaks escaped.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zel/corelib.hpp"

namespace zel::rt {

namespace {

void quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': break;  // a CR LF pair is one line break
        default: out += c;
        }
    }
    out += '"';
}

void node_id(std::string& out, std::size_t i) {
    out += 'n';
    out += std::to_string(i);
}

constexpr std::string_view dimmed = ", style=\"dashed\", color=\"gray60\", fontcolor=\"gray60\"";
constexpr std::string_view operand_names[] = {"a", "b", "c"};

} // namespace

std::string to_dot(const EdgeGraph& graph, std::span<const DotNode> nodes, Scope scope) {
    const bool all = scope == Scope::all;
    auto shown = [&](std::size_t i) { return i < nodes.size() && (all || nodes[i].live); };

    std::string out = "digraph zel {\n  node [fontname=\"Helvetica\"];\n";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!shown(i)) continue;
        const DotNode& n = nodes[i];
        out += "  ";
        node_id(out, i);
        out += " [label=";
        quoted(out, n.label);
        out += ", shape=";
        quoted(out, n.shape);
        if (n.ordered) out += ", ordering=\"out\"";
        if (!n.live) out += dimmed;
        out += "];\n";
    }

    // Edges of one node, sorted by operand position so "ordering=out" sees them in operand order.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> operands;
    const std::size_t vertices = std::min<std::size_t>(num_vertices(graph), nodes.size());
    for (std::size_t i = 0; i < vertices; ++i) {
        if (!shown(i)) continue;
        operands.clear();
        for (auto [e, end] = out_edges(i, graph); e != end; ++e) {
            const std::uint64_t to = target(*e, graph);
            if (shown(to)) operands.emplace_back(graph[*e], to);
        }
        std::stable_sort(operands.begin(), operands.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto [position, to] : operands) {
            out += "  ";
            node_id(out, i);
            out += " -> ";
            node_id(out, to);
            std::string attrs;
            if (nodes[i].ordered) {
                attrs += "label=";
                quoted(attrs, position < 3 ? std::string(operand_names[position]) : std::to_string(position));
            }
            if (!nodes[i].live) attrs += attrs.empty() ? dimmed.substr(2) : dimmed;
            if (!attrs.empty()) out += " [" + attrs + "]";
            out += ";\n";
        }
    }
    out += "}\n";
    return out;
}

} // namespace zel::rt
