// The interpreter's program against the node sweep (its reference, tests/cpp/node_sweep.cpp), on
// the same plans in the same process: Rosenbrock chain gradients at one point and eight, a tanh
// network over a batch. Reports time per instruction next to the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench_models.hpp"
#include "node_sweep.hpp"
#include "rt/interpreter/lowering.hpp"
#include "rt/equation_state.hpp"
#include "rt/interpreter/run.hpp"
#include "rt/plan_build.hpp"

namespace zel::rt {
namespace {

using bench::rosenbrock;
using bench::tanh_network;

struct Case {
    Graph<double> plan;
    Program program;
    std::vector<std::vector<double>> in, out;
    std::vector<const double*> in_ptr;
    std::vector<double*> out_ptr;

    Case(EquationState eq, Want want, std::size_t points)
        : plan(build_plan(*eq.arena, eq.roots_of(want), true)), program(lower(plan)) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        in.assign(plan.inputs(), std::vector<double>(points));
        for (auto& c : in)
            for (double& v : c) v = u(rng);
        out.assign(plan.roots.size(), std::vector<double>(points));
        for (auto& c : in) in_ptr.push_back(c.data());
        for (auto& c : out) out_ptr.push_back(c.data());
    }
    OutputColumns columns() {
        double* const* a = out_ptr.data();
        return {{a, plan.value_count}, {a + plan.value_count, plan.first_count},
                {a + plan.value_count + plan.first_count, plan.second_count}};
    }
};

enum Workload { rosen_gradient_1, rosen_gradient_8, tanh_gradient_batch };

Case make_case(int w) {
    switch (w) {
    case rosen_gradient_1: return Case(rosenbrock(1000), Want::JACOBIAN, 1);
    case rosen_gradient_8: return Case(rosenbrock(1000), Want::JACOBIAN, 8);
    default: return Case(tanh_network(), Want::JACOBIAN, 100000);
    }
}

// range(0): workload; range(1): 0 node sweep, 1 program.
void BM_Interpreter(benchmark::State& state) {
    Case c = make_case(static_cast<int>(state.range(0)));
    const bool program = state.range(1) != 0;
    const std::size_t points = c.in.empty() ? 1 : c.in[0].size();
    const OutputColumns oc = c.columns();
    for (auto _ : state) {
        if (program)
            run_program(c.program, c.in_ptr, oc, points);
        else
            node_sweep::sweep_columns(c.plan, c.in_ptr, oc, points);
        benchmark::ClobberMemory();
    }
    const double passes = static_cast<double>(points < 8 ? points : (points + 7) / 8);
    // An inverted rate is seconds per unit; counting units in billions makes it nanoseconds.
    state.counters["ns_per_instr"] = benchmark::Counter(
        static_cast<double>(c.program.size()) * passes * static_cast<double>(state.iterations()) * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["instructions"] = static_cast<double>(c.program.size());
    state.counters["slots"] = static_cast<double>(c.program.slots);
    state.SetLabel(program ? "program" : "node sweep");
}
BENCHMARK(BM_Interpreter)->ArgsProduct({{rosen_gradient_1, rosen_gradient_8, tanh_gradient_batch}, {0, 1}});

} // namespace
} // namespace zel::rt

BENCHMARK_MAIN();
