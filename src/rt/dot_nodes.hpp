// DOT node descriptions of a plan: what each node is called and drawn as, before libzel's to_dot
// writes the text.
#pragma once

#include <vector>

#include "zel/corelib.hpp"
#include "zel/plan.hpp"

namespace zel::rt {

/// One description per plan node, in node order. Labels are "{i}: {value}" for constants (the
/// double's shortest round-trip text), "{i}: {name}" for symbols, "{i}: v[{slot}]" for seeds and
/// "{i}: {label}" for operations. The plan's value roots (the equation's outputs) are drawn
/// "doubleoctagon", other leaves "box", other operations "ellipse"; `live` is the plan's live set;
/// `ordered` is set for operations of two or three operands that are not interchangeable.
/// Pure: reads the immutable plan only, any thread.
std::vector<DotNode> dot_nodes(const Graph<double>& plan);

} // namespace zel::rt
