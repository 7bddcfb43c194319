// What the search for repeated structure costs beside building the plan it searches: the plan
// built and lowered (the search included, as lowering runs it), against the search alone over the
// same steps, in the same process. Structured models (Rosenbrock chain and Bratu gradients, n from
// 10^3 to 10^5) and models without a template worth looping (the tanh network's Hessian), where
// the search should give up early.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <vector>

#include "bench_models.hpp"
#include "rt/equation_state.hpp"
#include "rt/interpreter/lowering.hpp"
#include "rt/plan_build.hpp"
#include "step_shapes.hpp"
#include "zel/corelib.hpp"

namespace zel::rt {
namespace {

enum Model { rosenbrock_gradient, bratu_gradient, tanh_hessian };

// range(0): model; range(1): n (symbols; the tanh network has 20 whatever n).
void BM_SearchShare(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(1));
    EquationState eq;
    Want want = Want::GRADIENT;
    switch (state.range(0)) {
    case rosenbrock_gradient: eq = bench::rosenbrock(n); break;
    case bratu_gradient: eq = bench::bratu(n); break;
    default:
        eq = bench::tanh_network();
        want = Want::HESSIAN;
    }
    const PlanRoots roots = eq.roots_of(want);
    const Graph<double> plan = build_plan(*eq.arena, roots, true);
    // The thread's processor time (page faults included): on a shared machine, time the thread
    // waits for a processor is no part of either.
    const auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    std::chrono::nanoseconds build{}, search{};
    std::size_t covered = 0;
    for (auto _ : state) {
        // The search first, on its own; then the whole plan, the search inside its lowering.
        const auto t0 = now();
        std::vector<std::uint32_t> step_roots;
        const std::vector<StepShape> shapes = shapes_of(plan, step_roots);
        const Repetition found = find_repetition(shapes, step_roots);
        const auto t1 = now();
        const Graph<double> built = build_plan(*eq.arena, roots, true);
        const Program program = lower(built);
        const auto t2 = now();
        benchmark::DoNotOptimize(program.code.data());
        covered = found.covered;
        search += t1 - t0;
        build += t2 - t1;
    }
    const auto ms = [&](std::chrono::nanoseconds d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["build_ms"] = ms(build);
    state.counters["search_ms"] = ms(search);
    state.counters["search_share"] = ms(search) / ms(build);
    state.counters["steps"] = static_cast<double>(plan.steps.size());
    state.counters["covered"] = static_cast<double>(covered);
}
BENCHMARK(BM_SearchShare)
    ->ArgsProduct({{rosenbrock_gradient, bratu_gradient}, {1'000, 10'000, 100'000}})
    ->Args({tanh_hessian, 20})
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace zel::rt

BENCHMARK_MAIN();
