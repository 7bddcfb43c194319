// Derivative construction benchmarks: a gradient over a large model, Hessian blocks of a banded
// problem, column colouring of a large band, and block sizes next to model sizes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rt/derive.hpp"
#include "rt/hessian.hpp"
#include "zel/corelib.hpp"

namespace zel::rt {
namespace {

Expr un(Op op, const Expr& a) { return apply_unary(op, a); }
Expr bin(Op op, const Expr& a, const Expr& b) { return apply_binary(op, a, b); }
Expr lit(double v) { return Expr::literal(v); }

std::vector<Expr> symbols(Builder& arena, std::size_t n) {
    std::vector<Expr> x;
    x.reserve(n);
    char name[32];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "x%07zu", i);  // ascending names: each symbol appends
        x.push_back(Expr::at(arena, arena.symbol(name)));
    }
    return x;
}

struct Model {
    std::string name;
    std::shared_ptr<Builder> arena;
    std::vector<std::uint32_t> outputs;
};

// A random expression DAG of about `target` nodes over `n` symbols, summed into one output:
// each new node combines recent nodes and symbols with a random unary or binary operation.
Model random_model(std::size_t target, std::size_t n, unsigned seed) {
    auto arena = std::make_shared<Builder>();
    const auto x = symbols(*arena, n);
    std::mt19937 rng(seed);
    const Op unary[] = {Op::sin, Op::cos, Op::exp, Op::log, Op::tanh, Op::sqrt, Op::neg};
    const Op binary[] = {Op::add, Op::mul, Op::div, Op::add, Op::mul, Op::max, Op::hypot};
    std::vector<Expr> recent(x.begin(), x.begin() + std::min<std::size_t>(n, 64));
    Expr sum = lit(0.0);
    std::size_t made = 0;
    while (arena->size() < target) {
        const Expr a = recent[rng() % recent.size()];
        const Expr b = rng() % 2 ? recent[rng() % recent.size()] : x[rng() % n];
        const Expr e = rng() % 3 == 0 ? un(unary[rng() % 7], a) : bin(binary[rng() % 7], a, b);
        recent[rng() % recent.size()] = e;
        if (++made % 16 == 0) sum = bin(Op::add, sum, e);
    }
    return {"random", arena, {sum.node}};
}

// Extended Rosenbrock: Σ 100 (x[2i+1] − x[2i]²)² + (1 − x[2i])², a block-diagonal Hessian.
Model rosenbrock(std::size_t n, bool chained) {
    auto arena = std::make_shared<Builder>();
    const auto x = symbols(*arena, n);
    Expr f = lit(0.0);
    const std::size_t step = chained ? 1 : 2;
    for (std::size_t i = 0; i + 1 < n; i += step) {
        const Expr sq = bin(Op::pow, x[i], lit(2.0));
        const Expr d = bin(Op::add, x[i + 1], un(Op::neg, sq));
        const Expr e = bin(Op::add, lit(1.0), un(Op::neg, x[i]));
        f = bin(Op::add, f, bin(Op::add, bin(Op::mul, lit(100.0), bin(Op::mul, d, d)), bin(Op::mul, e, e)));
    }
    return {chained ? "chained rosenbrock" : "extended rosenbrock", arena, {f.node}};
}

// A one-layer tanh network with `m` outputs over `n` inputs.
Model tanh_layer(std::size_t n, std::size_t m) {
    auto arena = std::make_shared<Builder>();
    const auto x = symbols(*arena, n);
    std::vector<std::uint32_t> out;
    for (std::size_t j = 0; j < m; ++j) {
        Expr s = lit(0.1 * static_cast<double>(j));
        for (std::size_t i = 0; i < n; ++i)
            s = bin(Op::add, s, bin(Op::mul, lit(0.01 * static_cast<double>((i * 7 + j * 3) % 11) - 0.05), x[i]));
        out.push_back(un(Op::tanh, s).node);
    }
    return {"tanh layer", arena, out};
}

// log Σ exp(x_i): a dense Hessian.
Model log_sum_exp(std::size_t n) {
    auto arena = std::make_shared<Builder>();
    const auto x = symbols(*arena, n);
    Expr s = lit(0.0);
    for (const Expr& xi : x) s = bin(Op::add, s, un(Op::exp, xi));
    return {"log-sum-exp", arena, {un(Op::log, s).node}};
}

std::vector<boost::dynamic_bitset<std::uint64_t>> band(std::size_t n, std::size_t half) {
    std::vector<boost::dynamic_bitset<std::uint64_t>> p(n, boost::dynamic_bitset<std::uint64_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < std::min(n, i + half + 1); ++j) {
            p[i].set(j);
            p[j].set(i);
        }
    return p;
}

