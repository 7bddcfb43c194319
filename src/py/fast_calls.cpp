// Direct entry points for the hottest calls: an Equation called at a point, its evaluate,
// jacobian and gradient methods, an invoked Call, Expression's arithmetic operators (a model of
// 10^5 symbols runs them a million times) and var. They skip the binding layer's overload dispatch
// (argument vectors, type lookups per call) and run exactly what the registered members run;
// anything but the plain form (other argument counts, keywords) goes to the registered member.
// Both classes also refuse `tp_new`, so no instance exists without its C++ object.
#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "py/binding_internals.hpp"
#include "py/call.hpp"
#include "py/equation.hpp"
#include "py/evaluate.hpp"
#include "py/expression.hpp"
#include "py/points.hpp"
#include "py/registration.hpp"
#include "zel/arena.hpp"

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
    return binding::translated(
        [&] { return evaluate(*e, pb::reinterpret_borrow<pb::object>(PyTuple_GET_ITEM(args, 0))).release().ptr(); });
}

PyObject* call_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyCall* c = native<PyCall>(self, call_type);
    if (kwargs || PyTuple_GET_SIZE(args) != 0 || !c) return call_call_fallback(self, args, kwargs);
    return binding::translated([&]() -> PyObject* {
        c->invoke();
        Py_RETURN_NONE;
    });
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

/// The one argument of a vectorcall, passed positionally or as the keyword `name`; null for any
/// other form.
PyObject* sole_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name) noexcept {
    if (!kwnames) return nargs == 1 ? args[0] : nullptr;
    if (nargs == 0 && PyTuple_GET_SIZE(kwnames) == 1 &&
        PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), name) == 0)
        return args[0];
    return nullptr;
}

template <std::size_t I>
PyObject* point_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const PointMethod& m = point_methods[I];
    PyEquation* e = native<PyEquation>(self, equation_type);
    PyObject* x = e ? sole_argument(args, nargs, kwnames, "x") : nullptr;
    if (!x) {
        const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        std::vector<PyObject*> with_self(static_cast<std::size_t>(total) + 1);
        with_self[0] = self;
        std::copy(args, args + total, with_self.begin() + 1);
        return PyObject_Vectorcall(m.registered, with_self.data(), static_cast<std::size_t>(nargs) + 1, kwnames);
    }
    return binding::translated([&] { return m.run(*e, x); });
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

// Expression's arithmetic. A slot takes its operands in Python's order, whichever of them is the
// Expression: Expressions, exact floats and exact ints go straight to the operator functions the
// registered members call, in the form the members' overload resolution picks (a float by the
// number overload, an int as the literal pybind11's converting pass makes of it); anything else
// (subclasses, NumPy scalars, fractions, an int beyond a double) calls the registered members
// as the interpreter's own slot would.

PyTypeObject* expression_type = nullptr;
const binding::Instances<PyExpression>* expressions = nullptr;

PyExpression* expression_of(PyObject* o) noexcept { return native<PyExpression>(o, expression_type); }

/// An exact int as a double, or false (no Python error left) where it has none.
bool int_value(PyObject* o, double& v) noexcept { return PyLong_CheckExact(o) && int_as_double(o, v); }

/// `type(self).name(self, args...)`: a new reference, or null with the Python error set.
template <class... Args>
PyObject* call_member(PyObject* self, const char* name, Args... args) {
    PyObject* member = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), name);
    if (!member) return nullptr;
    PyObject* result = PyObject_CallFunctionObjArgs(member, self, args..., nullptr);
    Py_DECREF(member);
    return result;
}

struct ArithNames {
    const char* forward;
    const char* reflected;
};

/// What the interpreter's slot for a class defining `forward` and `reflected` does: the left
/// operand's method, then the right one's reflection (first, where the right operand's class
/// derives from the left's), until one answers something other than NotImplemented.
PyObject* arith_members(PyObject* l, PyObject* r, ArithNames names) {
    const auto ours = [](PyObject* o) { return PyObject_TypeCheck(o, expression_type) != 0; };
    bool other = !Py_IS_TYPE(l, Py_TYPE(r)) && ours(r);
    if (ours(l)) {
        if (other && PyType_IsSubtype(Py_TYPE(r), Py_TYPE(l))) {
            PyObject* result = call_member(r, names.reflected, l);
            if (result != Py_NotImplemented) return result;
            Py_DECREF(result);
            other = false;
        }
        PyObject* result = call_member(l, names.forward, r);
        if (result != Py_NotImplemented || Py_IS_TYPE(r, Py_TYPE(l))) return result;
        Py_DECREF(result);
    }
    if (other) return call_member(r, names.reflected, l);
    Py_RETURN_NOTIMPLEMENTED;
}

