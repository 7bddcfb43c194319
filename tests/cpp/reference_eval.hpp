// A plain reference evaluator for derivative tests: every arena node in index order, from the
// scalar rules alone, so derivative nodes can be checked against finite differences.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "rt/builder.hpp"

namespace zel::rt::reference {

/// Values of every node; `inputs` holds the symbols in name order, then seed 0, seed 1, ...
/// Seeds beyond `inputs` read NaN, so a result that wrongly depends on one shows it.
inline std::vector<double> evaluate(const Builder& arena, const std::vector<double>& given) {
    const std::size_t n = arena.names().size();
    std::vector<double> inputs = given;
    for (std::uint32_t i = 0; i < arena.size(); ++i)
        if (arena[i].op == Op::seed && n + arena[i].slot >= inputs.size())
            inputs.resize(n + arena[i].slot + 1, std::numeric_limits<double>::quiet_NaN());
    std::vector<double> v(arena.size());
    for (std::uint32_t i = 0; i < arena.size(); ++i) {
        const Node& m = arena[i];
        switch (arity(m.op)) {
        case 0:
            v[i] = m.op == Op::constant ? m.value : m.op == Op::var ? inputs.at(m.slot) : inputs.at(n + m.slot);
            break;
        case 1: v[i] = eval_unary(m.op, v[m.a]); break;
        case 2: v[i] = eval_binary(m.op, v[m.a], v[m.b]); break;
        default: v[i] = v[m.a] == 0.0 ? v[m.c] : v[m.b]; break;
        }
    }
    return v;
}

/// Value of node `o` at the symbol values `x` (no seeds).
inline double value_at(const Builder& arena, std::uint32_t o, const std::vector<double>& x) {
    return evaluate(arena, x)[o];
}

/// Central difference of `f` along coordinate k.
inline double central_difference(const std::function<double(const std::vector<double>&)>& f,
                                 std::vector<double> x, std::size_t k, double h = 1e-6) {
    const double x0 = x[k];
    x[k] = x0 + h;
    const double up = f(x);
    x[k] = x0 - h;
    const double down = f(x);
    return (up - down) / (2 * h);
}

/// |got − want| within a relative-plus-absolute tolerance.
inline bool close(double got, double want, double tol = 1e-6) {
    return std::fabs(got - want) <= tol * (1.0 + std::fabs(want));
}

} // namespace zel::rt::reference
