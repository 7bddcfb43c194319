// The interpreter lock released around dispatch's sweeps, kernel calls and kernel waits, the
// `Unlocked` that `rt::run_unlocked` (rt/unlocked.hpp) drives.
#pragma once

#include <pybind11/pybind11.h>

namespace zel::py {

/// Releases the interpreter lock when made; `relock()` takes it back. Taking it back on a daemon
/// thread once the interpreter finalises never returns: CPython ends the thread there with a
/// forced unwind. So it is this explicit call, and the destructor leaves the lock alone.
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()) {}
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    void relock() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

} // namespace zel::py
