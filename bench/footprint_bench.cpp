// Bytes per arena node and per plan step of everything the runtime keeps for a model, measured
// on the chained Rosenbrock function: the arena and its lookup, the derivative blocks, each
// Want's plan, its interpreter program and tape, and the incremental sweep's dependency index.
// Each row reports its bytes per node (or per step, per instruction) as counters; the time is
// the cost of building what is measured.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_models.hpp"
#include "rt/interpreter/lowering.hpp"
#include "rt/equation_state.hpp"
#include "rt/interpreter/incremental.hpp"
#include "rt/plan_build.hpp"

namespace zel::rt {
namespace {

using bench::rosenbrock;

template <class V>
double bytes_of(const V& v) {
    return static_cast<double>(v.capacity() * sizeof(typename V::value_type));
}

double bytes_of(const Graph<double>& p) {
    const auto& rows = p.edges.m_forward;
    return bytes_of(p.nodes) + bytes_of(rows.m_rowstart) + bytes_of(rows.m_column) +
           static_cast<double>(rows.m_column.size() * sizeof(std::uint32_t)) +  // operand positions
           static_cast<double>(p.live.num_blocks() * sizeof(std::uint64_t)) + bytes_of(p.order) + bytes_of(p.steps) +
           bytes_of(p.roots) + bytes_of(p.color) + bytes_of(p.scatter) + bytes_of(p.cell) + bytes_of(p.rowptr) +
           bytes_of(p.col);
}

double bytes_of(const Program& p) {
    return bytes_of(p.code) + bytes_of(p.constants) + bytes_of(p.constant_slots) + bytes_of(p.roots);
}

double blocks_bytes(const EquationState& eq) {
    double b = 0;
    if (eq.jacobian) b += bytes_of(eq.jacobian->partial) + bytes_of(eq.jacobian->pattern.rowptr) + bytes_of(eq.jacobian->pattern.col);
    if (eq.hvp) b += bytes_of(eq.hvp->partial) + bytes_of(eq.hvp->product);
    if (eq.hessians)
        for (const HessianBlock& h : *eq.hessians)
            b += bytes_of(h.partial) + bytes_of(h.compressed) + bytes_of(h.coloring.color) + bytes_of(h.coloring.scatter) +
                 bytes_of(h.coloring.cell);
    b += bytes_of(eq.first_gradient.partial);
    return b;
}

/// Arg: symbols. Counters: bytes per arena node of the arena (nodes and lookup) and of the
/// derivative blocks; for the JACOBIAN, HVP and HESSIAN plans, bytes per plan step of the plan
/// (its node table and rows are as long as the arena) and of the trimmed plan an interpreted
/// equation keeps (steps and roots), of the program per instruction, of the
/// one-point tape per instruction, and of the dependency index per instruction.
void BM_Footprint(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        EquationState eq = rosenbrock(n);
        const Want wants[] = {Want::JACOBIAN, Want::HVP, Want::HESSIAN};
        std::vector<std::shared_ptr<const Graph<double>>> plans;
        for (const Want w : wants) plans.push_back(std::make_shared<const Graph<double>>(build_plan(*eq.arena, eq.roots_of(w), true)));
        const double nodes = static_cast<double>(eq.arena->size());
        state.counters["arena_nodes"] = nodes;
        state.counters["arena_B/node"] = (nodes * sizeof(Node) + static_cast<double>(eq.arena->lookup_size() * sizeof(std::uint64_t))) / nodes;
        state.counters["blocks_B/node"] = blocks_bytes(eq) / nodes;
        const char* names[] = {"jac", "hvp", "hess"};
        for (std::size_t k = 0; k < plans.size(); ++k) {
            const Graph<double>& plan = *plans[k];
            const Program program = lower(plan);
            DependencyIndex index;
            dependency_index(index, plans[k]);
            const double steps = static_cast<double>(plan.steps.size()), instrs = static_cast<double>(program.size());
            const std::string w = names[k];
            state.counters[w + "_steps"] = steps;
            state.counters[w + "_plan_B/step"] = bytes_of(plan) / steps;
            // What an interpreted equation keeps instead: the steps alone, lowered over the arena.
            state.counters[w + "_trimmed_B/step"] =
                bytes_of(plan_steps(*eq.arena, eq.roots_of(wants[k]), true)) / steps;
            state.counters[w + "_program_B/instr"] = bytes_of(program) / instrs;
            state.counters[w + "_tape_B/instr"] = static_cast<double>(program.slots * sizeof(double)) / instrs;
            state.counters[w + "_index_B/instr"] =
                (bytes_of(*index.program) + bytes_of(index.input_start) + bytes_of(index.input_steps) +
                 bytes_of(index.reader_start) + bytes_of(index.readers)) /
                instrs;
        }
    }
}
BENCHMARK(BM_Footprint)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace zel::rt

BENCHMARK_MAIN();
