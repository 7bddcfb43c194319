// Bound calls: an evaluation prepared once by Equation.buffer and run many times into the same
// result arrays, re-reading the point from the array the call keeps.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "py/equation.hpp"
#include "py/points.hpp"
#include "rt/want.hpp"

namespace zel::py {

/// Owned by its Python object alone; its Python object keeps the equation's object alive.
/// Every allocation happens in `make`; an invocation allocates nothing.
struct PyCall {
    /// A result array and the addresses of its entry columns.
    struct Result {
        pybind11::array_t<double> array;
        boost::container::small_vector<double*, 16> columns;
    };
    /// An entry buffer: one column of `count` doubles per root of a group.
    struct Buffer {
        std::vector<double> data;
        boost::container::small_vector<double*, 16> columns;
    };

    PyEquation* equation = nullptr;
    rt::Want want = rt::Want::JACOBIAN;
    DoubleArray x;
    PointColumns point;
    std::optional<Result> value;
    std::optional<Buffer> first;
    std::optional<Result> jacobian;
    std::optional<Buffer> second;
    std::optional<Result> hessian;

    /// `Equation.buffer(x, want)`.
    static std::unique_ptr<PyCall> make(PyEquation& e, const pybind11::object& x, rt::Want want);
    /// Evaluates into the call's arrays; returns nothing. Refuses with wrong_arity, leaving the
    /// results as they were, when `x` no longer has the shape the call was made for.
    void invoke();

private:
    /// Points `point`'s columns at `x`'s data as it is now (see invoke).
    void follow_point();
};

} // namespace zel::py
