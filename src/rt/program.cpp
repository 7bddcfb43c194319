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

} // namespace

Program lower(const Graph<double>& plan, bool reuse_slots) {
    const PlanView g(plan);
    Program p = empty_program(plan);

    // Constants first: their slots lead the tape and are filled once per sweep, never written.
    std::vector<std::uint32_t> slot_of(plan.nodes.size(), no_node);
    for (const Step& s : plan.steps)
        if (s.left == no_node && g.op(s.node) == Op::constant && slot_of[s.node] == no_node) {
            slot_of[s.node] = static_cast<std::uint32_t>(p.constants.size());
            p.constants.push_back(g.value(s.node));
        }

    // The last step reading each node; roots are read after the last step.
    std::vector<std::uint32_t> last_read(plan.nodes.size(), unread);
    for (std::uint32_t i = 0; i < plan.steps.size(); ++i) {
        std::uint32_t r[3];
        const unsigned k = g.reads(plan.steps[i], r);
        for (unsigned j = 0; j < k; ++j) last_read[r[j]] = i;
    }
    const auto after_all = static_cast<std::uint32_t>(plan.steps.size());
    for (const std::uint32_t r : plan.roots) last_read[r] = after_all;

    std::vector<std::uint32_t> free_slots;  // a stack: the slot freed last is the warmest
    std::uint32_t next = static_cast<std::uint32_t>(p.constants.size());
    auto release = [&](std::uint32_t node) {
        if (reuse_slots && g.op(node) != Op::constant) free_slots.push_back(slot_of[node]);
    };

    p.code.reserve(plan.steps.size() + 1);
    for (std::uint32_t i = 0; i < plan.steps.size(); ++i) {
        const Step& s = plan.steps[i];
        if (s.left == no_node && g.op(s.node) == Op::constant) continue;  // in the pool
        Instr in;
        std::uint32_t r[3];
        const unsigned k = g.reads(s, r);
        for (unsigned j = 0; j < k; ++j) ZEL_ASSERT(slot_of[r[j]] != no_node);  // operands precede users
        if (s.left != no_node) {
            in.code = s.negate ? code::fnma : code::fma;
            in.a = slot_of[s.left];
            in.b = slot_of[s.right];
            in.c = slot_of[s.addend];
        } else if (const Op op = g.op(s.node); op == Op::var || op == Op::seed) {
            in.code = code::input;
            in.a = static_cast<std::uint32_t>(g.input_of(s.node));
            ZEL_ASSERT(in.a < p.inputs);
        } else {
            in.code = static_cast<std::uint32_t>(op);
            std::uint32_t* operand[3] = {&in.a, &in.b, &in.c};
            for (unsigned j = 0; j < k; ++j) *operand[j] = slot_of[r[j]];
        }
        // Operands read for the last time give their slots back before the result takes one:
        // an instruction reads all its operands before it writes, so it may overwrite one.
        for (unsigned j = 0; j < k; ++j) {
            bool repeated = false;
            for (unsigned m = 0; m < j; ++m) repeated |= r[m] == r[j];
            if (!repeated && last_read[r[j]] == i) release(r[j]);
        }
        if (reuse_slots && !free_slots.empty()) {
            in.dst = free_slots.back();
            free_slots.pop_back();
        } else {
            in.dst = next++;
        }
        slot_of[s.node] = in.dst;
        p.code.push_back(in);
        if (last_read[s.node] == unread) release(s.node);  // computed, never read
    }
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
