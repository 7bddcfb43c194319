// The Python class Expression: constructor, printed form, operators (the arithmetic ones with
// direct number slots) and the refusal of truth values; the implicit conversion of numbers; var,
// the table-generated functions and select.
#include "py/expression.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "py/binding_internals.hpp"
#include "py/errors.hpp"
#include "py/fast_member.hpp"
#include "py/points.hpp"
#include "py/registration.hpp"
#include "rt/operators.hpp"
#include "rt/shortest_text.hpp"
#include "zel/invariant.hpp"
#include "zel/op.hpp"

namespace pb = pybind11;

namespace zel::py {

using rt::Expr;
using rt::Op;

namespace {

/// The owner of the first operand that has one, operands taken in Python order.
std::shared_ptr<rt::Builder> first_owner(std::initializer_list<const PyExpression*> operands) {
    for (const PyExpression* e : operands)
        if (e->owner) return e->owner;
    return {};
}

// The operators, P and Q in Python order. Each refuses mixed arenas once, up front, so no
// composed operator can stop half-built.

PyExpression add(const PyExpression& p, const PyExpression& q) { return binary(Op::add, p, q); }

PyExpression subtract(const PyExpression& p, const PyExpression& q) {
    if (rt::mixes_arenas(p.expr, q.expr)) raise(errc::no_graph);
    return {rt::subtract(p.expr, q.expr), first_owner({&p, &q})};
}

PyExpression greater(Op op, const PyExpression& p, const PyExpression& q) {
    if (rt::mixes_arenas(p.expr, q.expr)) raise(errc::no_graph);
    return {rt::greater(op, p.expr, q.expr), first_owner({&p, &q})};
}

PyExpression equal(const PyExpression& p, const PyExpression& q) {
    if (rt::mixes_arenas(p.expr, q.expr)) raise(errc::no_graph);
    return {rt::equal(p.expr, q.expr), first_owner({&p, &q})};
}

PyExpression not_equal(const PyExpression& p, const PyExpression& q) {
    if (rt::mixes_arenas(p.expr, q.expr)) raise(errc::no_graph);
    return {rt::not_equal(p.expr, q.expr), first_owner({&p, &q})};
}


/// Registers `name` twice, an Expression operand first and a number second. As operators they
/// answer NotImplemented when neither fits, so Python's reflected fallback applies.
template <class Class, class ByExpression, class ByNumber>
void def_operator(Class& cls, const char* name, ByExpression by_expression, ByNumber by_number) {
    cls.def(name, by_expression, pb::is_operator());
    cls.def(name, by_number, pb::is_operator());
}

// Expression's arithmetic as number slots (a model of 10^5 symbols runs them a million times).
// A slot takes its operands in Python's order, whichever of them is the Expression: Expressions,
// exact floats and exact ints go straight to the operator functions the registered members call,
// in the form the members' overload resolution picks (a float by the number overload, an int as
// the literal pybind11's converting pass makes of it); anything else (subclasses, NumPy scalars,
// fractions, an int beyond a double) calls the registered members as the interpreter's own slot
// would.

/// One arithmetic operator: its member and reflection, where its number slot goes, and NumPy's
/// name for it (the package's element loops are named so).
struct Arithmetic {
    Arith op;
    const char* forward;
    const char* reflected;
    void (*take_slot)(PyNumberMethods& n);
    const char* ufunc;
};

template <Arith A>
PyObject* arith_slot(PyObject* l, PyObject* r);
PyObject* power_slot(PyObject* l, PyObject* r, PyObject* modulo);

/// In `Arith` order.
constexpr Arithmetic arithmetic[] = {
    {Arith::add, "__add__", "__radd__", [](PyNumberMethods& n) { n.nb_add = &arith_slot<Arith::add>; }, "add"},
    {Arith::subtract, "__sub__", "__rsub__", [](PyNumberMethods& n) { n.nb_subtract = &arith_slot<Arith::subtract>; },
     "subtract"},
    {Arith::multiply, "__mul__", "__rmul__", [](PyNumberMethods& n) { n.nb_multiply = &arith_slot<Arith::multiply>; },
     "multiply"},
    {Arith::divide, "__truediv__", "__rtruediv__",
     [](PyNumberMethods& n) { n.nb_true_divide = &arith_slot<Arith::divide>; }, "divide"},
    {Arith::power, "__pow__", "__rpow__", [](PyNumberMethods& n) { n.nb_power = &power_slot; }, "power"},
};

static_assert([] {
    for (std::size_t i = 0; i < std::size(arithmetic); ++i)
        if (static_cast<std::size_t>(arithmetic[i].op) != i) return false;
    return true;
}(), "arithmetic rows are indexed by their operator");

PyExpression* expression_of(PyObject* o) noexcept { return fast::native<PyExpression>(o); }

// Lists and tuples beside an Expression broadcast as NumPy broadcasts them, into an array of
// expressions: a type the package defines, so the package handles them. It registers one handler
// (`_zel._broadcast_lists`), called as handler(ufunc name, left, right) in Python's order by the
// arithmetic slots and the comparisons whenever the other operand is a list or a tuple. Without
// a handler (the module alone) such operands are refused as before.
PyObject* list_handler = nullptr;

bool is_listed(PyObject* o) noexcept { return PyList_Check(o) || PyTuple_Check(o); }

/// handler(ufunc, l, r): a new reference, or null with the Python error set.
PyObject* broadcast_list(const char* ufunc, PyObject* l, PyObject* r) {
    PyObject* name = PyUnicode_FromString(ufunc);
    if (!name) return nullptr;
    PyObject* result = PyObject_CallFunctionObjArgs(list_handler, name, l, r, nullptr);
    Py_DECREF(name);
    return result;
}

void set_list_handler(pb::object handler) {
    if (!handler.is_none() && !PyCallable_Check(handler.ptr())) throw pb::type_error("the handler must be callable");
    Py_XDECREF(list_handler);
    list_handler = handler.is_none() ? nullptr : handler.release().ptr();
}

/// An exact int as a double, or false (no Python error left) where it has none.
bool int_value(PyObject* o, double& v) noexcept { return PyLong_CheckExact(o) && int_as_double(o, v); }

/// `type(self).name(self, args...)`: a new reference, or null with the Python error set.
template <class... Args>
PyObject* call_member(PyObject* self, const char* name, Args... args) {
    PyObject* member = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), name);
    if (!member) return nullptr;
    PyObject* result = PyObject_CallFunctionObjArgs(member, self, args..., nullptr);
    Py_DECREF(member);
    return result;
}

