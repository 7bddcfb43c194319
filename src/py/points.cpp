// Point intake: arrays read in place, dictionaries of plain numbers without NumPy, general
// dictionaries with per-symbol broadcasting; refusals in their documented order.
#include "py/points.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "py/binding_internals.hpp"
#include "py/errors.hpp"

namespace zel::py {

namespace pyb = pybind11;

bool int_as_double(PyObject* value, double& out) noexcept {
    out = PyLong_AsDouble(value);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

namespace {

DoubleArray to_array(pyb::handle x) {
    // NumPy would hand back the same object for a C-contiguous float64 array; skip the call.
    DoubleArray a = DoubleArray::check_(x) ? pyb::reinterpret_borrow<DoubleArray>(x)
                                           : DoubleArray(pyb::reinterpret_borrow<pyb::object>(x));
    // NumPy lets a float64 array start at any byte (a view of a raw buffer, as pickled arrays
    // arrive in Dask's workers); the sweeps read doubles, which must be aligned: such an array
    // is read through an aligned copy.
    if (!binding::is_aligned(a))
        return pyb::reinterpret_steal<DoubleArray>(a.attr("copy")().release());
    return a;
}

// A Python float or int (subclasses and bool included) as the double NumPy would make of it.
// False for any other type and for an int beyond the double range (no Python error left set).
bool plain_number(PyObject* value, double& out) noexcept {
    if (PyFloat_Check(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    return PyLong_Check(value) && int_as_double(value, out);
}

// A list or tuple of exactly nsym plain numbers: the values NumPy's conversion would give, read
// without making an array. False means "let NumPy convert it" (other lengths or item types, an
// int beyond the double range), which then also decides every refusal.
bool read_plain_sequence(PointColumns& out, PyObject* x, std::size_t nsym) {
    const bool list = PyList_CheckExact(x);
    if (!list && !PyTuple_CheckExact(x)) return false;
    if (static_cast<std::size_t>(Py_SIZE(x)) != nsym) return false;
    PyObject** items = list ? reinterpret_cast<PyListObject*>(x)->ob_item : reinterpret_cast<PyTupleObject*>(x)->ob_item;
    out.scalars.resize(nsym);
    for (std::size_t k = 0; k < nsym; ++k)
        if (!plain_number(items[k], out.scalars[k])) return false;
    for (std::size_t k = 0; k < nsym; ++k) out.starts[k] = &out.scalars[k];
    return true;
}

// Dictionary of exactly nsym plain numbers: no NumPy at all. False means "use the general form".
bool read_plain_dict(PointColumns& out, PyObject* dict, const pyb::tuple& names) {
    const std::size_t nsym = names.size();
    if (static_cast<std::size_t>(PyDict_Size(dict)) != nsym) return false;
    out.scalars.resize(nsym);
    for (std::size_t k = 0; k < nsym; ++k) {
        PyObject* value = PyDict_GetItemWithError(dict, names[k].ptr());
        if (!value) {
            if (PyErr_Occurred()) throw pyb::error_already_set();
            return false;
        }
        if (!plain_number(value, out.scalars[k])) return false;
    }
    for (std::size_t k = 0; k < nsym; ++k) out.starts[k] = &out.scalars[k];
    return true;
}

void read_general_dict(PointColumns& out, PyObject* dict, const pyb::tuple& names) {
    const std::size_t nsym = names.size();
    // What each symbol's converted value looks like; its data lives on in `keep`.
    struct Value {
        bool vector = false;  ///< one-dimensional: one value per point
        std::uint64_t length = 0;
        const double* data = nullptr;
    };
    boost::container::small_vector<Value, 16> values(nsym);
    std::size_t found = 0;
    for (std::size_t k = 0; k < nsym; ++k) {
        PyObject* value = PyDict_GetItemWithError(dict, names[k].ptr());
        if (!value) {
            if (PyErr_Occurred()) throw pyb::error_already_set();
            continue;
        }
        DoubleArray a = to_array(value);
        if (a.ndim() > 1) raise(errc::wrong_arity);
        values[k] = {a.ndim() == 1, a.ndim() == 1 ? static_cast<std::uint64_t>(a.shape(0)) : 1, a.data()};
        out.keep.push_back(std::move(a));
        ++found;
    }
    if (static_cast<std::size_t>(PyDict_Size(dict)) != found) raise(errc::unknown_symbol);
    if (found != nsym) raise(errc::wrong_arity);

    std::size_t scalars = 0;
    for (const Value& v : values) {
        if (v.vector) {
            if (out.batched && v.length != out.count) raise(errc::wrong_arity);
            out.count = v.length;
            out.batched = true;
        } else {
            ++scalars;
        }
    }
    if (!out.batched) {
        for (std::size_t k = 0; k < nsym; ++k) out.starts[k] = values[k].data;
        return;
    }
    // Sized once, before any address into it is taken.
    out.fill.resize(scalars * out.count);
    std::size_t used = 0;
    for (std::size_t k = 0; k < nsym; ++k) {
        const Value& v = values[k];
        if (v.vector || out.count == 1) {
            out.starts[k] = v.data;
        } else {
            double* stretch = out.fill.data() + used;
            std::fill_n(stretch, out.count, *v.data);
            out.starts[k] = stretch;
            used += out.count;
        }
    }
}

} // namespace

void read_array(PointColumns& out, const DoubleArray& a, std::size_t columns) {
    const auto* data = a.data();
    out.starts.resize(columns);
    if (a.ndim() == 1) {
        if (static_cast<std::size_t>(a.shape(0)) != columns) raise(errc::wrong_arity);
        for (std::size_t k = 0; k < columns; ++k) out.starts[k] = data + k;
    } else if (a.ndim() == 2) {
        if (static_cast<std::size_t>(a.shape(0)) != columns) raise(errc::wrong_arity);
        out.count = static_cast<std::uint64_t>(a.shape(1));
        out.batched = true;
        for (std::size_t k = 0; k < columns; ++k) out.starts[k] = data + k * out.count;
    } else {
        raise(errc::wrong_arity);
    }
}

const pyb::tuple& SymbolNames::get() const {
    if (!made_) {
        const std::vector<std::string>& names = arena_->names();
        pyb::tuple tuple(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) tuple[i] = pyb::str(names[i]);
        made_ = std::move(tuple);
    }
    return made_;
}

void read_point(PointColumns& out, pyb::handle x, const SymbolNames& symbols) {
    out.starts.resize(symbols.size());
    if (PyDict_Check(x.ptr())) {
        const pyb::tuple& names = symbols.get();
        if (!read_plain_dict(out, x.ptr(), names)) read_general_dict(out, x.ptr(), names);
        return;
    }
    const std::size_t names = symbols.size();
    if (read_plain_sequence(out, x.ptr(), names)) return;
    DoubleArray a = to_array(x);
    read_array(out, a, names);
    out.keep.push_back(std::move(a));
}

void read_weights(PointColumns& out, pyb::handle w, std::size_t outputs) {
    DoubleArray a = to_array(w);
    read_array(out, a, outputs);
    out.keep.push_back(std::move(a));
}

Shape result_shape(std::initializer_list<std::size_t> leading, const PointColumns& point) {
    Shape shape;
    auto it = leading.begin();
    if (leading.size() != 0 && *it == 1) ++it;
    for (; it != leading.end(); ++it) shape.push_back(static_cast<pyb::ssize_t>(*it));
    if (point.batched) shape.push_back(static_cast<pyb::ssize_t>(point.count));
    return shape;
}

pyb::array_t<double> new_array(const Shape& shape) {
    PyObject* array = binding::new_double_array(static_cast<int>(shape.size()), shape.data());
    if (!array) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::array_t<double>>(array);
}

void entry_columns(boost::container::small_vector<double*, 16>& out, double* data, std::size_t entries,
                   std::uint64_t count) {
    out.resize(entries);
    for (std::size_t e = 0; e < entries; ++e) out[e] = data + e * count;
}

} // namespace zel::py
