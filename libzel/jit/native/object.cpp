// Code generation: a module's object code, in memory. The same bytes are linked into the
// running process and, when the options retain object code, kept with the kernel.
#include <llvm/Analysis/TargetLibraryInfo.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/TargetParser/Triple.h>

#include "native.hpp"

namespace zel::jit::native {

std::expected<std::vector<std::byte>, Refusal> object_code(llvm::Module& module, llvm::TargetMachine& machine) {
    llvm::SmallVector<char, 0> buffer;
    llvm::raw_svector_ostream out(buffer);
    llvm::legacy::PassManager passes;
    // As in the IR pipeline: code generation knows no C library function either.
    llvm::TargetLibraryInfoImpl library{llvm::Triple(module.getTargetTriple())};
    library.disableAllFunctions();
    passes.add(new llvm::TargetLibraryInfoWrapperPass(library));
    if (machine.addPassesToEmitFile(passes, out, nullptr, llvm::CodeGenFileType::ObjectFile))
        return std::unexpected(Refusal{errc::jit_module, "the target machine cannot emit object code"});
    passes.run(module);
    const auto* first = reinterpret_cast<const std::byte*>(buffer.data());
    return std::vector<std::byte>(first, first + buffer.size());
}

} // namespace zel::jit::native
