// Finding repeated structure in a step list: every step joins the instance of its readers when
// they all belong to one, instances are written in a canonical form (operands first, inputs
// renamed by the order they are read) and instances of equal form make a template.
//
// Three passes, each linear in the steps and their operands:
//  1. the depth of every accumulation: an addition (plain or fused) is one deeper than the
//     deepest accumulation it reads;
//  2. from the last step back, each step either starts an instance (it is a root, read by no
//     step, read by steps of different instances, read by a long accumulation, or is one) or
//     joins the instance all its readers belong to (each reader tells what it reads its instance
//     as it is decided); so an instance's only value read elsewhere is the step that started it,
//     its head;
//  3. each instance, walked from its head depth first in operand order, gives its operations in
//     post-order with inputs numbered as they are met; equal walks (hashed, then compared word
//     for word) are instances of one template.
// A long accumulation (a sum over many instances) would otherwise be absorbed link by link into
// one instance as long as the sum: its links stay in the remainder, in their order, and the terms
// they add become the instances.
#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <utility>
#include <vector>

#include "zel/big_memory.hpp"
#include "zel/corelib.hpp"
#include "zel/invariant.hpp"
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

/// The most a thread keeps of the search's arena between searches: 4 MB.
constexpr std::size_t kept_words = std::size_t{1} << 20;

/// Marks in the depth table: a root's step. In the instance sizes: an instance whose head is a
/// link of a long accumulation.
constexpr std::uint32_t rooted_bit = 0x8000'0000u;
constexpr std::uint32_t linked_bit = 0x8000'0000u;

/// Instances by class of (size, head operation): instances of one form have one size and one
/// head operation, so only a class with enough members can hold a template, and the steps of
/// such classes bound what templates can cover. Classes are hashed into a fixed table: a shared
/// entry only raises the counts.
class Classes {
public:
    Classes(std::span<const StepShape> steps, std::span<const std::uint32_t> heads, std::span<const std::uint32_t> sizes) noexcept
        : steps_(steps), heads_(heads), sizes_(sizes) {
        for (std::size_t g = 0; g < heads.size(); ++g) {
            if (sizes[g] & linked_bit) continue;
            ++members_[of(g)];
            covers_[of(g)] += sizes[g];
        }
    }
    /// Whether instance g can be an instance of a template. A link of a long accumulation never
    /// is: it reads the link before it, so no two of them can share a pass.
    bool may_repeat(std::size_t g) const noexcept {
        return (sizes_[g] & linked_bit) == 0 && members_[of(g)] >= Repetition::min_instances;
    }
    /// The most steps templates can cover.
    std::size_t covered_at_most() const noexcept {
        std::size_t bound = 0;
        for (std::size_t c = 0; c < members_.size(); ++c)
            if (members_[c] >= Repetition::min_instances) bound += covers_[c];
        return bound;
    }

private:
    static constexpr unsigned class_bits = 12;
    std::uint32_t of(std::size_t g) const noexcept {
        return (sizes_[g] * 0x9E37'79B1u ^ steps_[heads_[g]].code * 0x85EB'CA77u) >> (32 - class_bits);
    }
    std::span<const StepShape> steps_;
    std::span<const std::uint32_t> heads_, sizes_;
    std::array<std::uint32_t, std::size_t{1} << class_bits> members_{}, covers_{};
};

} // namespace