constexpr ArithNames arith_names[] = {
    {"__add__", "__radd__"}, {"__sub__", "__rsub__"}, {"__mul__", "__rmul__"},
    {"__truediv__", "__rtruediv__"}, {"__pow__", "__rpow__"},
};

template <Arith A>
PyObject* arith_slot(PyObject* l, PyObject* r) {
    PyExpression* p = expression_of(l);
    PyExpression* q = expression_of(r);
    double v = 0;
    return binding::translated([&] {
        if (p && q) return expressions->make(arith(A, *p, *q));
        if (p && PyFloat_CheckExact(r)) return expressions->make(arith(A, *p, PyFloat_AS_DOUBLE(r)));
        if (q && PyFloat_CheckExact(l)) return expressions->make(arith(A, PyFloat_AS_DOUBLE(l), *q));
        if (p && int_value(r, v)) return expressions->make(arith(A, *p, number(v)));
        if (q && int_value(l, v)) return expressions->make(arith(A, number(v), *q));
        return arith_members(l, r, arith_names[static_cast<int>(A)]);
    });
}

PyObject* power_slot(PyObject* l, PyObject* r, PyObject* modulo) {
    if (modulo == Py_None) return arith_slot<Arith::power>(l, r);
    // Three-argument pow never reflects.
    if (PyObject_TypeCheck(l, expression_type)) return call_member(l, "__pow__", r, modulo);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* negative_slot(PyObject* x) {
    PyExpression* p = expression_of(x);
    if (!p) return call_member(x, "__neg__");
    return binding::translated([&] { return expressions->make(unary(rt::Op::neg, *p)); });
}

void take_number_slots(pb::handle type) {
    expression_type = reinterpret_cast<PyTypeObject*>(type.ptr());
    expressions = new binding::Instances<PyExpression>();  // kept for the life of the process, as the type is
    PyNumberMethods* n = expression_type->tp_as_number;
    if (!n || !n->nb_add || !n->nb_subtract || !n->nb_multiply || !n->nb_true_divide || !n->nb_power ||
        !n->nb_negative)
        throw std::logic_error("Expression lacks an arithmetic slot");
    n->nb_add = &arith_slot<Arith::add>;
    n->nb_subtract = &arith_slot<Arith::subtract>;
    n->nb_multiply = &arith_slot<Arith::multiply>;
    n->nb_true_divide = &arith_slot<Arith::divide>;
    n->nb_power = &power_slot;
    n->nb_negative = &negative_slot;
    PyType_Modified(expression_type);
}

// var(name): a model of 10^5 symbols names each through it. An exact str, positional or as
// `name`, runs the registered function's body directly; anything else (another type, a string
// that is not valid UTF-8, other arguments) goes to the registered function, which converts or
// words the refusal. So does a call with no current arena, for its error.

PyObject* registered_var = nullptr;
std::string var_doc;
PyMethodDef var_def{};

PyObject* var_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* name = sole_argument(args, nargs, kwnames, "name");
    Py_ssize_t length = 0;
    const char* text = name && PyUnicode_CheckExact(name) ? PyUnicode_AsUTF8AndSize(name, &length) : nullptr;
    if (!text && PyErr_Occurred()) PyErr_Clear();
    const std::shared_ptr<rt::Builder>& arena = rt::current_arena();
    if (!text || !arena) return PyObject_Vectorcall(registered_var, args, static_cast<std::size_t>(nargs), kwnames);
    return binding::translated([&] {
        const std::uint32_t node = arena->symbol(std::string_view(text, static_cast<std::size_t>(length)));
        if (node == rt::no_node) return expressions->make(PyExpression{rt::Expr::failure(errc::sealed_arena), arena});
        return expressions->make(PyExpression{rt::Expr::at(*arena, node), arena});
    });
}

void take_var(pb::module_& m) {
    registered_var = m.attr("var").ptr();
    Py_INCREF(registered_var);  // kept for the life of the process, as the module's function is
    var_doc = pb::str(pb::handle(registered_var).attr("__doc__"));
    var_def = PyMethodDef{"var", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&var_call)),
                          METH_FASTCALL | METH_KEYWORDS, var_doc.c_str()};
    pb::object fast = pb::reinterpret_steal<pb::object>(PyCFunction_NewEx(&var_def, nullptr, m.attr("__name__").ptr()));
    if (!fast) throw pb::error_already_set();
    m.attr("var") = fast;
}

} // namespace

void bind_fast_calls(pb::module_& m) {
    take_number_slots(m.attr("Expression"));
    take_var(m);
    take_call_slot(m.attr("Equation"), equation_type, equation_call_fallback, &equation_call);
    take_point_methods(equation_type, std::make_index_sequence<std::size(point_methods)>{});
    take_call_slot(m.attr("Call"), call_type, call_call_fallback, &call_call);
}

} // namespace zel::py
