// Native enumerations as Python enum.IntEnum classes: one type-erased implementation (int_enum.cpp)
// behind a pybind11 caster of a few lines per C++ enumeration.
//
// Use: `ZEL_INT_ENUM_CASTER(zel::jit::Backend, "Backend")` at global scope in a header every
// binding of the type includes, then `bind_int_enum<zel::jit::Backend>(module, ...)` once at
// registration. Afterwards the C++ type converts to the class's members and back; only members of
// that class load (a plain int is "not mine"), so overload resolution moves on.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

#include <pybind11/pybind11.h>

#include "py/binding_internals.hpp"

namespace zel::py {

/// One member as registered: its Python name, its value, and its docstring (empty: none).
struct IntEnumMember {
    std::string_view name;
    std::int64_t value = 0;
    std::string_view doc;
};

namespace detail {

/// The Python side of one native enumeration: the class and both maps. Filled once at
/// registration and immutable afterwards; holds strong references for the life of the process.
struct IntEnumRecord {
    PyObject* type = nullptr;
    std::unordered_map<std::int64_t, PyObject*> members;  ///< value -> member
    std::unordered_map<PyObject*, std::int64_t> values;   ///< member -> value
};

/// Builds the class through Python's `enum` module and stores it as `scope.<name>`.
/// Refuses (pybind11's message) when the record is already bound.
void int_enum_bind(IntEnumRecord& record, pybind11::module_& scope, std::string_view name,
                   std::string_view doc, std::span<const IntEnumMember> members);
/// The value of `src` when it is one of the record's members; false otherwise (no Python error).
bool int_enum_load(const IntEnumRecord& record, PyObject* src, std::int64_t& value) noexcept;
/// A new reference to the member of `value`, or null with a Python error set.
PyObject* int_enum_cast(const IntEnumRecord& record, std::int64_t value);

template <class T>
IntEnumRecord& int_enum_record() noexcept {
    static IntEnumRecord record;
    return record;
}

/// Everything of the caster except its signature name, which the macro adds.
template <class T>
class IntEnumCaster {
public:
    bool load(pybind11::handle src, bool /*convert*/) noexcept {
        std::int64_t v = 0;
        if (!int_enum_load(int_enum_record<T>(), src.ptr(), v)) return false;
        value = static_cast<T>(v);
        return true;
    }
    static pybind11::handle cast(T v, pybind11::return_value_policy, pybind11::handle) {
        return int_enum_cast(int_enum_record<T>(), static_cast<std::int64_t>(v));
    }
    static pybind11::handle cast(const T* v, pybind11::return_value_policy policy, pybind11::handle parent) {
        if (!v) return pybind11::none().release();
        return cast(*v, policy, parent);
    }
    operator T*() { return &value; }
    operator T&() { return value; }
    operator T&&() && { return std::move(value); }
    template <class U>
    using cast_op_type = binding::MovableCastOp<U>;

protected:
    T value{};
};

} // namespace detail

/// Registers the IntEnum class of `T` in `scope`.
template <class T>
void bind_int_enum(pybind11::module_& scope, std::string_view name, std::string_view doc,
                   std::span<const IntEnumMember> members) {
    detail::int_enum_bind(detail::int_enum_record<T>(), scope, name, doc, members);
}

} // namespace zel::py

/// Makes `Type` convert through its IntEnum class, shown as `Name` in signatures.
#define ZEL_INT_ENUM_CASTER(Type, Name)                                                         \
    namespace pybind11::detail {                                                                \
    template <>                                                                                 \
    class type_caster<Type> : public ::zel::py::detail::IntEnumCaster<Type> {                   \
    public:                                                                                     \
        static constexpr auto name = const_name(Name);                                          \
    };                                                                                          \
    }
