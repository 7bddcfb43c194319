// A `cache_dir` the kernel cache keeps out of (writable by others, or another user's) is said once
// per directory and process, as a RuntimeWarning from the call that started the compilation:
// results stay right, only the cache is not used, so it is no error.
#include <string>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "py/registration.hpp"
#include "jit/kernel_access.hpp"

namespace zel::py {

namespace pb = pybind11;

namespace {

/// Interpreter lock held: compilations start only from kernel access.
void warn(const std::string& dir, jit::CacheDirRefusal why) {
    const std::string text = fmt::format("cache_dir '{}' is not used: {}", dir, jit::describe(why));
    // A warning filter may turn it into an exception, raised from the call that started compiling.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw pb::error_already_set();
}

} // namespace

void warn_of_cache_dirs(pb::module_&) { jit::report_cache_dirs(&warn); }

} // namespace zel::py
