// _zel.Error and the one translator that turns a PyError into it, code attached.
#include "py/errors.hpp"

#include "py/enums.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace zel::py {

namespace {

/// The Error type; one strong reference, created at the first registration and kept for the
/// life of the process (the translator outlives any one module object).
PyObject* error_type = nullptr;

void translate(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const PyError& e) {
        // A failure below propagates as pybind11's own error and the next translator maps it.
        pb::object instance = pb::reinterpret_borrow<pb::object>(error_type)(pb::str(e.what()));
        pb::object code = pb::cast(e.code);
        if (!code) throw pb::error_already_set();  // a value with no errc member
        instance.attr("code") = code;
        PyErr_SetObject(error_type, instance.ptr());
    }
}

} // namespace

void bind_error(pb::module_& m) {
    if (pb::hasattr(m, "__dict__") && m.attr("__dict__").contains("Error"))
        pb::pybind11_fail("Error during initialization: multiple incompatible definitions with name \"Error\"");
    if (!error_type) {
        error_type = PyErr_NewException("_zel.Error", PyExc_RuntimeError, nullptr);
        if (!error_type) throw pb::error_already_set();
        // pybind11 2.10 puts a new translator in front of the ones it has, so this is asked first.
        pb::register_exception_translator(translate);
    }
    m.attr("Error") = pb::handle(error_type);
}

} // namespace zel::py
