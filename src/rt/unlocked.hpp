// Running code with the interpreter lock released. Whatever releases the lock takes it back in
// an ordinary call on the way out, after a normal return or before an exception propagates,
// never in a destructor: when CPython ends a daemon thread at exit, taking the lock back does not
// return but unwinds the thread's stack (the forced unwind of pthread_exit), and an unwind that
// starts in a destructor, which is noexcept, ends the whole process instead.
#pragma once

#include <cxxabi.h>

#include <utility>

/// Marks a function that catches the forced unwind by reference (`catch (abi::__forced_unwind&)`)
/// to rethrow it. The unwind carries no object, so the reference is bound to nothing; that is the
/// C++ runtime's own idiom, which UBSan's null-reference check would otherwise stop the thread at.
#define ZEL_PASSES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace zel::rt {

/// Runs `f()` with the interpreter lock released by `Unlocked`, whose constructor releases the
/// lock and whose `relock()` takes it back (its destructor leaves the lock alone). Returns, or
/// propagates what `f` throws, with the lock held again; only the forced unwind that ends the
/// thread passes without it, and so does an unwind that `relock()` itself starts.
template <class Unlocked, class F>
ZEL_PASSES_FORCED_UNWIND void run_unlocked(F&& f) {
    Unlocked released;
    try {
        std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: the lock is no longer its to take
    } catch (...) {
        released.relock();
        throw;
    }
    released.relock();
}

} // namespace zel::rt
