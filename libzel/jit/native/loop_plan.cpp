// Loop planning: a plan whose steps repeat becomes a sequence of loops, one per run of units of
// one form, so that emission writes each form's operations once however many instances it has.
//
// The core library's search (find_repetition) gives the templates and their instance tables.
// Every step outside an instance is a unit of its own, of a one-operation form named by its
// operation: the links of a long accumulation are then many instances of one "add", each reading
// the link before it. Units are ordered by level (one more than the highest level of what they
// read; leaves at 0), and within a level by form, a form that the previous level ended with
// first and one that goes on in the next level last; adjacent runs of one form merge into one
// loop. Units of one level read nothing of each other, so a loop made of one level's units may
// run its instances in any grouping (several in the lanes of one vector); a loop merged over
// several levels runs its instances one after another, in the order the levels give, which is
// the order of the unrolled plan for every chain (a link's level is above the link it reads).
//
// Every value a unit hands on lives in a slot of the pass's scratch memory: the constants first
// (one slot per distinct number), then one slot per input, then the units' results, each loop's
// heads in consecutive slots, so that a later loop reading them in order reads them contiguously.
// Each instance computes exactly its steps, with the plan's fusion: the loops give the unrolled
// plan's bits.
//
// When loops pay. They keep code size and compile time flat in the number of instances, but
// every value between units goes through memory, where the plain kernel keeps it in registers,
// and passes of several points then move several lanes per value. Measured (the 20-20-1 tanh
// network, the Rosenbrock chain, the Bratu norm): below a few thousand steps the plain kernel
// compiles quickly and runs at least as fast; at one point, loops whose inputs are mostly read
// in runs beat it (its code streams from the second-level cache), and loops that gather most
// inputs lose to it up to about two and a half times (the tanh network's Hessian gathers nine
// reads in ten: its weights are numbers of their own; the Rosenbrock Hessian three in ten); with
// several points a pass the plain kernel wins wherever its compile time is bearable. So: a plan
// of loop_steps() steps or more always loops; a smaller one only at one point a pass, from
// min_steps, and with at most half of its instances' input reads gathered.
#include <algorithm>
#include <atomic>
#include <bit>
#include <unordered_map>

#include "native.hpp"
#include "zel/plan_view.hpp"

