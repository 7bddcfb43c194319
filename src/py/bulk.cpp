// Private element loops for the package's expression arrays (python/zel/_array.py): each array
// operation crosses into C++ once and builds its elements there (rt/bulk.hpp). An array holds
// node indices of one arena in a NumPy uint32 array, and one Expression of that arena, its
// anchor, which keeps the arena alive; operands are such index arrays or float64 arrays of
// numbers, one-dimensional, C-ordered, broadcast by the package except for one-element operands.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "py/binding_internals.hpp"
#include "py/errors.hpp"
#include "py/expression.hpp"
#include "py/fast_member.hpp"
#include "py/registration.hpp"
#include "rt/bulk.hpp"

namespace pb = pybind11;

namespace zel::py {

namespace {

using Nodes = pb::array_t<std::uint32_t, pb::array::c_style>;
using Numbers = pb::array_t<double, pb::array::c_style>;
using Arena = std::shared_ptr<rt::Builder>;

/// The arena the anchors share (each an Expression or None), else the current one. Refuses
/// anchors of two arenas (no_graph) and no arena at all (no_arena).
Arena arena_of(const pb::tuple& anchors) {
    Arena arena;
    for (const pb::handle a : anchors) {
        if (a.is_none()) continue;
        const auto& e = a.cast<const PyExpression&>();
        if (!e.owner) continue;
        if (arena && e.owner != arena) raise(errc::no_graph);
        arena = e.owner;
    }
    if (!arena) arena = rt::current_arena();
    if (!arena) raise(errc::no_arena);
    return arena;
}

/// An operand as a column of `arena`: node indices (uint32) or numbers (float64), one-dimensional.
rt::Column column_of(const pb::array& a, const rt::Builder& arena) {
    if (a.ndim() != 1) throw pb::value_error("an element loop takes one-dimensional operands");
    if (pb::isinstance<Nodes>(a)) {
        const auto nodes = rt::Column::of_nodes({static_cast<const std::uint32_t*>(a.data()), static_cast<std::size_t>(a.size())});
        if (!nodes.fits(arena)) throw pb::value_error("a node index outside the graph");
        return nodes;
    }
    if (pb::isinstance<Numbers>(a))
        return rt::Column::of_numbers({static_cast<const double*>(a.data()), static_cast<std::size_t>(a.size())});
    throw pb::type_error("an element loop takes node indices (uint32) or numbers (float64)");
}

/// A fresh index array of `n` elements, and the span a loop fills.
std::pair<Nodes, std::span<std::uint32_t>> result(std::size_t n) {
    Nodes out(static_cast<pb::ssize_t>(n));
    return {out, std::span<std::uint32_t>(out.mutable_data(), n)};
}

/// Refuses operands whose length is neither the loop's nor one.
void check_lengths(std::size_t n, std::initializer_list<const rt::Column*> columns) {
    for (const rt::Column* c : columns)
        if (c->size() != n && c->size() != 1) throw pb::value_error("operands of an element loop differ in length");
}

rt::BinaryOperator operator_named(const std::string& name) {
    const rt::BinaryOperator f = rt::binary_operator(name);
    if (!f) raise(errc::unknown_function);
    return f;
}

PyObject* expression_at(const Arena& arena, std::uint32_t node) {
    return fast::to_python(PyExpression{rt::Expr::at(*arena, node), arena});
}

/// An Expression of `arena` that keeps it alive for an array; None for an empty array.
pb::object anchor(const Arena& arena, std::span<const std::uint32_t> nodes) {
    if (nodes.empty()) return pb::none();
    return pb::reinterpret_steal<pb::object>(expression_at(arena, nodes[0]));
}

pb::tuple symbols(const std::string& name, std::size_t n) {
    const Arena& arena = rt::current_arena();
    if (!arena) raise(errc::no_arena);
    auto [out, nodes] = result(n);
    if (const auto made = rt::bulk_symbols(*arena, name, nodes); !made) raise(made.error());
    return pb::make_tuple(anchor(arena, nodes), out);
}

/// A real number's value; a TypeError naming anything else.
double number_of(pb::handle item) {
    PyObject* p = item.ptr();
    double v = -1.0;
    if (!PyComplex_Check(p) && !PyUnicode_Check(p) && !PyBytes_Check(p)) v = PyFloat_AsDouble(p);
    if (v == -1.0 && (PyErr_Occurred() || PyComplex_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p))) {
        PyErr_Clear();
        throw pb::type_error("a zel array holds expressions and real numbers, not " +
                             pb::str(pb::type::handle_of(item)).cast<std::string>());
    }
    return v;
}

bool is_expression(pb::handle o) { return PyObject_TypeCheck(o.ptr(), fast::exact_type<PyExpression>) != 0; }

/// The nodes of a sequence of Expressions and numbers (numbers become constants in item order),
/// in the graph of the anchors and the Expressions among the items.
pb::tuple nodes_of(const pb::tuple& anchors, const pb::sequence& items) {
    const std::size_t n = pb::len(items);
    std::vector<pb::object> held;
    held.reserve(n);
    pb::list owners(anchors);
    for (std::size_t i = 0; i < n; ++i) {
        held.push_back(items[i]);
        if (is_expression(held.back())) owners.append(held.back());
    }
    const Arena arena = arena_of(pb::tuple(owners));
    auto [out, nodes] = result(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (is_expression(held[i])) {
            const auto& e = held[i].cast<const PyExpression&>();
            if (e.expr.failed) raise(e.expr.code);
            nodes[i] = rt::node_in(*arena, e.expr);
        } else {
            nodes[i] = arena->constant(number_of(held[i]));
        }
    }
    return pb::make_tuple(anchor(arena, nodes), out);
}

pb::list expressions(const pb::tuple& anchors, const Nodes& ids) {
    const Arena arena = arena_of(anchors);
    column_of(ids, *arena);  // refuses indices outside the graph
    const std::uint32_t* data = ids.data();
    pb::list items(ids.size());
    for (pb::ssize_t i = 0; i < ids.size(); ++i) {
        PyObject* e = expression_at(arena, data[i]);
        if (!e) throw pb::error_already_set();
        PyList_SET_ITEM(items.ptr(), i, e);
    }
    return items;
}

Nodes unary_loop(const pb::tuple& anchors, const std::string& name, const pb::array& x) {
    rt::Op op{};
    if (!rt::unary_operation(name, op)) raise(errc::unknown_function);
    const Arena arena = arena_of(anchors);
    const rt::Column cx = column_of(x, *arena);
    auto [out, nodes] = result(cx.size());
    rt::bulk_unary(*arena, op, cx, nodes);
    return out;
}

Nodes binary_loop(const pb::tuple& anchors, const std::string& name, const pb::array& x, const pb::array& y) {
    const rt::BinaryOperator f = operator_named(name);
    const Arena arena = arena_of(anchors);
    const rt::Column cx = column_of(x, *arena), cy = column_of(y, *arena);
    const std::size_t n = std::max(cx.size(), cy.size());
    check_lengths(n, {&cx, &cy});
    auto [out, nodes] = result(n);
    rt::bulk_binary(*arena, f, cx, cy, nodes);
    return out;
}

Nodes select_loop(const pb::tuple& anchors, const pb::array& c, const pb::array& t, const pb::array& f) {
    const Arena arena = arena_of(anchors);
    const rt::Column cc = column_of(c, *arena), ct = column_of(t, *arena), cf = column_of(f, *arena);
    const std::size_t n = std::max({cc.size(), ct.size(), cf.size()});
    check_lengths(n, {&cc, &ct, &cf});
    auto [out, nodes] = result(n);
    rt::bulk_select(*arena, cc, ct, cf, nodes);
    return out;
}

/// Rows of `length` elements of `x` (whose length they divide), or a refusal.
std::size_t row_count(const rt::Column& x, std::size_t length) {
    if (length == 0 ? x.size() != 0 : x.size() % length != 0)
        throw pb::value_error("the rows do not divide the operand");
    return length == 0 ? 0 : x.size() / length;
}

Nodes reduce_loop(const pb::tuple& anchors, const std::string& name, const pb::array& x, std::size_t length,
                  std::size_t rows, std::optional<double> start) {
    const rt::BinaryOperator f = operator_named(name);
    const Arena arena = arena_of(anchors);
    const rt::Column cx = column_of(x, *arena);
    if (cx.size() != rows * length) throw pb::value_error("the rows do not divide the operand");
    if (!start && length == 0 && rows != 0) throw pb::value_error("a reduction without a start over empty rows");
    auto [out, nodes] = result(rows);
    rt::bulk_reduce(*arena, f, start, cx, length, nodes);
    return out;
}

Nodes accumulate_loop(const pb::tuple& anchors, const std::string& name, const pb::array& x, std::size_t length) {
    const rt::BinaryOperator f = operator_named(name);
    const Arena arena = arena_of(anchors);
    const rt::Column cx = column_of(x, *arena);
    row_count(cx, length);
    auto [out, nodes] = result(cx.size());
    rt::bulk_accumulate(*arena, f, cx, length, nodes);
    return out;
}

Nodes matmul_loop(const pb::tuple& anchors, const pb::array& a, const pb::array& b, std::size_t m, std::size_t k,
                  std::size_t n) {
    const Arena arena = arena_of(anchors);
    const rt::Column ca = column_of(a, *arena), cb = column_of(b, *arena);
    if (ca.size() != m * k || cb.size() != k * n) throw pb::value_error("matrix operands of the wrong sizes");
    auto [out, nodes] = result(m * n);
    rt::bulk_matmul(*arena, ca, cb, m, k, n, nodes);
    return out;
}

} // namespace

