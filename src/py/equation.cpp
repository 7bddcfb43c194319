// The Python class Equation: its printed form, its read-only facts and its options.
#include "py/equation.hpp"

#include <fmt/format.h>

#include "py/enums.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace zel::py {

namespace {

pb::tuple python_names(const std::vector<std::string>& names) {
    pb::tuple tuple(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) tuple[i] = pb::str(names[i]);
    return tuple;
}

std::string repr(const PyEquation& e) {
    const std::size_t n = e.output_count();
    return fmt::format("<zel.Equation ({}) -> {} output{}>", fmt::join(e.arena->names(), ", "), n,
                       n == 1 ? "" : "s");
}

void replace_options(PyEquation& e, const jit::Options& options) {
    if (options == e.options) return;
    e.options = options;
    on_options_replaced(e);
}

} // namespace

PyEquation::PyEquation(std::shared_ptr<rt::Builder> arena, std::vector<std::uint32_t> outputs, bool remember)
    : rt::EquationState(std::move(arena), std::move(outputs)),
      Caching(remember),
      symbol_names(python_names(this->arena->names())),
      remember(remember) {}

void on_options_replaced(PyEquation& equation) {
    // TODO: reset all seven kernel slots (jit::reset_slots) and every last-value entry, each under
    // its own write lock (reset_entries); then, unless the new backend is INTERPRET, obtain the
    // JACOBIAN plan at once through kernel access with 0 points (jit::kernel_for with
    // jit::run_settings), so a COMPILE equation starts compiling right away.
    (void)equation;
}

void bind_equation(pb::module_& m) {
    pb::class_<PyEquation>(m, "Equation", pb::dynamic_attr())
        .def("__repr__", &repr)
        // Evaluation: __call__, evaluate, jacobian, gradient, hessian, jvp, vjp, hvp.
        // Bound calls: buffer.
        // DOT export: to_dot.
        // Plans: nodes.
        // Archive: save, verify.
        .def_property_readonly("loaded", [](const PyEquation& e) { return e.loaded; })
        .def_property_readonly("symbols", [](const PyEquation& e) { return pb::list(e.symbol_names); })
        .def_property_readonly("arity", [](const PyEquation& e) { return e.symbol_count(); })
        .def_property_readonly("outputs", [](const PyEquation& e) { return e.output_count(); })
        // Kernels: uses_kernel, device_status.
        .def_property_readonly("hessian_colors",
                               [](PyEquation& e) { return e.hessian_blocks().front().coloring.colors(); })
        // Kernels: wait_for_kernel.
        .def_property(
            "_options", [](PyEquation& e) -> jit::Options& { return e.options; }, &replace_options,
            pb::return_value_policy::reference_internal);
}

} // namespace zel::py
