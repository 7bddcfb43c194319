// Direct entry points for the hottest calls: an Equation called at a point, its evaluate,
// jacobian and gradient methods, and an invoked Call. They skip the binding layer's overload dispatch
// (argument vectors, type lookups per call) and run exactly what the registered members run;
// anything but the plain form (other argument counts, keywords) goes to the registered member.
// Both classes also refuse `tp_new`, so no instance exists without its C++ object.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "py/binding_internals.hpp"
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

/// The C++ object of an instance of exactly `type`; null for anything else and for an instance
/// made by `__new__` alone, which holds no object (the registered member then refuses it).
template <class T>
T* native(PyObject* self, PyTypeObject* type) noexcept {
    if (Py_TYPE(self) != type) return nullptr;
    return static_cast<T*>(binding::instance_value(self));
}

PyObject* equation_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyEquation* e = native<PyEquation>(self, equation_type);
    if (kwargs || PyTuple_GET_SIZE(args) != 1 || !e) return equation_call_fallback(self, args, kwargs);
    try {
        return evaluate(*e, pb::reinterpret_borrow<pb::object>(PyTuple_GET_ITEM(args, 0))).release().ptr();
    } catch (...) {
        return binding::translate_current_exception();
    }
}

PyObject* call_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyCall* c = native<PyCall>(self, call_type);
    if (kwargs || PyTuple_GET_SIZE(args) != 0 || !c) return call_call_fallback(self, args, kwargs);
    try {
        c->invoke();
        Py_RETURN_NONE;
    } catch (...) {
        return binding::translate_current_exception();
    }
}

/// A method of Equation taking one point `x`, as a vectorcall method descriptor. Positional or
/// keyword `x` runs directly; any other form goes to the registered member, which also words the
/// binding layer's TypeError for arguments it does not accept.
struct PointMethod {
    const char* name;
    PyObject* (*run)(PyEquation&, PyObject* x);
    PyObject* registered = nullptr;  ///< the binding layer's function (self first)
    std::string doc;
    PyMethodDef def{};
};

PyObject* run_evaluate(PyEquation& e, PyObject* x) { return evaluate(e, pb::reinterpret_borrow<pb::object>(x)).release().ptr(); }
PyObject* run_jacobian(PyEquation& e, PyObject* x) { return jacobian(e, pb::reinterpret_borrow<pb::object>(x)).release().ptr(); }
PyObject* run_gradient(PyEquation& e, PyObject* x) { return gradient(e, pb::reinterpret_borrow<pb::object>(x)).release().ptr(); }

PointMethod point_methods[] = {
    {"evaluate", &run_evaluate, nullptr, {}, {}},
    {"jacobian", &run_jacobian, nullptr, {}, {}},
    {"gradient", &run_gradient, nullptr, {}, {}},
};

template <std::size_t I>
PyObject* point_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const PointMethod& m = point_methods[I];
    PyObject* x = nullptr;
    PyEquation* e = native<PyEquation>(self, equation_type);
    if (e) {
        if (!kwnames && nargs == 1)
            x = args[0];
        else if (nargs == 0 && kwnames && PyTuple_GET_SIZE(kwnames) == 1 &&
                 PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "x") == 0)
            x = args[0];
    }
    if (!x) {
        const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        std::vector<PyObject*> with_self(static_cast<std::size_t>(total) + 1);
        with_self[0] = self;
        std::copy(args, args + total, with_self.begin() + 1);
        return PyObject_Vectorcall(m.registered, with_self.data(), static_cast<std::size_t>(nargs) + 1, kwnames);
    }
    try {
        return m.run(*e, x);
    } catch (...) {
        return binding::translate_current_exception();
    }
}

template <std::size_t... I>
void take_point_methods(PyTypeObject* type, std::index_sequence<I...>) {
    (
        [&] {
            PointMethod& m = point_methods[I];
            PyObject* member = PyDict_GetItemString(type->tp_dict, m.name);  // borrowed
            if (!member) throw pb::error_already_set();
            m.registered = PyInstanceMethod_Check(member) ? PyInstanceMethod_GET_FUNCTION(member) : member;
            Py_INCREF(m.registered);  // kept for the life of the process, as the type is
            m.doc = pb::str(pb::handle(m.registered).attr("__doc__"));
            m.def = PyMethodDef{m.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&point_method<I>)),
                                METH_FASTCALL | METH_KEYWORDS, m.doc.c_str()};
            pb::object descr = pb::reinterpret_steal<pb::object>(PyDescr_NewMethod(type, &m.def));
            if (!descr || PyDict_SetItemString(type->tp_dict, m.name, descr.ptr()) != 0) throw pb::error_already_set();
        }(),
        ...);
    PyType_Modified(type);
}

/// Instances of Equation and Call come only from zel's own functions, which make them without
/// `tp_new`. Refusing it also refuses `__new__` called directly (an object without its C++ part,
/// which any member would then read), with the binding layer's message for a class without
/// constructor.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", binding::type_name(type).c_str());
    return nullptr;
}

void take_call_slot(pb::handle type, PyTypeObject*& stored, ternaryfunc& fallback, ternaryfunc slot) {
    stored = reinterpret_cast<PyTypeObject*>(type.ptr());
    fallback = stored->tp_call;
    stored->tp_call = slot;
    stored->tp_new = &refuse_new;
}

} // namespace

void bind_fast_calls(pb::module_& m) {
    take_call_slot(m.attr("Equation"), equation_type, equation_call_fallback, &equation_call);
    take_point_methods(equation_type, std::make_index_sequence<std::size(point_methods)>{});
    take_call_slot(m.attr("Call"), call_type, call_call_fallback, &call_call);
}

} // namespace zel::py
