// The star-coloured Hessian's entries as a native kernel: the equation's backend applied to the
// one program a solver's Hessian callback runs. COMPILE compiles it at the first values, ADAPT
// once `warm_points` points have asked for them; the interpreter answers until the kernel is
// installed, and a JIT refusal leaves the entries to the interpreter until the options change.
#pragma once

#include <cstdint>

#include "jit/kernel_access.hpp"
#include "rt/star_hessian.hpp"
#include "rt/unlocked.hpp"

namespace zel::jit {

/// An entries-only run of `eq`'s star Hessian (`rt::star_hessian_run`), with the kernel where
/// one is installed: polls a pending compilation (zero timeout) and starts one as the backend
/// says, counting `points` towards ADAPT's `warm_points`. Interpreter lock held. Rethrows the
/// exception a compilation ended with, as kernel access does.
rt::StarHessianRun star_entries_run(rt::EquationState& eq, std::uint64_t points);

/// Starts the entries' compilation under COMPILE or ADAPT, warm or not, once the process-wide
/// JIT is up; whether one is pending or installed. Interpreter lock held.
bool start_star_kernel(rt::EquationState& eq);

/// Waits, with the interpreter lock released and `between()` called every `kernel_wait_slice`,
/// for the JIT to come up and for the entries' compilation (started here if the backend
/// compiles), installs it and reports whether the entries run natively.
template <class Unlocked, class Between>
bool wait_for_star_kernel(rt::EquationState& eq, Between&& between) {
    rt::star_hessian_run(eq, true);
    if (process_compiler_coming())
        rt::run_unlocked<Unlocked>([&] {
            while (!wait_process_compiler(kernel_wait_slice)) between();
        });
    if (!start_star_kernel(eq)) return false;
    const std::shared_future<KernelResult> pending = eq.star_hessian->pending;
    if (pending.valid())
        rt::run_unlocked<Unlocked>([&] {
            while (pending.wait_for(kernel_wait_slice) != std::future_status::ready) between();
        });
    return star_entries_run(eq, 0).kernel != nullptr;
}

} // namespace zel::jit
