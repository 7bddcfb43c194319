// The star-coloured Hessian's entries compiled: when a compilation starts, how a finished one is
// installed, and what a refusal leaves.
#include "jit/star_kernel.hpp"

#include <chrono>
#include <utility>

#include "rt/plan_build.hpp"
#include "jit/lane_rule.hpp"

namespace zel::jit {

namespace {

/// Installs a finished compilation's kernel, or remembers the refusal. `get()` rethrows a stored
/// exception and leaves the future in place, so every later access raises it again.
void harvest(rt::StarHessianSlot& slot) {
    const KernelResult& result = slot.pending.get();
    if (result && result->entry)
        slot.kernel = std::make_shared<const Kernel>(*result);
    else
        slot.refused = true;
    slot.pending = {};
}

void start(rt::EquationState& eq, rt::StarHessianSlot& slot, Compiler& compiler) {
    const bool contract = eq.options.codegen.contract;
    auto plan = std::make_shared<const rt::Graph<double>>(
        rt::build_plan(*eq.arena, rt::star_roots(*slot.block, true), contract));
    Options options = eq.options;
    options.codegen = lane_ruled_codegen(eq.options);
    slot.pending = compiler.compile_async(std::move(plan), std::move(options));
}

bool compiles(Backend b) noexcept { return b == Backend::COMPILE || b == Backend::ADAPT; }

/// Starts the compilation where the backend compiles and the process-wide JIT is up (asking for
/// it starts its bring-up, for a later call); whether one is pending or installed.
bool engage(rt::EquationState& eq, rt::StarHessianSlot& slot) {
    if (slot.kernel || slot.pending.valid()) return true;
    if (slot.refused || !compiles(eq.options.backend)) return false;
    Compiler* compiler = process_compiler_now();
    if (compiler) start(eq, slot, *compiler);
    return compiler != nullptr;
}

} // namespace

rt::StarHessianRun star_entries_run(rt::EquationState& eq, std::uint64_t points) {
    rt::StarHessianRun run = rt::star_hessian_run(eq, true);
    rt::StarHessianSlot& slot = *eq.star_hessian;
    if (slot.pending.valid()) {
        if (slot.pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            harvest(slot);
            run.kernel = slot.kernel;
        }
        return run;
    }
    if (slot.kernel || (eq.options.backend == Backend::ADAPT && (slot.counted += points) < eq.options.warm_points))
        return run;
    engage(eq, slot);
    return run;
}

bool start_star_kernel(rt::EquationState& eq) {
    rt::star_hessian_run(eq, true);
    return engage(eq, *eq.star_hessian);
}

} // namespace zel::jit
