// The IR pipeline: LLVM's default pipeline at the kernel's opt_level, the SLP and loop
// vectorisers switched by the options, and no library-call knowledge at all, so that no pass
// folds, merges or replaces a C library call (emission marks each call nobuiltin as well).
// Nothing here adds fast-math flags or contracts operations: the pipeline keeps IEEE semantics.
#include <optional>
#include <string>

#include <llvm/Analysis/CGSCCPassManager.h>
#include <llvm/Analysis/LoopAnalysisManager.h>
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PassInstrumentation.h>
#include <llvm/IR/PassManager.h>
#include <llvm/IR/PassTimingInfo.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/TargetParser/Triple.h>

#include "native.hpp"
#include "stderr_report.hpp"

namespace zel::jit::native {

namespace {

llvm::OptimizationLevel pipeline_level(Level level) noexcept {
    switch (level) {
    case Level::O0: return llvm::OptimizationLevel::O0;
    case Level::O1: return llvm::OptimizationLevel::O1;
    case Level::O2: return llvm::OptimizationLevel::O2;
    case Level::O3: return llvm::OptimizationLevel::O3;
    }
    return llvm::OptimizationLevel::O2;
}

} // namespace

void optimise(llvm::Module& module, llvm::TargetMachine& machine, const Codegen& codegen, bool time_passes) {
    // Declared in this order so that they are destroyed in the reverse one, module analyses
    // first.
    llvm::LoopAnalysisManager loops;
    llvm::FunctionAnalysisManager functions;
    llvm::CGSCCAnalysisManager cgscc;
    llvm::ModuleAnalysisManager modules;

    // Pass timings of this kernel alone, printed to stderr when the handler goes.
    llvm::PassInstrumentationCallbacks instrumentation;
    // The handler prints into `report`, declared first so it outlives the handler, whose
    // destructor prints once more (nothing new by then).
    std::string report;
    llvm::raw_string_ostream report_out(report);
    std::optional<llvm::TimePassesHandler> timing;
    if (time_passes) {
        timing.emplace(true);
        timing->setOutStream(report_out);
        timing->registerCallbacks(instrumentation);
    }

    llvm::PipelineTuningOptions tuning;
    tuning.SLPVectorization = codegen.slp;
    tuning.LoopVectorization = codegen.loop_vectorize;
    llvm::PassBuilder builder(&machine, tuning, std::nullopt, &instrumentation);

    // Registered first, so the builder's default (which knows the C library) is not used.
    llvm::TargetLibraryInfoImpl library{llvm::Triple(module.getTargetTriple())};
    library.disableAllFunctions();
    functions.registerPass([&] { return llvm::TargetLibraryAnalysis(library); });

    builder.registerModuleAnalyses(modules);
    builder.registerCGSCCAnalyses(cgscc);
    builder.registerFunctionAnalyses(functions);
    builder.registerLoopAnalyses(loops);
    builder.crossRegisterProxies(loops, functions, cgscc, modules);

    const llvm::OptimizationLevel level = pipeline_level(codegen.opt_level);
    llvm::ModulePassManager pipeline = level == llvm::OptimizationLevel::O0
                                           ? builder.buildO0DefaultPipeline(level)
                                           : builder.buildPerModuleDefaultPipeline(level);
    pipeline.run(module, modules);
    if (timing) {
        timing->print();
        report_to_stderr([&](llvm::raw_ostream& out) {
            report_out.flush();
            out << report;
        });
    }
}

} // namespace zel::jit::native
