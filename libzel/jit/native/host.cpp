// The host target: brought up once, named by the host identity that retained object code is
// matched against, and the source of target machines for each compilation.
#include <algorithm>
#include <mutex>
#include <utility>

#include <llvm/ADT/StringMap.h>
#include <llvm/Config/llvm-config.h>
#include <llvm/ExecutionEngine/Orc/JITTargetMachineBuilder.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/TargetParser/Host.h>
#include <llvm/TargetParser/Triple.h>

#include "native.hpp"

namespace zel::jit::native {

namespace {

bool native_target_ready() {
    static const bool ready = [] {
        // Both return true on failure.
        return !llvm::InitializeNativeTarget() && !llvm::InitializeNativeTargetAsmPrinter();
    }();
    return ready;
}

llvm::CodeGenOptLevel codegen_level(Level level) noexcept {
    switch (level) {
    case Level::O0: return llvm::CodeGenOptLevel::None;
    case Level::O1: return llvm::CodeGenOptLevel::Less;
    case Level::O2: return llvm::CodeGenOptLevel::Default;
    case Level::O3: return llvm::CodeGenOptLevel::Aggressive;
    }
    return llvm::CodeGenOptLevel::Default;
}

} // namespace

std::expected<Host, Refusal> Host::bring_up() {
    if (!native_target_ready())
        return std::unexpected(Refusal{errc::jit_target, "LLVM has no native target for this host"});
    Host h;
    h.triple_ = llvm::sys::getProcessTriple();
    const llvm::Triple triple(h.triple_);
    if (triple.getArch() != llvm::Triple::x86_64 || !triple.isOSLinux())
        return std::unexpected(Refusal{errc::jit_target, "kernels are generated for x86-64 Linux only, not " + h.triple_});
    std::string error;
    if (!llvm::TargetRegistry::lookupTarget(h.triple_, error))
        return std::unexpected(Refusal{errc::jit_target, error});
    h.cpu_ = llvm::sys::getHostCPUName().str();

    // Sorted, so the same host always yields the same text whatever the map's order.
    std::vector<std::string> features;
    bool avx512 = false, avx2 = false, avx = false;
    for (const auto& f : llvm::sys::getHostCPUFeatures()) {
        features.push_back((f.second ? "+" : "-") + f.first().str());
        if (f.second && f.first() == "avx512f") avx512 = true;
        if (f.second && f.first() == "avx2") avx2 = true;
        if (f.second && f.first() == "avx") avx = true;
    }
    std::sort(features.begin(), features.end());
    for (const std::string& f : features) {
        if (!h.features_.empty()) h.features_ += ',';
        h.features_ += f;
    }
    h.best_lanes_ = avx512 ? 8 : avx ? 4 : 2;
    h.vector_math_ = VectorMath::load(avx2, avx512);
    h.identity_ = "zel " ZEL_VERSION "; " + std::string(loop_emission) + "; LLVM " LLVM_VERSION_STRING "; " + h.triple_ + "; " +
                  h.cpu_ + "; " + h.features_;

    // A host that cannot make a target machine cannot be served at all.
    if (auto m = h.machine(Level::O1); !m) return std::unexpected(std::move(m.error()));
    return h;
}

std::expected<std::unique_ptr<llvm::TargetMachine>, Refusal> Host::machine(Level level) const {
    llvm::orc::JITTargetMachineBuilder builder{llvm::Triple(triple_)};
    builder.setCPU(cpu_);
    builder.getFeatures() = llvm::SubtargetFeatures(features_);
    builder.setCodeGenOptLevel(codegen_level(level));
    builder.setRelocationModel(llvm::Reloc::PIC_);
    builder.setCodeModel(llvm::CodeModel::Small);
    // The interpreter's arithmetic: no contraction of a multiply and an add, no unsafe math.
    llvm::TargetOptions& o = builder.getOptions();
    o.AllowFPOpFusion = llvm::FPOpFusion::Strict;
    o.UnsafeFPMath = false;
    o.NoInfsFPMath = false;
    o.NoNaNsFPMath = false;
    o.NoSignedZerosFPMath = false;
    o.ApproxFuncFPMath = false;
    auto machine = builder.createTargetMachine();
    if (!machine) return std::unexpected(Refusal{errc::jit_target, llvm::toString(machine.takeError())});
    return std::move(*machine);
}

std::uint32_t lanes_for(const Options& options, const Host& host) noexcept {
    const std::uint32_t stated = options.codegen.lanes.width_;
    if (stated != 0) return stated;
    return options.points <= 7 ? 1 : host.best_lanes();
}

} // namespace zel::jit::native
