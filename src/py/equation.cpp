// The Python class Equation: its printed form, its read-only facts and its options.
#include "py/equation.hpp"

#include <fmt/format.h>
#include <pybind11/stl/filesystem.h>

#include "py/archive.hpp"
#include "py/call.hpp"
#include "py/dot.hpp"
#include "py/enums.hpp"
#include "py/errors.hpp"
#include "py/evaluate.hpp"
#include "py/fast_member.hpp"
#include "py/no_constructor.hpp"
#include "py/registration.hpp"
#include "jit/kernel_access.hpp"

namespace pb = pybind11;

namespace zel::py {

using rt::Want;

namespace {

// Lists the arena's symbol names and the output count, with the plural dropped for one; for
// symbols x and y and one output this gives "<zel.Equation (x, y) -> 1 output>".
std::string repr(const PyEquation& e) {
    const std::size_t n = e.output_count();
    return fmt::format("<zel.Equation ({}) -> {} output{}>", fmt::join(e.arena->names(), ", "), n,
                       n == 1 ? "" : "s");
}

} // namespace

// symbol_names is built from this->arena, the base's copy, because the `arena` parameter has
// already been moved from; bases are initialised before members, so the base's copy is set by
// then.
PyEquation::PyEquation(std::shared_ptr<rt::Builder> arena, std::vector<std::uint32_t> outputs, bool remember)
    : rt::EquationState(std::move(arena), std::move(outputs)),
      Caching(remember),
      symbol_names(this->arena) {}

PyEquation::PyEquation(rt::EquationState restored, bool remember)
    : rt::EquationState(std::move(restored)),
      Caching(remember),
      symbol_names(this->arena) {
    // Retained object code is adopted by the JIT: it starts coming up now, in the background, so
    // that the first access finds it up rather than waiting for it.
    if (!objects.empty()) jit::process_compiler_now();
}

void bind_equation(pb::module_& m) {
    // dynamic_attr lets Python code set its own attributes on an Equation instance.
    pb::class_<PyEquation> cls(m, "Equation", pb::dynamic_attr());
    refuse_construction(cls);
    cls.def("__repr__", &repr);
    // The calls at one point, run directly (fast_member.hpp).
    fast::def_call<&evaluate>(cls, pb::arg("x"));
    fast::def_method<&evaluate>(cls, "evaluate", pb::arg("x"));
    fast::def_method<&jacobian>(cls, "jacobian", pb::arg("x"));
    fast::def_method<&gradient>(cls, "gradient", pb::arg("x"));
    // hessian, jvp, vjp, hvp and the rest go through pybind11's usual dispatch, unlike the three
    // calls above.
    cls.def("hessian", &hessian, pb::arg("x"))
        .def("jvp", &jvp, pb::arg("v"), pb::arg("x"))
        .def("vjp", &vjp, pb::arg("w"), pb::arg("x"))
        .def("hvp", &hvp, pb::arg("v"), pb::arg("x"))
        .def("buffer", &PyCall::make, pb::arg("x"), pb::arg("want") = Want::JACOBIAN, pb::keep_alive<0, 1>())
        .def("to_dot", &to_dot, pb::arg("all") = false)
        .def("nodes", [](PyEquation& e, Want want) { return plan_of(e, want)->plan->steps.size(); },
             pb::arg("want") = Want::JACOBIAN)
        .def("save", &save, pb::arg("path"))
        .def("verify", &verify, pb::arg("path"))
        .def_property_readonly("loaded", [](const PyEquation& e) { return e.loaded; })
        .def_property_readonly("symbols", [](const PyEquation& e) { return pb::list(e.symbol_names.get()); })
        .def_property_readonly("arity", [](const PyEquation& e) { return e.symbol_count(); })
        .def_property_readonly("outputs", [](const PyEquation& e) { return e.output_count(); })
        .def_property_readonly("uses_kernel",
                               [](PyEquation& e) { return plan_of(e, Want::JACOBIAN)->runs_natively(); })
        .def_property_readonly("device_status",
                               [](const PyEquation& e) -> pb::object {
                                   // The getter returns None unless the backend is DEVICE; for
                                   // DEVICE it raises no_device.
                                   if (e.options.backend == jit::Backend::DEVICE) raise(errc::no_device);
                                   return pb::none();
                               })
        .def_property_readonly("hessian_colors",
                               [](PyEquation& e) { return e.hessian_blocks().front().coloring.colors(); })
        .def("wait_for_kernel",
             [](PyEquation& e, Want want) {
                 // The callback hands e.between_blocks() to the wait, which takes its settings
                 // from jit::run_settings(e) and the same `want` as the plan.
                 return jit::wait_for_kernel<PyEquation::Unlocked>(e, want, jit::run_settings(e),
                                                                   [&e] { e.between_blocks(); });
             },
             pb::arg("want") = Want::JACOBIAN)
        .def_property(
            "_options", [](PyEquation& e) -> jit::Options& { return e.options; },
            [](PyEquation& e, const jit::Options& options) { e.replace_options(options); },
            pb::return_value_policy::reference_internal);
}

} // namespace zel::py
