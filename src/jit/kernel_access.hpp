// Backend policy: the settings of one kernel access, and kernel access per Want (preparation,
// adoption of retained objects, compilation start, harvest, ADAPT counting).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "rt/equation_state.hpp"
#include "jit/kernel_record.hpp"
#include "zel/options.hpp"
#include "jit/process_compiler.hpp"
#include "rt/unlocked.hpp"
#include "rt/want.hpp"

namespace zel::jit {

/// What preparation and kernel access receive, built afresh per access (so on every
/// evaluation): the few option fields they read, never the whole record with its strings. The
/// JIT's full options are built from the equation only when a compilation starts.
struct RunSettings {
    Backend backend = Backend::INTERPRET;
    std::uint64_t warm_points = 0;
    Codegen codegen{};                     ///< the equation's, with the lane rule applied
    const RetainedObject* objects = nullptr;
    std::size_t object_count = 0;
    Compiler* compiler = nullptr;          ///< the process-wide JIT, or null
    /// No compiler yet, because the process-wide JIT is still coming up: what needs it is put
    /// off to a later access, never waited for.
    bool compiler_coming = false;
    /// When nothing compiles the plan at preparation (no compiler, or ADAPT without retained
    /// objects, widened when it starts compiling), prepare a trimmed plan (see
    /// `Compiled::trimmed`). Off unless the caller evaluates through the program alone and asks
    /// `full_record` for anything more (the equation's own accesses, unless it remembers values).
    bool trim_plans = false;
};

/// The settings of one access: the option fields access reads (code generation with the lane
/// rule applied), the equation's retained objects, and for COMPILE and ADAPT the compiler:
/// `compiler` when given, else the process-wide one if it is up (the first need starts bringing
/// it up in the background; see `compiler_coming`). INTERPRET and DEVICE never ask for a compiler.
RunSettings run_settings(const rt::EquationState& eq, Compiler* compiler = nullptr);

/// The record `want` runs with, after preparing its plan on first use, polling a pending
/// compilation (zero timeout) and installing a finished kernel, and, under ADAPT, counting
/// `points` towards `warm_points` (0 points never counts). Interpreter lock held. Rethrows the
/// exception a compilation ended with, on every access until the slot is reset.
std::shared_ptr<const rt::detail::Compiled<double>> kernel_for(rt::EquationState& eq, rt::Want want,
                                                               std::uint64_t points, const RunSettings& settings);

/// Whether an access at any number of points would return the slot's record unchanged: the plan
/// is prepared, no compilation is pending (or failed with an exception, which every access
/// rethrows), nothing waits for the JIT's bring-up, and no ADAPT count is kept. Evaluation asks
/// this first, so that a settled slot (interpreted or native) costs neither run settings nor a
/// look at the process-wide JIT per call.
inline bool settled(const rt::EquationState& eq, rt::Want want) noexcept {
    const KernelSlot& slot = eq.slots[static_cast<std::size_t>(want)];
    if (!slot.compiled || slot.pending.valid() || slot.awaiting_compiler || slot.start_after_answer) return false;
    return eq.options.backend != Backend::ADAPT || slot.started;
}

/// Starts the compilation that the slot's preparation put off until the evaluation that prepared
/// it had answered (see `KernelSlot::start_after_answer`); nothing otherwise. Interpreter lock
/// held. May throw as a compilation's start does (a refused `cache_dir` reported as an error).
void answered(rt::EquationState& eq, rt::Want want, const RunSettings& settings);

/// `kernel_for` with 0 points, with a whole plan: a trimmed record's plan is built again (the
/// same steps: a plan's steps follow from its roots alone) and installed in the slot with the
/// same program and kernel, so it is built at most once. For DOT export and the other readers of
/// node tables and operand edges.
std::shared_ptr<const rt::detail::Compiled<double>> full_record(rt::EquationState& eq, rt::Want want,
                                                                const RunSettings& settings);

/// Told, on the thread that starts a compilation, of a `cache_dir` the kernel cache keeps out of
/// (the kernel is compiled and stored nowhere). It may throw; the compilation has started by then.
using CacheDirReporter = void (*)(const std::string& dir, CacheDirRefusal why);

/// Makes `reporter` hear of each refused `cache_dir` once per process, the first time a
/// compilation starts with it; none (the default) hears nothing.
void report_cache_dirs(CacheDirReporter reporter);

namespace detail {
/// How many compilations kernel access has started in the process (a kernel cache's hit
/// among them); lets tests see that adopted kernels compiled nothing.
std::uint64_t compilations_started() noexcept;
} // namespace detail

/// Returns all seven slots to empty: kernels, pending compilations, failures, counts dropped;
/// the star-coloured Hessian's kernel too.
void reset_slots(rt::EquationState& eq);

/// How long `wait_for_kernel` waits for a compilation before it calls `between()` again: a
/// Ctrl-C is seen within this, and the calls cost nothing beside a compilation's seconds.
inline constexpr std::chrono::milliseconds kernel_wait_slice{50};

/// Waits for the process-wide JIT to come up, if it is coming (unless the slot already runs
/// adopted retained code), and then for the slot's pending
/// compilation, with the interpreter lock released (through
/// `Unlocked`, see rt/unlocked.hpp), harvests it, and reports whether the slot runs natively. The
/// wait goes in slices of `kernel_wait_slice`, with `between()` called after each, without the
/// interpreter lock; an exception it throws ends the wait and propagates with the lock held
/// again, while the compilation goes on: the slot keeps it pending for a later access or wait.
template <class Unlocked, class Between>
bool wait_for_kernel(rt::EquationState& eq, rt::Want want, RunSettings settings, Between&& between) {
    if (settings.compiler_coming) {
        // A slot that adopted retained code runs without the JIT: nothing to wait for.
        if (kernel_for(eq, want, 0, settings)->runs_natively()) return true;
        // The one wait for the JIT's bring-up, in the same slices as a compilation's.
        rt::run_unlocked<Unlocked>([&] {
            while (!wait_process_compiler(kernel_wait_slice)) between();
        });
        settings.compiler = process_compiler_now();
        settings.compiler_coming = false;
    }
    kernel_for(eq, want, 0, settings);
    KernelSlot& slot = eq.slots[static_cast<std::size_t>(want)];
    if (slot.pending.valid()) {
        const std::shared_future<KernelResult> pending = slot.pending;
        rt::run_unlocked<Unlocked>([&] {
            while (pending.wait_for(kernel_wait_slice) != std::future_status::ready) between();
        });
    }
    return kernel_for(eq, want, 0, settings)->runs_natively();
}

} // namespace zel::jit