/// What the interpreter's slot for a class defining `a.forward` and `a.reflected` does: the left
/// operand's method, then the right one's reflection (first, where the right operand's class
/// derives from the left's), until one answers something other than NotImplemented.
PyObject* arith_members(PyObject* l, PyObject* r, const Arithmetic& a) {
    PyTypeObject* expression_type = fast::exact_type<PyExpression>;
    const auto ours = [&](PyObject* o) { return PyObject_TypeCheck(o, expression_type) != 0; };
    bool other = !Py_IS_TYPE(l, Py_TYPE(r)) && ours(r);
    if (ours(l)) {
        if (other && PyType_IsSubtype(Py_TYPE(r), Py_TYPE(l))) {
            PyObject* result = call_member(r, a.reflected, l);
            if (result != Py_NotImplemented) return result;
            Py_DECREF(result);
            other = false;
        }
        PyObject* result = call_member(l, a.forward, r);
        if (result != Py_NotImplemented || Py_IS_TYPE(r, Py_TYPE(l))) return result;
        Py_DECREF(result);
    }
    if (other) return call_member(r, a.reflected, l);
    Py_RETURN_NOTIMPLEMENTED;
}

template <Arith A>
PyObject* arith_slot(PyObject* l, PyObject* r) {
    PyExpression* p = expression_of(l);
    PyExpression* q = expression_of(r);
    double v = 0;
    return binding::translated([&] {
        if (p && q) return fast::to_python(arith(A, *p, *q));
        if (p && PyFloat_CheckExact(r)) return fast::to_python(arith(A, *p, PyFloat_AS_DOUBLE(r)));
        if (q && PyFloat_CheckExact(l)) return fast::to_python(arith(A, PyFloat_AS_DOUBLE(l), *q));
        if (p && int_value(r, v)) return fast::to_python(arith(A, *p, number(v)));
        if (q && int_value(l, v)) return fast::to_python(arith(A, number(v), *q));
        const Arithmetic& a = arithmetic[static_cast<int>(A)];
        if (list_handler && ((p && is_listed(r)) || (q && is_listed(l)))) return broadcast_list(a.ufunc, l, r);
        return arith_members(l, r, a);
    });
}

