// Lowering a plan into the interpreter's program: constant pool, slot numbers by liveness,
// instructions with their operation inside.
#include "rt/interpreter/lowering.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "zel/big_memory.hpp"
#include "zel/corelib.hpp"
#include "zel/invariant.hpp"
#include "zel/plan_view.hpp"
#include "rt/arena_view.hpp"
#include "rt/interpreter/loop_lowering.hpp"

namespace zel::rt {

namespace {

constexpr std::uint32_t unread = std::numeric_limits<std::uint32_t>::max();

/// A program with the plan's input and group counts, and nothing in it yet.
Program empty_program(const Graph<double>& plan) {
    Program p;
    p.inputs = plan.inputs();
    p.value_count = plan.value_count;
    p.first_count = plan.first_count;
    p.second_count = plan.second_count;
    return p;
}

/// What one step of the plan becomes: the code of its instruction and the steps whose values it
/// reads, or nothing (`code::halt`): a constant, a negation every reader folded in, the second
/// half of a sine–cosine pair. Steps are named by their position in the plan, so every table
/// below is as long as the plan, not as the arena.
struct Form {
    std::uint16_t code = code::halt;
    std::uint8_t reads = 0;
    std::uint32_t step = 0;           ///< whose value the instruction writes to `dst`
    std::uint32_t partner = unread;   ///< sincos: the cosine's step, written to slot b
    std::uint32_t operand[3] = {};    ///< steps read (for `input`: operand[0] is the input position)
};
static_assert(sizeof(Form) == 24 && code::count <= 0xFFFF, "one form a step: 24 bytes, the code in 16 bits");

/// Fills `at` with the position of each node's step: a table as long as the arena (`nodes`
/// long), and the only one.
void step_positions(const Graph<double>& plan, std::span<std::uint32_t> at) {
    std::fill(at.begin(), at.end(), unread);
    for (std::uint32_t i = 0; i < plan.steps.size(); ++i) at[plan.steps[i].node] = i;
}

/// The instruction step i would be on its own.
template <class View>
Form plain_form(const View& g, const Step& s, std::uint32_t i, std::span<const std::uint32_t> at) {
    Form f;
    f.step = i;
    const Op op = g.op(s.node);
    if (s.left == no_node && op == Op::constant) return f;  // in the pool
    if (s.left == no_node && (op == Op::var || op == Op::seed)) {
        f.code = code::input;
        f.operand[0] = static_cast<std::uint32_t>(g.input_of(s.node));
        return f;
    }
    f.code = s.left != no_node ? (s.negate ? code::fnma : code::fma) : static_cast<std::uint32_t>(op);
    f.reads = g.reads(s, f.operand);
    for (unsigned j = 0; j < f.reads; ++j) {
        f.operand[j] = at[f.operand[j]];
        ZEL_ASSERT(f.operand[j] < i);  // operands precede users
    }
    return f;
}

/// Folds negations into the additions, products and fused steps that read them (dropping those
/// nothing reads any more) and pairs sines with cosines of the same operand. `work` holds three
/// tables as long as the plan.
void compact(BigVector<Form>& form, std::span<const std::uint32_t> roots, std::uint32_t* work) {
    const auto steps = static_cast<std::uint32_t>(form.size());
    const auto is = [](const Form& f, Op op) { return f.code == static_cast<std::uint32_t>(op); };
    const std::span<std::uint32_t> sin_of(work, steps), cos_of(work + steps, steps);  // operand -> step
    std::fill(sin_of.begin(), sin_of.end(), unread);
    std::fill(cos_of.begin(), cos_of.end(), unread);
    for (std::uint32_t i = 0; i < steps; ++i) {
        Form& f = form[i];
        if (is(f, Op::sin)) sin_of[f.operand[0]] = i;
        if (is(f, Op::cos)) cos_of[f.operand[0]] = i;
        if (const std::uint32_t first = code::negated_forms(f.code); first != code::halt) {
            std::uint32_t mask = 0;
            for (unsigned j = 0; j < f.reads; ++j)
                if (const Form& x = form[f.operand[j]]; is(x, Op::neg)) {
                    f.operand[j] = x.operand[0];
                    mask |= 1u << j;
                }
            if (mask != 0) f.code = first + mask - 1;
        }
    }
    // A sine and a cosine of one operand: one instruction where the first of them was.
    for (std::uint32_t i = 0; i < steps; ++i) {
        const Form f = form[i];
        const bool sine = is(f, Op::sin);
        if (!sine && !is(f, Op::cos)) continue;
        const std::uint32_t other = sine ? cos_of[f.operand[0]] : sin_of[f.operand[0]];
        if (other == unread || other < i) continue;
        form[i].code = code::sincos;
        form[i].step = sine ? i : other;
        form[i].partner = sine ? other : i;
        form[other].code = code::halt;
    }
    // Negations nobody reads any more go; last reader first, so a dropped instruction's own
    // reads are never counted.
    const std::span<std::uint32_t> readers(work + 2 * std::size_t{steps}, steps);
    std::fill(readers.begin(), readers.end(), 0u);
    for (const std::uint32_t r : roots) ++readers[r];
    for (std::uint32_t i = steps; i-- > 0;) {
        Form& f = form[i];
        if (is(f, Op::neg) && readers[i] == 0) f.code = code::halt;
        for (unsigned j = 0; j < f.reads && f.code != code::halt; ++j) ++readers[f.operand[j]];
    }
}

/// Runs of inputs into consecutive slots from consecutive columns become one instruction.
void merge_inputs(BigVector<Instr>& list) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < list.size();) {
        std::size_t j = i + 1;
        if (list[i].code == code::input)
            while (j < list.size() && list[j].code == code::input && list[j].dst == list[i].dst + (j - i) &&
                   list[j].a == list[i].a + (j - i))
                ++j;
        if (j - i > 1)
            list[out++] = Instr{code::inputs, list[i].dst, list[i].a, static_cast<std::uint32_t>(j - i), 0};
        else
            list[out++] = list[i];
        i = j;
    }
    list.resize(out);
}

