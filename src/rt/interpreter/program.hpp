// The interpreter's own form of a plan: a flat list of instructions over a compact tape.
//
// A plan is addressed by arena node index, its operands live in compressed rows, and a step
// learns its operation by looking up its node: three dependent loads before any arithmetic, over
// a tape as long as the whole arena. Lowering resolves all of that once, when the plan is
// prepared: each instruction carries its operation and the tape slots of its result and
// operands; constants sit in a pool of slots filled once per sweep; symbols and seeds are read
// straight from the input columns; fused steps are single instructions. Slots are reused once
// their value is dead, so the working set of a large plan is its widest point, not its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zel/big_memory.hpp"
#include "zel/op.hpp"
#include "zel/plan.hpp"
#include "zel/repetition.hpp"

namespace zel::rt {

/// What an instruction does: an operation of the list (by its code), or one of the forms only
/// the interpreter has. The forms with negated operands compute exactly the negation steps and
/// the step reading them (a sign flip is exact), one dispatch instead of several; `sincos` is one
/// call for a sine and a cosine of the same operand, which glibc gives the bits of `sin` and `cos`.
namespace code {
inline constexpr std::uint32_t input = static_cast<std::uint32_t>(Op::var);  ///< dst = input column a
inline constexpr std::uint32_t fma = op_count;       ///< dst = c + a × b, one rounding
inline constexpr std::uint32_t fnma = op_count + 1;  ///< dst = c − a × b, one rounding
/// add, mul, fma and fnma with the operands in `mask` negated (bit j: operand j), mask ≥ 1.
inline constexpr std::uint32_t add_neg = op_count + 2;    ///< 3 codes: add_neg + mask − 1
inline constexpr std::uint32_t mul_neg = op_count + 5;    ///< 3 codes
inline constexpr std::uint32_t fma_neg = op_count + 8;    ///< 7 codes
inline constexpr std::uint32_t fnma_neg = op_count + 15;  ///< 7 codes
inline constexpr std::uint32_t sincos = op_count + 22;    ///< dst = sin a, slot b = cos a
inline constexpr std::uint32_t inputs = op_count + 23;    ///< dst + k = input column a + k, k < b
/// Template a over c passes of 8 instances from pass b; the heads go to slots dst, dst + 1, ...
inline constexpr std::uint32_t repeat = op_count + 24;
inline constexpr std::uint32_t halt = op_count + 25;      ///< ends the list
inline constexpr std::uint32_t count = op_count + 26;

/// The first code of the forms of `c` with negated operands, or `halt` where there are none.
constexpr std::uint32_t negated_forms(std::uint32_t c) noexcept {
    if (c == static_cast<std::uint32_t>(Op::add)) return add_neg;
    if (c == static_cast<std::uint32_t>(Op::mul)) return mul_neg;
    if (c == fma) return fma_neg;
    if (c == fnma) return fnma_neg;
    return halt;
}
} // namespace code

static_assert(code::fma == shape_code::fma && code::fnma == shape_code::fnma);

/// One instruction: 20 bytes. Operands a, b, c are tape slots (for `input`, a is the input
/// position: symbols, then seeds).
struct Instr {
    std::uint32_t code = code::halt;
    std::uint32_t dst = 0, a = 0, b = 0, c = 0;
};

struct Looped;

/// A lowered plan. Immutable once built; shared by every thread that runs the plan.
struct Program {
    BigVector<Instr> code;            ///< ends with one `halt`
    std::vector<double> constants;    ///< slot k < constants.size() holds constants[k]...
    /// ...unless a slot is named here: constants[k] then goes to slot constant_slots[k] (an
    /// in-place program, whose slots are the plan's node indices).
    std::vector<std::uint32_t> constant_slots;
    std::uint32_t slots = 0;          ///< tape length, constants included
    std::vector<std::uint32_t> roots; ///< tape slot of each plan root, in the plan's order
    std::uint64_t inputs = 0, value_count = 0, first_count = 0, second_count = 0;
    /// Where the plan repeats one computation over many instances: the program of a single point
    /// that runs each template over its instances 8 at a time (loop_lowering.hpp). Absent
    /// otherwise; batches of points never use it.
    std::shared_ptr<const Looped> looped;

    /// Instructions, `halt` excluded.
    std::size_t size() const noexcept { return code.size() - 1; }
};

/// One template as the interpreter runs it: its operations over a lane tape whose slots
/// [0, inputs) hold the inputs of 8 instances and the rest one operation each, the last one the
/// heads. An input every instance reads from one tape slot (a number, mostly) is filled once per
/// `repeat`; the others are loaded every pass, each from the 8 tape slots of its row.
struct LoopBody {
    BigVector<Instr> code;              ///< ends with one `halt`
    std::uint32_t inputs = 0;
    std::uint32_t slots = 0;            ///< lane tape length; the heads are in slot `slots - 1`
    std::vector<std::uint32_t> fixed;   ///< pairs: lane tape slot, the tape slot all lanes read
    std::vector<std::uint32_t> varying; ///< lane tape slots of the inputs loaded every pass
    /// Per pass, per varying input, one word: where its 8 lanes come from. `consecutive_row | s`:
    /// slots s, s + 1, ..., s + 7, one load; `reversed_row | s`: slots s, s − 1, ..., s − 7, one
    /// load with its lanes reversed; any other word k: the 8 slots of `scattered` from 8 k, a
    /// gather. Slots and k stay below both marks.
    BigVector<std::uint32_t> rows;
    BigVector<std::uint32_t> scattered;
    static constexpr std::uint32_t consecutive_row = 0x8000'0000u;
    static constexpr std::uint32_t reversed_row = 0x4000'0000u;
    static constexpr std::uint32_t slot_mask = reversed_row - 1;
};

/// A single point's program over a tape of its own (slot per value, constants in place), whose
/// `repeat` instructions run the bodies.
struct Looped {
    Program point;
    std::vector<LoopBody> bodies;
};

/// Puts a program's constants in their slots of `tape`.
void place_constants(const Program& program, double* tape) noexcept;

} // namespace zel::rt
