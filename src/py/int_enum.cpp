// The one implementation behind every IntEnum caster: builds the class through Python's enum
// module and keeps both maps, so a conversion either way is one lookup.
#include "py/int_enum.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel/invariant.hpp"

namespace pb = pybind11;

namespace zel::py::detail {

namespace {

pb::str to_str(std::string_view s) { return pb::str(s.data(), s.size()); }

} // namespace

void int_enum_bind(IntEnumRecord& record, pb::module_& scope, std::string_view name, std::string_view doc,
                   std::span<const IntEnumMember> members) {
    // The maps point into one class; a second class for the same native type would make
    // conversions depend on which one was built last.
    if (record.type)
        pb::pybind11_fail(fmt::format("generic_type: type \"{}\" is already registered!", name));
    const pb::str py_name = to_str(name);
    if (pb::hasattr(scope, "__dict__") && scope.attr("__dict__").contains(py_name))
        pb::pybind11_fail(fmt::format(
            "generic_type: cannot initialize type \"{}\": an object with that name is already defined", name));

    pb::list pairs;
    for (const IntEnumMember& m : members) pairs.append(pb::make_tuple(to_str(m.name), m.value));
    pb::object cls = pb::module_::import("enum").attr("IntEnum")(
        py_name, pairs, pb::arg("module") = scope.attr("__name__"), pb::arg("qualname") = py_name);
    cls.attr("__doc__") = to_str(doc);

    std::vector<pb::object> objects;
    objects.reserve(members.size());
    for (const IntEnumMember& m : members) {
        pb::object member = cls.attr(to_str(m.name));
        if (!m.doc.empty()) member.attr("__doc__") = to_str(m.doc);
        objects.push_back(std::move(member));
    }
    scope.attr(py_name) = cls;

    // Only now, with nothing left that can fail, does the record take its references.
    record.type = cls.release().ptr();
    for (std::size_t i = 0; i < members.size(); ++i) {
        PyObject* member = objects[i].release().ptr();
        record.members.emplace(members[i].value, member);
        record.values.emplace(member, members[i].value);
    }
}

bool int_enum_load(const IntEnumRecord& record, PyObject* src, std::int64_t& value) noexcept {
    const auto it = record.values.find(src);
    if (it == record.values.end()) return false;
    value = it->second;
    return true;
}

PyObject* int_enum_cast(const IntEnumRecord& record, std::int64_t value) {
    ZEL_ASSERT(record.type && "an enumeration is converted before its class is registered");
    if (const auto it = record.members.find(value); it != record.members.end()) {
        Py_INCREF(it->second);
        return it->second;
    }
    // A value with no member: let the class itself refuse it (ValueError).
    return PyObject_CallFunction(record.type, "L", static_cast<long long>(value));
}

} // namespace zel::py::detail