/// Below this many steps no template can repay its search: it needs 8 instances of at least one
/// step each, and a plan this small runs in about the time the search takes.
constexpr std::uint32_t loop_search_steps = 64;

/// The looped program of a plan whose steps repeat, or none. Reads the forms before compact
/// folds them: each step as itself.
template <class View>
std::shared_ptr<const Looped> looped_program(const View& g, const Graph<double>& plan, std::span<const Form> form,
                                             std::span<const std::uint32_t> roots, const Program& plain) {
    const auto steps = static_cast<std::uint32_t>(form.size());
    if (steps < loop_search_steps) return nullptr;
    // Every shape is written once, never cleared first; constants keep their number in `values`.
    BigVector<StepShape> shapes;
    std::vector<double> values;
    std::size_t computing = 0;
    {
        auto put = assign_ahead(shapes, steps);
        for (std::uint32_t i = 0; i < steps; ++i) {
            const Form& f = form[i];
            StepShape s;
            if (f.code == code::halt) {  // a constant: nothing else is halted before compact
                s.code = static_cast<std::uint32_t>(Op::constant);
                s.operand[0] = static_cast<std::uint32_t>(values.size());
                values.push_back(g.value(plan.steps[i].node));
            } else {
                s.code = f.code;
                s.reads = f.reads;
                std::copy_n(f.operand, 3, s.operand);
                computing += f.reads > 0;
            }
            put.push_back(s);
        }
    }
    const Repetition found = find_repetition(shapes, roots, covered_to_loop(computing));
    if (!worth_looping(found, computing)) return nullptr;
    std::shared_ptr<Looped> looped = lower_looped(shapes, values, roots, found, plain);
    merge_inputs(looped->point.code);  // the symbols lead, one after another
    return looped;
}

} // namespace

