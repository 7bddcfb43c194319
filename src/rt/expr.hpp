// Expression values (literal, arena node or carried refusal) and the three builders that combine
// them. Every node made here goes through Builder::make, so folding and rewriting always apply.
#pragma once

#include <cstdint>

#include "rt/builder.hpp"
#include "zel/errc.hpp"

namespace zel::rt {

/// An expression value in exactly one of three states: literal, node, failure.
struct Expr {
    Builder* arena = nullptr;      ///< the node's arena; null for a literal or a failure
    std::uint32_t node = no_node;  ///< node index in `arena`
    double value = 0.0;            ///< number of a literal
    errc code{};                   ///< refusal carried by a failure
    bool failed = false;

    static Expr literal(double v) noexcept { return Expr{nullptr, no_node, v, errc{}, false}; }
    static Expr at(Builder& arena, std::uint32_t node) noexcept {
        return Expr{&arena, node, 0.0, errc{}, false};
    }
    static Expr failure(errc code) noexcept { return Expr{nullptr, no_node, 0.0, code, true}; }

    bool is_literal() const noexcept { return !failed && arena == nullptr; }
    bool is_node() const noexcept { return arena != nullptr; }
};

/// The node of `e` in `arena`: its own node, or the constant of a literal.
std::uint32_t node_in(Builder& arena, const Expr& e);

Expr apply_unary(Op op, const Expr& x);
Expr apply_binary(Op op, const Expr& x, const Expr& y);
Expr apply_select(const Expr& cond, const Expr& if_true, const Expr& if_false);

/// True when two of the values are nodes of different arenas; such operands must be refused
/// before any builder runs (the builders take the first operand's arena unchecked).
bool mixes_arenas(const Expr& x, const Expr& y) noexcept;
bool mixes_arenas(const Expr& x, const Expr& y, const Expr& z) noexcept;

} // namespace zel::rt
