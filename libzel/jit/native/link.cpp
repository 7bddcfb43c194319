// Linking: object code becomes a runnable kernel inside the process. One ORC LLJIT (JITLink)
// per compiler; each kernel is linked into a JITDylib of its own, which the kernel's owner
// removes again, so a kernel's code lives exactly as long as the last Kernel value that holds
// it. Kernels resolve nothing from the process but the C library functions of the operation
// list (and fma and the roundings, for hosts without the instructions, fmod, for mod, and
// sincos, for a sine and a cosine of one operand), glibc's vector variants of them loaded from libmvec.so.1, and the JIT's own
// scratch memory: what a kernel may call is fixed here.
#include <atomic>
#include <cmath>
#include <string>

#include <llvm/ExecutionEngine/Orc/Core.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/ObjectLinkingLayer.h>
#include <llvm/Support/MemoryBuffer.h>

#include "native.hpp"
#include "zel/kernel_externals.hpp"

namespace zel::jit::native {

Linker::~Linker() = default;

std::mutex& linking_lock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: kernels may go at exit
    return *lock;
}

namespace {

/// The C library functions kernels call, under the names emission gives them. The addresses
/// are the ones this library's own calls reach, which are the interpreter's functions too.
llvm::orc::SymbolMap runtime_symbols(llvm::orc::LLJIT& jit, const Host& host) {
    llvm::orc::SymbolMap symbols;
    const auto flags = llvm::JITSymbolFlags::Exported | llvm::JITSymbolFlags::Callable;
    auto add = [&](const char* name, const void* address) {
        symbols[jit.mangleAndIntern(name)] = {llvm::orc::ExecutorAddr::fromPtr(address), flags};
    };
    for_each_kernel_external(add);
    host.vector_math().for_each([&](const std::string& name, const void* address) { add(name.c_str(), address); });
    return symbols;
}

class OrcLinker;

/// The linked code of one kernel: its library, removed when the last holder lets go.
struct LinkedCode {
    LinkedCode(std::shared_ptr<OrcLinker> l, llvm::orc::JITDylib& jd) : linker(std::move(l)), library(jd) {}
    LinkedCode(const LinkedCode&) = delete;
    LinkedCode& operator=(const LinkedCode&) = delete;
    ~LinkedCode();

    std::shared_ptr<OrcLinker> linker;
    llvm::orc::JITDylib& library;
};

class OrcLinker final : public Linker, public std::enable_shared_from_this<OrcLinker> {
public:
    OrcLinker(std::unique_ptr<llvm::orc::LLJIT> jit, llvm::orc::JITDylib& runtime)
        : jit_(std::move(jit)), runtime_(runtime) {}

    KernelResult link(std::span<const std::byte> code, std::string_view symbol) override {
        std::lock_guard<std::mutex> g(linking_lock());
        llvm::orc::ExecutionSession& session = jit_->getExecutionSession();
        const std::string name = "zel.kernel." + std::to_string(next_.fetch_add(1, std::memory_order_relaxed));
        llvm::orc::JITDylib& library = session.createBareJITDylib(name);
        library.addToLinkOrder(runtime_);
        const llvm::StringRef bytes(reinterpret_cast<const char*>(code.data()), code.size());
        if (llvm::Error e = jit_->addObjectFile(library, llvm::MemoryBuffer::getMemBufferCopy(bytes, name))) {
            std::string text = llvm::toString(std::move(e));
            remove_locked(library);
            return std::unexpected(Refusal{errc::jit_module, std::move(text)});
        }
        auto address = jit_->lookup(library, llvm::StringRef(symbol.data(), symbol.size()));
        if (!address) {
            std::string text = llvm::toString(address.takeError());
            remove_locked(library);
            return std::unexpected(Refusal{errc::jit_lookup, std::move(text)});
        }
        Kernel k;
        k.entry = address->toPtr<KernelEntry>();
        k.owner = std::make_shared<const LinkedCode>(shared_from_this(), library);
        return k;
    }

    void remove(llvm::orc::JITDylib& library) {
        std::lock_guard<std::mutex> g(linking_lock());
        remove_locked(library);
    }

private:
    std::unique_ptr<llvm::orc::LLJIT> jit_;

    void remove_locked(llvm::orc::JITDylib& library) {
        llvm::consumeError(jit_->getExecutionSession().removeJITDylib(library));
    }

    llvm::orc::JITDylib& runtime_;
    std::atomic<std::uint64_t> next_{0};
};

LinkedCode::~LinkedCode() { linker->remove(library); }

} // namespace

std::expected<std::shared_ptr<Linker>, Refusal> Linker::create(const Host& host) {
    auto created =
        llvm::orc::LLJITBuilder()
            .setJITTargetMachineBuilder(llvm::orc::JITTargetMachineBuilder(llvm::Triple(host.triple())))
            .setLinkProcessSymbolsByDefault(false)
            .setPlatformSetUp(llvm::orc::setUpInactivePlatform)
            .setObjectLinkingLayerCreator(
                [](llvm::orc::ExecutionSession& session,
                   const llvm::Triple&) -> llvm::Expected<std::unique_ptr<llvm::orc::ObjectLayer>> {
                    return std::make_unique<llvm::orc::ObjectLinkingLayer>(session);
                })
            .create();
    if (!created) return std::unexpected(Refusal{errc::jit_target, llvm::toString(created.takeError())});
    std::unique_ptr<llvm::orc::LLJIT> jit = std::move(*created);
    llvm::orc::JITDylib& runtime = jit->getExecutionSession().createBareJITDylib("zel.runtime");
    if (llvm::Error e = runtime.define(llvm::orc::absoluteSymbols(runtime_symbols(*jit, host))))
        return std::unexpected(Refusal{errc::jit_target, llvm::toString(std::move(e))});
    return std::make_shared<OrcLinker>(std::move(jit), runtime);
}

} // namespace zel::jit::native
