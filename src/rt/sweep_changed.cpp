// Incremental re-evaluation for the last-value store: the dependency index of a plan, and the
// sweep that re-runs only the steps reached from the inputs that changed.
#include <algorithm>
#include <bit>
#include <cstring>

#include "rt/scratch.hpp"
#include "rt/step_rules.hpp"
#include "zel/sweep.hpp"

namespace zel::rt {

namespace {

// Builds a compressed-row index of the plan's dependencies. For each input it lists the steps that
// load it directly. For each step it lists the steps that read the node it writes. Both tables are
// filled in two passes, counting and then filling.
void build_index(DependencyIndex& index, const Plan& plan) {
    const Graph<double>& p = *plan;
    const detail::PlanNodes g(p);
    const std::size_t nsteps = p.steps.size();
    const std::size_t nin = p.inputs();

    std::vector<std::uint32_t> writer(p.nodes.size(), no_node);
    // Maps each node to the step that computes it; nodes written by no step stay no_node and
    // contribute no reader edge.
    for (std::size_t s = 0; s < nsteps; ++s) writer[p.steps[s].node] = static_cast<std::uint32_t>(s);

    // Two passes over the steps: count, then fill. A step that reads one node twice (x × x) is
    // listed once among that node's readers.
    index.input_start.assign(nin + 1, 0);
    index.reader_start.assign(nsteps + 1, 0);
    auto visit = [&](auto&& on_input, auto&& on_reader) {
        for (std::size_t s = 0; s < nsteps; ++s) {
            const Step& st = p.steps[s];
            const Op op = g.op(st.node);
            // Only unfused var and seed steps load an input; an input index at or past the plan's
            // input count gets no entry.
            if (st.left == no_node && (op == Op::var || op == Op::seed)) {
                const std::size_t in = g.input_of(st.node);
                if (in < nin) on_input(in, s);
                continue;
            }
            std::uint32_t r[3];
            const unsigned k = g.reads(st, r);
            for (unsigned i = 0; i < k; ++i) {
                if (std::find(r, r + i, r[i]) != r + i) continue;
                const std::uint32_t w = writer[r[i]];
                if (w != no_node) on_reader(w, s);
            }
        }
    };
    visit([&](std::size_t in, std::size_t) { ++index.input_start[in + 1]; },
          [&](std::uint32_t w, std::size_t) { ++index.reader_start[w + 1]; });
    // Turns counts into start offsets, e.g. counts 0,2,1 for two inputs become 0,2,3, so input i's
    // steps lie in [start[i], start[i+1]).
    for (std::size_t i = 0; i < nin; ++i) index.input_start[i + 1] += index.input_start[i];
    for (std::size_t i = 0; i < nsteps; ++i) index.reader_start[i + 1] += index.reader_start[i];

    index.input_steps.assign(index.input_start[nin], 0);
    index.readers.assign(index.reader_start[nsteps], 0);
    // Each input's and each step's write cursor begins at its start offset. The second visit
    // reproduces the first pass's order, so every cursor ends exactly at the next start.
    std::vector<std::uint64_t> in_fill(index.input_start.begin(), index.input_start.end() - 1);
    std::vector<std::uint64_t> rd_fill(index.reader_start.begin(), index.reader_start.end() - 1);
    visit([&](std::size_t in, std::size_t s) { index.input_steps[in_fill[in]++] = static_cast<std::uint32_t>(s); },
          [&](std::uint32_t w, std::size_t s) { index.readers[rd_fill[w]++] = static_cast<std::uint32_t>(s); });
    // Set last, so dependency_index treats the index as built for this plan only after both tables
    // are filled.
    index.plan = plan;
}

} // namespace

const DependencyIndex& dependency_index(DependencyIndex& index, const Plan& plan) {
    // The same plan reuses the stored tables; any other plan rebuilds them in place.
    if (index.plan != plan) build_index(index, plan);
    return index;
}

void sweep_changed(const Graph<double>& plan, const DependencyIndex& index, double* tape, const double* inputs,
                   std::span<const std::uint32_t> changed) {
    const std::size_t nsteps = plan.steps.size();
    // One bit per step, e.g. 130 steps need 3 words.
    const std::size_t words = (nsteps + 63) / 64;
    detail::Scratch& s = detail::scratch();
    std::uint64_t* dirty = s.dirty.reserve(words);
    std::uint32_t* stack = s.stack.reserve(nsteps);  // a step is pushed at most once
    // Scratch is reused across calls, so the bits of the previous sweep are cleared first.
    if (words) std::memset(dirty, 0, words * sizeof(std::uint64_t));

    std::size_t top = 0;
    auto mark = [&](std::uint32_t step) {
        std::uint64_t& word = dirty[step / 64];
        const std::uint64_t bit = std::uint64_t{1} << (step % 64);
        if (word & bit) return;
        word |= bit;
        stack[top++] = step;
    };
    // Each entry of changed is an input index of this plan; its direct readers seed the walk, and
    // the stack then spreads marks through reader edges.
    for (std::uint32_t in : changed)
        for (std::uint64_t e = index.input_start[in]; e < index.input_start[in + 1]; ++e) mark(index.input_steps[e]);
    while (top) {
        const std::uint32_t w = stack[--top];
        for (std::uint64_t e = index.reader_start[w]; e < index.reader_start[w + 1]; ++e) mark(index.readers[e]);
    }

    // Marked steps in ascending order are plan order: operands are recomputed before readers.
    const detail::PlanNodes g(plan);
    const Step* steps = plan.steps.data();
    for (std::size_t wi = 0; wi < words; ++wi)
        for (std::uint64_t word = dirty[wi]; word; word &= word - 1)
            detail::scalar_step(g, steps[wi * 64 + std::countr_zero(word)], tape, inputs);
}

} // namespace zel::rt
