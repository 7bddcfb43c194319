// Lowering a plan into the interpreter's program: constant pool, slot numbers by liveness,
// instructions with their operation inside.
#include "rt/program.hpp"

#include <algorithm>
#include <limits>

#include "zel/invariant.hpp"
#include "zel/plan_view.hpp"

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

/// What one step of the plan becomes: the code of its instruction and the nodes it reads, or
/// nothing (`code::halt`): a constant, a negation every reader folded in, the second half of a
/// sine–cosine pair.
struct Form {
    std::uint32_t code = code::halt;
    std::uint32_t node = no_node;     ///< whose value the instruction writes to `dst`
    std::uint32_t partner = no_node;  ///< sincos: the cosine's node, written to slot b
    std::uint32_t operand[3] = {};    ///< nodes read (for `input`: operand[0] is the input position)
    unsigned reads = 0;
};

/// The instruction each step would be on its own.
Form plain_form(const PlanView& g, const Step& s) {
    Form f;
    f.node = s.node;
    if (s.left != no_node) {
        f.code = s.negate ? code::fnma : code::fma;
        f.reads = g.reads(s, f.operand);
        return f;
    }
    const Op op = g.op(s.node);
    if (op == Op::constant) return f;  // in the pool
    if (op == Op::var || op == Op::seed) {
        f.code = code::input;
        f.operand[0] = static_cast<std::uint32_t>(g.input_of(s.node));
        return f;
    }
    f.code = static_cast<std::uint32_t>(op);
    f.reads = g.reads(s, f.operand);
    return f;
}

/// The first code of the forms of `c` with negated operands, or `code::halt` where there are none.
std::uint32_t negated_forms(std::uint32_t c) noexcept {
    if (c == static_cast<std::uint32_t>(Op::add)) return code::add_neg;
    if (c == static_cast<std::uint32_t>(Op::mul)) return code::mul_neg;
    if (c == code::fma) return code::fma_neg;
    if (c == code::fnma) return code::fnma_neg;
    return code::halt;
}

/// The forms of every step with the fusions of a compact program: negations folded into the
/// additions, products and fused steps that read them (and dropped once nothing reads them),
/// sine–cosine pairs.
std::vector<Form> compact_forms(const Graph<double>& plan, const PlanView& g) {
    const std::size_t steps = plan.steps.size();
    std::vector<Form> form(steps);
    std::vector<std::uint32_t> negation_of(plan.nodes.size(), no_node);  // node -> what it negates
    std::vector<std::uint32_t> sin_at(plan.nodes.size(), unread), cos_at(plan.nodes.size(), unread);
    for (std::uint32_t i = 0; i < steps; ++i) {
        Form& f = form[i] = plain_form(g, plan.steps[i]);
        if (f.code == static_cast<std::uint32_t>(Op::neg)) negation_of[f.node] = f.operand[0];
        if (f.code == static_cast<std::uint32_t>(Op::sin)) sin_at[f.operand[0]] = i;
        if (f.code == static_cast<std::uint32_t>(Op::cos)) cos_at[f.operand[0]] = i;
        if (const std::uint32_t first = negated_forms(f.code); first != code::halt) {
            std::uint32_t mask = 0;
            for (unsigned j = 0; j < f.reads; ++j)
                if (const std::uint32_t u = negation_of[f.operand[j]]; u != no_node) {
                    f.operand[j] = u;
                    mask |= 1u << j;
                }
            if (mask != 0) f.code = first + mask - 1;
        }
    }
    // A sine and a cosine of one operand: one instruction where the first of them was.
    for (std::uint32_t i = 0; i < steps; ++i) {
        const Form f = form[i];
        const bool sine = f.code == static_cast<std::uint32_t>(Op::sin);
        if (!sine && f.code != static_cast<std::uint32_t>(Op::cos)) continue;
        const std::uint32_t other = sine ? cos_at[f.operand[0]] : sin_at[f.operand[0]];
        if (other == unread || other < i) continue;
        form[i].code = code::sincos;
        form[i].node = sine ? f.node : form[other].node;
        form[i].partner = sine ? form[other].node : f.node;
        form[other].code = code::halt;
    }
    // Negations nobody reads any more go; last reader first, so a dropped instruction's own
    // reads are never counted.
    std::vector<std::uint32_t> readers(plan.nodes.size(), 0);
    for (const std::uint32_t r : plan.roots) ++readers[r];
    for (std::uint32_t i = static_cast<std::uint32_t>(steps); i-- > 0;) {
        Form& f = form[i];
        if (f.code == static_cast<std::uint32_t>(Op::neg) && readers[f.node] == 0) f.code = code::halt;
        for (unsigned j = 0; j < f.reads && f.code != code::halt; ++j) ++readers[f.operand[j]];
    }
    return form;
}

