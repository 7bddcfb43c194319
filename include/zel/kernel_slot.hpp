// Kernel slots: per Want, the plan an equation runs and the compiled kernel that may replace it.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zel/corelib.hpp"
#include "zel/options.hpp"
#include "zel/plan.hpp"
#include "zel/want.hpp"

namespace zel::rt::detail {

/// What a slot hands to evaluation. Immutable once made: installing a kernel makes a new one.
template <class T>
struct Compiled {
    std::shared_ptr<const Graph<T>> plan;    ///< what the interpreter runs
    std::shared_ptr<const Graph<T>> source;  ///< what was given to the JIT (the same plan)
    std::optional<jit::Kernel> kernel;
    std::uint8_t level = 0;                  ///< codegen_level of the kernel; 0 without one

    bool runs_natively() const noexcept { return kernel && kernel->entry != nullptr; }
};

} // namespace zel::rt::detail

namespace zel::jit {

/// Object code kept from an earlier compilation (stored in archives).
struct RetainedObject {
    std::uint8_t want = 0;
    std::string symbol;
    std::string host;
    std::uint64_t digest = 0;
    Codegen codegen{};
    std::vector<std::byte> code;
};

struct KernelSlot {
    std::shared_ptr<const rt::detail::Compiled<double>> compiled;
    std::shared_future<KernelResult> pending;   ///< valid() when a compilation runs or finished
    std::uint8_t pending_level = 0;
    std::optional<Refusal> failure;
    std::uint64_t counted = 0;
    std::uint32_t started = 0;
};

/// What preparation and kernel access receive, built afresh per access (so on every
/// evaluation): the few option fields they read, never the whole record with its strings. The
/// JIT's full options are built from the equation only when a compilation starts.
struct RunSettings {
    Backend backend = Backend::INTERPRET;
    std::uint64_t warm_points = 0;
    Codegen codegen{};                     ///< the equation's, with the lane rule applied
    const RetainedObject* objects = nullptr;
    std::size_t object_count = 0;
    Compiler* compiler = nullptr;          ///< the process-wide JIT, or null
};

} // namespace zel::jit
