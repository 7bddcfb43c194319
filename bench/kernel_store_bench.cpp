// Kernels that are not compiled again: adopting retained object code (verify the seal, link) and
// serving a compilation from the disk cache, against compiling the same plan, in one process.
// Plans are Rosenbrock chain gradients, sized so that their objects span 10 KB to about 250 KB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zel/corelib.hpp"
#include "bench_models.hpp"
#include "rt/equation_state.hpp"
#include "rt/plan_build.hpp"

namespace zel::rt {
namespace {

using bench::rosenbrock;

jit::Compiler& compiler() {
    static std::unique_ptr<jit::Compiler> c = [] {
        auto created = jit::Compiler::create();
        if (!created) {
            std::fprintf(stderr, "no JIT: %s\n", created.error().text.c_str());
            std::exit(1);
        }
        return std::move(*created);
    }();
    return *c;
}

struct Subject {
    std::shared_ptr<const Graph<double>> plan;
    jit::Options options;
    jit::Kernel retained;
    explicit Subject(std::size_t n, std::string cache_dir = {}) {
        EquationState eq = rosenbrock(n);
        plan = std::make_shared<const Graph<double>>(build_plan(*eq.arena, eq.roots_of(Want::JACOBIAN), true));
        options.backend = jit::Backend::COMPILE;
        options.cache_dir = std::move(cache_dir);
        auto k = compiler().compile_async(plan, options).get();
        if (!k || k->object.empty()) {
            std::fprintf(stderr, "no retained object: %s\n", k ? "(no key)" : k.error().text.c_str());
            std::exit(1);
        }
        retained = std::move(*k);
    }
};

void label(benchmark::State& state, const Subject& s) {
    state.counters["object_KB"] = static_cast<double>(s.retained.object.size()) / 1024.0;
    state.counters["steps"] = static_cast<double>(s.plan->steps.size());
}

// range(0): symbols of the chain.
void BM_Compile(benchmark::State& state) {
    Subject s(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(compiler().compile_async(s.plan, s.options).get());
    label(state, s);
}

void BM_AdoptRetained(benchmark::State& state) {
    Subject s(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto k = compiler().adopt(s.retained.object, s.retained.symbol, *s.plan);
        if (!k) state.SkipWithError(k.error().text.c_str());
        benchmark::DoNotOptimize(k);
    }
    label(state, s);
}

void BM_CacheHit(benchmark::State& state) {
    const std::string dir = std::filesystem::temp_directory_path() / ("zel-bench-cache-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        Subject s(static_cast<std::size_t>(state.range(0)), dir);  // the first compilation stores the entry
        for (auto _ : state) benchmark::DoNotOptimize(compiler().compile_async(s.plan, s.options).get());
        label(state, s);
    }
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Compile)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdoptRetained)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheHit)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace zel::rt

BENCHMARK_MAIN();
