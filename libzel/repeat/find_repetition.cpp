// Finding repeated structure in a step list: every step joins the instance of its readers when
// they all belong to one, instances are written in a canonical form (operands first, inputs
// renamed by the order they are read) and instances of equal form make a template.
//
// Three passes, each linear in the steps and their operands:
//  1. readers of every step (compressed rows), and the depth of every accumulation: an addition
//     (plain or fused) is one deeper than the deepest accumulation it reads;
//  2. from the last step back, each step either starts an instance (it is a root, read by no
//     step, read by steps of different instances, read by a long accumulation, or is one) or
//     joins the instance all its readers belong to; so an instance's only value read elsewhere is
//     the step that started it, its head;
//  3. each instance, walked from its head depth first in operand order, gives its operations in
//     post-order with inputs numbered as they are met; equal walks (hashed, then compared word
//     for word) are instances of one template.
// A long accumulation (a sum over many instances) would otherwise be absorbed link by link into
// one instance as long as the sum: its links stay in the remainder, in their order, and the terms
// they add become the instances.
#include <algorithm>
#include <span>
#include <unordered_map>
#include <vector>

#include "zel/corelib.hpp"
#include "zel/repetition.hpp"

namespace zel::rt {

namespace {

constexpr std::uint32_t none = 0xFFFF'FFFFu;
/// Accumulations at least this deep are chain links: a stencil or a product rule sums a handful
/// of terms, a model's total sums one per instance.
constexpr std::uint32_t chain_depth = 16;
/// An instance stops growing here: a template's lane tape stays in the first-level cache.
constexpr std::uint32_t max_ops = 256;

bool accumulates(std::uint32_t code) noexcept {
    return code == static_cast<std::uint32_t>(Op::add) || code == shape_code::fma || code == shape_code::fnma;
}

/// The walks of all instances, one after another: per instance its input sources and its
/// members. Only the first walk of each form keeps its words (for each operation its code, its
/// read count and its operands); later ones are compared with it as they are made.
struct Walks {
    std::vector<std::uint32_t> sources, members;
    std::vector<std::size_t> source_at, member_at;  ///< per instance, and one past the last
};

} // namespace

Repetition find_repetition(std::span<const StepShape> steps, std::span<const std::uint32_t> roots) {
    Repetition found;
    const auto n = static_cast<std::uint32_t>(steps.size());
    if (n < Repetition::min_instances) return found;

    // 1. Readers (each reading step once) and accumulation depths.
    std::vector<std::uint32_t> start(std::size_t{n} + 1, 0);
    auto distinct = [&](const StepShape& s, unsigned j) {
        for (unsigned m = 0; m < j; ++m)
            if (s.operand[m] == s.operand[j]) return false;
        return true;
    };
    for (const StepShape& s : steps)
        for (unsigned j = 0; j < s.reads; ++j)
            if (distinct(s, j)) ++start[s.operand[j] + 1];
    for (std::uint32_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<std::uint32_t> readers(start[n]);
    // One table as long as the steps serves three passes in turn (where each row of readers is
    // filled, then accumulation depths, then positions inside an instance): a page touched for
    // the first time costs more than the work done on it.
    std::vector<std::uint32_t> turns(start.begin(), start.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i)
        for (unsigned j = 0; j < steps[i].reads; ++j)
            if (distinct(steps[i], j)) readers[turns[steps[i].operand[j]]++] = i;
    std::vector<std::uint8_t> rooted(n, 0);
    for (const std::uint32_t r : roots) rooted[r] = 1;
    std::vector<std::uint32_t>& depth = turns;
    std::fill(depth.begin(), depth.end(), 0u);
    for (std::uint32_t i = 0; i < n; ++i) {
        const StepShape& s = steps[i];
        if (!accumulates(s.code)) continue;
        std::uint32_t d = 0;
        for (unsigned j = 0; j < s.reads; ++j)
            if (accumulates(steps[s.operand[j]].code)) d = std::max(d, depth[s.operand[j]]);
        depth[i] = d + 1;
    }
    const auto link = [&](std::uint32_t i) { return depth[i] >= chain_depth; };

    // 2. Instances, from the last step back: readers are decided before what they read.
    std::vector<std::uint32_t> instance(n, none);
    std::vector<std::uint32_t> heads, sizes;  // per instance, in the order they start (descending)
    std::vector<std::uint8_t> linked;         // per instance: its head is a link
    for (std::uint32_t i = n; i-- > 0;) {
        if (steps[i].reads == 0) continue;  // a leaf: an input of whoever reads it
        std::uint32_t g = none;
        bool own = rooted[i] || link(i) || start[i] == start[i + 1];
        if (!own) {
            g = instance[readers[start[i]]];
            for (std::uint32_t k = start[i]; k < start[i + 1] && !own; ++k)
                own = instance[readers[k]] != g || link(readers[k]);
            own = own || sizes[g] >= max_ops;
        }
        if (own) {
            g = static_cast<std::uint32_t>(heads.size());
            heads.push_back(i);
            sizes.push_back(0);
            linked.push_back(link(i));
        }
        instance[i] = g;
        ++sizes[g];
    }

    // 3. Canonical walks, instance by instance in ascending head order; equal walks (a hash finds
    // the candidates, the words decide) are instances of one form.
    const auto count = static_cast<std::uint32_t>(heads.size());
    Walks w;
    w.source_at.reserve(std::size_t{count} + 1);
    w.member_at.reserve(std::size_t{count} + 1);
    w.members.reserve(n);
    std::vector<std::uint32_t>& local = turns;
    std::fill(local.begin(), local.end(), none);
    std::vector<std::pair<std::uint32_t, unsigned>> stack;
    std::vector<std::uint32_t> words;                                        // the current walk
    std::vector<std::uint32_t> form_words;                                   // each form's first walk
    std::vector<std::size_t> form_at{0};
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> forms_of;  // hash -> forms
    std::vector<std::uint32_t> first_of;                                     // form -> its first walk
    std::vector<std::vector<std::uint32_t>> members_of;                      // form -> walks, ascending
    for (std::uint32_t g = count; g-- > 0;) {
        const auto k = static_cast<std::uint32_t>(w.member_at.size());
        w.source_at.push_back(w.sources.size());
        w.member_at.push_back(w.members.size());
        const std::uint32_t base = static_cast<std::uint32_t>(w.members.size());
        std::uint32_t inputs = 0;
        words.clear();
        stack.assign(1, {heads[g], 0u});
        local[heads[g]] = none - 1;  // entered
        while (!stack.empty()) {
            auto& [s, j] = stack.back();
            const StepShape& shape = steps[s];
            if (j < shape.reads) {
                const std::uint32_t o = shape.operand[j++];
                if (instance[o] == g && local[o] == none) {
                    local[o] = none - 1;
                    stack.emplace_back(o, 0u);
                }
                continue;
            }
            // Post-order: every operand of `s` inside the instance is numbered already (the
            // steps form no cycle, so none is still on the stack).
            local[s] = static_cast<std::uint32_t>(w.members.size()) - base;
            w.members.push_back(s);
            words.push_back(shape.code);
            words.push_back(shape.reads);
            for (unsigned r = 0; r < shape.reads; ++r) {
                const std::uint32_t o = shape.operand[r];
                if (instance[o] == g) {
                    words.push_back(local[o]);
                } else {
                    words.push_back(template_input | inputs++);
                    w.sources.push_back(o);
                }
            }
            stack.pop_back();
        }
        // A link of a long accumulation reads the link before it: no two of them can share a
        // pass, so they stay instructions of their own.
        if (linked[g]) continue;
        // A word at a time (FNV's byte at a time cost a fifth of the search): candidates only, the
        // words decide.
        std::uint64_t h = words.size();
        for (const std::uint32_t x : words) {
            h = (h ^ x) * 0x9E37'79B9'7F4A'7C15u;
            h ^= h >> 29;
        }
        auto& candidates = forms_of[h];
        std::uint32_t c = none;
        for (const std::uint32_t cand : candidates)
            if (std::ranges::equal(std::span(form_words).subspan(form_at[cand], form_at[cand + 1] - form_at[cand]), words)) {
                c = cand;
                break;
            }
        if (c == none) {
            c = static_cast<std::uint32_t>(first_of.size());
            candidates.push_back(c);
            first_of.push_back(k);
            members_of.emplace_back();
            form_words.insert(form_words.end(), words.begin(), words.end());
            form_at.push_back(form_words.size());
        }
        members_of[c].push_back(k);
    }
    w.source_at.push_back(w.sources.size());
    w.member_at.push_back(w.members.size());

    for (std::uint32_t c = 0; c < first_of.size(); ++c) {
        const std::vector<std::uint32_t>& walks = members_of[c];
        if (walks.size() < Repetition::min_instances) continue;
        Template t;
        for (std::size_t at = form_at[c]; at < form_at[c + 1];) {
            TemplateOp op;
            op.code = form_words[at];
            op.reads = form_words[at + 1];
            for (std::uint32_t j = 0; j < op.reads; ++j) op.operand[j] = form_words[at + 2 + j];
            at += 2 + op.reads;
            t.ops.push_back(op);
        }
        const std::uint32_t k0 = first_of[c];
        t.inputs = static_cast<std::uint32_t>(w.source_at[k0 + 1] - w.source_at[k0]);
        t.heads.reserve(walks.size());
        t.sources.reserve(walks.size() * t.inputs);
        t.members.reserve(walks.size() * t.ops.size());
        for (const std::uint32_t k : walks) {
            t.heads.push_back(w.members[w.member_at[k + 1] - 1]);
            t.sources.insert(t.sources.end(), w.sources.begin() + static_cast<std::ptrdiff_t>(w.source_at[k]),
                             w.sources.begin() + static_cast<std::ptrdiff_t>(w.source_at[k + 1]));
            t.members.insert(t.members.end(), w.members.begin() + static_cast<std::ptrdiff_t>(w.member_at[k]),
                             w.members.begin() + static_cast<std::ptrdiff_t>(w.member_at[k + 1]));
        }
        found.covered += t.members.size();
        found.templates.push_back(std::move(t));
    }
    return found;
}

} // namespace zel::rt
