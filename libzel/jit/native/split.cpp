// Splitting: a plan's steps cut into parts of bounded weight, each of which emission makes a
// function of its own, and the scratch slots through which a value computed in one part reaches
// the later parts that read it. LLVM's code generation grows faster than linearly with the size
// of one function (instruction scheduling over one long block, register allocation over many
// live values), so one function for a plan of 10^4 steps or more costs seconds; parts of bounded
// size keep compile time in proportion to the plan's steps.
//
// Leaves never cross a cut: a later part loads its input column or makes its number again. A
// slot is written by the part that computes its value and read by later parts; it is free again
// from the part after the last one that reads it, since a part may write its own values before
// it has read all of its operands.
//
// The plan is checked here as well, once, before any code exists: every step names a node of the
// plan and reads only nodes an earlier step wrote, every leaf names an input, every root is
// written by some step.
#include <algorithm>
#include <atomic>
#include <string>

#include "native.hpp"
#include "zel/plan_view.hpp"

namespace zel::jit::native {

namespace {

using rt::Op;

/// The default bound, and an eighth of it for memory accesses: measured on chains of C library
/// calls (cheapest per step between about 1000 and 3000, dearer below for the cost of each
/// function) and on the Rosenbrock gradient, whose columns dominate (cheapest near 100 to 150
/// accesses per part, three times dearer per step at 400).
constexpr std::uint64_t default_part_weight = 1000;

std::atomic<std::uint64_t> part_weight_bound{default_part_weight};

/// What a step costs LLVM, roughly in instructions: the rules are a few compares and selects,
/// and a C library call spills what is live across it.
std::uint64_t weight(const rt::PlanView& g, const rt::Step& s) noexcept {
    if (s.left != rt::no_node) return 1;
    switch (rt::kind(g.op(s.node))) {
    case rt::OpKind::leaf: return g.op(s.node) == Op::constant ? 0 : 1;
    case rt::OpKind::exact: return 1;
    case rt::OpKind::libm: return 4;
    case rt::OpKind::rule: return 4;
    }
    return 1;
}

bool is_leaf(Op op) noexcept { return rt::kind(op) == rt::OpKind::leaf; }

Refusal malformed(const char* why) { return Refusal{errc::jit_module, why}; }

/// Whether the plan is cut at all: its whole weight or its memory accesses pass their bounds.
std::expected<bool, Refusal> over_bounds(const rt::Graph<double>& plan, const rt::PlanView& g, std::uint64_t bound,
                                         std::uint64_t access_bound) {
    const std::size_t nodes = plan.nodes.size();
    std::uint64_t total = 0, total_accesses = plan.roots.size();
    for (const rt::Step& st : plan.steps) {
        if (st.node >= nodes) return std::unexpected(malformed("a step names a node the plan does not have"));
        total += weight(g, st);
        total_accesses += st.left == rt::no_node && is_leaf(g.op(st.node)) && g.op(st.node) != Op::constant;
    }
    return total > bound || total_accesses > access_bound;
}

/// Where the parts end: after each step at which a part's weight or memory accesses reach their bound.
std::vector<Split::Part> cut(const rt::Graph<double>& plan, const rt::PlanView& g, std::uint64_t bound,
                             std::uint64_t access_bound) {
    const std::size_t nodes = plan.nodes.size();
    const std::size_t steps = plan.steps.size();
    constexpr std::uint32_t none = no_slot;
    std::vector<std::uint32_t> root_uses(nodes, 0);
    for (std::uint32_t r : plan.roots)
        if (r < nodes) ++root_uses[r];
    std::vector<Split::Part> parts;
    // Per node: the part that wrote it, and the last part that loaded it (a leaf's column or an
    // earlier part's slot).
    std::vector<std::uint32_t> wrote(nodes, none), loaded(nodes, none);
    std::uint32_t part = 0;
    std::size_t begin = 0;
    std::uint64_t carried = 0, accesses = 0;
    for (std::size_t i = 0; i < steps; ++i) {
        const rt::Step& st = plan.steps[i];
        std::uint32_t reads[3];
        const unsigned n = g.reads(st, reads);
        for (unsigned k = 0; k < n; ++k) {
            const std::uint32_t r = reads[k];
            if (r >= nodes || loaded[r] == part) continue;
            const Op op = g.op(r);
            if (op == Op::constant || (!is_leaf(op) && (wrote[r] == none || wrote[r] == part))) continue;
            loaded[r] = part;
            ++accesses;
        }
        if (st.left == rt::no_node && is_leaf(g.op(st.node)) && g.op(st.node) != Op::constant) {
            loaded[st.node] = part;
            ++accesses;
        }
        accesses += root_uses[st.node];
        wrote[st.node] = part;
        carried += weight(g, st);
        // The end of the plan closes the last part, however small.
        if ((carried >= bound || accesses >= access_bound) && i + 1 < steps) {
            parts.push_back({begin, i + 1});
            begin = i + 1;
            carried = accesses = 0;
            ++part;
        }
    }
    parts.push_back({begin, steps});
    return parts;
}

/// Per node, the first part that writes it and the step that last does.
struct Writes {
    std::vector<std::uint32_t> first_part;
    std::vector<std::size_t> last_step;  ///< the plan's step count for a node no step writes
};

/// Which later part last reads each value from an earlier one (into `s.last_reader`), and who writes it.
std::expected<Writes, Refusal> trace(const rt::Graph<double>& plan, const rt::PlanView& g, Split& s) {
    const std::size_t nodes = plan.nodes.size();
    const std::size_t steps = plan.steps.size();
    constexpr std::uint32_t none = no_slot;
    // The part that last wrote each node, and the last part that reads it from an earlier one.
    std::vector<std::uint32_t> written(nodes, none);
    Writes w{std::vector<std::uint32_t>(nodes, none), std::vector<std::size_t>(nodes, steps)};
    std::vector<std::uint32_t>& last_read = s.last_reader;
    for (std::uint32_t p = 0; p < s.parts.size(); ++p)
        for (std::size_t i = s.parts[p].begin; i < s.parts[p].end; ++i) {
            const rt::Step& st = plan.steps[i];
            std::uint32_t reads[3];
            const unsigned n = g.reads(st, reads);
            for (unsigned k = 0; k < n; ++k) {
                const std::uint32_t r = reads[k];
                if (r >= nodes || written[r] == none)
                    return std::unexpected(malformed(st.left != rt::no_node ? "a fused step reads a node no earlier step wrote"
                                                                            : "a step reads a node no earlier step wrote"));
                if (written[r] < p && !is_leaf(g.op(r))) last_read[r] = p;
            }
            const Op op = g.op(st.node);
            if (st.left == rt::no_node && (op == Op::var || op == Op::seed) && g.input_of(st.node) >= plan.inputs())
                return std::unexpected(malformed("a leaf reads an input the plan does not have"));
            written[st.node] = p;
            if (w.first_part[st.node] == none) w.first_part[st.node] = p;
            w.last_step[st.node] = i;
        }
    return w;
}

/// After which step each root is stored: the last one that writes it.
std::expected<void, Refusal> store_roots(const rt::Graph<double>& plan, const Writes& w, Split& s) {
    const std::size_t nodes = plan.nodes.size();
    const std::size_t steps = plan.steps.size();
    for (std::uint32_t k = 0; k < plan.roots.size(); ++k) {
        const std::uint32_t r = plan.roots[k];
        if (r >= nodes || w.last_step[r] == steps)
            return std::unexpected(malformed("a root is not computed by any step"));
        s.root_stores.push_back({w.last_step[r], k});
    }
    std::stable_sort(s.root_stores.begin(), s.root_stores.end(),
                     [](const Split::RootStore& a, const Split::RootStore& b) { return a.step < b.step; });
    return {};
}

/// Which slot each crossing value holds, from the first part that writes it to its last reader.
void assign_slots(const Writes& w, Split& s) {
    constexpr std::uint32_t none = no_slot;
    const std::size_t nodes = s.last_reader.size();
    const std::vector<std::uint32_t>& last_read = s.last_reader;
    std::vector<std::vector<std::uint32_t>> taken(s.parts.size()), freed(s.parts.size() + 1);
    for (std::uint32_t n = 0; n < nodes; ++n)
        if (last_read[n] != none) {
            taken[w.first_part[n]].push_back(n);
            freed[last_read[n] + 1].push_back(n);
        }
    std::vector<std::uint32_t> free_slots;
    for (std::size_t p = 0; p < s.parts.size(); ++p) {
        for (std::uint32_t n : freed[p]) free_slots.push_back(s.slot[n]);
        for (std::uint32_t n : taken[p]) {
            if (free_slots.empty()) {
                s.slot[n] = s.slots++;
            } else {
                s.slot[n] = free_slots.back();
                free_slots.pop_back();
            }
        }
    }
}

} // namespace

std::uint64_t part_weight() noexcept { return part_weight_bound.load(std::memory_order_relaxed); }

std::expected<Split, Refusal> split(const rt::Graph<double>& plan, std::uint64_t bound) {
    const rt::PlanView g(plan);
    const std::size_t nodes = plan.nodes.size();
    Split s;
    s.slot.assign(nodes, no_slot);
    s.last_reader.assign(nodes, no_slot);

    // Parts, in step order, each closed once its weight or its memory accesses reach their
    // bounds. Memory accesses are bounded apart: LLVM's instruction scheduler orders every
    // access to a column against the others (it cannot tell columns apart), at a cost that
    // grows with the square of their number in a stretch of code without calls.
    const std::uint64_t access_bound = std::max<std::uint64_t>(1, bound / 8);
    auto over = over_bounds(plan, g, bound, access_bound);
    if (!over) return std::unexpected(std::move(over.error()));
    if (*over)
        s.parts = cut(plan, g, bound, access_bound);
    else
        s.parts.push_back({0, plan.steps.size()});

    auto writes = trace(plan, g, s);
    if (!writes) return std::unexpected(std::move(writes.error()));
    // Roots are stored after the last step that writes them.
    if (auto stored = store_roots(plan, *writes, s); !stored) return std::unexpected(std::move(stored.error()));
    assign_slots(*writes, s);
    return s;
}

} // namespace zel::jit::native

/// Sets the weight bound of one part of a split kernel for the compilations that start after
/// it, and returns the previous bound; 0 restores the default. Tests use it to cut small plans
/// into many parts. Not part of the JIT's interface.
extern "C" __attribute__((visibility("default"))) std::uint64_t zel_jit_part_weight(std::uint64_t bound) {
    using namespace zel::jit::native;
    return part_weight_bound.exchange(bound == 0 ? default_part_weight : bound, std::memory_order_relaxed);
}