namespace zel::jit::native {

namespace {

constexpr std::uint32_t none = 0xFFFF'FFFFu;
/// The default of loop_steps(): about two seconds of the plain kernel's compile time.
constexpr std::uint64_t default_loop_steps = 32768;
/// Below this many steps a plan loops only from loop_steps() (a test's bound).
constexpr std::uint64_t min_steps = 4096;

std::atomic<std::uint64_t> loop_steps_bound{default_loop_steps};
/// A loop splits into at most this many stretches of inputs read in runs; beyond, it gathers.
constexpr std::size_t max_stretches = 8;

bool is_leaf(rt::Op op) noexcept { return rt::kind(op) == rt::OpKind::leaf; }

} // namespace

std::uint64_t loop_steps() noexcept { return loop_steps_bound.load(std::memory_order_relaxed); }

std::optional<LoopPlan> plan_loops(const rt::Graph<double>& plan, std::uint32_t lanes, std::uint32_t vector_lanes) {
    const rt::PlanView g(plan);
    const auto n = static_cast<std::uint32_t>(plan.steps.size());
    const bool always = n >= loop_steps();
    if (!always && (lanes > 1 || n < min_steps)) return std::nullopt;
    if (lanes > 1) vector_lanes = 1;  // a vector's lanes are points

    // The steps as the search sees them. A node written by two steps (no plan does this; a
    // hand-made one might) keeps the kernel's plain form.
    std::vector<std::uint32_t> at(plan.nodes.size(), none);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (at[plan.steps[i].node] != none) return std::nullopt;
        at[plan.steps[i].node] = i;
    }
    std::vector<rt::StepShape> shapes(n);
    std::size_t computing = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const rt::Step& s = plan.steps[i];
        rt::StepShape& shape = shapes[i];
        const rt::Op op = g.op(s.node);
        shape.code = s.left != rt::no_node ? (s.negate ? rt::shape_code::fnma : rt::shape_code::fma)
                                           : static_cast<std::uint32_t>(op);
        if (s.left == rt::no_node && is_leaf(op)) continue;
        std::uint32_t r[3];
        shape.reads = g.reads(s, r);
        for (std::uint32_t j = 0; j < shape.reads; ++j) {
            shape.operand[j] = at[r[j]];
            if (shape.operand[j] >= i) return std::nullopt;  // split() refuses such a plan
        }
        ++computing;
    }
    std::vector<std::uint32_t> roots;
    roots.reserve(plan.roots.size());
    for (const std::uint32_t r : plan.roots) {
        if (at[r] == none) return std::nullopt;
        roots.push_back(at[r]);
    }
    const rt::Repetition found = rt::find_repetition(shapes, roots);
    // Loops pay where templates do most of the work; otherwise the plain kernel is as fast.
    if (found.templates.empty() || 2 * found.covered < computing) return std::nullopt;

    LoopPlan lp;
    // Forms: the templates, then one per operation code and read count of the remainder.
    std::vector<std::uint32_t> owner(n, none), instance(n, 0);
    for (std::uint32_t t = 0; t < found.templates.size(); ++t) {
        const rt::Template& tp = found.templates[t];
        const std::size_t ops = tp.ops.size();
        LoopPlan::Form form;
        form.ops = tp.ops;
        form.inputs = tp.inputs;
        form.steps.assign(tp.members.begin(), tp.members.begin() + static_cast<std::ptrdiff_t>(ops));
        lp.forms.push_back(std::move(form));
        for (std::size_t k = 0; k < tp.instances(); ++k)
            for (std::size_t m = 0; m < ops; ++m) {
                owner[tp.members[k * ops + m]] = t;
                instance[tp.members[k * ops + m]] = static_cast<std::uint32_t>(k);
            }
    }
    std::unordered_map<std::uint64_t, std::uint32_t> remainder_form;
    const auto form_of = [&](std::uint32_t i) {
        if (owner[i] != none) return owner[i];
        const rt::StepShape& s = shapes[i];
        auto [it, fresh] = remainder_form.try_emplace(std::uint64_t{s.code} << 8 | s.reads,
                                                      static_cast<std::uint32_t>(lp.forms.size()));
        if (fresh) {
            LoopPlan::Form form;
            rt::TemplateOp op;
            op.code = s.code;
            op.reads = s.reads;
            for (std::uint32_t j = 0; j < s.reads; ++j) op.operand[j] = rt::template_input | j;
            form.ops.push_back(op);
            form.inputs = s.reads;
            form.steps.push_back(i);
            lp.forms.push_back(std::move(form));
        }
        return it->second;
    };
    const auto is_unit = [&](std::uint32_t i) {
        return shapes[i].reads > 0 && (owner[i] == none || found.templates[owner[i]].heads[instance[i]] == i);
    };
    // What unit i reads, in its form's input order.
    const auto sources = [&](std::uint32_t i) -> std::span<const std::uint32_t> {
        if (owner[i] == none) return {shapes[i].operand, shapes[i].reads};
        const rt::Template& tp = found.templates[owner[i]];
        return {tp.sources.data() + std::size_t{instance[i]} * tp.inputs, tp.inputs};
    };

    // Levels, and the units of each level.
    std::vector<std::uint32_t> level(n, 0), unit_form(n, none);
    std::uint32_t top = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!is_unit(i)) continue;
        std::uint32_t l = 0;
        for (const std::uint32_t src : sources(i)) l = std::max(l, level[src]);
        level[i] = l + 1;
        top = std::max(top, l + 1);
        unit_form[i] = form_of(i);
    }
    std::vector<std::uint32_t> start(std::size_t{top} + 2, 0);
    for (std::uint32_t i = 0; i < n; ++i)
        if (unit_form[i] != none) ++start[level[i] + 1];
    for (std::uint32_t l = 0; l <= top; ++l) start[l + 1] += start[l];
    std::vector<std::uint32_t> units(start[top + 1]);
    {
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (std::uint32_t i = 0; i < n; ++i)
            if (unit_form[i] != none) units[fill[level[i]]++] = i;
    }

    // Within each level: the form the previous level ended with first, forms that go on in the
    // next level last, steps ascending within a form.
    const std::uint32_t vector = std::max<std::uint32_t>(vector_lanes, 1);
    const auto small = [&](std::size_t count) { return vector == 1 || count < 2 * std::size_t{vector}; };
    std::vector<std::uint8_t> in_next(lp.forms.size(), 0);
    std::uint32_t last_form = none;
    std::vector<std::uint32_t> batch_of(n, none);  // unit -> its loop
    for (std::uint32_t l = 1; l <= top; ++l) {
        const auto begin = units.begin() + start[l], end = units.begin() + start[l + 1];
        if (l < top)
            for (std::uint32_t u = start[l + 1]; u < start[l + 2]; ++u) in_next[unit_form[units[u]]] = 1;
        const auto rank = [&](std::uint32_t i) {
            const std::uint32_t f = unit_form[i];
            return f == last_form ? 0 : in_next[f] ? 2 : 1;
        };
        std::sort(begin, end, [&](std::uint32_t a, std::uint32_t b) {
            const int ra = rank(a), rb = rank(b);
            if (ra != rb) return ra < rb;
            if (unit_form[a] != unit_form[b]) return unit_form[a] < unit_form[b];
            return a < b;
        });
        if (l < top)
            for (std::uint32_t u = start[l + 1]; u < start[l + 2]; ++u) in_next[unit_form[units[u]]] = 0;
        // Runs of one form: a loop of their own, or the continuation of the last loop.
        for (auto run = begin; run != end;) {
            const std::uint32_t f = unit_form[*run];
            auto stop = std::find_if(run, end, [&](std::uint32_t i) { return unit_form[i] != f; });
            const auto count = static_cast<std::size_t>(stop - run);
            LoopPlan::Loop* loop = lp.loops.empty() ? nullptr : &lp.loops.back();
            const bool joins = loop && loop->form == f && f == last_form && small(count) &&
                               (loop->in_order || small(loop->units.size()));
            if (!joins) {
                lp.loops.push_back(LoopPlan::Loop{f, {}, {}, {}, 0, false});
                loop = &lp.loops.back();
            } else {
                loop->in_order = true;
            }
            for (auto u = run; u != stop; ++u) {
                loop->units.push_back(*u);
                batch_of[*u] = static_cast<std::uint32_t>(lp.loops.size() - 1);
            }
            last_form = f;
            run = stop;
        }
    }

    // Slots: constants (one per number), inputs, then each loop's heads in order.
    std::vector<std::uint32_t> slot(n, none);
    std::unordered_map<std::uint64_t, std::uint32_t> number_slot;
    for (std::uint32_t i = 0; i < n; ++i) {
        const rt::Step& s = plan.steps[i];
        if (s.left != rt::no_node || g.op(s.node) != rt::Op::constant) continue;
        const double v = g.value(s.node);
        auto [it, fresh] = number_slot.try_emplace(std::bit_cast<std::uint64_t>(v),
                                                   static_cast<std::uint32_t>(lp.constants.size()));
        if (fresh) lp.constants.push_back(v);
        slot[i] = it->second;
    }
    lp.input_base = static_cast<std::uint32_t>(lp.constants.size());
    std::vector<std::uint8_t> read(plan.inputs(), 0);
    for (std::uint32_t i = 0; i < n; ++i) {
        const rt::Step& s = plan.steps[i];
        const rt::Op op = g.op(s.node);
        if (s.left != rt::no_node || (op != rt::Op::var && op != rt::Op::seed)) continue;
        const std::size_t j = g.input_of(s.node);
        if (j >= plan.inputs()) return std::nullopt;  // split() refuses such a plan
        read[j] = 1;
        slot[i] = lp.input_base + static_cast<std::uint32_t>(j);
    }
    for (std::uint32_t j = 0; j < read.size(); ++j)
        if (read[j]) lp.reads.push_back(j);
    std::uint32_t next = lp.input_base + static_cast<std::uint32_t>(plan.inputs());
    for (LoopPlan::Loop& loop : lp.loops) {
        loop.head = next;
        for (const std::uint32_t u : loop.units) slot[u] = next++;
    }
    lp.slots = next;
    // The loops' sources, input by input over the instances (a column per input), and how each
    // input is read. A loop whose inputs run in a few stretches (a sum over instances of an
    // interior loop and its boundary ones, or a loop meeting another's results backwards) becomes
    // a loop per stretch, each reading in runs; only inputs that no few stretches fit are
    // gathered.
    std::uint64_t reads = 0, gathered = 0;
    std::vector<LoopPlan::Loop> stretches;
    stretches.reserve(lp.loops.size());
    for (LoopPlan::Loop& loop : lp.loops) {
        const std::uint32_t inputs = lp.forms[loop.form].inputs;
        const std::size_t m = loop.units.size();
        std::vector<std::uint32_t> column(m * inputs);
        for (std::size_t q = 0; q < m; ++q) {
            const auto src = sources(loop.units[q]);
            for (std::uint32_t r = 0; r < inputs; ++r) column[r * m + q] = slot[src[r]];
        }
        const auto step = [&](std::uint32_t r, std::size_t q) {
            return std::int64_t{column[r * m + q]} - std::int64_t{column[r * m + q - 1]};
        };
        std::vector<std::size_t> cut{0};
        for (std::size_t from = 0; from < m && cut.size() <= max_stretches + 1;) {
            std::size_t to = std::min(m, from + 2);
            const auto runs_on = [&](std::size_t q) {
                for (std::uint32_t r = 0; r < inputs; ++r)
                    if (step(r, q) != step(r, from + 1)) return false;
                return true;
            };
            while (to < m && runs_on(to)) ++to;
            cut.push_back(to);
            from = to;
        }
        if (cut.back() != m || cut.size() > max_stretches + 1) cut = {0, m};
        for (std::size_t k = 0; k + 1 < cut.size(); ++k) {
            const std::size_t from = cut[k], count = cut[k + 1] - from;
            LoopPlan::Loop piece{loop.form, {}, {}, {}, loop.head + static_cast<std::uint32_t>(from), loop.in_order};
            piece.units.assign(loop.units.begin() + static_cast<std::ptrdiff_t>(from),
                               loop.units.begin() + static_cast<std::ptrdiff_t>(from + count));
            piece.sources.resize(count * inputs);
            for (std::uint32_t r = 0; r < inputs; ++r) {
                const std::uint32_t* s = column.data() + r * m + from;
                std::copy(s, s + count, piece.sources.begin() + static_cast<std::ptrdiff_t>(r * count));
                LoopPlan::Read read{true, s[0], count > 1 ? std::int64_t{s[1]} - std::int64_t{s[0]} : 0};
                for (std::size_t q = 2; q < count && read.regular; ++q)
                    read.regular = std::int64_t{s[q]} == std::int64_t{s[0]} + static_cast<std::int64_t>(q) * read.stride;
                piece.reads.push_back(read);
                reads += count;
                gathered += read.regular ? 0 : count;
            }
            stretches.push_back(std::move(piece));
        }
    }
    lp.loops = std::move(stretches);
    if (!always && 2 * gathered > reads) return std::nullopt;
    for (const std::uint32_t r : roots) lp.root_slots.push_back(slot[r]);
    return lp;
}

} // namespace zel::jit::native

/// Sets the steps from which a plan with repeated structure always compiles as loops, for the
/// compilations that start after it, and returns the previous bound; 0 restores the default.
/// Tests use 1 to loop every plan whose templates do most of its work. Not part of the JIT's
/// interface.
extern "C" __attribute__((visibility("default"))) std::uint64_t zel_jit_loop_steps(std::uint64_t bound) {
    using namespace zel::jit::native;
    return loop_steps_bound.exchange(bound == 0 ? default_loop_steps : bound, std::memory_order_relaxed);
}