namespace {

/// Lowering through either view of the plan's nodes: its own table, or the arena it was built
/// from (`nodes` records either way).
template <class View>
Program lower_with(const View& g, std::size_t nodes, const Graph<double>& plan, bool compact_form) {
    Program p = empty_program(plan);
    const auto steps = static_cast<std::uint32_t>(plan.steps.size());
    std::vector<std::uint32_t> roots;  // as steps
    BigVector<Form> form;
    // The work tables take turns in one buffer: the step positions (as long as the arena), then
    // compact's three, then the slots and last reads. A page touched for the first time costs
    // more than most of the work done on it, so later tables reuse the earlier ones' pages.
    MappedArray<std::uint32_t> work;
    work.reserve(std::max<std::size_t>({nodes, 3 * std::size_t{steps}, 1}));
    {
        const std::span<std::uint32_t> at(work.data(), nodes);
        step_positions(plan, at);
        roots.reserve(plan.roots.size());
        for (const std::uint32_t r : plan.roots) {
            ZEL_ASSERT(at[r] != unread);
            roots.push_back(at[r]);
        }
        auto forms = assign_ahead(form, steps);
        for (std::uint32_t i = 0; i < steps; ++i) forms.push_back(plain_form(g, plan.steps[i], i, at));
    }
    p.looped = looped_program(g, plan, form, roots, p);
    if (compact_form) compact(form, roots, work.data());

    // Constants first: their slots lead the tape and are filled once per sweep, never written.
    const std::span<std::uint32_t> slot_of(work.data(), steps);
    std::fill(slot_of.begin(), slot_of.end(), no_node);
    for (std::uint32_t i = 0; i < steps; ++i)
        if (const Step& s = plan.steps[i]; s.left == no_node && g.op(s.node) == Op::constant) {
            slot_of[i] = static_cast<std::uint32_t>(p.constants.size());
            p.constants.push_back(g.value(s.node));
        }
    const auto pool = static_cast<std::uint32_t>(p.constants.size());

    // The last instruction reading each step; roots are read after the last one.
    const std::span<std::uint32_t> last_read(work.data() + steps, steps);
    std::fill(last_read.begin(), last_read.end(), unread);
    for (std::uint32_t i = 0; i < steps; ++i)
        for (unsigned j = 0; j < form[i].reads && form[i].code != code::halt; ++j) last_read[form[i].operand[j]] = i;
    for (const std::uint32_t r : roots) last_read[r] = steps;

    std::vector<std::uint32_t> free_slots;  // a stack: the slot freed last is the warmest
    std::uint32_t next = pool;
    auto release = [&](std::uint32_t step) {
        if (compact_form && slot_of[step] >= pool) free_slots.push_back(slot_of[step]);
    };
    auto take = [&](std::uint32_t step) {
        std::uint32_t slot;
        if (compact_form && !free_slots.empty()) {
            slot = free_slots.back();
            free_slots.pop_back();
        } else {
            slot = next++;
        }
        return slot_of[step] = slot;
    };

    // One instruction per form that computes, and the halt.
    const auto computing = std::ranges::count_if(form, [](const Form& f) { return f.code != code::halt; });
    auto program = assign_ahead(p.code, static_cast<std::size_t>(computing) + 1);
    for (std::uint32_t i = 0; i < steps; ++i) {
        const Form& f = form[i];
        if (f.code == code::halt) continue;
        Instr in;
        in.code = f.code;
        if (f.code == code::input) {
            in.a = f.operand[0];
            ZEL_ASSERT(in.a < p.inputs);
        }
        std::uint32_t* operand[3] = {&in.a, &in.b, &in.c};
        for (unsigned j = 0; j < f.reads; ++j) *operand[j] = slot_of[f.operand[j]];
        // Operands read for the last time give their slots back before the result takes one:
        // an instruction reads all its operands before it writes, so it may overwrite one.
        for (unsigned j = 0; j < f.reads; ++j) {
            bool repeated = false;
            for (unsigned m = 0; m < j; ++m) repeated |= f.operand[m] == f.operand[j];
            if (!repeated && last_read[f.operand[j]] == i) release(f.operand[j]);
        }
        in.dst = take(f.step);
        if (f.partner != unread) in.b = take(f.partner);
        program.push_back(in);
        if (last_read[f.step] == unread) release(f.step);  // computed, never read
        if (f.partner != unread && last_read[f.partner] == unread) release(f.partner);
    }
    if (compact_form) merge_inputs(p.code);  // fewer instructions, in the same buffer
    program.push_back(Instr{});  // halt
    p.slots = next;

    p.roots.reserve(roots.size());
    for (const std::uint32_t r : roots) p.roots.push_back(slot_of[r]);
    return p;
}

} // namespace

Program lower(const Graph<double>& plan, bool compact_form) {
    return lower_with(PlanView(plan), plan.nodes.size(), plan, compact_form);
}

Program lower(const Graph<double>& plan, const Builder& arena, bool compact_form) {
    return lower_with(ArenaView(arena), arena.size(), plan, compact_form);
}

Program lower_in_place(const Graph<double>& plan, std::vector<std::uint32_t>& step_of) {
    const PlanView g(plan);
    Program p = empty_program(plan);
    p.slots = static_cast<std::uint32_t>(plan.nodes.size());
    step_of.clear();
    p.code.reserve(plan.steps.size() + 1);
    for (std::uint32_t i = 0; i < plan.steps.size(); ++i) {
        const Step& s = plan.steps[i];
        Instr in;
        in.dst = s.node;
        if (s.left != no_node) {
            in.code = s.negate ? code::fnma : code::fma;
            in.a = s.left;
            in.b = s.right;
            in.c = s.addend;
        } else if (const Op op = g.op(s.node); op == Op::constant) {
            p.constants.push_back(g.value(s.node));
            p.constant_slots.push_back(s.node);
            continue;
        } else if (op == Op::var || op == Op::seed) {
            in.code = code::input;
            in.a = static_cast<std::uint32_t>(g.input_of(s.node));
            ZEL_ASSERT(in.a < p.inputs);
        } else {
            in.code = static_cast<std::uint32_t>(op);
            std::uint32_t r[3];
            const unsigned k = g.reads(s, r);
            std::uint32_t* operand[3] = {&in.a, &in.b, &in.c};
            for (unsigned j = 0; j < k; ++j) *operand[j] = r[j];
        }
        step_of.push_back(i);
        p.code.push_back(in);
    }
    p.code.push_back(Instr{});  // halt
    p.roots.assign(plan.roots.begin(), plan.roots.end());
    return p;
}

} // namespace zel::rt
