// Kernel records: per Want, the plan an equation runs and the compiled kernel that may replace it,
// the slot that holds them and retained object code. Plain records over the plan and the core
// library's Kernel: the equation state holds them without seeing the backend policy that fills
// them (kernel_access.hpp, which needs the equation back).
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zel/corelib.hpp"
#include "zel/options.hpp"
#include "zel/plan.hpp"
#include "rt/want.hpp"

namespace zel::rt {
struct Program;  // the interpreter's lowered form of a plan (src/rt/interpreter/program.hpp)
}

namespace zel::rt::detail {

/// What a slot hands to evaluation. Immutable once made: installing a kernel makes a new one.
template <class T>
struct Compiled {
    std::shared_ptr<const Graph<T>> plan;    ///< what the interpreter runs, as `program`
    std::shared_ptr<const Graph<T>> source;  ///< what was given to the JIT (the same plan)
    std::optional<jit::Kernel> kernel;
    std::uint8_t level = 0;                  ///< codegen_level of the kernel; 0 without one
    /// The plan lowered once for the interpreter at preparation. Never null: every record carries
    /// it, a kernel's too (a kernel may lack an entry, and evaluation then interprets).
    std::shared_ptr<const Program> program;
    /// The plan holds only what evaluation reads of it (roots, shaping data, steps): a slot that
    /// interprets (INTERPRET, or ADAPT until it starts compiling) never builds its node table,
    /// operand edges, live set or order (its program is lowered over the arena); the record is
    /// widened when compiling starts, and `jit::full_record` builds the whole plan for the few
    /// other readers that need one.
    bool trimmed = false;

    bool runs_natively() const noexcept { return kernel && kernel->entry != nullptr; }
};

} // namespace zel::rt::detail

namespace zel::jit {

/// Object code kept from an earlier compilation (stored in archives).
struct RetainedObject {
    std::uint8_t want = 0;
    std::string symbol;
    std::string host;
    std::uint64_t digest = 0;
    Codegen codegen{};
    std::vector<std::byte> code;
};

struct KernelSlot {
    std::shared_ptr<const rt::detail::Compiled<double>> compiled;
    std::shared_future<KernelResult> pending;   ///< valid() when a compilation runs or finished
    std::uint8_t pending_level = 0;
    std::optional<Refusal> failure;
    std::uint64_t counted = 0;
    std::uint32_t started = 0;
    /// Prepared while the process-wide JIT was still coming up: adoption or compilation, which
    /// preparation would have started, waits for a later access that finds it up.
    bool awaiting_compiler = false;
    /// Prepared by an evaluation under COMPILE: its compilation starts once that evaluation has
    /// answered (or at the next access), so that it never competes with the first answer.
    bool start_after_answer = false;
};

} // namespace zel::jit
