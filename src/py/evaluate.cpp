// Equation's evaluating methods. Each one holds the interpreter lock except while dispatch runs a
// sweep or a kernel; result arrays exist before evaluation and are complete when returned.
#include "py/evaluate.hpp"

#include <memory>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "py/errors.hpp"
#include "py/points.hpp"
#include "rt/interpreter/hessians.hpp"
#include "jit/kernel_access.hpp"
#include "rt/scatter.hpp"

namespace zel::py {

namespace pb = pybind11;
using rt::Want;

namespace {

using Columns = boost::container::small_vector<double*, 16>;

/// The value group: one local double for one output at an unbatched point, else an array.
struct ValueResult {
    double scalar = 0.0;
    std::optional<pb::array_t<double>> array;
    Columns columns;

    // With one output and an unbatched point, the single column points at `scalar`. `resize` then
    // pads the list to `value_count` with null pointers; for example, a `value_count` of 3 gives
    // {&scalar, null, null}. Every other case gets an array of one row per output, with
    // `value_count` entry columns over `p.count` points.
    ValueResult(const PyEquation& e, const PointColumns& p, std::size_t value_count) {
        if (e.output_count() == 1 && !p.batched) {
            columns.assign(1, &scalar);
            columns.resize(value_count);
            return;
        }
        array = new_array(result_shape({e.output_count()}, p));
        entry_columns(columns, array->mutable_data(), value_count, p.count);
    }

    // The array wins whenever it was made, so a caller gets a plain Python float only for one
    // output at an unbatched point.
    pb::object get() const {
        if (array) return *array;
        return pb::float_(scalar);
    }
};

/// A dense array of Jacobian shape whose structurally non-zero entries evaluation writes in
/// place, one first-order column per pattern entry, and whose structural zeros are set here: the
/// dense result without an entry buffer in between, every element written once.
struct JacobianResult {
    pb::array_t<double> array;
    Columns columns;

    JacobianResult(PyEquation& e, const Shape& shape, std::uint64_t count) : array(new_array(shape)) {
        const rt::JacobianBlock& block = e.jacobian_block();
        // One column per partial of the Jacobian block, sized first because `jacobian_targets`
        // writes the addresses in place through the span.
        columns.resize(block.partial.size());
        rt::jacobian_targets(block.pattern, array.mutable_data(), count, {columns.data(), columns.size()});
        rt::zero_structural(block.pattern, array.mutable_data(), e.output_count(), count);
    }
};

/// Storage for the compressed Hessian entries, recovered into H afterwards.
struct EntryBuffer {
    std::unique_ptr<double[]> data;  // every entry is written by evaluation: no zero fill
    Columns columns;

    EntryBuffer(std::size_t entries, std::uint64_t count) : data(new double[entries * count]) {
        // The buffer gets `entries` columns of `count` values each, laid out by the same
        // `entry_columns` the array results use.
        entry_columns(columns, data.get(), entries, count);
    }
};

/// An array of `shape` and the addresses of its `entries` columns.
struct ArrayResult {
    pb::array_t<double> array;
    Columns columns;

