// Fast members' compiled core: taking the registered function, installing the direct entry in
// its place, and handing a declined call to the registered function.
#include "py/fast_member.hpp"

#include <algorithm>
#include <deque>
#include <vector>

namespace zel::py::fast {

namespace pb = pybind11;

namespace {

/// A direct entry's method record and the docstring it points at. CPython keeps the record's
/// address in the descriptor or function, so records never move and live as long as the process.
struct Installed {
    std::string doc;
    PyMethodDef def{};
};

PyMethodDef& record(const char* name, VectorEntry entry, PyObject* registered) {
    static std::deque<Installed> installed;
    Installed& i = installed.emplace_back();
    i.doc = pb::str(pb::handle(registered).attr("__doc__"));
    i.def = PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                        METH_FASTCALL | METH_KEYWORDS, i.doc.c_str()};
    return i.def;
}

} // namespace

PyObject* registered_function(PyObject* dict, const char* name) {
    PyObject* member = PyDict_GetItemString(dict, name);  // borrowed
    if (!member) throw pb::error_already_set();
    PyObject* function = PyInstanceMethod_Check(member) ? PyInstanceMethod_GET_FUNCTION(member) : member;
    Py_INCREF(function);
    return function;
}

void install_method(PyTypeObject* type, const char* name, VectorEntry entry, PyObject* registered) {
    pb::object descr = pb::reinterpret_steal<pb::object>(PyDescr_NewMethod(type, &record(name, entry, registered)));
    if (!descr || PyDict_SetItemString(type->tp_dict, name, descr.ptr()) != 0) throw pb::error_already_set();
    PyType_Modified(type);
}

void install_function(pb::module_& m, const char* name, VectorEntry entry, PyObject* registered) {
    pb::object function = pb::reinterpret_steal<pb::object>(
        PyCFunction_NewEx(&record(name, entry, registered), nullptr, m.attr("__name__").ptr()));
    if (!function) throw pb::error_already_set();
    m.attr(name) = function;
}

PyObject* call_registered(PyObject* registered, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    if (!self) return PyObject_Vectorcall(registered, args, static_cast<std::size_t>(nargs), kwnames);
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    std::vector<PyObject*> with_self(static_cast<std::size_t>(total) + 1);
    with_self[0] = self;
    std::copy(args, args + total, with_self.begin() + 1);
    return PyObject_Vectorcall(registered, with_self.data(), static_cast<std::size_t>(nargs) + 1, kwnames);
}

} // namespace zel::py::fast
