// Fast members: a member declared once, registered through the binding layer (which keeps its
// docstring, signature and overload errors) and given, at that same declaration, a direct CPython
// entry that runs the same C++ function without the binding layer's overload dispatch.
//
// The entry is chosen when the member is created, as a table row decides it:
//
//   declaration                          registered as          direct entry
//   def_method<F>(cls, name, arg("x"))    cls.def(name, F, ...)   method descriptor (vectorcall)
//   def_call<F>(cls, extra...)            cls.def("__call__", F)  the class's `tp_call`
//   def_function<F>(m, name, arg("s"))    m.def(name, F, ...)     module function (vectorcall)
//
// A direct entry takes the plain form of a call only: `self` of exactly the bound class and
// holding its C++ object, exactly the parameters' count of arguments (for a one-parameter method
// or function, positional or by the parameter's name) and arguments its `Loader`s accept. Any
// other form goes to the registered member, which converts or words the refusal, so both paths
// answer alike. Results leave as the registered member returns them; C++ exceptions pass through
// the binding layer's translators.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "py/binding_internals.hpp"
#include "zel/invariant.hpp"

namespace zel::py::fast {

/// CPython's fast-call convention with keywords (`METH_FASTCALL | METH_KEYWORDS`).
using VectorEntry = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The compiled core (fast_member.cpp).

/// The function the binding layer registered as `name` in the class or module dictionary `dict`
/// (an instance method unwrapped): a reference kept for the life of the process, as its owner is.
PyObject* registered_function(PyObject* dict, const char* name);
/// Replaces the member `name` of `type` by a method descriptor running `entry`, documented as
/// `registered`.
void install_method(PyTypeObject* type, const char* name, VectorEntry entry, PyObject* registered);
/// Replaces the function `name` of `m` by a builtin function running `entry`, documented as
/// `registered`.
void install_function(pybind11::module_& m, const char* name, VectorEntry entry, PyObject* registered);
/// `registered(self, *args, **kwargs)` from a vectorcall's arguments, `self` left out when null.
PyObject* call_registered(PyObject* registered, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);

/// The bound class whose instances the direct entries read: set when a fast member of `T` is
/// declared. Subclasses are not it (their members may be overridden).
template <class T>
inline PyTypeObject* exact_type = nullptr;

template <class T, class... Options>
PyTypeObject* adopt(pybind11::class_<T, Options...>& cls) {
    exact_type<T> = reinterpret_cast<PyTypeObject*>(cls.ptr());
    return exact_type<T>;
}

/// The C++ object of an instance of exactly `T`'s class; null for anything else and for an
/// instance made by `__new__` alone, which holds no object.
template <class T>
T* native(PyObject* o) noexcept {
    if (Py_TYPE(o) != exact_type<T>) return nullptr;
    return static_cast<T*>(binding::instance_value(o));
}

/// Reads one argument of a direct entry. `load` answers false for "not mine", leaving no Python
/// error set, and the registered member then takes the call.
template <class A>
struct Loader;

/// `self` or an argument of a bound class, read in place.
template <class T>
struct Loader<T&> {
    T* value = nullptr;
    bool load(PyObject* o) noexcept { return (value = native<std::remove_const_t<T>>(o)) != nullptr; }
    T& get() const { return *value; }
};

/// Any object.
template <>
struct Loader<const pybind11::object&> {
    PyObject* value = nullptr;
    bool load(PyObject* o) noexcept { return (value = o) != nullptr; }
    pybind11::object get() const { return pybind11::reinterpret_borrow<pybind11::object>(value); }
};

/// An exact str, as its UTF-8 bytes; a str that has none (lone surrogates) is not loaded.
template <>
struct Loader<std::string_view> {
    std::string_view value;
    bool load(PyObject* o) noexcept {
        if (!PyUnicode_CheckExact(o)) return false;
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(o, &length);
        if (!text) {
            PyErr_Clear();
            return false;
        }
        value = std::string_view(text, static_cast<std::size_t>(length));
        return true;
    }
    std::string_view get() const { return value; }
};

/// The Python value of a result, as the registered member returns it: a new reference, or null
/// with the Python error set.
inline PyObject* to_python(pybind11::object&& result) { return result.release().ptr(); }

/// A value of a bound class, moved into a new instance.
template <class T>
    requires(!std::is_base_of_v<pybind11::handle, T>)
PyObject* to_python(T&& value) {
    static const binding::Instances<T> instances;  // after the class is bound: first call
    return instances.make(std::move(value));
}

/// What a declared function takes and gives, and the function the binding layer registers for it.
template <auto Body>
struct Signature;

template <class R, class... A>
struct Parameters {
    using Result = R;
    using Loaders = std::tuple<Loader<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};

/// A free function; for a method, its first parameter is `self`.
template <class R, class... A, R (*F)(A...)>
    requires(!std::is_same_v<std::tuple<A...>, std::tuple<std::string_view>>)
struct Signature<F> : Parameters<R, A...> {
    static constexpr auto registered = F;
    template <class... X>
    static R call(X&&... x) { return F(std::forward<X>(x)...); }
};

/// A member function without parameters.
template <class T, class R, R (T::*F)()>
struct Signature<F> : Parameters<R, T&> {
    static constexpr auto registered = F;
    static R call(T& self) { return (self.*F)(); }
};

/// A function of one str: the binding layer registers it as taking std::string, so its own
/// conversions (bytes included) and refusals stay what they are; the direct entry takes an exact
/// str.
template <class R, R (*F)(std::string_view)>
struct Signature<F> : Parameters<R, std::string_view> {
    static R registered(const std::string& s) { return F(s); }
    static R call(std::string_view s) { return F(s); }
};

/// Runs `Body` on `items` (one per parameter, `self` first for a method) when every loader
/// accepts its item, and `decline()` otherwise.
template <auto Body, class Decline>
PyObject* run(PyObject* const* items, Decline&& decline) {
    using S = Signature<Body>;
    typename S::Loaders loaders;
    const bool loaded = std::apply([&](auto&... l) {
        std::size_t i = 0;
        return (l.load(items[i++]) && ...);
    }, loaders);
    if (!loaded) return decline();
    return binding::translated([&]() -> PyObject* {
        if constexpr (std::is_void_v<typename S::Result>) {
            std::apply([](auto&... l) { S::call(l.get()...); }, loaders);
            Py_RETURN_NONE;
        } else {
            return to_python(std::apply([](auto&... l) { return S::call(l.get()...); }, loaders));
        }
    });
}

/// The one argument of a vectorcall, passed positionally or as the keyword `name`; null for any
/// other form.
inline PyObject* sole_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name) noexcept {
    if (!kwnames) return nargs == 1 ? args[0] : nullptr;
    if (nargs == 0 && PyTuple_GET_SIZE(kwnames) == 1 &&
        PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), name) == 0)
        return args[0];
    return nullptr;
}