void BM_GradientRow(benchmark::State& state) {
    const Model model = random_model(static_cast<std::size_t>(state.range(0)), 1000, 1);
    std::size_t appended = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Builder arena = *model.arena;
        state.ResumeTiming();
        const GradientRow g = gradient_row(arena, model.outputs[0]);
        benchmark::DoNotOptimize(g.partial.data());
        appended = arena.size() - model.arena->size();
    }
    state.counters["model_nodes"] = static_cast<double>(model.arena->size());
    state.counters["appended"] = static_cast<double>(appended);
}
BENCHMARK(BM_GradientRow)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Naming n symbols in a fresh arena, then reading the sorted names once: ascending names
// (order 0), names as Python code writes them, x0 x1 ... x10 ... (order 1, most land in the
// middle of the sorted list), and descending names (order 2, each sorts first). Symbols per
// second must stay flat as n grows tenfold.
void BM_NameSymbols(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto order = state.range(1);
    std::vector<std::string> names(n);
    for (std::size_t i = 0; i < n; ++i) {
        char name[32];
        if (order == 0) std::snprintf(name, sizeof name, "x%07zu", i);
        if (order == 1) std::snprintf(name, sizeof name, "x%zu", i);
        if (order == 2) std::snprintf(name, sizeof name, "x%07zu", n - i);
        names[i] = name;
    }
    for (auto _ : state) {
        Builder arena;
        for (const std::string& name : names) benchmark::DoNotOptimize(arena.symbol(name));
        benchmark::DoNotOptimize(arena.names().data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n) * state.iterations());  // symbols per second
}
BENCHMARK(BM_NameSymbols)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_HessianBlock(benchmark::State& state) {
    const Model model = rosenbrock(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    std::size_t colors = 0, appended = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Builder arena = *model.arena;
        state.ResumeTiming();
        const HessianBlock h = hessian_block(arena, model.outputs[0]);
        colors = h.coloring.colors();
        appended = arena.size() - model.arena->size();
    }
    state.SetLabel(model.name);
    state.counters["colors"] = static_cast<double>(colors);
    state.counters["model_nodes"] = static_cast<double>(model.arena->size());
    state.counters["appended"] = static_cast<double>(appended);
}
BENCHMARK(BM_HessianBlock)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ColorColumnsBand(benchmark::State& state) {
    const auto pattern = band(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    std::size_t colors = 0;
    for (auto _ : state) {
        const Coloring c = color_columns(pattern);
        colors = c.colors();
    }
    state.counters["colors"] = static_cast<double>(colors);
}
BENCHMARK(BM_ColorColumnsBand)->Args({10000, 2})->Args({100000, 1})->Unit(benchmark::kMillisecond)->Iterations(3);

// The adjacency-list entry point on bands too large for n × n bits: half width 1 (3 colours) and
// 2 (5 colours) at n = 10^6.
void BM_ColorColumnsBandLists(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto w = static_cast<std::size_t>(state.range(1));
    std::vector<std::uint64_t> rowptr{0};
    std::vector<std::uint32_t> col;
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t j = k > w ? k - w : 0; j <= std::min(n - 1, k + w); ++j) col.push_back(static_cast<std::uint32_t>(j));
        rowptr.push_back(col.size());
    }
    std::size_t colors = 0;
    for (auto _ : state) colors = color_columns(PatternRows{n, rowptr, col}).colors();
    state.counters["colors"] = static_cast<double>(colors);
}
BENCHMARK(BM_ColorColumnsBandLists)->Args({1000000, 1})->Args({1000000, 2})->Unit(benchmark::kMillisecond)->Iterations(3);

// Star colouring of a band of half width w with symbol 0 in every row (a shared parameter), at
// n = 10^5 and 10^6: one colour more than the band's, where column colouring needs n.
void BM_ColorStarArrow(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto w = static_cast<std::size_t>(state.range(1));
    std::vector<std::uint64_t> rowptr{0};
    std::vector<std::uint32_t> col;
    for (std::size_t k = 0; k < n; ++k) {
        if (k == 0) {
            for (std::size_t j = 0; j < n; ++j) col.push_back(static_cast<std::uint32_t>(j));
        } else {
            if (k > w) col.push_back(0);
            for (std::size_t j = k > w ? k - w : 0; j <= std::min(n - 1, k + w); ++j) col.push_back(static_cast<std::uint32_t>(j));
        }
        rowptr.push_back(col.size());
    }
    std::size_t colors = 0;
    for (auto _ : state) colors = color_star(PatternRows{n, rowptr, col}).colors;
    state.counters["colors"] = static_cast<double>(colors);
}
BENCHMARK(BM_ColorStarArrow)->Args({100000, 1})->Args({1000000, 1})->Args({1000000, 2})->Unit(benchmark::kMillisecond)->Iterations(3);

// Nodes a Jacobian block and the Hessian block of the first output add, next to the model size.
void print_block_sizes() {
    std::vector<Model> models;
    models.push_back(rosenbrock(1000, false));
    models.push_back(rosenbrock(1000, true));
    models.push_back(tanh_layer(100, 10));
    models.push_back(log_sum_exp(100));
    models.push_back(random_model(20000, 50, 2));
    std::printf("%-20s %8s %8s %10s %10s %7s\n", "model", "symbols", "outputs", "model", "+jacobian", "+hessian");
    for (Model& m : models) {
        Builder& arena = *m.arena;
        const std::size_t base = arena.size();
        jacobian_block(arena, m.outputs);
        const std::size_t jac = arena.size() - base;
        const HessianBlock h = hessian_block(arena, m.outputs[0]);
        const std::size_t hes = arena.size() - base - jac;
        std::printf("%-20s %8zu %8zu %10zu %10zu %10zu  (%zu colours)\n", m.name.c_str(), arena.names().size(),
                    m.outputs.size(), base, jac, hes, h.coloring.colors());
    }
    std::fflush(stdout);
}

} // namespace
} // namespace zel::rt

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    zel::rt::print_block_sizes();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
