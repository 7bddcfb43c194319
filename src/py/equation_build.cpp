// equation(): runs a model inside a fresh arena (or reads source texts), collects and checks the
// outputs, and constructs the Equation.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "py/archive.hpp"
#include "py/binding_internals.hpp"
#include "py/equation.hpp"
#include "py/errors.hpp"
#include "py/expression.hpp"
#include "py/registration.hpp"
#include "rt/parsed_text.hpp"

namespace pb = pybind11;

namespace zel::py {

namespace {

using CachePath = std::optional<std::filesystem::path>;

/// The model's result as output node indices of `arena`. A list or tuple gives one output per
/// item, anything else one output; items convert as an Expression argument would.
std::vector<std::uint32_t> collect_outputs(pb::handle result, const std::shared_ptr<rt::Builder>& arena) {
    const pb::sequence items = PyList_Check(result.ptr()) || PyTuple_Check(result.ptr())
                                   ? pb::reinterpret_borrow<pb::sequence>(result)
                                   : pb::sequence(pb::make_tuple(result));
    const std::size_t count = pb::len(items);
    if (count == 0) raise(errc::no_graph);

    std::vector<std::uint32_t> outputs;
    outputs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const pb::object item = items[i];
        // pybind11 loads None as a null instance, for pointer parameters; it is no Expression.
        binding::InstanceLoader<PyExpression> loader;
        if (item.is_none() || !loader.load(item, true))
            throw pb::cast_error("Unable to cast Python instance of type " +
                                 pb::str(pb::type::handle_of(item)).cast<std::string>() +
                                 " to C++ type 'zel::py::PyExpression'");
        const PyExpression& e = loader.get();
        if (e.expr.failed) raise(errc::no_arena);
        if (e.owner && e.owner != arena) raise(errc::no_graph);
        outputs.push_back(rt::node_in(*arena, e.expr));
    }
    return outputs;
}

pb::object build_from_model(const pb::object& model, const CachePath& cache, bool remember) {
    auto arena = std::make_shared<rt::Builder>();
    pb::object result;
    {
        // var() names symbols in this arena while the model runs; the previous arena comes back
        // on every exit, so nested equation() calls and raising models leave no trace.
        rt::ArenaScope scope(arena);
        result = model();
    }
    pb::object equation = construct(arena, collect_outputs(result, arena), cache, remember);
    for (const char* name : {"__name__", "__qualname__", "__doc__", "__module__"}) {
        PyObject* value = PyObject_GetAttrString(model.ptr(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pb::error_already_set();
            PyErr_Clear();
            continue;
        }
        equation.attr(name) = pb::reinterpret_steal<pb::object>(value);
    }
    return equation;
}

/// One output per source, all in one fresh arena (a name used in several sources is one symbol).
/// The current arena is not touched.
pb::object build_from_text(const std::vector<std::string>& sources, const CachePath& cache, bool remember) {
    auto arena = std::make_shared<rt::Builder>();
    pb::list results;
    for (const std::string& source : sources) {
        const auto parsed = rt::text::parse(source);
        if (!parsed) raise(parsed.error());
        const auto value = rt::text::build_parsed(*arena, *parsed);
        if (!value) raise(value.error());
        results.append(PyExpression{*value, arena});
    }
    return construct(arena, collect_outputs(results, arena), cache, remember);
}

} // namespace

void bind_equation_from_text(pb::module_& m) {
    m.def(
        "equation",
        [](const std::string& source, const CachePath& cache, bool remember) {
            return build_from_text({source}, cache, remember);
        },
        pb::arg("source"), pb::arg("cache") = pb::none(), pb::arg("remember") = false);
    m.def("equation", &build_from_text, pb::arg("source"), pb::arg("cache") = pb::none(),
          pb::arg("remember") = false);
}

void bind_equation_from_model(pb::module_& m) {
    m.def("equation", &build_from_model, pb::arg("model"), pb::arg("cache") = pb::none(),
          pb::arg("remember") = false);
}

} // namespace zel::py
