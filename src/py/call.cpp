// The Python class Call: Equation.buffer creates it, every invocation evaluates into its arrays.
#include "py/call.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "py/enums.hpp"
#include "py/errors.hpp"
#include "py/evaluate.hpp"
#include "py/fast_member.hpp"
#include "py/no_constructor.hpp"
#include "py/registration.hpp"
#include "rt/scatter.hpp"

namespace zel::py {

namespace pb = pybind11;
using rt::Want;

namespace {

// Both build in place instead of moving a finished record: GCC 12 reads the move of a column
// list held inline as an over-read (-Wstringop-overread) once dispatch is inlined here.

void make_result(std::optional<PyCall::Result>& r, const Shape& shape, std::size_t entries, std::uint64_t count) {
    r.emplace(new_array(shape));
    entry_columns(r->columns, r->array.mutable_data(), entries, count);
}

void make_buffer(std::optional<PyCall::Buffer>& b, std::size_t entries, std::uint64_t count) {
    b.emplace(std::vector<double>(entries * count));
    entry_columns(b->columns, b->data.data(), entries, count);
}

std::span<double* const> span_of(const auto& group) {
    if (!group) return {};
    return {group->columns.data(), group->columns.size()};
}

/// The first-order group holds Jacobian entries (and so can be scattered) for these Wants only;
/// VJP and JVP put their products there.
bool first_is_jacobian(Want want) {
    return want == Want::JACOBIAN || want == Want::GRADIENT || want == Want::HESSIAN || want == Want::HVP;
}

pb::object result_of(const std::optional<PyCall::Result>& r) {
    if (!r) raise(errc::wrong_column_count);
    if (r->array.ndim() == 0) return pb::float_(*r->array.data());
    return r->array;
}

std::string repr(const PyCall& c) {
    const auto w = static_cast<std::size_t>(c.want);
    std::string name = w < rt::want_count ? std::string(rt::want_names[w]) : std::string("?");
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return fmt::format("<zel.Call {} at {} point{}>", name, c.point.count, c.point.count == 1 ? "" : "s");
}

} // namespace

std::unique_ptr<PyCall> PyCall::make(PyEquation& e, const pb::object& x, Want want) {
    auto call = std::make_unique<PyCall>();
    call->equation = &e;
    call->want = want;
    call->x = DoubleArray(pb::reinterpret_borrow<pb::object>(x));
    read_array(call->point, call->x, e.symbol_count());
    if (want == Want::HESSIAN && e.output_count() != 1) raise(errc::wrong_column_count);
    auto record = plan_of(e, want);
    const rt::Graph<double>& plan = *record->plan;
    const PointColumns& p = call->point;
    const std::size_t nout = e.output_count(), nsym = e.symbol_count();
    if (want != Want::GRADIENT) make_result(call->value, result_shape({nout}, p), plan.value_count, p.count);
    if (want == Want::VALUE) return call;
    make_buffer(call->first, plan.first_count, p.count);
    make_result(call->jacobian, result_shape({nout, nsym}, p), 0, p.count);
    // Never read before the first invocation fills it, but a product call never scatters into it.
    std::fill_n(call->jacobian->array.mutable_data(), call->jacobian->array.size(), 0.0);
    if (want == Want::HESSIAN) {
        make_buffer(call->second, plan.second_count, p.count);
        make_result(call->hessian, result_shape({nout, nsym, nsym}, p), 0, p.count);
    }
    return call;
}

void PyCall::follow_point() {
    // NumPy may move an array's data while the call holds it (`resize(..., refcheck=False)`
    // reallocates, or frees what it no longer needs): the columns follow the data on every
    // invocation, and a new shape, which the result arrays could not hold, is refused as buffer
    // refuses a point of the wrong shape.
    const int ndim = point.batched ? 2 : 1;
    const pb::ssize_t* shape = x.shape();
    if (x.ndim() != ndim || static_cast<std::size_t>(shape[0]) != point.starts.size() ||
        (point.batched && static_cast<std::uint64_t>(shape[1]) != point.count) || !(x.flags() & pb::array::c_style))
        raise(errc::wrong_arity);
    const double* data = x.data();
    // A point array at an odd byte (NumPy allows it) is read through an aligned copy, taken
    // again on every invocation so that changes made in place are still seen.
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) != 0) {
        const std::size_t n = static_cast<std::size_t>(x.size());
        point.fill.resize(n);
        if (n != 0) std::memcpy(point.fill.data(), data, n * sizeof(double));
        data = point.fill.data();
    }
    if (point.starts.empty() || point.starts[0] == data) return;
    const std::uint64_t stride = point.batched ? point.count : 1;
    for (std::size_t k = 0; k < point.starts.size(); ++k) point.starts[k] = data + k * stride;
}

void PyCall::invoke() {
    follow_point();
    const auto record = equation->kernel_for(want, point.count);
    const rt::OutputColumns out{span_of(value), span_of(first), span_of(second)};
    check(equation->run_want(*record, want, {point.starts.data(), point.starts.size()}, point.count, out));
    if (jacobian && first_is_jacobian(want))
        rt::scatter_jacobian(first->data.data(), jacobian->array.mutable_data(), equation->jacobian_block().pattern,
                             equation->output_count(), point.count);
    if (hessian) {
        // The plan the entries were computed by.
        const rt::Graph<double>& plan = *record->plan;
        rt::recover_hessian(second->data.data(), hessian->array.mutable_data(), plan.color, plan.scatter, plan.cell,
                            equation->symbol_count(), point.count);
    }
}

void bind_call(pb::module_& m) {
    pb::class_<PyCall> cls(m, "Call");
    refuse_construction(cls);
    cls.def("__repr__", &repr);
    fast::def_call<&PyCall::invoke>(cls);  // run directly (fast_member.hpp)
    cls.def_property_readonly("x", [](const PyCall& c) { return c.x; })
        .def_property_readonly("value", [](const PyCall& c) { return result_of(c.value); })
        .def_property_readonly("jacobian", [](const PyCall& c) { return result_of(c.jacobian); })
        .def_property_readonly("hessian", [](const PyCall& c) { return result_of(c.hessian); });
}

} // namespace zel::py
