// PyEquation: the object behind the Python class Equation, the runtime's equation state plus the
// Python objects it hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

#include "py/lock_release.hpp"
#include "py/points.hpp"
#include "rt/dispatch.hpp"
#include "rt/equation_state.hpp"

namespace zel::py {

/// Owned by its Python object alone; created by equation() (and by load). Every member is used
/// and destroyed under the interpreter lock. Not copyable: kernel slots and caches are its own.
/// Evaluation (`run_want`) comes from the caching base, which drops the interpreter lock through
/// `Unlocked` around sweeps, kernel calls and waits.
struct PyEquation : rt::EquationState, rt::detail::Caching<PyEquation, double, rt::detail::LastValue<double>> {
    using Unlocked = py::Unlocked;

    /// The symbol names as Python str objects, in symbol order (ascending byte-wise), made when
    /// first read.
    SymbolNames symbol_names;

    /// Takes the arena and the outputs; records model_nodes and the names as they are now.
    PyEquation(std::shared_ptr<rt::Builder> arena, std::vector<std::uint32_t> outputs, bool remember);
    /// Takes an equation restored from an archive (load, a cache hit) whole.
    PyEquation(rt::EquationState restored, bool remember);
    PyEquation(const PyEquation&) = delete;
    PyEquation& operator=(const PyEquation&) = delete;

    /// Called by dispatch between the blocks of a large batch, and by `wait_for_kernel` between
    /// the slices of its wait, without the interpreter lock. On the thread Python handles signals
    /// on, takes the lock back briefly and runs pending signal handlers; throws the exception one
    /// raises (KeyboardInterrupt), which stops the batch or the wait.
    void between_blocks();
};

} // namespace zel::py
