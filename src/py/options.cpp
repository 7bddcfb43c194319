// The Python class _Options: one compilation-options record, field by field, with equality.
#include <optional>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "py/enums.hpp"
#include "py/registration.hpp"
#include "zel/options.hpp"

namespace pb = pybind11;

namespace zel::py {

using jit::Options;

namespace {

/// A read-write property over one field reached by `field(options)`.
template <class Field>
void def_field(pb::class_<Options>& cls, const char* name, Field field) {
    using T = std::remove_cvref_t<decltype(field(std::declval<Options&>()))>;
    // The getter returns a copy of the field, so changing a returned object leaves the record
    // unchanged; the setter replaces the whole field by move.
    cls.def_property(
        name, [field](Options& o) -> T { return field(o); }, [field](Options& o, T v) { field(o) = std::move(v); });
}

} // namespace

// Every property below reads or writes one field of a default-constructed record, either directly
// or through its nested codegen part.
void bind_options(pb::module_& m) {
    pb::class_<Options> cls(m, "_Options");
    cls.def(pb::init<>());
    def_field(cls, "backend", [](Options& o) -> auto& { return o.backend; });
    def_field(cls, "points", [](Options& o) -> auto& { return o.points; });
    // None means no stated width (0 inside); a stated width is never 0.
    cls.def_property(
        "lanes",
        [](const Options& o) -> std::optional<std::uint32_t> {
            // Inside the record a width of 0 means no width was stated; Python sees that as None.
            if (o.codegen.lanes.width_ == 0) return std::nullopt;
            return o.codegen.lanes.width_;
        },
        [](Options& o, std::optional<std::uint32_t> width) {
            // The comparison holds only for a present 0, so None skips it. For example, lanes =
            // None stores 0, lanes = 4 stores 4, and lanes = 0 raises ValueError.
            if (width == 0u) throw pb::value_error("lanes: a stated width is at least 1");
            o.codegen.lanes.width_ = width.value_or(0);
        });
    def_field(cls, "warm_points", [](Options& o) -> auto& { return o.warm_points; });
    def_field(cls, "hot_points", [](Options& o) -> auto& { return o.hot_points; });
    def_field(cls, "time_passes", [](Options& o) -> auto& { return o.time_passes; });
    def_field(cls, "retain_object", [](Options& o) -> auto& { return o.retain_object; });
    def_field(cls, "cache_dir", [](Options& o) -> auto& { return o.cache_dir; });
    def_field(cls, "device", [](Options& o) -> auto& { return o.device; });
    // Because this is marked as an operator, pybind11 returns NotImplemented when the other
    // operand is not an _Options, and Python then falls back to identity comparison.
    cls.def("__eq__", [](const Options& a, const Options& b) { return a == b; }, pb::is_operator());
    // These fields live in the nested codegen record, and def_field reaches them through the same
    // reference-returning lambda.
    def_field(cls, "opt_level", [](Options& o) -> auto& { return o.codegen.opt_level; });
    def_field(cls, "codegen_level", [](Options& o) -> auto& { return o.codegen.codegen_level; });
    def_field(cls, "slp", [](Options& o) -> auto& { return o.codegen.slp; });
    def_field(cls, "loop_vectorize", [](Options& o) -> auto& { return o.codegen.loop_vectorize; });
    def_field(cls, "veclib", [](Options& o) -> auto& { return o.codegen.veclib; });
    def_field(cls, "contract", [](Options& o) -> auto& { return o.codegen.contract; });
}

} // namespace zel::py
