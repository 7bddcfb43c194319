// Equation.to_dot: the Jacobian plan as Graphviz DOT text.
#pragma once

#include <string>

#include "py/equation.hpp"

namespace zel::py {

/// Prepares the JACOBIAN plan (kernel access with 0 points) and renders it through libzel's
/// to_dot: every node with `all`, the live ones otherwise.
std::string to_dot(PyEquation& e, bool all);

} // namespace zel::py
