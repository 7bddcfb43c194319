// Equation.to_dot: takes the JACOBIAN plan, describes its nodes (rt/dot_nodes.hpp) and hands both
// to libzel's renderer.
#include "py/dot.hpp"

#include "py/evaluate.hpp"
#include "rt/dot_nodes.hpp"

namespace zel::py {

std::string to_dot(PyEquation& e, bool all) {
    const auto record = e.full_record(rt::Want::JACOBIAN);
    const rt::Graph<double>& plan = *record->plan;
    return rt::to_dot(plan.edges, rt::dot_nodes(plan), all ? rt::Scope::all : rt::Scope::live);
}

} // namespace zel::py
