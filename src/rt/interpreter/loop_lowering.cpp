// Lowering a plan with repeated structure: units by level, templates into bodies over lane
// tapes, a row of slots to load per varying input per pass (see loop_lowering.hpp).
#include "rt/interpreter/loop_lowering.hpp"

#include <algorithm>
#include <vector>

#include "zel/invariant.hpp"

namespace zel::rt {

namespace {

// Marks a step that belongs to no template in `owner`, and a step with no tape slot yet in
// `slot_of`.
constexpr std::uint32_t none = 0xFFFF'FFFFu;
// Instances run per pass, which is also the width of every row of source slots a varying input
// loads.
constexpr std::uint32_t lanes = 8;

/// A template's operations over its lane tape: inputs first, then one slot per operation.
/// Negations fold into the additions, products and fused steps of the template that read them,
/// as in a compact program (a sign flip is exact); one that nothing else reads then has no
/// instruction, its slot left unwritten. The last operation, the heads, always has one.
LoopBody body_of(const Template& t) {
    LoopBody b;
    b.inputs = t.inputs;
    const auto ops = static_cast<std::uint32_t>(t.ops.size());
    // Template inputs take slots 0 to inputs − 1 and operation j takes slot inputs + j. For
    // example, 2 inputs and 3 operations give 5 slots, and operation 1 writes slot 3.
    b.slots = t.inputs + ops;
    // An operand with the `template_input` bit set names a template input by its low bits. Without
    // the bit, it names an earlier operation of the template.
    const auto local = [](std::uint32_t x) { return (x & template_input) == 0; };
    const auto is_neg = [&](std::uint32_t x) { return local(x) && t.ops[x].code == static_cast<std::uint32_t>(Op::neg); };
    // Folding rewrites this copy and reads the negations' own operands from the untouched `t.ops`.
    std::vector<TemplateOp> form(t.ops);
    // Counts local reads before folding, so a negation that loses every reader can be dropped
    // below.
    std::vector<std::uint32_t> readers(ops, 0);
    for (const TemplateOp& op : form)
        for (std::uint32_t k = 0; k < op.reads; ++k)
            if (local(op.operand[k])) ++readers[op.operand[k]];
    for (TemplateOp& op : form) {
        // The first of the operation's negated variants, or `code::halt` when it has none and
        // nothing can fold into it.
        const std::uint32_t first = code::negated_forms(op.code);
        if (first == code::halt) continue;
        std::uint32_t mask = 0;
        for (std::uint32_t k = 0; k < op.reads; ++k)
            if (is_neg(op.operand[k])) {
                // The negation loses this reader, and the reader takes the negation's operand
                // directly, whether that operand is local or a template input.
                --readers[op.operand[k]];
                op.operand[k] = t.ops[op.operand[k]].operand[0];
                mask |= 1u << k;
            }
        // Bit k marks a negated operand k. Negated operands 0 and 2 give mask 5, hence variant
        // first + 4.
        if (mask != 0) op.code = first + mask - 1;
    }
    b.code.reserve(ops + 1);
    for (std::uint32_t j = 0; j < ops; ++j) {
        const TemplateOp& op = form[j];
        // A negation left with no reader writes nothing, but the last operation (the head) is
        // always emitted.
        if (j + 1 < ops && readers[j] == 0 && op.code == static_cast<std::uint32_t>(Op::neg)) continue;
        Instr in;
        in.code = op.code;
        in.dst = t.inputs + j;
        std::uint32_t* operand[3] = {&in.a, &in.b, &in.c};
        for (std::uint32_t k = 0; k < op.reads; ++k) {
            const std::uint32_t x = op.operand[k];
            *operand[k] = local(x) ? t.inputs + x : (x & ~template_input);
        }
        b.code.push_back(in);
    }
    b.code.push_back(Instr{});  // halt
    return b;
}

} // namespace

bool worth_looping(const Repetition& found, std::size_t computing) noexcept {
    // With 7 computing steps, the templates must cover at least 4 of them.
    return !found.templates.empty() && found.covered >= covered_to_loop(computing);
}

std::shared_ptr<Looped> lower_looped(std::span<const StepShape> shapes, std::span<const double> values,
                                           std::span<const std::uint32_t> roots, const Repetition& found,
                                           const Program& plain) {
    const auto n = static_cast<std::uint32_t>(shapes.size());
    auto looped = std::make_shared<Looped>();
    Program& p = looped->point;
    p.inputs = plain.inputs;
    // The looped program reports the same input and group counts as the plain one.
    p.value_count = plain.value_count;
    p.first_count = plain.first_count;
    p.second_count = plain.second_count;
    const std::vector<Template>& templates = found.templates;

    // The instance of every step inside one.
    std::vector<std::uint32_t> owner(n, none), instance(n, 0);
    for (std::uint32_t t = 0; t < templates.size(); ++t) {
        const Template& tp = templates[t];
        const std::size_t ops = tp.ops.size();
        for (std::size_t k = 0; k < tp.instances(); ++k)
            for (std::size_t m = 0; m < ops; ++m) {
                // Members are laid out instance-major, so operation m of instance k sits at
                // members[k × ops + m].
                owner[tp.members[k * ops + m]] = t;
                instance[tp.members[k * ops + m]] = static_cast<std::uint32_t>(k);
            }
    }
    // Constants also read nothing, but only steps coded `code::input` count as inputs.
    const auto is_input = [&](std::uint32_t i) { return shapes[i].reads == 0 && shapes[i].code == code::input; };
    const auto is_unit = [&](std::uint32_t i) {
        if (shapes[i].reads == 0) return is_input(i);
        // A remainder step, or an instance's head; the instance's other members are never units
        // themselves.
        return owner[i] == none || templates[owner[i]].heads[instance[i]] == i;
    };

    // Levels of the units (a whole instance at its head).
    std::vector<std::uint32_t> level(n, 0);
    std::uint32_t top = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const StepShape& s = shapes[i];
        // Inputs, constants and non-head members keep level 0.
        if (s.reads == 0 || !is_unit(i)) continue;
        std::uint32_t l = 0;
        if (owner[i] == none) {
            for (std::uint32_t j = 0; j < s.reads; ++j) l = std::max(l, level[s.operand[j]]);
        } else {
            const Template& tp = templates[owner[i]];
            const std::size_t from = std::size_t{instance[i]} * tp.inputs;
            // An instance's sources are instance-major, `tp.inputs` per instance, and its level
            // follows from what the whole instance reads.
            for (std::size_t q = 0; q < tp.inputs; ++q) l = std::max(l, level[tp.sources[from + q]]);
        }
        // Operands at levels 0 and 2 give level 3.
        level[i] = l + 1;
        top = std::max(top, l + 1);
    }
    // Counting sort by level: at[l + 1] first counts level l, and after the prefix sum units of
    // level l occupy at[l] to at[l + 1] − 1.
    std::vector<std::uint32_t> at(std::size_t{top} + 2, 0);
    for (std::uint32_t i = 0; i < n; ++i)
        if (is_unit(i)) ++at[level[i] + 1];
    for (std::uint32_t l = 0; l <= top; ++l) at[l + 1] += at[l];
    std::vector<std::uint32_t> units(at[top + 1]);
    {
        // The write cursor for each level.
        std::vector<std::uint32_t> fill(at.begin(), at.end() - 1);
        for (std::uint32_t i = 0; i < n; ++i)
            if (is_unit(i)) units[fill[level[i]]++] = i;
    }

