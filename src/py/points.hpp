// Point intake: Python points, directions and weights read into columns of doubles, and the
// shapes of the arrays the evaluating methods return.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/container/small_vector.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "rt/builder.hpp"

namespace zel::py {

/// The C-contiguous float64 array NumPy makes of any object (the object itself when it already
/// is one). NumPy's own exception propagates for what it cannot convert.
using DoubleArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

/// Columns over one point or a batch. Column j holds `count` contiguous doubles starting at
/// `starts[j]`, stored in `scalars`, `fill` or an array in `keep`. Neither copied nor moved:
/// `starts` may point into its own inline storage. Lives within one call (or one Call object).
struct PointColumns {
    boost::container::small_vector<const double*, 16> starts;
    boost::container::small_vector<double, 16> scalars;
    boost::container::small_vector<pybind11::object, 2> keep;
    boost::container::small_vector<double, 16> fill;
    std::uint64_t count = 1;
    bool batched = false;

    PointColumns() = default;
    PointColumns(const PointColumns&) = delete;
    PointColumns& operator=(const PointColumns&) = delete;
};

using Shape = boost::container::small_vector<pybind11::ssize_t, 4>;

/// An equation's symbol names as Python str objects, in symbol order, made when first asked for:
/// a point given as a sequence or an array needs only their count, and a model of a million
/// symbols would otherwise pay a million strings that no such point reads.
class SymbolNames {
public:
    explicit SymbolNames(std::shared_ptr<const rt::Builder> arena) : arena_(std::move(arena)) {}
    std::size_t size() const { return arena_->names().size(); }
    /// The names (made on the first call, under the interpreter lock).
    const pybind11::tuple& get() const;

private:
    std::shared_ptr<const rt::Builder> arena_;
    mutable pybind11::tuple made_{pybind11::reinterpret_steal<pybind11::tuple>(pybind11::handle())};
};

/// Reads a point (or a direction) over the symbols `names`.
void read_point(PointColumns& out, pybind11::handle x, const SymbolNames& names);
/// A Python int (subclasses and bool included) as the double NumPy would make of it; false, with
/// no Python error left set, for an int beyond the double range.
bool int_as_double(PyObject* value, double& out) noexcept;
/// Reads the weights of vjp: one value (or one column) per output; no dictionary form.
void read_weights(PointColumns& out, pybind11::handle w, std::size_t outputs);
/// Reads an already converted array in the array form (the point of a bound call).
void read_array(PointColumns& out, const DoubleArray& array, std::size_t columns);

/// Leading axes (nout, then zero to two nsym axes), the first dropped for one output, then the
/// point axis when the point is batched.
Shape result_shape(std::initializer_list<std::size_t> leading, const PointColumns& point);

/// A fresh C-ordered float64 array of `shape` (uninitialised).
pybind11::array_t<double> new_array(const Shape& shape);

/// Addresses of the entry columns of a result array: entry e starts at e * count doubles.
void entry_columns(boost::container::small_vector<double*, 16>& out, double* data, std::size_t entries,
                   std::uint64_t count);

} // namespace zel::py
