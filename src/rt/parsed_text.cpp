// Values of a parsed equation text: names first, then one value per step, then the result.
#include "rt/parsed_text.hpp"

#include <charconv>
#include <vector>

namespace zel::rt::text {

namespace {

/// A whole number text as a double; anything else, or a value out of the double range, is none.
std::expected<double, errc> read_number(const std::string& text) {
    double v = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
    if (ec != std::errc{} || stop != end) return std::unexpected(errc::bad_syntax);
    return v;
}

} // namespace

std::expected<Expr, errc> build_parsed(Builder& arena, const ParsedText& parsed) {
    std::vector<Expr> symbols;
    symbols.reserve(parsed.names.size());
    for (const std::string& name : parsed.names) {
        const std::uint32_t node = arena.symbol(name);
        symbols.push_back(node == no_node ? Expr::failure(errc::sealed_arena) : Expr::at(arena, node));
    }
    if (parsed.steps.empty()) return std::unexpected(errc::bad_syntax);

    std::vector<Expr> values;
    values.reserve(parsed.steps.size());
    for (const TextStep& s : parsed.steps) {
        const std::size_t n = values.size();
        // An operation code past the table cannot name a row; reading its arity would overrun.
        if (static_cast<std::size_t>(s.op) >= op_count) return std::unexpected(errc::bad_syntax);
        switch (s.op) {
        case Op::constant:
        case Op::var:
            if (s.kind == 1 && s.index < symbols.size()) {
                values.push_back(symbols[s.index]);
            } else if (s.kind == 2 && s.index < parsed.numbers.size()) {
                const auto v = read_number(parsed.numbers[s.index]);
                if (!v) return std::unexpected(v.error());
                values.push_back(Expr::literal(*v));
            } else {
                return std::unexpected(errc::bad_syntax);
            }
            break;
        case Op::seed: return std::unexpected(errc::bad_syntax);  // no text names a seed
        case Op::neg:
        case Op::abs:
        case Op::sign:
        case Op::sqrt:
        case Op::floor:
        case Op::ceil:
        case Op::round:
        case Op::trunc:
#define ZEL_LIBM_CASE(name) case Op::name:
            ZEL_LIBM_UNARY(ZEL_LIBM_CASE)
            if (s.a >= n) return std::unexpected(errc::bad_syntax);
            values.push_back(apply_unary(s.op, values[s.a]));
            break;
        case Op::add:
        case Op::mul:
        case Op::div:
        case Op::max:
        case Op::min:
        case Op::lt:
        case Op::le:
        case Op::mod:
            ZEL_LIBM_BINARY(ZEL_LIBM_CASE)
#undef ZEL_LIBM_CASE
            if (s.a >= n || s.b >= n) return std::unexpected(errc::bad_syntax);
            values.push_back(apply_binary(s.op, values[s.a], values[s.b]));
            break;
        case Op::select:
            if (s.a >= n || s.b >= n || s.c >= n) return std::unexpected(errc::bad_syntax);
            values.push_back(apply_select(values[s.a], values[s.b], values[s.c]));
            break;
        }
    }
    if (parsed.result >= values.size()) return std::unexpected(errc::bad_syntax);
    return values[parsed.result];
}

} // namespace zel::rt::text
