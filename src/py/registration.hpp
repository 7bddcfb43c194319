// The steps of the module's registration body, one per concept; module.cpp runs them in order.
#pragma once

#include <pybind11/pybind11.h>

namespace zel::py {

void bind_error(pybind11::module_& m);              // Error and its translator
void bind_errc(pybind11::module_& m);               // errc
void bind_expression(pybind11::module_& m);         // Expression
void bind_number_conversion(pybind11::module_& m);  // float and int -> Expression
void bind_equation_from_text(pybind11::module_& m);  // equation(str), equation(sequence of str)
void bind_equation_from_model(pybind11::module_& m);  // equation(model)
void bind_load(pybind11::module_& m);               // load(path, remember)
void bind_var(pybind11::module_& m);
void bind_op_functions(pybind11::module_& m);       // one function per unary/binary table row
void bind_select(pybind11::module_& m);
void bind_run_enums(pybind11::module_& m);          // Backend, VecLib, Level, Want
void bind_call(pybind11::module_& m);              // Call
void bind_options(pybind11::module_& m);            // _Options
void bind_equation(pybind11::module_& m);           // Equation
void watch_signals(pybind11::module_& m);           // no names: which thread checks for Ctrl-C
void warn_of_cache_dirs(pybind11::module_& m);      // no names: RuntimeWarning for a refused cache_dir

// Private helpers (leading underscore) for the zel package; never part of the public surface.
void bind_sparse(pybind11::module_& m);             // CSR Jacobians and Hessians, patterns, weighted sums
void bind_pickling(pybind11::module_& m);           // archive bytes in memory, bound calls' sources
void bind_kernel_state(pybind11::module_& m);       // whether a block runs natively, without waiting
void bind_bulk(pybind11::module_& m);               // element loops of the package's expression arrays

} // namespace zel::py