PyObject* power_slot(PyObject* l, PyObject* r, PyObject* modulo) {
    if (modulo == Py_None) return arith_slot<Arith::power>(l, r);
    // Three-argument pow never reflects.
    if (PyObject_TypeCheck(l, fast::exact_type<PyExpression>)) return call_member(l, "__pow__", r, modulo);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* negative_slot(PyObject* x) {
    PyExpression* p = expression_of(x);
    if (!p) return call_member(x, "__neg__");
    return binding::translated([&] { return fast::to_python(unary(Op::neg, *p)); });
}

/// The comparisons' slot as the binding layer filled it (the interpreter's, calling the members).
richcmpfunc registered_compare = nullptr;

/// `a op b` with `a` the Expression (Python swaps a reflected comparison's operands and its op).
PyObject* compare_slot(PyObject* a, PyObject* b, int op) {
    if (!list_handler || !is_listed(b)) return registered_compare(a, b, op);
    static constexpr const char* ufunc[] = {"less", "less_equal", "equal", "not_equal", "greater", "greater_equal"};
    return broadcast_list(ufunc[op], a, b);
}

using E = const PyExpression&;

/// The arithmetic operator `a`: both members, then its number slot. Registering either member
/// fills the slot with the interpreter's own, which looks the members up on every call.
void def_arithmetic(pb::class_<PyExpression>& cls, const Arithmetic& a) {
    const Arith op = a.op;
    def_operator(cls, a.forward, [op](E p, E q) { return arith(op, p, q); },
                 [op](E p, double q) { return arith(op, p, q); });
    def_operator(cls, a.reflected, [op](E self, E o) { return arith(op, o, self); },
                 [op](E self, double o) { return arith(op, o, self); });
    a.take_slot(*fast::adopt(cls)->tp_as_number);
    PyType_Modified(fast::exact_type<PyExpression>);
}

/// `__neg__` and its number slot.
void def_negation(pb::class_<PyExpression>& cls) {
    cls.def("__neg__", [](E p) { return unary(Op::neg, p); });
    fast::adopt(cls)->tp_as_number->nb_negative = &negative_slot;
    PyType_Modified(fast::exact_type<PyExpression>);
}

/// The symbol `name` of the current arena; a failure where the arena is sealed and the name new.
PyExpression symbol(std::string_view name) {
    const std::shared_ptr<rt::Builder>& arena = rt::current_arena();
    if (!arena) raise(errc::no_arena);
    const std::uint32_t node = arena->symbol(name);
    if (node == rt::no_node) return PyExpression{Expr::failure(errc::sealed_arena), arena};
    return PyExpression{Expr::at(*arena, node), arena};
}

} // namespace

PyExpression arith(Arith op, const PyExpression& p, const PyExpression& q) {
    switch (op) {
    case Arith::add: return add(p, q);
    case Arith::subtract: return subtract(p, q);
    case Arith::multiply: return binary(Op::mul, p, q);
    case Arith::divide: return binary(Op::div, p, q);
    case Arith::power: return binary(Op::pow, p, q);
    }
    ::zel::fail("an arithmetic operator outside the list");
}

PyExpression arith(Arith op, const PyExpression& p, double q) {
    // P - q negates the number as a number: add(P, -q).
    if (op == Arith::subtract) return add(p, number(-q));
    return arith(op, p, number(q));
}

PyExpression arith(Arith op, double p, const PyExpression& q) { return arith(op, number(p), q); }

PyExpression unary(Op op, const PyExpression& x) { return {rt::apply_unary(op, x.expr), x.owner}; }

PyExpression binary(Op op, const PyExpression& x, const PyExpression& y) {
    if (rt::mixes_arenas(x.expr, y.expr)) raise(errc::no_graph);
    return {rt::apply_binary(op, x.expr, y.expr), first_owner({&x, &y})};
}

PyExpression select(const PyExpression& cond, const PyExpression& if_true, const PyExpression& if_false) {
    if (rt::mixes_arenas(cond.expr, if_true.expr, if_false.expr)) raise(errc::no_graph);
    return {rt::apply_select(cond.expr, if_true.expr, if_false.expr), first_owner({&cond, &if_true, &if_false})};
}

