// One compilation, stage after stage: emission, the IR pipeline, code generation, linking.
// Each compilation has its own LLVM context and target machine, so workers share nothing but
// the linker.
#include <array>
#include <optional>

#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/Timer.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>

#include "native.hpp"
#include "stderr_report.hpp"

namespace zel::jit::native {

namespace {

/// Wall and processor time of the stages of one kernel, printed with its pass timings.
class StageTimes {
public:
    explicit StageTimes(bool on) {
        if (on) group_.emplace("zel", "zel kernel stages");
    }
    ~StageTimes() {
        if (!group_) return;
        for (auto& t : timers_)
            if (t && t->isRunning()) t->stopTimer();
        // Printed while the timers live, and cleared by the printing: a timer destroyed with a
        // record still in it would have the group print it on LLVM's own stream instead.
        report_to_stderr([&](llvm::raw_ostream& out) { group_->print(out, /*ResetAfterPrint=*/true); });
        for (auto& t : timers_) t.reset();
    }
    void start(std::size_t stage, const char* name) {
        if (!group_) return;
        if (stage > 0 && timers_[stage - 1]) timers_[stage - 1]->stopTimer();
        timers_[stage].emplace(name, name, *group_);
        timers_[stage]->startTimer();
    }

private:
    std::optional<llvm::TimerGroup> group_;
    std::array<std::optional<llvm::Timer>, 3> timers_;
};

} // namespace

KernelResult build_kernel(const rt::Graph<double>& plan, const Options& options, const Host& host, Linker& linker) {
    auto machine = host.machine(options.codegen.codegen_level);
    if (!machine) return std::unexpected(std::move(machine.error()));
    std::vector<std::byte> code;
    {
        StageTimes times(options.time_passes);
        llvm::LLVMContext context;
        times.start(0, "emit");
        auto module = emit(plan, lanes_for(options, host), host.best_lanes(), vector_math_for(options.codegen, host), context,
                           **machine);
        if (!module) return std::unexpected(std::move(module.error()));
        times.start(1, "optimise");
        optimise(**module, **machine, options.codegen, options.time_passes);
        times.start(2, "code generation");
        auto object = object_code(**module, **machine, options.time_passes);
        if (!object) return std::unexpected(std::move(object.error()));
        code = std::move(*object);
    }
    KernelResult kernel = linker.link(code, kernel_symbol);
    if (!kernel || !options.retain_object) return kernel;
    // A kernel whose code cannot be sealed (no key can be read or made) retains nothing: it
    // runs, and an archive simply carries no code for it.
    if (auto sealed = seal(code, host.identity(), plan, kernel_symbol)) {
        kernel->object = std::move(*sealed);
        kernel->symbol = kernel_symbol;
    }
    return kernel;
}

KernelResult adopt_sealed(std::span<const std::byte> sealed, std::string_view symbol, const rt::Graph<double>& plan,
                          const Host& host, Linker& linker, bool retain) {
    auto object = unseal(sealed, host.identity(), plan, symbol);
    if (!object) return std::unexpected(std::move(object.error()));
    KernelResult kernel = linker.link(*object, symbol);
    if (!kernel || !retain) return kernel;
    kernel->object.assign(sealed.begin(), sealed.end());
    kernel->symbol = symbol;
    return kernel;
}

} // namespace zel::jit::native
