// Every use of pybind11's private namespace (`pybind11::detail`) outside the type-caster
// specialisations, behind small functions of our own. The fast call paths and point intake read
// the binding layer's instance layout, exception translators, type records and NumPy function
// table directly because the public routes cost an overload dispatch or a type lookup per call;
// keeping those reads here means an upgrade of pybind11 is checked in this one file.
//
// On an upgrade, check each item against the new release (its header is named) and then lift the
// version assertion below:
//   1. `instance_value`: `detail::instance` (detail/common.h) still keeps the first value pointer
//      in `simple_value_holder[0]` for the simple layout and at `nonsimple.values_and_holders[0]`
//      otherwise, and a type without a constructor run leaves it null.
//   2. `translate_current_exception`: the dispatcher (pybind11.h, `cpp_function::dispatcher`)
//      still walks the module-local translators first and the global ones second, through
//      `apply_exception_translators`, and still words its last resort the same way.
//   3. `type_name`: `get_fully_qualified_tp_name` (detail/class.h) is what the "No constructor
//      defined!" TypeError is worded with.
//   4. `add_implicit_conversion`: `type_info::implicit_conversions` (detail/internals.h) is still
//      a vector of `PyObject* (*)(PyObject*, PyTypeObject*)` tried in the converting pass.
//   5. `InstanceLoader`: `make_caster` and `cast_op` (detail/type_caster_base.h) load a bound
//      class, implicit conversions included, and keep a converted temporary alive for the call.
//   6. `new_double_array`: `npy_api` (numpy.h) still exposes `PyArray_DescrFromType_` and
//      `PyArray_NewFromDescr_` with NumPy's own signatures and `NPY_DOUBLE_`.
//   7. `prepare_internals`: the entry point still creates the shared internals before the
//      module's definition runs, as `PYBIND11_MODULE` does (pybind11.h).
//   8. `MovableCastOp`: `movable_cast_op_type` (detail/type_caster_base.h) is still the cast-op
//      type that `PYBIND11_TYPE_CASTER` gives a caster holding its value.
//   9. `Instances`: `type_caster_generic::cast` (detail/type_caster_base.h) still takes a type
//      record and a move constructor, and `get_type_info(std::type_index)` still finds a bound
//      class's record, which lives as long as the interpreter.
//  10. `is_aligned`: `npy_api` (numpy.h) still names NumPy's `NPY_ARRAY_ALIGNED` flag
//      `NPY_ARRAY_ALIGNED_`.
#pragma once

#include <cxxabi.h>

#include <string>
#include <typeinfo>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "rt/unlocked.hpp"

static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 10,
              "zel reads pybind11 2.10's private layout: check src/py/binding_internals.hpp against this "
              "release, then update this assertion");

namespace zel::py::binding {

/// The C++ object of an instance of a class bound with the default holder (no Python-side
/// multiple inheritance); null for an instance made by `__new__` alone. The caller has checked
/// the instance's exact type.
inline void* instance_value(PyObject* self) noexcept {
    auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
    return inst->simple_layout ? inst->simple_value_holder[0] : inst->nonsimple.values_and_holders[0];
}

/// Sets the Python error for the C++ exception being handled, through the same translators as
/// the binding layer's own dispatcher (so a refusal becomes _zel.Error with its code), and
/// returns null. Call inside a `catch (...)`.
inline PyObject* translate_current_exception() noexcept {
    namespace d = pybind11::detail;
    if (d::apply_exception_translators(d::get_local_internals().registered_exception_translators)) return nullptr;
    if (d::apply_exception_translators(d::get_internals().registered_exception_translators)) return nullptr;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
    return nullptr;
}

/// `run()`'s new reference, or, for a C++ exception it throws, null with the Python error set
/// (`translate_current_exception`). The forced unwind that ends a thread passes on: CPython ends
/// a daemon thread so when it takes the interpreter lock back during finalisation, and that
/// unwind, caught and not rethrown, would end the process.
template <class Run>
ZEL_PASSES_FORCED_UNWIND PyObject* translated(Run&& run) {
    try {
        return std::forward<Run>(run)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return translate_current_exception();
    }
}

/// A type's name as the binding layer words it in its own TypeErrors.
inline std::string type_name(PyTypeObject* type) { return pybind11::detail::get_fully_qualified_tp_name(type); }

/// A conversion tried when an argument of the bound class `T` does not match in the converting
/// pass: a new reference to an instance of `type`, or null (no Python error left set) when
/// `obj` does not convert.
using ImplicitConversion = PyObject* (*)(PyObject* obj, PyTypeObject* type);

/// Adds `convert` to the conversions of the bound class `T`, after any already registered.
template <class T>
void add_implicit_conversion(ImplicitConversion convert) {
    pybind11::detail::get_type_info(typeid(T))->implicit_conversions.emplace_back(convert);
}

/// Loads an instance of the bound class `T` as an argument of that type would load (implicit
/// conversions in the converting pass). Lives within a bound call, which keeps a converted
/// temporary alive until it returns.
template <class T>
class InstanceLoader {
public:
    bool load(pybind11::handle src, bool convert) { return caster_.load(src, convert); }
    /// After a successful load.
    const T& get() { return pybind11::detail::cast_op<const T&>(caster_); }

private:
    pybind11::detail::make_caster<T> caster_;
};

/// A fresh C-ordered float64 array of `ndim` axes of lengths `shape` (uninitialised), as
/// array_t's own constructor makes, without its per-call dtype lookup. New reference, or null
/// with the Python error set.
inline PyObject* new_double_array(int ndim, const pybind11::ssize_t* shape) {
    auto& api = pybind11::detail::npy_api::get();
    PyObject* descr = api.PyArray_DescrFromType_(pybind11::detail::npy_api::NPY_DOUBLE_);
    if (!descr) return nullptr;
    // Steals `descr`.
    return api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, ndim,
                                     reinterpret_cast<Py_intptr_t*>(const_cast<pybind11::ssize_t*>(shape)), nullptr,
                                     nullptr, 0, nullptr);
}

/// Whether NumPy marks `a`'s data as aligned for its element type.
inline bool is_aligned(const pybind11::array& a) {
    return (a.flags() & pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
}

/// New Python instances of the bound class `T`, made from values moved in, as returning a `T` from
/// a bound function makes them, without looking the class up on every call.
template <class T>
class Instances {
public:
    /// After the class is bound.
    Instances() : record_(pybind11::detail::get_type_info(typeid(T))) {}
    /// A new reference, or null with the Python error set.
    PyObject* make(T&& value) const {
        return pybind11::detail::type_caster_generic::cast(&value, pybind11::return_value_policy::move, {}, record_,
                                                           nullptr, &move_construct)
            .ptr();
    }

private:
    static void* move_construct(const void* p) { return new T(std::move(*const_cast<T*>(static_cast<const T*>(p)))); }
    const pybind11::detail::type_info* record_;
};

/// Creates the binding layer's shared state before the module's definition runs.
inline void prepare_internals() { pybind11::detail::get_internals(); }

/// The cast-op type of a caster that holds its value (what `PYBIND11_TYPE_CASTER` declares).
template <class U>
using MovableCastOp = pybind11::detail::movable_cast_op_type<U>;

} // namespace zel::py::binding
