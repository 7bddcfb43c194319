// The star-coloured Hessian of one output: its sweeps (one per colour), the equation's slot with
// the program lowered from it, and one point's value, gradient and CSR values.
#include "rt/star_hessian.hpp"

#include <algorithm>
#include <utility>

#include "rt/color_sweeps.hpp"
#include "rt/operand_closure.hpp"  // Bits
#include "rt/interpreter/lowering.hpp"
#include "rt/interpreter/run.hpp"
#include "rt/interpreter/scratch.hpp"
#include "zel/corelib.hpp"
#include "zel/invariant.hpp"

namespace zel::rt {

namespace {

/// `p` without the rows and columns of the held symbols.
SparsePattern without(const SparsePattern& p, const Bits& held) {
    SparsePattern kept;
    kept.n = p.n;
    kept.rowptr.reserve(p.n + 1);
    kept.col.reserve(p.col.size());
    for (std::size_t k = 0; k < p.n; ++k) {
        if (!held.test(k))
            for (std::uint64_t e = p.rowptr[k]; e < p.rowptr[k + 1]; ++e)
                if (!held.test(p.col[e])) kept.col.push_back(p.col[e]);
        kept.rowptr.push_back(kept.col.size());
    }
    return kept;
}

Bits held_bits(std::size_t n, std::span<const std::uint32_t> held) {
    Bits is_held(n);
    for (const std::uint32_t k : held) {
        ZEL_ASSERT(k < n);
        is_held.set(k);
    }
    return is_held;
}

} // namespace

StarHessian star_hessian_structure(const Builder& arena, std::uint32_t o, std::span<const std::uint32_t> held) {
    StarHessian h;
    h.value = o;
    h.pattern = hessian_pattern(arena, o);
    const Bits is_held = held_bits(h.pattern.n, held);
    if (is_held.any()) h.pattern = without(h.pattern, is_held);
    h.coloring = color_star(h.pattern.view());
    ZEL_ASSERT(h.coloring.color.size() == h.pattern.n && h.coloring.cell.size() == h.pattern.col.size());
    return h;
}

void star_hessian_derive(Builder& arena, StarHessian& h, const GradientRow* row, std::span<const std::uint32_t> held) {
    const std::uint32_t o = h.value;
    ZEL_ASSERT(!row || row->value == o);
    AdjointTable table;
    GradientRow g = row ? *row : gradient_row(arena, o, table);
    const std::size_t n = g.partial.size();
    ZEL_ASSERT(n == h.pattern.n);
    const Bits is_held = held_bits(n, held);
    const BigVector<std::uint64_t>& source = h.coloring.source;
    // A held symbol has a colour of its own above the others' for the sweeps, which seed none:
    // in a colour's product, row k sums H(k, j) over that colour's symbols j alone.
    BigVector<std::uint64_t> seeded = h.coloring.color;
    for (auto k = is_held.find_first(); k != Bits::npos; k = is_held.find_next(k)) seeded[k] = h.coloring.colors;

    // Slots ascend by colour, then row: colour c's are one stretch, starting where the previous
    // colour's ended.
    h.compressed.resize(source.size());
    std::size_t slot = 0;
    sweep_colors(arena, g.partial, seeded, h.coloring.colors, table, [&](std::size_t c, const GradientRow& p) {
        for (; slot < source.size() && source[slot] / n == c; ++slot) h.compressed[slot] = p.partial[source[slot] % n];
    });
    ZEL_ASSERT(slot == source.size());
    h.partial = std::move(g.partial);
}

const StarHessian& star_hessian_block(EquationState& eq) {
    ZEL_ASSERT(!eq.outputs.empty());
    // Like plan preparation: no symbol may appear once derivatives exist.
    eq.arena->seal();
    if (!eq.star_hessian) {
        auto slot = std::make_shared<StarHessianSlot>();
        slot->block = std::make_shared<const StarHessian>(
            star_hessian_structure(*eq.arena, eq.outputs.front(), eq.star_held));
        eq.star_hessian = std::move(slot);
    }
    return *eq.star_hessian->block;
}

PlanRoots star_roots(const StarHessian& h, bool entries_only) {
    PlanRoots r;
    if (!entries_only) {
        r.values.reserve(1 + h.partial.size() + h.compressed.size());
        r.values.push_back(h.value);
        r.values.insert(r.values.end(), h.partial.begin(), h.partial.end());
    }
    r.values.insert(r.values.end(), h.compressed.begin(), h.compressed.end());
    return r;
}

StarHessianRun star_hessian_run(EquationState& eq, bool entries_only) {
    star_hessian_block(eq);
    StarHessianSlot& slot = *eq.star_hessian;
    if (!slot.derived) {
        // A sweep without the interpreter lock may hold the structure-only block: the derivatives
        // go into a block of their own, which then replaces it.
        auto whole = std::make_shared<StarHessian>(*slot.block);
        const std::uint32_t o = whole->value;
        star_hessian_derive(*eq.arena, *whole, eq.known_gradient(o), eq.star_held);
        detail::count_derivative_block();
        slot.block = std::move(whole);
        slot.derived = true;
    }
    const bool contract = eq.options.codegen.contract;
    if (slot.contract != contract) {
        slot.program = slot.entries = nullptr;
        reset_star_kernel(eq);
        slot.contract = contract;
    }
    std::shared_ptr<const Program>& program = entries_only ? slot.entries : slot.program;
    if (!program) {
        // The plan's fusion follows the equation's option, as the HESSIAN plan's does, so a
        // product entry that is a node of that plan too takes its bits.
        program = std::make_shared<const Program>(
            lower(plan_steps(*eq.arena, star_roots(*slot.block, entries_only), contract), *eq.arena));
    }
    return StarHessianRun{slot.block, program, entries_only ? slot.kernel : nullptr};
}

void reset_star_kernel(EquationState& eq) noexcept {
    if (!eq.star_hessian) return;
    StarHessianSlot& slot = *eq.star_hessian;
    slot.pending = {};
    slot.kernel = nullptr;
    slot.refused = false;
    slot.counted = 0;
}

namespace {

/// `run`'s program at one point, through its looped form where it has one; the roots' values are
/// then at `single_point(*run.program).roots` of the returned tape.
const double* run_star(const StarHessianRun& run, std::span<const double* const> inputs) {
    ZEL_ASSERT(single_point(*run.program).inputs <= inputs.size());
    double* tape = detail::scratch().arena_tape.reserve(single_point(*run.program).slots);
    run_single_point(*run.program, inputs.data(), tape);
    return tape;
}

/// Direct recovery: CSR value p is colour slot `cell[p]`'s product entry, `slot(k)` for slot k;
/// `data[k]` takes non-zero `read[k]`, or non-zero k when `read` is empty.
template <class Slot>
void recover(const BigVector<std::uint64_t>& cell, std::span<const std::uint64_t> read, double* data, Slot slot) {
    if (read.empty())
        for (std::size_t p = 0; p < cell.size(); ++p) data[p] = slot(cell[p]);
    else
        for (std::size_t k = 0; k < read.size(); ++k) data[k] = slot(cell[read[k]]);
}

} // namespace

void sweep_star_hessian(const StarHessianRun& run, std::span<const double* const> inputs, double& value,
                        double* gradient, double* data) {
    const StarHessian& h = *run.block;
    const std::size_t n = h.partial.size();
    ZEL_ASSERT(inputs.size() == n);
    const double* tape = run_star(run, inputs);
    const std::uint32_t* root = single_point(*run.program).roots.data();
    value = tape[root[0]];
    const std::uint32_t* partial = root + 1;
    for (std::size_t j = 0; j < n; ++j) gradient[j] = tape[partial[j]];
    const std::uint32_t* compressed = partial + n;
    recover(h.coloring.cell, {}, data, [&](std::uint64_t k) { return tape[compressed[k]]; });
}

void sweep_star_entries(const StarHessianRun& run, std::span<const double* const> inputs,
                        std::span<const std::uint64_t> read, double* data) {
    const StarHessian& h = *run.block;
    ZEL_ASSERT(inputs.size() == h.partial.size());
    if (run.kernel) {
        // The kernel writes root k (slot k's product entry) through the k-th value column.
        const std::size_t slots = h.compressed.size();
        double* entries = detail::scratch().tape.reserve(slots);
        // The columns change only when the thread's buffer moves or the count changes.
        thread_local std::vector<double*> column;
        if (column.size() != slots || (slots && column.front() != entries)) {
            column.resize(slots);
            for (std::size_t k = 0; k < slots; ++k) column[k] = entries + k;
        }
        double* none = nullptr;
        run.kernel->entry(inputs.data(), column.data(), &none, &none, 1);
        recover(h.coloring.cell, read, data, [&](std::uint64_t k) { return entries[k]; });
        return;
    }
    const double* tape = run_star(run, inputs);
    const std::uint32_t* compressed = single_point(*run.program).roots.data();
    ZEL_ASSERT(single_point(*run.program).roots.size() == h.compressed.size());
    recover(h.coloring.cell, read, data, [&](std::uint64_t k) { return tape[compressed[k]]; });
}

} // namespace zel::rt