std::string repr(const PyExpression& e) {
    if (!e.owner) return fmt::format("Expression({})", rt::shortest_text(e.expr.value));
    // An owned value that is not a node is a failure from var(); it prints as the constant 0.
    rt::Builder& arena = e.expr.is_node() ? *e.expr.arena : *e.owner;
    const std::uint32_t index = e.expr.is_node() ? e.expr.node : arena.constant(e.expr.value);
    arena.settle();  // a var node's slot is its name's position once settled
    const rt::Node& node = arena[index];
    // Leaves print their number or name; every operation prints its label from the table.
    if (node.op == Op::constant) return fmt::format("Expression({})", rt::shortest_text(node.value));
    if (node.op == Op::var) return fmt::format("Expression({})", arena.names()[node.slot]);
    return fmt::format("Expression({} #{})", rt::info(node.op).label, index);
}

void bind_expression(pb::module_& m) {
    pb::class_<PyExpression> cls(m, "Expression");
    cls.def(pb::init([](double value) { return number(value); }), pb::arg("value"));
    cls.def("__repr__", &repr);

    // Each arithmetic operator and its reflection, an Expression or a float on the other side.
    for (const Arithmetic& a : arithmetic) def_arithmetic(cls, a);
    def_operator(cls, "__lt__", [](E p, E q) { return binary(Op::lt, p, q); },
                 [](E p, double q) { return binary(Op::lt, p, number(q)); });
    def_operator(cls, "__le__", [](E p, E q) { return binary(Op::le, p, q); },
                 [](E p, double q) { return binary(Op::le, p, number(q)); });
    // P > Q is Q < P, and P >= Q is Q <= P: there are no greater-than operations.
    def_operator(cls, "__gt__", [](E p, E q) { return greater(Op::lt, p, q); },
                 [](E p, double q) { return greater(Op::lt, p, number(q)); });
    def_operator(cls, "__ge__", [](E p, E q) { return greater(Op::le, p, q); },
                 [](E p, double q) { return greater(Op::le, p, number(q)); });
    def_operator(cls, "__eq__", [](E p, E q) { return equal(p, q); }, [](E p, double q) { return equal(p, number(q)); });
    def_operator(cls, "__ne__", [](E p, E q) { return not_equal(p, q); },
                 [](E p, double q) { return not_equal(p, number(q)); });
    def_negation(cls);
    cls.def("__abs__", [](E p) { return unary(Op::abs, p); });
    cls.def("__bool__", [](E) -> bool {
        throw pb::type_error("the truth value of an Expression is ambiguous; use select(cond, if_true, if_false)");
    });
    // Registering the comparisons filled their slot; lists and tuples now go to the package first.
    PyTypeObject* type = fast::adopt(cls);
    registered_compare = type->tp_richcompare;
    type->tp_richcompare = &compare_slot;
    PyType_Modified(type);
    m.def("_broadcast_lists", &set_list_handler, pb::arg("handler"));
}

void bind_number_conversion(pb::module_&) {
    // A float or an int (bool and subclasses included) becomes Expression(number) wherever an
    // Expression argument is expected, in pybind11's converting pass. pybind11 2.10's own
    // implicitly_convertible<double, ...> would take floats only.
    binding::add_implicit_conversion<PyExpression>([](PyObject* obj, PyTypeObject* type) -> PyObject* {
        if (!PyFloat_Check(obj) && !PyLong_Check(obj)) return nullptr;
        PyObject* result = PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), obj);
        if (!result) PyErr_Clear();  // e.g. an int too large for a double: not convertible
        return result;
    });
}

void bind_var(pb::module_& m) {
    // A model of 10^5 symbols names each through it.
    fast::def_function<&symbol>(m, "var", pb::arg("name"));
}

void bind_op_functions(pb::module_& m) {
    // One function per unary and binary row, named by the row and keeping its code. lt and le are
    // reached through the comparison operators only.
    for (std::size_t code = 0; code < rt::op_count; ++code) {
        const Op op = static_cast<Op>(code);
        const std::string name(rt::op_table[code].name);
        if (rt::arity(op) == 1) {
            m.def(name.c_str(), [op](const PyExpression& x) { return unary(op, x); }, pb::arg("x"));
        } else if (rt::arity(op) == 2 && op != Op::lt && op != Op::le) {
            m.def(name.c_str(), [op](const PyExpression& x, const PyExpression& y) { return binary(op, x, y); },
                  pb::arg("x"), pb::arg("y"));
        }
    }
}

void bind_select(pb::module_& m) {
    m.def("select", &select, pb::arg("cond"), pb::arg("if_true"), pb::arg("if_false"));
}

} // namespace zel::py
