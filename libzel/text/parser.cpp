// Parser of equation text: recursive descent over the lexer's tokens, emitting one TextStep per value.
//
// Grammar, loosest binding first (`{ }` repeats, `[ ]` is optional, quoted text is literal):
//
//   | Rule       | Production                                                | Builds                        |
//   |------------|-----------------------------------------------------------|-------------------------------|
//   | text       | compare END                                               | the whole text; nothing after |
//   | compare    | sum [ ("<" | "<=" | ">" | ">=" | "==" | "!=") sum ]       | at most one comparison        |
//   | sum        | product { ("+" | "-") product }                           | left to right                 |
//   | product    | unary { ("*" | "/") unary }                               | left to right                 |
//   | unary      | { "-" | "+" } power                                       | -x**2 is -(x**2)              |
//   | power      | primary [ ("**" | "^") unary ]                            | right to left: 2^3^2 = 2^9    |
//   | primary    | NUMBER | NAME | call | "(" compare ")"                     | a leaf, a call or a group     |
//   | call       | NAME "(" [ compare { "," compare } ] ")"                  | the function's operation      |
//   | NUMBER     | ( digits [ "." { digit } ] | "." digits ) [ exponent ]    | a constant, text kept as is   |
//   | exponent   | ( "e" | "E" ) [ "+" | "-" ] digits                        |                               |
//   | NAME       | ( letter | "_" ) { letter | digit | "_" }   (ASCII)       | a symbol, unless a call       |
//
// Whitespace (space, tab, CR, LF, FF, VT) may stand between any two tokens. A NAME followed by "("
// is a call of one of the module's functions, with the operation table's name and arity: the rows of
// arity 1 (neg, abs, sign, sin ... erf, floor, ceil, round, trunc), the rows of arity 2 except lt
// and le (add, mul, div, pow, atan2, hypot, max, min, mod) and select. A NAME not followed by "(" is
// a symbol, even one spelled like a function; each distinct name enters `names` once, numbered by
// first use.
//
// Operators build what the Python operators of an Expression build:
//
//   | Text   | Steps                           | Text   | Steps                                   |
//   |--------|---------------------------------|--------|-----------------------------------------|
//   | a + b  | add(a, b)                       | a < b  | lt(a, b)                                |
//   | a - b  | add(a, neg(b))                  | a <= b | le(a, b)                                |
//   | a * b  | mul(a, b)                       | a > b  | lt(b, a)                                |
//   | a / b  | div(a, b)                       | a >= b | le(b, a)                                |
//   | a ** b | pow(a, b)   (also a ^ b)        | a == b | mul(le(a, b), le(b, a))                 |
//   | -a     | neg(a)      (+a is a itself)    | a != b | add(1, neg(mul(le(a, b), le(b, a))))    |
//
// Refusals: a call of a NAME that is no function is unknown_function (reported at its "("); a
// function given another number of arguments than its arity is wrong_argument_count; everything
// else unreadable (empty text, stray or trailing tokens, an unclosed bracket, a malformed number, a
// number out of the double range, nesting deeper than max_depth) is bad_syntax. The first refusal
// met reading left to right decides. Each token is read once, so parsing is linear in the text, and
// recursion never goes deeper than max_depth levels.
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>

#include "lexer.hpp"
#include "zel/corelib.hpp"

namespace zel::rt::text {

namespace {

using detail::Lexer;
using detail::Tok;
using detail::Token;

/// Deepest nesting of brackets, calls and exponents; deeper text is refused, never a stack overflow.
/// A level costs about 600 bytes of stack (six frames), so the deepest text needs some 150 KiB:
/// safe on any thread a caller is likely to parse on.
constexpr int max_depth = 256;

/// The operation a call of `name` builds, if `name` is one of the module's functions.
std::optional<Op> function_named(std::string_view name) noexcept {
    for (std::size_t i = 0; i < op_count; ++i) {
        const auto op = static_cast<Op>(i);
        const auto k = arity(op);
        const bool callable = k == 1 || k == 3 || (k == 2 && op != Op::lt && op != Op::le);
        if (callable && op_table[i].name == name) return op;
    }
    return std::nullopt;
}

bool converts_whole(std::string_view number) noexcept {
    double v = 0.0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::general);
    return ec == std::errc{} && end == number.data() + number.size();
}

using Value = std::expected<std::uint32_t, errc>;

class Parser {
public:
    explicit Parser(std::string_view source) : lex_(source) { cur_ = lex_.next(); }

    std::expected<ParsedText, errc> run() {
        if (cur_.kind == Tok::end) return std::unexpected(errc::bad_syntax);
        auto r = compare();
        if (!r) return std::unexpected(r.error());
        if (cur_.kind != Tok::end) return std::unexpected(errc::bad_syntax);
        out_.result = *r;
        return std::move(out_);
    }

private:
    void advance() noexcept { cur_ = lex_.next(); }

    Value emit(Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t index, std::uint8_t kind) {
        if (out_.steps.size() >= no_node) return std::unexpected(errc::bad_syntax);
        out_.steps.push_back(TextStep{op, a, b, c, index, kind});
        return static_cast<std::uint32_t>(out_.steps.size() - 1);
    }
    Value unary(Op op, std::uint32_t a) { return emit(op, a, no_node, no_node, 0, 0); }
    Value binary(Op op, std::uint32_t a, std::uint32_t b) { return emit(op, a, b, no_node, 0, 0); }

