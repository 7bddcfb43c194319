// The stored tape of a remembered equation: the dependency index of a plan over its in-place
// program, the full sweep into the tape, and the incremental sweep that re-runs only the
// instructions reached from the inputs that changed.
#include <algorithm>
#include <bit>
#include <cstring>

#include "rt/interpreter/lowering.hpp"
#include "rt/interpreter/run.hpp"
#include "rt/interpreter/scratch.hpp"
#include "rt/interpreter/incremental.hpp"

namespace zel::rt {

namespace {

void build_index(DependencyIndex& index, const Plan& plan) {
    std::vector<std::uint32_t> step_of;
    auto program = std::make_shared<const Program>(lower_in_place(*plan, step_of));
    const BigVector<Instr>& code = program->code;
    const std::size_t count = program->size();
    const std::size_t nin = plan->inputs();

    // The instruction writing each node; constants have none (they never change).
    std::vector<std::uint32_t> writer(plan->nodes.size(), no_node);
    for (std::size_t i = 0; i < count; ++i) writer[code[i].dst] = static_cast<std::uint32_t>(i);

    // Two passes: count, then fill. An instruction that reads one node twice (x × x) is listed
    // once among that node's readers.
    index.input_start.assign(nin + 1, 0);
    index.reader_start.assign(count + 1, 0);
    auto visit = [&](auto&& on_input, auto&& on_reader) {
        for (std::size_t i = 0; i < count; ++i) {
            const Instr& in = code[i];
            if (in.code == code::input) {
                on_input(in.a, i);
                continue;
            }
            const unsigned k = in.code == code::fma || in.code == code::fnma ? 3 : arity(static_cast<Op>(in.code));
            const std::uint32_t r[3] = {in.a, in.b, in.c};
            for (unsigned j = 0; j < k; ++j) {
                if (std::find(r, r + j, r[j]) != r + j) continue;
                const std::uint32_t w = writer[r[j]];
                if (w != no_node) on_reader(w, i);
            }
        }
    };
    visit([&](std::size_t in, std::size_t) { ++index.input_start[in + 1]; },
          [&](std::uint32_t w, std::size_t) { ++index.reader_start[w + 1]; });
    for (std::size_t i = 0; i < nin; ++i) index.input_start[i + 1] += index.input_start[i];
    for (std::size_t i = 0; i < count; ++i) index.reader_start[i + 1] += index.reader_start[i];

    index.input_steps.assign(index.input_start[nin], 0);
    index.readers.assign(index.reader_start[count], 0);
    std::vector<std::uint64_t> in_fill(index.input_start.begin(), index.input_start.end() - 1);
    std::vector<std::uint64_t> rd_fill(index.reader_start.begin(), index.reader_start.end() - 1);
    visit([&](std::size_t in, std::size_t i) { index.input_steps[in_fill[in]++] = static_cast<std::uint32_t>(i); },
          [&](std::uint32_t w, std::size_t i) { index.readers[rd_fill[w]++] = static_cast<std::uint32_t>(i); });
    index.program = std::move(program);
    index.plan = plan;
}

} // namespace

const DependencyIndex& dependency_index(DependencyIndex& index, const Plan& plan) {
    if (index.plan != plan) build_index(index, plan);
    return index;
}

void sweep_tape(const DependencyIndex& index, const double* inputs, double* tape) noexcept {
    run_in_place(*index.program, inputs, tape);
}

void sweep_changed(const DependencyIndex& index, double* tape, const double* inputs,
                   std::span<const std::uint32_t> changed) {
    const std::size_t count = index.program->size();
    const std::size_t words = (count + 63) / 64;
    detail::Scratch& s = detail::scratch();
    std::uint64_t* dirty = s.dirty.reserve(words);
    std::uint32_t* stack = s.stack.reserve(count);  // an instruction is pushed at most once
    if (words) std::memset(dirty, 0, words * sizeof(std::uint64_t));

    std::size_t top = 0;
    auto mark = [&](std::uint32_t i) {
        std::uint64_t& word = dirty[i / 64];
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        if (word & bit) return;
        word |= bit;
        stack[top++] = i;
    };
    for (std::uint32_t in : changed)
        for (std::uint64_t e = index.input_start[in]; e < index.input_start[in + 1]; ++e) mark(index.input_steps[e]);
    while (top) {
        const std::uint32_t w = stack[--top];
        for (std::uint64_t e = index.reader_start[w]; e < index.reader_start[w + 1]; ++e) mark(index.readers[e]);
    }

    // Marked instructions in ascending order are plan order: operands are recomputed before
    // their readers. They run as one program of their own on the same tape.
    std::uint32_t* selected = stack;  // free again: reused for the list
    std::size_t n = 0;
    for (std::size_t wi = 0; wi < words; ++wi)
        for (std::uint64_t word = dirty[wi]; word; word &= word - 1)
            selected[n++] = static_cast<std::uint32_t>(wi * 64 + std::countr_zero(word));
    run_selected(*index.program, {selected, n}, changed, inputs, tape);
}

} // namespace zel::rt
