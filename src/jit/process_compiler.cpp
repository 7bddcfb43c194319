// The process-wide JIT, made on first need and kept until exit.
#include <atomic>
#include <memory>

#include "jit/process_compiler.hpp"

namespace zel::jit {

namespace {

std::atomic<std::uint64_t> requests{0};

} // namespace

Compiler* process_compiler() {
    requests.fetch_add(1, std::memory_order_relaxed);
    // One-time initialisation by the language runtime. The instance is constructed from what
    // create() returns, so its destructor is registered after the JIT's and LLVM's static
    // objects were made: at exit the compiler (and its workers) go before them.
    static const std::unique_ptr<Compiler> instance = [] {
        auto created = Compiler::create();
        return created ? std::move(*created) : std::unique_ptr<Compiler>();
    }();
    return instance.get();
}

std::uint64_t detail::compiler_requests() noexcept { return requests.load(std::memory_order_relaxed); }

} // namespace zel::jit
