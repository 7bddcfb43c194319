// Models the C++ benchmarks share.
#pragma once

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "rt/equation_state.hpp"

namespace zel::rt::bench {

/// Chained Rosenbrock: Σ 100 (x[i+1] − x[i]²)² + (1 − x[i])² over n symbols.
inline EquationState rosenbrock(std::size_t n) {
    auto arena = std::make_shared<Builder>();
    std::vector<std::uint32_t> x;
    char name[32];
    for (std::size_t i = 0; i < n; ++i) {
        // Zero padding to seven digits makes names sort in the order they are made, up to 10^7
        // symbols.
        std::snprintf(name, sizeof name, "x%07zu", i);
        x.push_back(arena->symbol(name));
    }
    Builder& a = *arena;
    std::uint32_t sum = a.constant(0.0);
    // Writing i + 1 < n instead of i < n − 1 keeps n = 0 from wrapping; for n of 0 or 1 the sum
    // stays the constant 0.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Subtraction is spelled as add of neg: d = x[i+1] − x[i]².
        const std::uint32_t d = a.make(Op::add, x[i + 1], a.make(Op::neg, a.make(Op::mul, x[i], x[i])));
        const std::uint32_t e = a.make(Op::add, a.constant(1.0), a.make(Op::neg, x[i]));
        // t = 100 d² + e², with e = 1 − x[i].
        const std::uint32_t t = a.make(Op::add, a.make(Op::mul, a.constant(100.0), a.make(Op::mul, d, d)), a.make(Op::mul, e, e));
        sum = a.make(Op::add, sum, t);
    }
    return EquationState(arena, {sum});
}

/// The 1-D Bratu residual norm: Σ r_i², r_i = (u[i−1] − 2 u[i] + u[i+1]) / h² + exp(u[i]) with zero
/// boundary values, over n symbols.
inline EquationState bratu(std::size_t n) {
    auto arena = std::make_shared<Builder>();
    Builder& a = *arena;
    std::vector<std::uint32_t> u;
    char name[32];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "u%07zu", i);
        u.push_back(a.symbol(name));
    }
    // There are n interior points on the unit interval; for n = 3, h = 0.25 and h2 = 0.0625.
    const double h = 1.0 / static_cast<double>(n + 1);
    const std::uint32_t zero = a.constant(0.0), two = a.constant(2.0), h2 = a.constant(h * h);
    std::uint32_t sum = zero;
    for (std::size_t i = 0; i < n; ++i) {
        // Neighbours past either end use the zero constant, so row 0 has left = 0 and row n−1 has
        // right = 0.
        const std::uint32_t left = i > 0 ? u[i - 1] : zero, right = i + 1 < n ? u[i + 1] : zero;
        const std::uint32_t d = a.make(Op::add, a.make(Op::add, left, a.make(Op::neg, a.make(Op::mul, two, u[i]))), right);
        const std::uint32_t r = a.make(Op::add, a.make(Op::div, d, h2), a.make(Op::exp, u[i]));
        sum = a.make(Op::add, sum, a.make(Op::mul, r, r));
    }
    return EquationState(arena, {sum});
}

// A 20-20-1 tanh network with fixed random weights over 20 inputs.
inline EquationState tanh_network() {
    auto arena = std::make_shared<Builder>();
    Builder& a = *arena;
    // The fixed seed gives the same weights on every call, drawn in build order: for each neuron a
    // bias first, then one weight per input.
    std::mt19937 rng(3);
    std::normal_distribution<double> w(0.0, 0.3);
    std::vector<std::uint32_t> layer;
    char name[32];
    for (int i = 0; i < 20; ++i) {
        std::snprintf(name, sizeof name, "x%02d", i);
        layer.push_back(a.symbol(name));
    }
    for (int depth = 0; depth < 2; ++depth) {
        std::vector<std::uint32_t> next;
        for (int j = 0; j < 20; ++j) {
            std::uint32_t s = a.constant(w(rng));
            // Each neuron sums its bias and 20 weighted terms from the previous layer.
            for (const std::uint32_t v : layer) s = a.make(Op::add, s, a.make(Op::mul, a.constant(w(rng)), v));
            next.push_back(a.make(Op::tanh, s));
        }
        layer = next;
    }
    std::uint32_t out = a.constant(0.0);
    // The single output is linear, with no bias draw and no tanh.
    for (const std::uint32_t v : layer) out = a.make(Op::add, out, a.make(Op::mul, a.constant(w(rng)), v));
    return EquationState(arena, {out});
}

} // namespace zel::rt::bench
