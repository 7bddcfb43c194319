// Ctrl-C during a long evaluation: the hook dispatch calls between the blocks of a large batch.
// Python runs signal handlers only on its main thread and only while that thread holds the
// interpreter lock, so a batch on the main thread takes the lock back for a moment between two
// blocks and lets them run; the exception a handler raises (KeyboardInterrupt) stops the batch
// and propagates, and the evaluating method drops its result arrays as it unwinds. A wait for a
// kernel calls the same hook between the slices of its wait, and stops the same way.
#include <atomic>

#include <pybind11/pybind11.h>

#include "py/equation.hpp"
#include "py/registration.hpp"

namespace zel::py {

namespace pb = pybind11;

namespace {

/// The thread Python runs signal handlers on; 0 (no thread) until the module is registered.
std::atomic<unsigned long> signal_thread{0};

/// Holds the interpreter lock, from a thread that released it, for its lifetime.
class Relocked {
public:
    Relocked() : state_(PyGILState_Ensure()) {}
    ~Relocked() { PyGILState_Release(state_); }
    Relocked(const Relocked&) = delete;
    Relocked& operator=(const Relocked&) = delete;

private:
    PyGILState_STATE state_;
};

} // namespace

void PyEquation::between_blocks() {
    // Any other thread would take the lock only to learn that signals are not its to handle,
    // and might queue for it behind a thread running Python code.
    if (PyThread_get_thread_ident() != signal_thread.load(std::memory_order_relaxed)) return;
    Relocked held;
    if (PyErr_CheckSignals() != 0) throw pb::error_already_set();  // takes the error while held
}

void watch_signals(pb::module_&) {
    const pb::object main = pb::module_::import("threading").attr("main_thread")();
    signal_thread = main.attr("ident").cast<unsigned long>();
    // A child forked from another thread handles its signals on the forking thread.
    pb::module_::import("os").attr("register_at_fork")(
        pb::arg("after_in_child") = pb::cpp_function([] { signal_thread = PyThread_get_thread_ident(); }));
}

} // namespace zel::py