/// What a one-parameter member keeps for its direct entry.
struct Registered {
    PyObject* function = nullptr;  ///< the binding layer's function (`self` first for a method)
    const char* argument = nullptr;
};

template <auto Body>
inline Registered method_registered;

template <auto Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static_assert(Signature<Body>::arity == 2, "a fast method takes self and one argument");
    const Registered& r = method_registered<Body>;
    PyObject* x = sole_argument(args, nargs, kwnames, r.argument);
    const auto decline = [&] { return call_registered(r.function, self, args, nargs, kwnames); };
    if (!x) return decline();
    PyObject* items[] = {self, x};
    return run<Body>(items, decline);
}

/// A method of one argument.
template <auto Body, class T, class... Options>
pybind11::class_<T, Options...>& def_method(pybind11::class_<T, Options...>& cls, const char* name,
                                            const pybind11::arg& argument) {
    cls.def(name, Signature<Body>::registered, argument);
    Registered& r = method_registered<Body>;
    ZEL_ASSERT(r.function == nullptr);  // one member per function: the entry finds its state by it
    PyTypeObject* type = adopt(cls);
    r = {registered_function(type->tp_dict, name), argument.name};
    install_method(type, name, &method_entry<Body>, r.function);
    return cls;
}

template <auto Body>
inline ternaryfunc call_registered_slot = nullptr;

template <auto Body>
PyObject* call_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    constexpr std::size_t count = Signature<Body>::arity - 1;
    const auto decline = [&] { return call_registered_slot<Body>(self, args, kwargs); };
    if (kwargs || static_cast<std::size_t>(PyTuple_GET_SIZE(args)) != count) return decline();
    PyObject* items[count + 1] = {self};
    for (std::size_t i = 0; i < count; ++i) items[i + 1] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    return run<Body>(items, decline);
}

/// `__call__`: the instances' call slot runs positional calls directly.
template <auto Body, class T, class... Options, class... Extra>
pybind11::class_<T, Options...>& def_call(pybind11::class_<T, Options...>& cls, const Extra&... extra) {
    cls.def("__call__", Signature<Body>::registered, extra...);
    ZEL_ASSERT(call_registered_slot<Body> == nullptr);
    PyTypeObject* type = adopt(cls);
    // The registration filled the slot with the interpreter's own, which calls `__call__`; any
    // later registration of `__call__` would fill it again.
    call_registered_slot<Body> = type->tp_call;
    type->tp_call = &call_entry<Body>;
    PyType_Modified(type);
    return cls;
}

template <auto Body>
inline Registered function_registered;

template <auto Body>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static_assert(Signature<Body>::arity == 1, "a fast function takes one argument");
    const Registered& r = function_registered<Body>;
    PyObject* x = sole_argument(args, nargs, kwnames, r.argument);
    const auto decline = [&] { return call_registered(r.function, nullptr, args, nargs, kwnames); };
    if (!x) return decline();
    return run<Body>(&x, decline);
}

/// A module function of one argument.
template <auto Body>
void def_function(pybind11::module_& m, const char* name, const pybind11::arg& argument) {
    m.def(name, Signature<Body>::registered, argument);
    Registered& r = function_registered<Body>;
    ZEL_ASSERT(r.function == nullptr);
    r = {registered_function(m.attr("__dict__").ptr(), name), argument.name};
    install_function(m, name, &function_entry<Body>, r.function);
}

} // namespace zel::py::fast
