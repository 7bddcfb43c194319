// Repeated structure in a list of steps: templates (one small computation, modulo its inputs)
// and, for each, the table of its instances (where each instance's inputs come from, which steps
// it performs and which of them it hands on). Found by the core library over any step list; the
// interpreter runs a template over its instances in lanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zel/op.hpp"

namespace zel::rt {

/// Codes of a step beyond the operations of the list: the fused multiply-adds of a plan.
namespace shape_code {
inline constexpr std::uint32_t fma = op_count;       ///< c + a × b, one rounding
inline constexpr std::uint32_t fnma = op_count + 1;  ///< c − a × b, one rounding
} // namespace shape_code

/// One step as the search sees it: what it computes (an operation of the list or a fused code)
/// and the steps it reads, by position in the list (operands precede their readers). Leaves
/// (symbols, seeds, constants) read nothing; they never belong to a template, their values are
/// the inputs of the instances that read them.
struct StepShape {
    std::uint32_t code = 0;
    std::uint32_t reads = 0;
    std::uint32_t operand[3] = {};
};

/// Marks an operand of a template's operation as the instance's input `k`: `template_input | k`.
inline constexpr std::uint32_t template_input = 0x8000'0000u;

/// One operation of a template: its code and its operands, each an earlier operation of the
/// template (its position) or an input of the instance (`template_input | k`).
struct TemplateOp {
    std::uint32_t code = 0;
    std::uint32_t reads = 0;
    std::uint32_t operand[3] = {};
    friend bool operator==(const TemplateOp&, const TemplateOp&) = default;
};

/// A computation repeated over instances. Its operations are in an order where operands come
/// first; the last one is the instance's only value read elsewhere (its head). Input references
/// are numbered in the order the operations read them, one per reference: an instance that reads
/// one value twice names it twice.
struct Template {
    std::vector<TemplateOp> ops;
    std::uint32_t inputs = 0;             ///< input references of one instance
    std::vector<std::uint32_t> heads;     ///< per instance, ascending: the step of its last operation
    std::vector<std::uint32_t> sources;   ///< per instance, `inputs` steps: what each reference reads
    std::vector<std::uint32_t> members;   ///< per instance, `ops.size()` steps: the step of each operation

    std::size_t instances() const noexcept { return heads.size(); }
};

/// The templates of a step list with at least `min_instances` instances each. Steps of no
/// template (and every leaf) are the remainder.
struct Repetition {
    std::vector<Template> templates;
    std::size_t covered = 0;  ///< steps inside instances

    static constexpr std::size_t min_instances = 8;
};

} // namespace zel::rt