    // Constants lead the tape; every other value gets the next slot when it is written.
    std::vector<std::uint32_t> slot_of(n, none);
    for (std::uint32_t i = 0; i < n; ++i)
        if (shapes[i].reads == 0 && shapes[i].code == static_cast<std::uint32_t>(Op::constant)) {
            slot_of[i] = static_cast<std::uint32_t>(p.constants.size());
            // A constant's operand 0 indexes `values`, and constants take slots 0 onward in step
            // order.
            p.constants.push_back(values[shapes[i].operand[0]]);
        }
    std::uint32_t next = static_cast<std::uint32_t>(p.constants.size());
    // Writes one step as an instruction of its own. The assertion holds because level order emits
    // or loops every operand's unit first.
    const auto emit = [&](std::uint32_t i) {
        const StepShape& s = shapes[i];
        Instr in;
        in.code = s.code;
        if (is_input(i)) {
            in.a = s.operand[0];
        } else {
            std::uint32_t* operand[3] = {&in.a, &in.b, &in.c};
            for (std::uint32_t j = 0; j < s.reads; ++j) {
                ZEL_ASSERT(slot_of[s.operand[j]] != none);
                *operand[j] = slot_of[s.operand[j]];
            }
        }
        // Every written value gets a fresh slot, none reused, so `next` ends as the tape's length.
        in.dst = slot_of[i] = next++;
        p.code.push_back(in);
    };