/// Runs of inputs into consecutive slots from consecutive columns become one instruction.
void merge_inputs(std::vector<Instr>& list) {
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

} // namespace

Program lower(const Graph<double>& plan, bool compact) {
    const PlanView g(plan);
    Program p = empty_program(plan);
    std::vector<Form> form;
    if (compact) {
        form = compact_forms(plan, g);
    } else {
        form.reserve(plan.steps.size());
        for (const Step& s : plan.steps) form.push_back(plain_form(g, s));
    }

    // Constants first: their slots lead the tape and are filled once per sweep, never written.
    std::vector<std::uint32_t> slot_of(plan.nodes.size(), no_node);
    for (const Step& s : plan.steps)
        if (s.left == no_node && g.op(s.node) == Op::constant && slot_of[s.node] == no_node) {
            slot_of[s.node] = static_cast<std::uint32_t>(p.constants.size());
            p.constants.push_back(g.value(s.node));
        }

    // The last instruction reading each node; roots are read after the last one.
    std::vector<std::uint32_t> last_read(plan.nodes.size(), unread);
    for (std::uint32_t i = 0; i < form.size(); ++i)
        for (unsigned j = 0; j < form[i].reads && form[i].code != code::halt; ++j) last_read[form[i].operand[j]] = i;
    const auto after_all = static_cast<std::uint32_t>(plan.steps.size());
    for (const std::uint32_t r : plan.roots) last_read[r] = after_all;

    std::vector<std::uint32_t> free_slots;  // a stack: the slot freed last is the warmest
    std::uint32_t next = static_cast<std::uint32_t>(p.constants.size());
    auto release = [&](std::uint32_t node) {
        if (compact && g.op(node) != Op::constant) free_slots.push_back(slot_of[node]);
    };
    auto take = [&](std::uint32_t node) {
        std::uint32_t slot;
        if (compact && !free_slots.empty()) {
            slot = free_slots.back();
            free_slots.pop_back();
        } else {
            slot = next++;
        }
        return slot_of[node] = slot;
    };

    p.code.reserve(plan.steps.size() + 1);
    for (std::uint32_t i = 0; i < form.size(); ++i) {
        const Form& f = form[i];
        if (f.code == code::halt) continue;
        Instr in;
        in.code = f.code;
        if (f.code == code::input) {
            in.a = f.operand[0];
            ZEL_ASSERT(in.a < p.inputs);
        }
        std::uint32_t* operand[3] = {&in.a, &in.b, &in.c};
        for (unsigned j = 0; j < f.reads; ++j) {
            ZEL_ASSERT(slot_of[f.operand[j]] != no_node);  // operands precede users
            *operand[j] = slot_of[f.operand[j]];
        }
        // Operands read for the last time give their slots back before the result takes one:
        // an instruction reads all its operands before it writes, so it may overwrite one.
        for (unsigned j = 0; j < f.reads; ++j) {
            bool repeated = false;
            for (unsigned m = 0; m < j; ++m) repeated |= f.operand[m] == f.operand[j];
            if (!repeated && last_read[f.operand[j]] == i) release(f.operand[j]);
        }
        in.dst = take(f.node);
        if (f.partner != no_node) in.b = take(f.partner);
        p.code.push_back(in);
        if (last_read[f.node] == unread) release(f.node);  // computed, never read
        if (f.partner != no_node && last_read[f.partner] == unread) release(f.partner);
    }
    if (compact) merge_inputs(p.code);
    p.code.push_back(Instr{});  // halt
    p.slots = next;

    p.roots.reserve(plan.roots.size());
    for (const std::uint32_t r : plan.roots) {
        ZEL_ASSERT(slot_of[r] != no_node);
        p.roots.push_back(slot_of[r]);
    }
    return p;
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

void place_constants(const Program& program, double* tape) noexcept {
    if (program.constant_slots.empty()) {
        std::copy(program.constants.begin(), program.constants.end(), tape);
        return;
    }
    for (std::size_t k = 0; k < program.constants.size(); ++k) tape[program.constant_slots[k]] = program.constants[k];
}

} // namespace zel::rt
