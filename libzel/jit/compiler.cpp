// The process-wide JIT. This build brings up no native target yet, so creation refuses with
// jit_target and every equation interprets its plans.
#include "zel/corelib.hpp"

namespace zel::jit {

Compiler::~Compiler() = default;

std::expected<std::unique_ptr<Compiler>, Refusal> Compiler::create() {
    return std::unexpected(Refusal{errc::jit_target, "no native code generator is built into this libzel"});
}

} // namespace zel::jit
