// Code generation: a module's object code, in memory. The same bytes are linked into the
// running process and, when the options retain object code, kept with the kernel.
#include <mutex>

#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PassTimingInfo.h>
#include <llvm/Pass.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/TargetParser/Triple.h>

#include "native.hpp"
#include "stderr_report.hpp"

namespace zel::jit::native {

namespace {

/// Code generation's pass timers are switched by one process-wide flag: on while any
/// compilation wants them. A report made while several such compilations run at once includes
/// the others' passes too.
std::mutex timing_lock;
int timing_users = 0;

class CodegenTiming {
public:
    explicit CodegenTiming(bool on) : on_(on) {
        if (!on_) return;
        std::lock_guard<std::mutex> g(timing_lock);
        ++timing_users;
        llvm::TimePassesIsEnabled = true;
    }
    ~CodegenTiming() {
        if (!on_) return;
        std::lock_guard<std::mutex> g(timing_lock);
        report_to_stderr([](llvm::raw_ostream& out) { llvm::reportAndResetTimings(&out); });
        llvm::TimePassesIsEnabled = --timing_users > 0;
    }

private:
    bool on_;
};

} // namespace

std::expected<std::vector<std::byte>, Refusal> object_code(llvm::Module& module, llvm::TargetMachine& machine,
                                                          bool time_passes) {
    llvm::SmallVector<char, 0> buffer;
    llvm::raw_svector_ostream out(buffer);
    llvm::legacy::PassManager passes;
    // As in the IR pipeline: code generation knows no C library function either.
    llvm::TargetLibraryInfoImpl library{llvm::Triple(module.getTargetTriple())};
    library.disableAllFunctions();
    passes.add(new llvm::TargetLibraryInfoWrapperPass(library));
    if (machine.addPassesToEmitFile(passes, out, nullptr, llvm::CodeGenFileType::ObjectFile))
        return std::unexpected(Refusal{errc::jit_module, "the target machine cannot emit object code"});
    {
        CodegenTiming timing(time_passes);
        passes.run(module);
    }
    const auto* first = reinterpret_cast<const std::byte*>(buffer.data());
    return std::vector<std::byte>(first, first + buffer.size());
}

} // namespace zel::jit::native
