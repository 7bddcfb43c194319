// Models the C++ benchmarks share.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "rt/equation_state.hpp"

namespace zel::rt::bench {

/// Chained Rosenbrock: Σ 100 (x[i+1] − x[i]²)² + (1 − x[i])² over n symbols.
inline EquationState rosenbrock(std::size_t n) {
    auto arena = std::make_shared<Builder>();
    std::vector<std::uint32_t> x;
    char name[32];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "x%07zu", i);
        x.push_back(arena->symbol(name));
    }
    Builder& a = *arena;
    std::uint32_t sum = a.constant(0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::uint32_t d = a.make(Op::add, x[i + 1], a.make(Op::neg, a.make(Op::mul, x[i], x[i])));
        const std::uint32_t e = a.make(Op::add, a.constant(1.0), a.make(Op::neg, x[i]));
        const std::uint32_t t = a.make(Op::add, a.make(Op::mul, a.constant(100.0), a.make(Op::mul, d, d)), a.make(Op::mul, e, e));
        sum = a.make(Op::add, sum, t);
    }
    return EquationState(arena, {sum});
}

} // namespace zel::rt::bench