    ArrayResult(const Shape& shape, std::size_t entries, std::uint64_t count) : array(new_array(shape)) {
        entry_columns(columns, array.mutable_data(), entries, count);
    }
};

// The three lists are handed over as spans in value, first-order, second-order order. An empty
// `Columns` gives an empty span, which is how a method leaves a group out: `gradient` passes no
// values, and most methods pass no second order.
rt::OutputColumns groups(const Columns& values, const Columns& first, const Columns& second) {
    return {std::span<double* const>(values.data(), values.size()), std::span<double* const>(first.data(), first.size()),
            std::span<double* const>(second.data(), second.size())};
}

// The start address of each symbol's column of the point, in the order `read_point` filled them.
std::span<const double* const> inputs_of(const PointColumns& p) { return {p.starts.data(), p.starts.size()}; }

// A shape of (nsym) for an unbatched point and (nsym, count) for a batch; for example, 3 symbols
// and 5 points give (3, 5).
Shape symbol_vector_shape(const PyEquation& e, const PointColumns& p) {
    Shape shape{static_cast<pb::ssize_t>(e.symbol_count())};
    if (p.batched) shape.push_back(static_cast<pb::ssize_t>(p.count));
    return shape;
}

/// Several outputs: the whole-arena sweep at one point, under the interpreter lock.
pb::tuple hessian_of_several(PyEquation& e, const PointColumns& p) {
    // The sweep takes one point, so a batch is accepted only when it holds exactly one point.
    if (p.batched && p.count != 1) raise(errc::wrong_column_count);
    const std::size_t nout = e.output_count(), nsym = e.symbol_count();
    pb::array_t<double> value = new_array(result_shape({nout}, p));
    pb::array_t<double> J = new_array(result_shape({nout, nsym}, p));
    pb::array_t<double> H = new_array(result_shape({nout, nsym, nsym}, p));
    rt::HessianColumns out;
    out.value = value.mutable_data();
    out.jacobian = J.mutable_data();
    // These strides place output o's Jacobian row at o*nsym and its Hessian at o*nsym*nsym, with
    // Hessian rows nsym apart. For example, with nsym 3, output 1's Hessian starts at 9 and its
    // row 2 at 15.
    out.jacobian_row = static_cast<std::ptrdiff_t>(nsym);
    out.hessian = H.mutable_data();
    out.hessian_out = static_cast<std::ptrdiff_t>(nsym * nsym);
    out.hessian_row = static_cast<std::ptrdiff_t>(nsym);
    // No kernel record or `run_want` is involved: the arena is swept directly, under the
    // interpreter lock.
    rt::sweep_hessians(e, inputs_of(p), out);
    return pb::make_tuple(value, J, H);
}

} // namespace

// Prepares the record for `want` by asking `kernel_for` with a point count of 0.
std::shared_ptr<const rt::detail::Compiled<double>> plan_of(PyEquation& e, Want want) {
    return e.kernel_for(want, 0);
}

// A success returns quietly, and any refusal becomes a `PyError` carrying the same code.
void check(std::expected<void, errc> result) {
    if (!result) raise(result.error());
}

pb::object evaluate(PyEquation& e, const pb::object& x) {
    PointColumns p;
    read_point(p, x, e.symbol_names);
    // `record` is a shared pointer, so the plan stays alive across `run_want` even if the
    // equation's cache replaces it meanwhile.
    const auto record = e.kernel_for(Want::VALUE, p.count);
    ValueResult value(e, p, record->plan->value_count);
    check(e.run_want(*record, Want::VALUE, inputs_of(p), p.count, groups(value.columns, {}, {})));
    return value.get();
}

pb::tuple jacobian(PyEquation& e, const pb::object& x) {
    PointColumns p;
    read_point(p, x, e.symbol_names);
    const auto record = e.kernel_for(Want::JACOBIAN, p.count);
    JacobianResult J(e, result_shape({e.output_count(), e.symbol_count()}, p), p.count);
    ValueResult value(e, p, record->plan->value_count);
    check(e.run_want(*record, Want::JACOBIAN, inputs_of(p), p.count, groups(value.columns, J.columns, {})));
    return pb::make_tuple(value.get(), J.array);
}

pb::object gradient(PyEquation& e, const pb::object& x) {
    PointColumns p;
    read_point(p, x, e.symbol_names);
    const auto record = e.kernel_for(Want::GRADIENT, p.count);
    JacobianResult J(e, result_shape({e.output_count(), e.symbol_count()}, p), p.count);
    // No value columns are passed, so only the Jacobian array is filled and returned.
    check(e.run_want(*record, Want::GRADIENT, inputs_of(p), p.count, groups({}, J.columns, {})));
    return J.array;
}

pb::tuple hessian(PyEquation& e, const pb::object& x) {
    PointColumns p;
    read_point(p, x, e.symbol_names);
    // Several outputs take the whole-arena sweep without preparing a kernel; only one output uses
    // the compressed kernel path below.
    if (e.output_count() != 1) return hessian_of_several(e, p);
    const auto record = e.kernel_for(Want::HESSIAN, p.count);
    const rt::Graph<double>& plan = *record->plan;
    const std::size_t nsym = e.symbol_count();
    JacobianResult g(e, result_shape({1, nsym}, p), p.count);
    // Evaluation writes `second_count` compressed entries per point into this buffer. H is created
    // only afterwards, and `recover_hessian` spreads the entries into it using the plan's `color`,
    // `scatter` and `cell` tables.
    EntryBuffer second(plan.second_count, p.count);
    ValueResult value(e, p, plan.value_count);
    check(e.run_want(*record, Want::HESSIAN, inputs_of(p), p.count, groups(value.columns, g.columns, second.columns)));
    pb::array_t<double> H = new_array(result_shape({1, nsym, nsym}, p));
    rt::recover_hessian(second.data.get(), H.mutable_data(), plan.color, plan.scatter, plan.cell, nsym, p.count);
    return pb::make_tuple(value.get(), g.array, H);
}

pb::tuple jvp(PyEquation& e, const pb::object& v, const pb::object& x) {
    PointColumns p, d;
    read_point(p, x, e.symbol_names);
    read_point(d, v, e.symbol_names);
    // The point and direction counts are compared before any kernel is prepared, so a mismatch
    // raises without compiling anything.
    check(rt::check_direction(p.count, d.count));
    const auto record = e.kernel_for(Want::JVP, p.count);
    // One tangent entry per output for each point, written through `first_count` columns.
    ArrayResult t(result_shape({e.output_count()}, p), record->plan->first_count, p.count);
    ValueResult value(e, p, record->plan->value_count);
    check(e.run_want_with(*record, Want::JVP, inputs_of(p), p.count, inputs_of(d), d.count, groups(value.columns, t.columns, {})));
    return pb::make_tuple(value.get(), t.array);
}

pb::tuple vjp(PyEquation& e, const pb::object& w, const pb::object& x) {
    PointColumns p, weights;
    read_point(p, x, e.symbol_names);
    // The weights are read against the output count, one weight per output, rather than against
    // the symbol names.
    read_weights(weights, w, e.output_count());
    check(rt::check_direction(p.count, weights.count));
    const auto record = e.kernel_for(Want::VJP, p.count);
    // The product has one entry per symbol, so it takes the symbol-vector shape rather than the
    // output shape.
    ArrayResult u(symbol_vector_shape(e, p), record->plan->first_count, p.count);
    ValueResult value(e, p, record->plan->value_count);
    check(e.run_want_with(*record, Want::VJP, inputs_of(p), p.count, inputs_of(weights), weights.count,
                          groups(value.columns, u.columns, {})));
    return pb::make_tuple(value.get(), u.array);
}

pb::tuple hvp(PyEquation& e, const pb::object& v, const pb::object& x) {
    // The check comes before the point is read, so an equation with several outputs raises
    // `not_univariate` whatever the arguments are.
    if (e.output_count() != 1) raise(errc::not_univariate);
    PointColumns p, d;
    read_point(p, x, e.symbol_names);
    read_point(d, v, e.symbol_names);
    check(rt::check_direction(p.count, d.count));
    const auto record = e.kernel_for(Want::HVP, p.count);
    const rt::Graph<double>& plan = *record->plan;
    JacobianResult g(e, result_shape({1, e.symbol_count()}, p), p.count);
    // The Hessian-vector product has one entry per symbol, filled through the `second_count`
    // second-order columns beside the gradient.
    ArrayResult h(symbol_vector_shape(e, p), plan.second_count, p.count);
    ValueResult value(e, p, plan.value_count);
    check(e.run_want_with(*record, Want::HVP, inputs_of(p), p.count, inputs_of(d), d.count,
                          groups(value.columns, g.columns, h.columns)));
    return pb::make_tuple(value.get(), g.array, h.array);
}

} // namespace zel::py
