// The process-wide JIT: one Compiler for the whole process, created on first need. Apart from
// the backend policy so that code which only asks for the host identity (archive snapshots)
// does not depend on the policy and, through it, on the equation state.
#pragma once

#include <cstdint>

#include "zel/corelib.hpp"

namespace zel::jit {

/// The process-wide JIT: created by the first call (one-time initialisation, any thread), kept
/// until process exit. Null from then on, for every caller, when creation refused.
Compiler* process_compiler();

namespace detail {
/// How many times the process-wide compiler was asked for; lets tests see that a policy never
/// asked.
std::uint64_t compiler_requests() noexcept;
} // namespace detail

} // namespace zel::jit
