// Direct entry points for the hottest calls: an Equation called at a point, its jacobian and
// gradient methods, and an invoked Call. They skip the binding layer's overload dispatch
// (argument vectors, type lookups per call) and run exactly what the registered members run;
// anything but the plain form (other argument counts, keywords) goes to the registered member.
#include <pybind11/pybind11.h>

#include "py/call.hpp"
#include "py/equation.hpp"
#include "py/evaluate.hpp"
#include "py/registration.hpp"

namespace zel::py {

namespace pb = pybind11;

namespace {

PyTypeObject* equation_type = nullptr;
PyTypeObject* call_type = nullptr;
ternaryfunc equation_call_fallback = nullptr;
ternaryfunc call_call_fallback = nullptr;

template <class T>
T& native(PyObject* self) noexcept {
    auto* inst = reinterpret_cast<pb::detail::instance*>(self);
    void* value = inst->simple_layout ? inst->simple_value_holder[0] : inst->nonsimple.values_and_holders[0];
    return *static_cast<T*>(value);
}

/// The current C++ exception as a Python error, through the same translators as the binding
/// layer's own dispatcher (so a refusal becomes _zel.Error with its code).
PyObject* translated() noexcept {
    if (pb::detail::apply_exception_translators(pb::detail::get_local_internals().registered_exception_translators))
        return nullptr;
    if (pb::detail::apply_exception_translators(pb::detail::get_internals().registered_exception_translators))
        return nullptr;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
    return nullptr;
}

PyObject* equation_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs || PyTuple_GET_SIZE(args) != 1 || Py_TYPE(self) != equation_type)
        return equation_call_fallback(self, args, kwargs);
    try {
        return evaluate(native<PyEquation>(self), PyTuple_GET_ITEM(args, 0)).release().ptr();
    } catch (...) {
        return translated();
    }
}

PyObject* call_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs || PyTuple_GET_SIZE(args) != 0 || Py_TYPE(self) != call_type)
        return call_call_fallback(self, args, kwargs);
    try {
        native<PyCall>(self).invoke();
        Py_RETURN_NONE;
    } catch (...) {
        return translated();
    }
}

void take_call_slot(pb::handle type, PyTypeObject*& stored, ternaryfunc& fallback, ternaryfunc slot) {
    stored = reinterpret_cast<PyTypeObject*>(type.ptr());
    fallback = stored->tp_call;
    stored->tp_call = slot;
}

} // namespace

void bind_fast_calls(pb::module_& m) {
    take_call_slot(m.attr("Equation"), equation_type, equation_call_fallback, &equation_call);
    take_call_slot(m.attr("Call"), call_type, call_call_fallback, &call_call);
}

} // namespace zel::py