    looped->bodies.reserve(templates.size());
    for (const Template& tp : templates) looped->bodies.push_back(body_of(tp));
    // Passes already emitted per template. A repeat names its first pass, so the body's rows are
    // indexed by pass.
    std::vector<std::uint32_t> passes(templates.size(), 0);
    // Inputs every instance reads from one step; decided over all instances, so a template's
    // variants that differ in one number load that number every pass.
    std::vector<std::vector<std::uint8_t>> fixed(templates.size());
    for (std::size_t t = 0; t < templates.size(); ++t) {
        const Template& tp = templates[t];
        fixed[t].assign(tp.inputs, 1);
        for (std::size_t k = 1; k < tp.instances(); ++k)
            for (std::uint32_t r = 0; r < tp.inputs; ++r)
                fixed[t][r] &= tp.sources[k * tp.inputs + r] == tp.sources[r];
        for (std::uint32_t r = 0; r < tp.inputs; ++r)
            if (!fixed[t][r]) looped->bodies[t].varying.push_back(r);
    }
    // Per template, the instances gathered at the current level. `touched` lists each template
    // once, in the order first met.
    std::vector<std::vector<std::uint32_t>> pending(templates.size());
    std::vector<std::uint32_t> touched;
    p.code.reserve(units.size() + 1);
    for (std::uint32_t l = 0; l <= top; ++l) {
        for (std::uint32_t u = at[l]; u < at[l + 1]; ++u) {
            const std::uint32_t i = units[u];
            if (owner[i] == none) {
                emit(i);
            } else {
                // Instances are only collected here; they are emitted after the whole level is
                // scanned.
                if (pending[owner[i]].empty()) touched.push_back(owner[i]);
                pending[owner[i]].push_back(instance[i]);
            }
        }
        for (const std::uint32_t t : touched) {
            const Template& tp = templates[t];
            LoopBody& body = looped->bodies[t];
            std::vector<std::uint32_t>& ks = pending[t];
            // With 19 pending instances, 16 run in 2 passes and 3 are left over.
            const std::size_t whole = ks.size() - ks.size() % lanes;
            // Fixed inputs are recorded once, at a template's first looped pass, as pairs of input
            // index and tape slot.
            if (whole > 0 && passes[t] == 0)
                for (std::uint32_t r = 0; r < tp.inputs; ++r)
                    if (fixed[t][r]) {
                        ZEL_ASSERT(slot_of[tp.sources[r]] != none);
                        body.fixed.push_back(r);
                        body.fixed.push_back(slot_of[tp.sources[r]]);
                    }
            if (whole > 0) {
                // The fields are dst = the first head slot, a = template, b = first pass and c =
                // pass count.
                p.code.push_back(Instr{code::repeat, next, t, passes[t], static_cast<std::uint32_t>(whole / lanes)});
                passes[t] += static_cast<std::uint32_t>(whole / lanes);
                for (std::size_t q = 0; q < whole; q += lanes) {
                    for (const std::uint32_t r : body.varying) {
                        std::uint32_t row[lanes];
                        bool up = true, down = true;
                        for (std::uint32_t lane = 0; lane < lanes; ++lane) {
                            row[lane] = slot_of[tp.sources[std::size_t{ks[q + lane]} * tp.inputs + r]];
                            ZEL_ASSERT(row[lane] <= LoopBody::slot_mask);
                            up &= row[lane] == row[0] + lane;
                            down &= row[lane] + lane == row[0];
                        }
                        // A row of ascending or descending consecutive slots, such as 40 to 47, is
                        // stored as its first slot plus a flag.
                        if (up || down) {
                            body.rows.push_back(row[0] | (up ? LoopBody::consecutive_row : LoopBody::reversed_row));
                        } else {
                            ZEL_ASSERT(body.scattered.size() / lanes <= LoopBody::slot_mask);
                            // Any other row is stored as an index into `scattered`, which holds 8
                            // slots per row.
                            body.rows.push_back(static_cast<std::uint32_t>(body.scattered.size() / lanes));
                            body.scattered.insert(body.scattered.end(), row, row + lanes);
                        }
                    }
                    // Heads get consecutive slots in lane order, starting at the repeat's dst.
                    for (std::uint32_t lane = 0; lane < lanes; ++lane) slot_of[tp.heads[ks[q + lane]]] = next++;
                }
            }
            // The few left over: their steps one by one, operands first.
            const std::size_t ops = tp.ops.size();
            for (std::size_t q = whole; q < ks.size(); ++q)
                for (std::size_t m = 0; m < ops; ++m) emit(tp.members[std::size_t{ks[q]} * ops + m]);
            // Emptied for the template's instances at later levels.
            ks.clear();
        }
        touched.clear();
    }
    p.code.push_back(Instr{});  // halt
    // No slot is ever freed, so the tape holds every constant and every value written.
    p.slots = next;
    p.roots.reserve(roots.size());
    for (const std::uint32_t r : roots) {
        // A root must be a unit or a leftover member, since an inner member of a looped instance
        // has no tape slot.
        ZEL_ASSERT(slot_of[r] != none);
        p.roots.push_back(slot_of[r]);
    }
    return looped;
}

} // namespace zel::rt