void bind_bulk(pb::module_& m) {
    m.def("_bulk_vars", &symbols, pb::arg("name"), pb::arg("n"));
    m.def("_bulk_nodes", &nodes_of, pb::arg("anchors"), pb::arg("items"));
    m.def("_bulk_expressions", &expressions, pb::arg("anchors"), pb::arg("ids"));
    m.def("_bulk_unary", &unary_loop, pb::arg("anchors"), pb::arg("name"), pb::arg("x"));
    m.def("_bulk_binary", &binary_loop, pb::arg("anchors"), pb::arg("name"), pb::arg("x"), pb::arg("y"));
    m.def("_bulk_select", &select_loop, pb::arg("anchors"), pb::arg("cond"), pb::arg("if_true"),
          pb::arg("if_false"));
    m.def("_bulk_reduce", &reduce_loop, pb::arg("anchors"), pb::arg("name"), pb::arg("x"), pb::arg("length"),
          pb::arg("rows"), pb::arg("start"));
    m.def("_bulk_accumulate", &accumulate_loop, pb::arg("anchors"), pb::arg("name"), pb::arg("x"), pb::arg("length"));
    m.def("_bulk_matmul", &matmul_loop, pb::arg("anchors"), pb::arg("a"), pb::arg("b"), pb::arg("m"), pb::arg("k"),
          pb::arg("n"));
}

} // namespace zel::py
