// Lexer of equation text: turns bytes into the tokens the parser's grammar names.
#include "lexer.hpp"

namespace zel::rt::text::detail {

namespace {

constexpr bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_name_start(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_name_char(char c) noexcept { return is_name_start(c) || is_digit(c); }

} // namespace

// Skips whitespace, then takes the longest number, name or operator at `pos_`. A `Tok::bad` result
// is built without `take`, so `pos_` stays where it was and the next call returns the same bad
// token.
Token Lexer::next() noexcept {
    const std::size_t n = src_.size();
    while (pos_ < n && is_space(src_[pos_])) ++pos_;
    if (pos_ == n) return {Tok::end, {}};

    const std::size_t start = pos_;
    // Moves `pos_` past `len` bytes and returns those bytes, counted from `start`, as a token of
    // `kind`.
    auto take = [&](Tok kind, std::size_t len) {
        pos_ += len;
        return Token{kind, src_.substr(start, len)};
    };
    // Past the end this gives '\0', which no case below matches, so looking ahead at the last byte
    // reads nothing out of range.
    auto peek = [&](std::size_t k) { return pos_ + k < n ? src_[pos_ + k] : '\0'; };

    const char c = src_[pos_];
    // A '.' starts a number only when a digit follows: ".5" is a number, while a lone "." falls
    // through to `Tok::bad`.
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
        // digits [ "." digits ] | "." digits, then an optional exponent e[+-]digits.
        std::size_t i = pos_;
        while (i < n && is_digit(src_[i])) ++i;
        // The digits after the point may be empty, so "1." is a whole number token.
        if (i < n && src_[i] == '.') {
            ++i;
            while (i < n && is_digit(src_[i])) ++i;
        }
        if (i < n && (src_[i] == 'e' || src_[i] == 'E')) {
            std::size_t j = i + 1;
            if (j < n && (src_[j] == '+' || src_[j] == '-')) ++j;
            // An exponent without digits is bad, and covers the text up to the point where digits
            // were due. "2e+" gives "2e+", and "1ex" gives "1e".
            if (j == n || !is_digit(src_[j])) return {Tok::bad, src_.substr(start, j - start)};
            while (j < n && is_digit(src_[j])) ++j;
            i = j;
        }
        return take(Tok::number, i - start);
    }
    if (is_name_start(c)) {
        std::size_t i = pos_ + 1;
        while (i < n && is_name_char(src_[i])) ++i;
        return take(Tok::name, i - start);
    }
    switch (c) {
    case '+': return take(Tok::plus, 1);
    case '-': return take(Tok::minus, 1);
    // Both "**" and "^" give `Tok::power`.
    case '*': return peek(1) == '*' ? take(Tok::power, 2) : take(Tok::star, 1);
    case '/': return take(Tok::slash, 1);
    case '^': return take(Tok::power, 1);
    case '<': return peek(1) == '=' ? take(Tok::le, 2) : take(Tok::lt, 1);
    case '>': return peek(1) == '=' ? take(Tok::ge, 2) : take(Tok::gt, 1);
    // Only "==" and "!=" are operators; a lone '=' or '!' is bad.
    case '=': return peek(1) == '=' ? take(Tok::eq, 2) : Token{Tok::bad, src_.substr(start, 1)};
    case '!': return peek(1) == '=' ? take(Tok::ne, 2) : Token{Tok::bad, src_.substr(start, 1)};
    case '(': return take(Tok::lparen, 1);
    case ')': return take(Tok::rparen, 1);
    case ',': return take(Tok::comma, 1);
    default: return {Tok::bad, src_.substr(start, 1)};
    }
}

} // namespace zel::rt::text::detail