    Value number(std::string_view text) {
        if (!converts_whole(text)) return std::unexpected(errc::bad_syntax);
        out_.numbers.emplace_back(text);
        return emit(Op::constant, no_node, no_node, no_node, static_cast<std::uint32_t>(out_.numbers.size() - 1), 2);
    }

    Value symbol(std::string_view name) {
        auto [it, fresh] = names_.try_emplace(name, static_cast<std::uint32_t>(out_.names.size()));
        if (fresh) out_.names.emplace_back(name);
        return emit(Op::var, no_node, no_node, no_node, it->second, 1);
    }

    // compare: sum [ cmp sum ]
    Value compare() {
        auto a = sum();
        if (!a) return a;
        const Tok k = cur_.kind;
        if (k != Tok::lt && k != Tok::le && k != Tok::gt && k != Tok::ge && k != Tok::eq && k != Tok::ne) return a;
        advance();
        auto b = sum();
        if (!b) return b;
        switch (k) {
        case Tok::lt: return binary(Op::lt, *a, *b);
        case Tok::le: return binary(Op::le, *a, *b);
        case Tok::gt: return binary(Op::lt, *b, *a);
        case Tok::ge: return binary(Op::le, *b, *a);
        default: break;
        }
        auto ab = binary(Op::le, *a, *b);
        if (!ab) return ab;
        auto ba = binary(Op::le, *b, *a);
        if (!ba) return ba;
        auto same = binary(Op::mul, *ab, *ba);
        if (!same || k == Tok::eq) return same;
        auto one = number("1");
        if (!one) return one;
        auto differ = unary(Op::neg, *same);
        if (!differ) return differ;
        return binary(Op::add, *one, *differ);
    }

    // sum: product { ("+" | "-") product }
    Value sum() {
        auto a = product();
        while (a && (cur_.kind == Tok::plus || cur_.kind == Tok::minus)) {
            const bool minus = cur_.kind == Tok::minus;
            advance();
            auto b = product();
            if (!b) return b;
            if (minus) {
                b = unary(Op::neg, *b);
                if (!b) return b;
            }
            a = binary(Op::add, *a, *b);
        }
        return a;
    }

    // product: unary { ("*" | "/") unary }
    Value product() {
        auto a = prefixed();
        while (a && (cur_.kind == Tok::star || cur_.kind == Tok::slash)) {
            const Op op = cur_.kind == Tok::star ? Op::mul : Op::div;
            advance();
            auto b = prefixed();
            if (!b) return b;
            a = binary(op, *a, *b);
        }
        return a;
    }

    // unary: { "-" | "+" } power. The signs are counted, not recursed into, so a long run of them
    // costs no stack; every recursion of the grammar passes through here and is counted instead.
    Value prefixed() {
        if (depth_ >= max_depth) return std::unexpected(errc::bad_syntax);
        ++depth_;
        std::size_t negations = 0;
        for (; cur_.kind == Tok::minus || cur_.kind == Tok::plus; advance())
            if (cur_.kind == Tok::minus) ++negations;
        auto v = power();
        for (; v && negations > 0; --negations) v = unary(Op::neg, *v);
        --depth_;
        return v;
    }

    // power: primary [ ("**" | "^") unary ]
    Value power() {
        auto base = primary();
        if (!base || cur_.kind != Tok::power) return base;
        advance();
        auto exponent = prefixed();
        if (!exponent) return exponent;
        return binary(Op::pow, *base, *exponent);
    }

    Value primary() {
        const Token t = cur_;
        switch (t.kind) {
        case Tok::number:
            advance();
            return number(t.text);
        case Tok::lparen: {
            advance();
            auto v = compare();
            if (!v) return v;
            if (cur_.kind != Tok::rparen) return std::unexpected(errc::bad_syntax);
            advance();
            return v;
        }
        case Tok::name:
            advance();
            if (cur_.kind == Tok::lparen) return call(t.text);
            return symbol(t.text);
        default:
            return std::unexpected(errc::bad_syntax);
        }
    }

    // NAME "(" [ compare { "," compare } ] ")", the current token being the "(".
    Value call(std::string_view name) {
        const auto op = function_named(name);
        if (!op) return std::unexpected(errc::unknown_function);
        advance();
        std::uint32_t args[3] = {no_node, no_node, no_node};
        std::size_t count = 0;
        if (cur_.kind != Tok::rparen) {
            for (;;) {
                auto v = compare();
                if (!v) return v;
                if (count < 3) args[count] = *v;
                ++count;
                if (cur_.kind != Tok::comma) break;
                advance();
            }
        }
        if (cur_.kind != Tok::rparen) return std::unexpected(errc::bad_syntax);
        advance();
        if (count != arity(*op)) return std::unexpected(errc::wrong_argument_count);
        return emit(*op, args[0], args[1], args[2], 0, 0);
    }

    Lexer lex_;
    Token cur_;
    ParsedText out_;
    std::unordered_map<std::string_view, std::uint32_t> names_;  ///< views into the source
    int depth_ = 0;
};

} // namespace

std::expected<ParsedText, errc> parse(std::string_view source) { return Parser(source).run(); }

} // namespace zel::rt::text
