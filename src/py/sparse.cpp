// The module's private sparse helpers: Jacobians and Hessians at one point as CSR arrays (Hessians
// column-coloured as the HESSIAN plan has them, or star-coloured), their patterns alone, and the
// weighted sum of an equation's outputs. The zel package wraps them as scipy.sparse matrices;
// nothing here allocates anything of rows × columns.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "py/archive.hpp"
#include "py/equation.hpp"
#include "py/errors.hpp"
#include "py/evaluate.hpp"
#include "py/points.hpp"
#include "py/registration.hpp"
#include "py/lock_release.hpp"
#include "rt/sparse_layout.hpp"
#include "rt/star_hessian.hpp"
#include "jit/star_kernel.hpp"
#include "rt/weighted_sum.hpp"
#include "rt/scatter.hpp"
#include "rt/hessian.hpp"
#include "rt/unlocked.hpp"

namespace pb = pybind11;

namespace zel::py {

using rt::Want;

namespace {

using Columns = boost::container::small_vector<double*, 16>;

/// A NumPy index array holding `values`: int32, as SciPy keeps its own indices, while every index
/// and the non-zero count fit, int64 otherwise.
template <class T>
pb::array index_array(std::span<const T> values, bool wide) {
    auto fill = [&](auto tag) {
        using I = decltype(tag);
        pb::array_t<I> out(static_cast<pb::ssize_t>(values.size()));
        I* data = out.mutable_data();
        for (std::size_t k = 0; k < values.size(); ++k) data[k] = static_cast<I>(values[k]);
        return pb::array(out);
    };
    return wide ? fill(std::int64_t{}) : fill(std::int32_t{});
}

/// (indptr, indices) of `rows` compressed rows over `columns` columns.
pb::tuple structure(std::span<const std::uint64_t> indptr, std::span<const std::uint32_t> indices, std::size_t rows,
                    std::size_t columns) {
    constexpr std::size_t narrow = std::numeric_limits<std::int32_t>::max();
    const bool wide = indices.size() > narrow || columns > narrow || rows > narrow;
    return pb::make_tuple(index_array(indptr, wide), index_array(indices, wide));
}

pb::tuple structure(const rt::SparseLayout& layout) {
    return structure(layout.indptr, layout.indices, layout.rows, layout.columns);
}

/// Reads one point: a vector, or a batch of exactly one point.
void read_one_point(PointColumns& p, const pb::object& x, const PyEquation& e) {
    read_point(p, x, e.symbol_names);
    if (p.count != 1) raise(errc::wrong_column_count);
}

std::span<const double* const> inputs_of(const PointColumns& p) { return {p.starts.data(), p.starts.size()}; }

/// (value, indptr, indices, data) of the Jacobian at one point; `value` has one entry per output.
pb::tuple sparse_jacobian(PyEquation& e, const pb::object& x) {
    PointColumns p;
    read_one_point(p, x, e);
    const auto record = e.kernel_for(Want::JACOBIAN, 1);
    const rt::Graph<double>& plan = *record->plan;
    pb::array_t<double> value(static_cast<pb::ssize_t>(e.output_count()));
    std::vector<double> entries(plan.first_count);
    Columns values, first;
    entry_columns(values, value.mutable_data(), plan.value_count, 1);
    entry_columns(first, entries.data(), plan.first_count, 1);
    check(e.run_want(*record, Want::JACOBIAN, inputs_of(p), 1,
                     {{values.data(), values.size()}, {first.data(), first.size()}, {}}));
    const rt::SparseLayout& layout = e.sparse_jacobian_layout();
    pb::array_t<double> data(static_cast<pb::ssize_t>(layout.nonzeros()));
    rt::gather_entries(layout, entries.data(), data.mutable_data());
    const pb::tuple s = structure(layout);
    return pb::make_tuple(value, s[0], s[1], data);
}

/// (value, gradient, indptr, indices, data) of a one-output equation's Hessian at one point.
pb::tuple sparse_hessian(PyEquation& e, const pb::object& x) {
    if (e.output_count() != 1) raise(errc::not_univariate);
    PointColumns p;
    read_one_point(p, x, e);
    const auto record = e.kernel_for(Want::HESSIAN, 1);
    const rt::Graph<double>& plan = *record->plan;
    const std::size_t nsym = e.symbol_count();
    double value = 0.0;
    Columns values(plan.value_count, nullptr), first(plan.first_count, nullptr), second;
    if (!values.empty()) values[0] = &value;
    // The gradient row is written in place; its structural zeros are set here.
    pb::array_t<double> gradient(static_cast<pb::ssize_t>(nsym));
    const rt::JacobianBlock& block = e.jacobian_block();
    rt::jacobian_targets(block.pattern, gradient.mutable_data(), 1, {first.data(), first.size()});
    rt::zero_structural(block.pattern, gradient.mutable_data(), 1, 1);
    std::vector<double> entries(plan.second_count);
    entry_columns(second, entries.data(), plan.second_count, 1);
    check(e.run_want(*record, Want::HESSIAN, inputs_of(p), 1,
                     {{values.data(), values.size()}, {first.data(), first.size()}, {second.data(), second.size()}}));
    const rt::SparseLayout layout = rt::hessian_layout(plan.color, plan.scatter, plan.cell, nsym);
    pb::array_t<double> data(static_cast<pb::ssize_t>(layout.nonzeros()));
    rt::gather_entries(layout, entries.data(), data.mutable_data());
    const pb::tuple s = structure(layout);
    return pb::make_tuple(value, gradient, s[0], s[1], data);
}

pb::tuple jacobian_pattern(PyEquation& e) {
    return structure(e.sparse_jacobian_layout());
}

/// The union over outputs of their Hessian patterns, read off the model's structure: no
/// derivative is built.
pb::tuple hessian_pattern(PyEquation& e) {
    const rt::SparsePattern pattern = rt::hessian_pattern(*e.arena, e.outputs);
    return structure(pattern.rowptr, pattern.col, e.symbol_count(), e.symbol_count());
}

/// The star-coloured Hessian of a one-output equation (built on first use) and what a sweep reads.
rt::StarHessianRun star_hessian_run(PyEquation& e) {
    if (e.output_count() != 1) raise(errc::not_univariate);
    return rt::star_hessian_run(e);
}

/// The star-coloured Hessian's pattern and colouring of a one-output equation (built on first
/// use), without its program.
const rt::StarHessian& star_hessian_block(PyEquation& e) {
    if (e.output_count() != 1) raise(errc::not_univariate);
    return rt::star_hessian_block(e);
}

/// (value, gradient, indptr, indices, data) of a one-output equation's Hessian at one point, read
/// directly off its star-coloured products.
pb::tuple sparse_hessian_star(PyEquation& e, const pb::object& x) {
    if (e.output_count() != 1) raise(errc::not_univariate);
    PointColumns p;
    read_one_point(p, x, e);
    const rt::StarHessianRun run = star_hessian_run(e);
    const rt::SparsePattern& pattern = run.block->pattern;
    const std::size_t nsym = e.symbol_count();
    double value = 0.0;
    pb::array_t<double> gradient(static_cast<pb::ssize_t>(nsym));
    pb::array_t<double> data(static_cast<pb::ssize_t>(pattern.col.size()));
    double* const g = gradient.mutable_data();
    double* const d = data.mutable_data();
    rt::run_unlocked<Unlocked>([&] { rt::sweep_star_hessian(run, inputs_of(p), value, g, d); });
    const pb::tuple s = structure(pattern.rowptr, pattern.col, nsym, nsym);
    return pb::make_tuple(value, gradient, s[0], s[1], data);
}

/// A solver's selection of a sparse result's values: `read` (None, or indices into the CSR
/// values) checked against `nonzeros`, and the buffer `into` that takes one value per index (or
/// per non-zero). The buffer is written in place, never through a converted copy: anything but a
/// writeable, contiguous float64 vector of that length is refused.
struct Selection {
    pb::array_t<std::int64_t, pb::array::c_style | pb::array::forcecast> indices;
    std::span<const std::uint64_t> read;  ///< empty: every non-zero
    pb::array_t<double, pb::array::c_style> out;
};

Selection selection(const pb::object& read, const pb::object& into, std::size_t nonzeros) {
    using Out = pb::array_t<double, pb::array::c_style>;
    Selection s;
    std::size_t count = nonzeros;
    if (!read.is_none()) {
        s.indices = read.cast<decltype(s.indices)>();
        if (s.indices.ndim() != 1) throw pb::value_error("read must be a one-dimensional index array");
        const std::int64_t* k = s.indices.data();
        count = static_cast<std::size_t>(s.indices.size());
        // Checked on every call, so in one pass the compiler vectorises: as unsigned, a negative
        // index is above every count.
        std::uint64_t top = 0;
        for (std::size_t i = 0; i < count; ++i) top = std::max(top, static_cast<std::uint64_t>(k[i]));
        if (count && top >= nonzeros) {
            const std::int64_t* bad = std::find_if(k, k + count, [&](std::int64_t v) {
                return v < 0 || static_cast<std::uint64_t>(v) >= nonzeros;
            });
            throw pb::value_error("read holds " + std::to_string(*bad) + ", outside the result's " +
                                  std::to_string(nonzeros) + " entries");
        }
        // Checked non-negative: the same values read as unsigned.
        s.read = {reinterpret_cast<const std::uint64_t*>(k), count};
    }
    if (!pb::isinstance<Out>(into) || pb::reinterpret_borrow<Out>(into).ndim() != 1 ||
        static_cast<std::size_t>(pb::reinterpret_borrow<Out>(into).size()) != count ||
        !pb::reinterpret_borrow<Out>(into).writeable())
        throw pb::value_error("out must be a writeable, contiguous float64 array of " + std::to_string(count) +
                              " entries");
    s.out = pb::reinterpret_borrow<Out>(into);
    return s;
}

/// The sparse Jacobian's values alone at one point, written into `out` (see `Selection`): a
/// solver's callback, with no value array or structure made.
pb::array_t<double> sparse_jacobian_entries(PyEquation& e, const pb::object& x, const pb::object& read,
                                            const pb::object& into) {
    PointColumns p;
    read_one_point(p, x, e);
    const auto record = e.kernel_for(Want::JACOBIAN, 1);
    const rt::SparseLayout& layout = e.sparse_jacobian_layout();
    Selection s = selection(read, into, layout.nonzeros());
    const rt::Graph<double>& plan = *record->plan;
    std::vector<double> value(plan.value_count), entries(plan.first_count);
    Columns values, first;
    entry_columns(values, value.data(), plan.value_count, 1);
    entry_columns(first, entries.data(), plan.first_count, 1);
    check(e.run_want(*record, Want::JACOBIAN, inputs_of(p), 1,
                     {{values.data(), values.size()}, {first.data(), first.size()}, {}}));
    double* const d = s.out.mutable_data();
    if (s.read.empty())
        rt::gather_entries(layout, entries.data(), d);
    else
        for (std::size_t i = 0; i < s.read.size(); ++i) d[i] = entries[layout.entry[s.read[i]]];
    return s.out;
}

/// The star-coloured Hessian's values alone at one point, written into `out` (see `Selection`;
/// indices into the CSR values of `_hessian_star_pattern`): a solver's Hessian callback, with no
/// value, gradient or structure made.
pb::array_t<double> sparse_hessian_star_entries(PyEquation& e, const pb::object& x, const pb::object& read,
                                                const pb::object& into) {
    if (e.output_count() != 1) raise(errc::not_univariate);
    PointColumns p;
    read_one_point(p, x, e);
    const rt::StarHessianRun run = jit::star_entries_run(e, 1);
    Selection s = selection(read, into, run.block->pattern.col.size());
    double* const d = s.out.mutable_data();
    rt::run_unlocked<Unlocked>([&] { rt::sweep_star_entries(run, inputs_of(p), s.read, d); });
    return s.out;
}

/// Waits for the star-coloured Hessian's entries to be compiled (started here under COMPILE or
/// ADAPT) and reports whether `_sparse_hessian_star_entries` then runs natively.
bool wait_for_star_kernel(PyEquation& e) {
    if (e.output_count() != 1) raise(errc::not_univariate);
    return jit::wait_for_star_kernel<PyEquation::Unlocked>(e, [&e] { e.between_blocks(); });
}

/// The number of colours of the star-coloured Hessian.
std::uint64_t hessian_star_colors(PyEquation& e) { return star_hessian_block(e).coloring.colors; }

/// (indptr, indices) of the star-coloured Hessian's pattern: the one-output Hessian's structure.
pb::tuple hessian_star_pattern(PyEquation& e) {
    const rt::SparsePattern& pattern = star_hessian_block(e).pattern;
    return structure(pattern.rowptr, pattern.col, e.symbol_count(), e.symbol_count());
}

/// A new one-output Equation, Σ weights[i] · output i, over the symbols and the weights. Its
/// star-coloured (sparse) Hessian holds the weights constant: the symbols' block alone.
pb::object weighted_sum(PyEquation& e, const std::vector<std::string>& weights) {
    if (weights.size() != e.output_count()) throw pb::value_error("one weight name per output");
    const std::vector<std::string>& names = e.arena->names();
    for (const std::string& w : weights)
        if (std::binary_search(names.begin(), names.end(), w)) throw pb::value_error("a weight names a symbol: " + w);
    std::vector<std::string_view> sorted(weights.begin(), weights.end());
    std::sort(sorted.begin(), sorted.end());
    if (const auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end())
        throw pb::value_error("a weight named twice: " + std::string(*twice));
    rt::WeightedSum sum = rt::weighted_sum(e, weights);
    pb::object made = construct(std::move(sum.arena), {sum.output}, std::nullopt, false);
    // The weights are the sum's multipliers, never variables of its Hessian: the star Hessian
    // holds them constant, so it neither colours nor sweeps the weight × symbol block.
    PyEquation& lagrangian = made.cast<PyEquation&>();
    const std::vector<std::string>& all = lagrangian.arena->names();
    std::vector<std::uint32_t>& held = lagrangian.star_held;
    for (const std::string& w : weights)
        held.push_back(static_cast<std::uint32_t>(std::lower_bound(all.begin(), all.end(), w) - all.begin()));
    return made;
}

} // namespace

void bind_sparse(pb::module_& m) {
    m.def("_sparse_jacobian", &sparse_jacobian, pb::arg("equation"), pb::arg("x"));
    m.def("_sparse_hessian", &sparse_hessian, pb::arg("equation"), pb::arg("x"));
    m.def("_sparse_hessian_star", &sparse_hessian_star, pb::arg("equation"), pb::arg("x"));
    m.def("_sparse_jacobian_entries", &sparse_jacobian_entries, pb::arg("equation"), pb::arg("x"), pb::arg("read"),
          pb::arg("out"));
    m.def("_sparse_hessian_star_entries", &sparse_hessian_star_entries, pb::arg("equation"), pb::arg("x"),
          pb::arg("read"), pb::arg("out"));
    m.def("_wait_for_star_kernel", &wait_for_star_kernel, pb::arg("equation"));
    m.def("_hessian_star_colors", &hessian_star_colors, pb::arg("equation"));
    m.def("_hessian_star_pattern", &hessian_star_pattern, pb::arg("equation"));
    m.def("_jacobian_pattern", &jacobian_pattern, pb::arg("equation"));
    m.def("_hessian_pattern", &hessian_pattern, pb::arg("equation"));
    m.def("_weighted_sum", &weighted_sum, pb::arg("equation"), pb::arg("weights"));
}

} // namespace zel::py
