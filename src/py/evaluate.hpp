// The evaluating methods of Equation: read the point, get the plan, create the result arrays,
// evaluate through dispatch, scatter derivative entries into dense arrays.
#pragma once

#include <pybind11/pybind11.h>

#include "py/equation.hpp"
#include "jit/kernel_record.hpp"
#include "rt/want.hpp"

namespace zel::py {

/// The record `want` runs with, prepared if needed; held by callers until they return.
std::shared_ptr<const rt::detail::Compiled<double>> plan_of(PyEquation& e, rt::Want want);

/// Raises the refusal of a dispatch result.
void check(std::expected<void, errc> result);

pybind11::object evaluate(PyEquation& e, const pybind11::object& x);
pybind11::tuple jacobian(PyEquation& e, const pybind11::object& x);
pybind11::object gradient(PyEquation& e, const pybind11::object& x);
pybind11::tuple hessian(PyEquation& e, const pybind11::object& x);
pybind11::tuple jvp(PyEquation& e, const pybind11::object& v, const pybind11::object& x);
pybind11::tuple vjp(PyEquation& e, const pybind11::object& w, const pybind11::object& x);
pybind11::tuple hvp(PyEquation& e, const pybind11::object& v, const pybind11::object& x);

} // namespace zel::py
