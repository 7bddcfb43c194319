// Classes without a constructor callable from Python: `tp_new` refused.
#include "py/no_constructor.hpp"

#include "py/binding_internals.hpp"

namespace zel::py {

namespace {

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", binding::type_name(type).c_str());
    return nullptr;
}

} // namespace

void refuse_construction(pybind11::handle cls) { reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_new = &refuse_new; }

} // namespace zel::py
