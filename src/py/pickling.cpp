// The module's private pickling helpers: an equation's archive as bytes in memory and back, and
// what a bound call is rebuilt from. The zel package registers them with copyreg.
#include <cstddef>
#include <span>
#include <string_view>

#include <pybind11/pybind11.h>

#include "py/call.hpp"
#include "py/enums.hpp"
#include "py/equation.hpp"
#include "py/errors.hpp"
#include "py/registration.hpp"
#include "rt/archive_file.hpp"

namespace pb = pybind11;

namespace zel::py {

namespace {

/// The archive `save` would write, as bytes: the same container, no file.
pb::bytes dumps(PyEquation& e) {
    const rt::BigVector<std::byte> packed = rt::pack_archive(rt::snapshot(e, rt::snapshot_host(e), /*borrow=*/true));
    return pb::bytes(reinterpret_cast<const char*>(packed.data()), packed.size());
}

/// A new Equation from archive bytes, checked exactly as `load` checks a file.
pb::object loads(const pb::bytes& data, bool remember) {
    const std::string_view view = data;
    auto image = rt::unpack_archive(std::as_bytes(std::span(view.data(), view.size())));
    if (!image) raise(image.error());
    return pb::cast(std::make_unique<PyEquation>(rt::restore(std::move(*image)), remember));
}

/// (equation, want): what Equation.buffer made the call from; the point is the call's `x`.
pb::tuple call_source(const PyCall& c) {
    return pb::make_tuple(pb::cast(c.equation, pb::return_value_policy::reference), c.want);
}

} // namespace

void bind_pickling(pb::module_& m) {
    m.def("_dumps", &dumps, pb::arg("equation"));
    m.def("_loads", &loads, pb::arg("data"), pb::arg("remember") = false);
    m.def("_remembers", [](const PyEquation& e) { return e.remembers(); }, pb::arg("equation"));
    m.def("_call_source", &call_source, pb::arg("call"));
}

} // namespace zel::py
