// The module's entry point: the interpreter check, the multi-phase definition, the processor
// check, and the one registration body that builds the Python surface of _zel in its fixed order.
#include <pybind11/pybind11.h>

#include "py/binding_internals.hpp"
#include "py/cpu_guard.hpp"
#include "py/registration.hpp"
#include "py/version_guard.hpp"
#include "jit/process_compiler.hpp"

namespace pb = pybind11;

namespace zel::py {

namespace {

/// Key of this module's entry in the interpreter's state dictionary: spec name -> module whose
/// registration body completed. One registration per interpreter, since pybind11 refuses to
/// register a class twice; a re-import (after `del sys.modules['_zel']`) gets the same module.
constexpr const char* cache_key = "zel._zel.completed_modules";

pb::dict completed_modules() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) throw pb::error_already_set();
    PyObject* cache = PyDict_GetItemString(state, cache_key);  // borrowed
    if (cache) return pb::reinterpret_borrow<pb::dict>(cache);
    pb::dict fresh;
    if (PyDict_SetItemString(state, cache_key, fresh.ptr()) != 0) throw pb::error_already_set();
    return fresh;
}

/// The module's fixed attributes.
void set_constants(pb::module_& m) {
    m.doc() = "zel's runtime expression graph, LLVM JIT and OpenCL device";
    m.attr("__version__") = ZEL_VERSION;  // the project version, from CMake
    m.attr("has_jit") = true;
    m.attr("has_opencl") = false;
}

/// The registration body, in the order that fixes overload precedence and which of two equal
/// names wins.
void register_module(pb::module_& m) {
    set_constants(m);
    bind_error(m);
    bind_errc(m);
    bind_expression(m);
    bind_number_conversion(m);
    bind_equation_from_text(m);
    bind_equation_from_model(m);
    bind_load(m);
    bind_var(m);
    bind_op_functions(m);
    bind_select(m);
    bind_run_enums(m);
    bind_call(m);
    bind_options(m);
    bind_equation(m);
    watch_signals(m);
    warn_of_cache_dirs(m);
    bind_sparse(m);
    bind_pickling(m);
    bind_kernel_state(m);
    bind_bulk(m);
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    try {
        const pb::object name = pb::getattr(spec, "name", pb::none());
        if (name.is_none()) {
            PyErr_SetString(PyExc_ImportError, "module spec is missing a name");
            return nullptr;
        }
        if (PyObject* done = PyDict_GetItemWithError(completed_modules().ptr(), name.ptr())) {
            Py_INCREF(done);
            return done;
        }
        if (PyErr_Occurred()) return nullptr;
        return PyModule_NewObject(name.ptr());
    } catch (pb::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}

int exec(PyObject* module) {
    try {
        // Before anything that could reach the interpreter's vector code.
        if (const std::string refusal = cpu_refusal(host_cpu_features()); !refusal.empty()) {
            PyErr_SetString(PyExc_ImportError, refusal.c_str());
            return -1;
        }
        auto m = pb::reinterpret_borrow<pb::module_>(module);
        const pb::object name = m.attr("__spec__").attr("name");
        pb::dict done = completed_modules();
        if (!done.contains(name)) {
            register_module(m);
            done[name] = m;
            // A bring-up of the JIT still running when the interpreter exits is waited for then,
            // before static objects (LLVM's among them) are destroyed under it.
            static const bool joined_at_exit = Py_AtExit([] { jit::join_process_compiler_bring_up(); }) == 0;
            (void)joined_at_exit;
        }
        return 0;
    } catch (pb::error_already_set& e) {
        pb::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_zel",   // m_name
    nullptr,  // m_doc: the body sets __doc__
    0,        // m_size: no per-module state
    nullptr,  // m_methods
    slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

} // namespace

} // namespace zel::py

extern "C" PYBIND11_EXPORT PyObject* PyInit__zel() {
    const char* version = Py_GetVersion();
    if (!zel::py::version_matches(zel::py::compiled_python, version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter "
                     "version is incompatible: %s.",
                     zel::py::compiled_python, version);
        return nullptr;
    }
    zel::py::binding::prepare_internals();
    return PyModuleDef_Init(&zel::py::definition);
}
