// The process-wide JIT: one Compiler for the whole process, created on first need. Apart from
// the backend policy so that code which only asks for the host identity (archive snapshots)
// does not depend on the policy and, through it, on the equation state.
#pragma once

#include <chrono>
#include <cstdint>

#include "zel/corelib.hpp"

namespace zel::jit {

/// The process-wide JIT: created by the first call (one-time initialisation, any thread), kept
/// until process exit. Null from then on, for every caller, when creation refused.
Compiler* process_compiler();

/// The process-wide JIT if it is up; otherwise starts bringing it up on a thread of its own
/// (once) and returns null at once. Never waits.
Compiler* process_compiler_now();
/// Whether anything has asked for the process-wide JIT yet (without asking for it).
bool process_compiler_asked() noexcept;
/// Whether a bring-up started by `process_compiler_now` is still running.
bool process_compiler_coming() noexcept;
/// Waits up to `slice` for a running bring-up; true once none runs.
bool wait_process_compiler(std::chrono::milliseconds slice);
/// Joins the bring-up thread, if any (the module does so at interpreter exit).
void join_process_compiler_bring_up();

namespace detail {
/// How many times the process-wide compiler was asked for; lets tests see that a policy never
/// asked.
std::uint64_t compiler_requests() noexcept;
} // namespace detail

} // namespace zel::jit
