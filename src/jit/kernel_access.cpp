// Kernel access: run settings, and the life of a kernel slot from plan
// preparation through adoption or compilation to an installed kernel, telling the caller of a
// `cache_dir` the JIT's cache keeps out of. Policy only: how code is generated is the core
// library's business.
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "rt/interpreter/lowering.hpp"
#include "jit/kernel_access.hpp"
#include "rt/plan_build.hpp"
#include "jit/lane_rule.hpp"
#include "rt/star_hessian.hpp"
#include "zel/plan_view.hpp"
#include "zel/sealed_object.hpp"

namespace zel::jit {

namespace {

using CompiledRecord = rt::detail::Compiled<double>;

bool finished(const std::shared_future<KernelResult>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::uint8_t level_of(const Codegen& c) noexcept { return static_cast<std::uint8_t>(c.codegen_level); }

std::atomic<CacheDirReporter> cache_dir_reporter{nullptr};

/// Reports `dir` when the kernel cache keeps out of it, the first time in the process only.
void check_cache_dir(const std::string& dir) {
    const CacheDirReporter report = cache_dir_reporter.load();
    if (dir.empty() || !report) return;
    const CacheDirRefusal why = cache_dir_refusal(dir);
    if (why == CacheDirRefusal::none) return;
    static std::mutex lock;
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> held(lock);
        if (!reported.insert(dir).second) return;
    }
    report(dir, why);
}

std::atomic<std::uint64_t> compilations{0};

/// Replaces a trimmed record by one with the whole plan (the same steps: a plan's steps follow
/// from its roots alone), keeping its program and kernel; a whole record is left as it is.
void widen(rt::EquationState& eq, KernelSlot& slot, rt::Want want, const RunSettings& r) {
    const CompiledRecord& c = *slot.compiled;
    if (!c.trimmed) return;
    rt::Plan plan = std::make_shared<const rt::Graph<double>>(rt::build_plan(*eq.arena, eq.roots_of(want), r.codegen.contract));
    slot.compiled = std::make_shared<const CompiledRecord>(CompiledRecord{plan, plan, c.kernel, c.level, c.program});
}

void start_compilation(rt::EquationState& eq, KernelSlot& slot, rt::Want want, const RunSettings& r) {
    compilations.fetch_add(1, std::memory_order_relaxed);
    widen(eq, slot, want, r);  // an ADAPT slot interpreted until now runs a trimmed plan
    // The one place that needs the whole record: the JIT keeps its own copy.
    Options options = eq.options;
    options.codegen = r.codegen;  // the lane rule, as this access applied it
    slot.pending = r.compiler->compile_async(slot.compiled->plan, std::move(options));
    slot.pending_level = level_of(r.codegen);
    // Last, with the slot complete: the report may throw (a warning the caller made an error).
    check_cache_dir(eq.options.cache_dir);
}

/// Adopts the first retained object that matches this plan on this host with these code
/// generation settings. A refusal is dropped and no other object is tried. zel's own loader links
/// it first, so that adoption needs no code generator: with the JIT still coming up (or not asked
/// for at all), the host identity is the one the JIT recorded for this processor. An object the
/// loader refuses (one it does not know; a seal that does not verify, which the compiler refuses
/// alike) goes to the compiler, now when it is up, else to the access that finds it up.
bool adopt_retained(KernelSlot& slot, rt::Want want, const rt::Plan& plan, const RunSettings& r) {
    if (r.object_count == 0) return false;
    std::string recorded;
    if (!r.compiler) {
        auto known = recorded_host_identity();
        if (!known) return false;
        recorded = std::move(*known);
    }
    const std::string_view host = r.compiler ? r.compiler->host_identity() : std::string_view(recorded);
    const std::uint64_t digest = rt::fingerprint(*plan);
    for (std::size_t i = 0; i < r.object_count; ++i) {
        const RetainedObject& o = r.objects[i];
        if (o.want != static_cast<std::uint8_t>(want) || o.digest != digest || o.host != host ||
            !(o.codegen == r.codegen) || o.code.empty())
            continue;
        KernelResult k = load_sealed(o.code, o.symbol, host, *plan);
        if (!k && r.compiler) k = r.compiler->adopt(o.code, o.symbol, *plan);
        if (!k) return false;
        slot.compiled = std::make_shared<const CompiledRecord>(
            CompiledRecord{plan, plan, std::move(*k), level_of(o.codegen), slot.compiled->program});
        slot.started = 1;
        return true;
    }
    return false;
}

/// COMPILE and ADAPT: the backends that run kernels, and adopt retained ones with or without a
/// compiler (zel's own loader needs none).
bool compiling_backend(const RunSettings& r) noexcept {
    return r.backend == Backend::COMPILE || r.backend == Backend::ADAPT;
}

/// What preparation does once a compiler is there: adopt retained object code, or start a
/// COMPILE compilation; for an evaluation (`points` > 0), once it has answered.
void engage(rt::EquationState& eq, KernelSlot& slot, rt::Want want, std::uint64_t points, const RunSettings& r) {
    if (adopt_retained(slot, want, slot.compiled->plan, r)) return;
    if (r.backend != Backend::COMPILE) return;
    if (points > 0)
        slot.start_after_answer = true;
    else
        start_compilation(eq, slot, want, r);
}

void prepare(rt::EquationState& eq, KernelSlot& slot, rt::Want want, std::uint64_t points, const RunSettings& r) {
    eq.arena->seal();
    // ADAPT without retained objects compiles nothing before the slot is warm, and many slots
    // never are: they are prepared as interpreted ones, and widened when compiling starts.
    // Retained objects are adopted whole-plan even where no compiler will come.
    const bool compiles_now = (r.compiler || r.compiler_coming || (compiling_backend(r) && r.object_count > 0)) &&
                              (r.backend != Backend::ADAPT || r.object_count > 0);
    // COMPILE without retained objects, prepared by an evaluation, starts compiling once that
    // evaluation has answered: the answer comes from a trimmed plan, and the whole plan is built
    // (widened) when the compilation starts.
    const bool compiles_after_answer = r.backend == Backend::COMPILE && r.object_count == 0 && points > 0;
    if ((!compiles_now || compiles_after_answer) && r.trim_plans) {
        // Nothing compiles this plan now, and the interpreter runs the program: the parts as long
        // as the arena (tens of bytes per node) are never built; the steps are lowered over the
        // arena itself.
        rt::Plan kept = std::make_shared<const rt::Graph<double>>(rt::plan_steps(*eq.arena, eq.roots_of(want), r.codegen.contract));
        auto program = std::make_shared<const rt::Program>(rt::lower(*kept, *eq.arena));
        slot.compiled =
            std::make_shared<const CompiledRecord>(CompiledRecord{kept, kept, std::nullopt, 0, std::move(program), true});
        if (compiles_after_answer) {
            if (r.compiler)
                slot.start_after_answer = true;
            else
                slot.awaiting_compiler = r.compiler_coming;
        }
        return;
    }
    rt::Plan plan = std::make_shared<const rt::Graph<double>>(rt::build_plan(*eq.arena, eq.roots_of(want), r.codegen.contract));
    // Lowered once here, whatever the backend: a kernel still pending, refused or never asked for
    // leaves the interpreter to run it.
    auto program = std::make_shared<const rt::Program>(rt::lower(*plan));
    slot.compiled = std::make_shared<const CompiledRecord>(CompiledRecord{plan, plan, std::nullopt, 0, std::move(program)});
    if (r.compiler)
        engage(eq, slot, want, points, r);
    else if (!(compiling_backend(r) && adopt_retained(slot, want, slot.compiled->plan, r)))
        slot.awaiting_compiler = r.compiler_coming;
}

void harvest(KernelSlot& slot) {
    // get() rethrows a stored exception and leaves the future in place: every later harvest of
    // this slot raises it again until the slot is reset.
    const KernelResult& result = slot.pending.get();
    if (!result) {
        slot.failure = result.error();
        slot.pending = {};
        return;
    }
    Kernel kernel = *result;
    slot.pending = {};
    const CompiledRecord& c = *slot.compiled;
    // Never trade a runnable kernel for one built at the same or a lower level.
    if (!c.kernel || c.kernel->entry == nullptr || c.level < slot.pending_level)
        slot.compiled = std::make_shared<const CompiledRecord>(
            CompiledRecord{c.plan, c.source, std::move(kernel), slot.pending_level, c.program});
}

} // namespace

RunSettings run_settings(const rt::EquationState& eq, Compiler* compiler) {
    RunSettings r;
    r.backend = eq.options.backend;
    r.warm_points = eq.options.warm_points;
    r.codegen = lane_ruled_codegen(eq.options);
    r.objects = eq.objects.data();
    r.object_count = eq.objects.size();
    if (r.backend == Backend::COMPILE || r.backend == Backend::ADAPT) {
        r.compiler = compiler ? compiler : process_compiler_now();
        // Read after the compiler: a bring-up that ends in between leaves its compiler to read.
        if (!r.compiler && !(r.compiler_coming = process_compiler_coming())) r.compiler = process_compiler_now();
    }
    return r;
}

std::shared_ptr<const rt::detail::Compiled<double>> kernel_for(rt::EquationState& eq, rt::Want want,
                                                               std::uint64_t points, const RunSettings& r) {
    KernelSlot& slot = eq.slots[static_cast<std::size_t>(want)];
    const bool adapt = r.backend == Backend::ADAPT;

    // 1-3: count ADAPT's points; prepare on first use; otherwise return at once unless a
    // pending compilation has finished.
    bool warm = false;
    if (points > 0 && (r.compiler || r.compiler_coming) && adapt && !slot.started) {
        slot.counted += points;
        warm = slot.counted >= r.warm_points;
    }
    if (slot.start_after_answer) {
        // The evaluation that prepared the slot did not say it had answered: start now.
        slot.start_after_answer = false;
        if (r.compiler) start_compilation(eq, slot, want, r);
    }
    if (!slot.compiled) {
        prepare(eq, slot, want, points, r);
    } else if (slot.awaiting_compiler && !r.compiler_coming) {
        // The JIT has come up (or failed to) since preparation: do what preparation put off.
        slot.awaiting_compiler = false;
        if (r.compiler) engage(eq, slot, want, points, r);
    } else if (!warm && (!slot.pending.valid() || !finished(slot.pending))) {
        return slot.compiled;
    }

    // 4: harvest a finished compilation; a running one is left alone.
    if (slot.pending.valid() && finished(slot.pending)) harvest(slot);

    // 5: ADAPT starts compiling once warm (started first: starting may throw, and never twice).
    // While the JIT comes up, the warm slot waits for an access that finds it.
    if (adapt && !slot.started && slot.counted >= r.warm_points && !r.compiler_coming) {
        slot.started = 1;
        if (r.compiler) start_compilation(eq, slot, want, r);
    }
    return slot.compiled;
}

void answered(rt::EquationState& eq, rt::Want want, const RunSettings& r) {
    KernelSlot& slot = eq.slots[static_cast<std::size_t>(want)];
    if (!slot.start_after_answer) return;
    slot.start_after_answer = false;
    if (r.compiler) start_compilation(eq, slot, want, r);
}

std::shared_ptr<const rt::detail::Compiled<double>> full_record(rt::EquationState& eq, rt::Want want,
                                                                const RunSettings& r) {
    std::shared_ptr<const CompiledRecord> record = kernel_for(eq, want, 0, r);
    if (!record->trimmed) return record;
    // Options replaced since preparation would have reset the slot: `r` builds what it built.
    KernelSlot& slot = eq.slots[static_cast<std::size_t>(want)];
    widen(eq, slot, want, r);
    return slot.compiled;
}

std::uint64_t detail::compilations_started() noexcept { return compilations.load(std::memory_order_relaxed); }

void report_cache_dirs(CacheDirReporter reporter) { cache_dir_reporter.store(reporter); }

void reset_slots(rt::EquationState& eq) {
    for (KernelSlot& slot : eq.slots) slot = KernelSlot{};
    rt::reset_star_kernel(eq);
}

} // namespace zel::jit