Repetition find_repetition(std::span<const StepShape> steps, std::span<const std::uint32_t> roots,
                           std::size_t min_covered) {
    Repetition found;
    const auto n = static_cast<std::uint32_t>(steps.size());
    if (n < Repetition::min_instances) return found;

    // One arena for every table, reserved once: each table a range of it as long as it can ever
    // need, its pages touched only as far as it is filled, and none cleared that is written
    // before it is read. A thread keeps an arena of up to `kept_words` from one search to the
    // next, so searches of plans of a few ten thousand steps touch no fresh page after the first;
    // a larger search takes an arena of its own (huge pages: fresh, but 2 MB a fault).
    const std::size_t n0 = n, n1 = n0 + 1;
    const std::size_t most_buckets = std::bit_ceil(std::max<std::size_t>(64, 2 * n0));
    const std::size_t need = 4 * n1 + 18 * n0 + most_buckets;
    static thread_local MappedArray<std::uint32_t> kept;
    MappedArray<std::uint32_t> own;
    MappedArray<std::uint32_t>& arena = need <= kept_words ? kept : own;
    if (arena.capacity() < need) {
        arena = MappedArray<std::uint32_t>();  // nothing to keep: no copy on growth
        arena.reserve(need);
    }
    std::uint32_t* free = arena.data();
    const auto take = [&](std::size_t words) { return std::exchange(free, free + words); };
    // One table serves two passes in turn: accumulation depths (roots marked), then positions
    // inside an instance.
    std::uint32_t* const turns = take(n0);
    // Per step, before it is decided, what its readers said (`unread`, the one instance they
    // all belong to, or `mixed`); afterwards its instance (`none` for a leaf).
    std::uint32_t* const instance = take(n0);
    std::uint32_t* const heads = take(n0);  // per instance, in the order they start (descending)
    std::uint32_t* const sizes = take(n0);  // per instance: its steps, `linked_bit` if its head is a link

    // 1. Accumulation depths.
    std::uint32_t* const depth = turns;
    for (std::uint32_t i = 0; i < n; ++i) {
        const StepShape& s = steps[i];
        depth[i] = 0;
        if (!accumulates(s.code)) continue;
        std::uint32_t d = 0;
        for (unsigned j = 0; j < s.reads; ++j)
            if (accumulates(steps[s.operand[j]].code)) d = std::max(d, depth[s.operand[j]]);
        depth[i] = d + 1;
    }
    for (const std::uint32_t r : roots) depth[r] |= rooted_bit;
    const auto link = [&](std::uint32_t i) { return (depth[i] & ~rooted_bit) >= chain_depth; };

    // 2. Instances, from the last step back: every reader of a step is decided before it, and
    // has told it its instance as it was decided (a link tells `mixed`).
    constexpr std::uint32_t unread = none, mixed = none - 1;
    std::fill_n(instance, n0, unread);
    std::uint32_t count = 0;
    for (std::uint32_t i = n; i-- > 0;) {
        const StepShape& s = steps[i];
        if (s.reads == 0) {  // a leaf: an input of whoever reads it
            instance[i] = none;
            continue;
        }
        std::uint32_t g = instance[i];
        const bool linked = link(i);
        if ((depth[i] & rooted_bit) != 0 || linked || g == unread || g == mixed || (sizes[g] & ~linked_bit) >= max_ops) {
            g = count++;
            heads[g] = i;
            sizes[g] = linked ? linked_bit : 0;
        }
        instance[i] = g;
        ++sizes[g];
        for (unsigned j = 0; j < s.reads; ++j) {
            std::uint32_t& told = instance[s.operand[j]];
            told = linked || (told != unread && told != g) ? mixed : g;
        }
    }

    // A plan without repetition stops here. Instances of one form have one size and one head
    // operation, so only classes of (size, head) with enough members can become templates; the
    // steps of their instances bound what templates can cover.
    const Classes classes(steps, {heads, count}, {sizes, count});
    if (min_covered > 0 && classes.covered_at_most() < min_covered) return found;

    // 3. Canonical walks, instance by instance in ascending head order (walk k is instance
    // count − 1 − k); equal walks (a hash finds the candidates, the words decide) are instances
    // of one form. Walk k's input sources and members follow walk k − 1's.
    std::uint32_t* const sources = take(3 * n0);
    std::uint32_t* const members = take(n0);
    std::uint32_t* const source_at = take(n1);  // per walk, and one past the last
    std::uint32_t* const member_at = take(n1);
    std::uint32_t* const form_of = take(n0);    // per walk; `none` for a link
    // Per form: its first walk, where its words start in `form_words`, the next form of its hash
    // bucket, its walks.
    std::uint32_t* const first_of = take(n0);
    std::uint32_t* const form_at = take(n1);
    std::uint32_t* const next_form = take(n0);
    std::uint32_t* const walks_of = take(n1);
    std::uint32_t* const form_words = take(5 * n0);  // each form's first walk: ≤ 5 words a step
    const std::uint32_t buckets = static_cast<std::uint32_t>(std::bit_ceil(std::max<std::size_t>(64, 2 * std::size_t{count})));
    std::uint32_t* const bucket = take(buckets);
    ZEL_ASSERT(free <= arena.data() + arena.capacity());
    std::fill_n(bucket, buckets, none);

    std::uint32_t* const local = turns;
    std::fill_n(local, n0, none);
    std::vector<std::pair<std::uint32_t, unsigned>> stack;
    stack.reserve(max_ops);
    std::vector<std::uint32_t> words;  // the current walk
    words.reserve(5 * max_ops);
    std::uint32_t forms = 0, sources_end = 0, members_end = 0;
    form_at[0] = 0;
    std::array<std::uint32_t, 4> recent;  // the forms of the latest walks, latest first
    recent.fill(none);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t g = count - 1 - k;
        source_at[k] = sources_end;
        member_at[k] = members_end;
        form_of[k] = none;
        // An instance no template can hold is not walked: it only names its inputs and steps.
        if (!classes.may_repeat(g)) continue;
        const std::uint32_t base = members_end;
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
            local[s] = members_end - base;
            members[members_end++] = s;
            words.push_back(shape.code);
            words.push_back(shape.reads);
            for (unsigned r = 0; r < shape.reads; ++r) {
                const std::uint32_t o = shape.operand[r];
                if (instance[o] == g) {
                    words.push_back(local[o]);
                } else {
                    words.push_back(template_input | inputs++);
                    sources[sources_end++] = o;
                }
            }
            stack.pop_back();
        }
        // Instances of one form mostly come in runs, or interleaved with a few other forms: the
        // forms of the last few walks are tried first, word for word, and only a walk of none
        // of them is hashed.
        const auto is = [&](std::uint32_t c) {
            return std::ranges::equal(std::span(form_words + form_at[c], form_words + form_at[c + 1]), words);
        };
        std::uint32_t c = none;
        for (const std::uint32_t r : recent)
            if (r != none && is(r)) {
                c = r;
                break;
            }
        if (c == none) {
            // A word at a time (FNV's byte at a time cost a fifth of the search): candidates only,
            // the words decide.
            std::uint64_t h = words.size();
            for (const std::uint32_t x : words) {
                h = (h ^ x) * 0x9E37'79B9'7F4A'7C15u;
                h ^= h >> 29;
            }
            std::uint32_t& chain = bucket[h & (buckets - 1)];
            c = chain;
            while (c != none && !is(c)) c = next_form[c];
            if (c == none) {
                c = forms++;
                next_form[c] = chain;
                chain = c;
                first_of[c] = k;
                walks_of[c] = 0;
                std::ranges::copy(words, form_words + form_at[c]);
                form_at[c + 1] = form_at[c] + static_cast<std::uint32_t>(words.size());
            }
        }
        if (c != recent[0]) {
            std::copy_backward(recent.begin(), recent.end() - 1, recent.end());
            recent[0] = c;
        }
        form_of[k] = c;
        ++walks_of[c];
    }
    source_at[count] = sources_end;
    member_at[count] = members_end;

    // The templates: forms of enough walks, in the order their first walks came. Their walks in
    // ascending order by a counting sort over the walks (`order` takes the positions' table).
    std::size_t covered = 0;
    for (std::uint32_t c = 0; c < forms; ++c)
        if (walks_of[c] >= Repetition::min_instances) covered += std::size_t{walks_of[c]} * (member_at[first_of[c] + 1] - member_at[first_of[c]]);
    if (covered == 0 || covered < min_covered) return found;
    std::uint32_t* const order = local;
    std::uint32_t* const offset = next_form;  // per form: where its walks start in `order`
    {
        std::uint32_t at = 0;
        for (std::uint32_t c = 0; c < forms; ++c) {
            offset[c] = at;
            if (walks_of[c] >= Repetition::min_instances) at += walks_of[c];
        }
        for (std::uint32_t k = 0; k < count; ++k)
            if (const std::uint32_t c = form_of[k]; c != none && walks_of[c] >= Repetition::min_instances) order[offset[c]++] = k;
    }
    std::uint32_t from = 0;
    for (std::uint32_t c = 0; c < forms; ++c) {
        const std::uint32_t walks = walks_of[c];
        if (walks < Repetition::min_instances) continue;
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
        t.inputs = source_at[k0 + 1] - source_at[k0];
        t.heads.reserve(walks);
        t.sources.reserve(std::size_t{walks} * t.inputs);
        t.members.reserve(std::size_t{walks} * t.ops.size());
        for (std::uint32_t q = from; q < from + walks; ++q) {
            const std::uint32_t k = order[q];
            t.heads.push_back(members[member_at[k + 1] - 1]);
            t.sources.insert(t.sources.end(), sources + source_at[k], sources + source_at[k + 1]);
            t.members.insert(t.members.end(), members + member_at[k], members + member_at[k + 1]);
        }
        from += walks;
        found.covered += t.members.size();
        found.templates.push_back(std::move(t));
    }
    return found;
}

} // namespace zel::rt
