// Tokens of equation text: numbers, names, operators and brackets, read one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zel::rt::text::detail {

enum class Tok : std::uint8_t {
    end,        ///< no input left
    bad,        ///< a character or a number the grammar has no token for
    number,
    name,
    plus, minus, star, slash, power,  ///< power is "**" or "^"
    lt, le, gt, ge, eq, ne,
    lparen, rparen, comma,
};

struct Token {
    Tok kind = Tok::end;
    std::string_view text;  ///< the bytes of the token inside the source
};

/// Reads tokens off a source text, skipping whitespace between them. Never reads past the end.
class Lexer {
public:
    explicit Lexer(std::string_view source) noexcept : src_(source) {}
    /// The next token; `end` once the text is used up, `bad` at anything unreadable.
    Token next() noexcept;

private:
    std::string_view src_;
    std::size_t pos_ = 0;
};

} // namespace zel::rt::text::detail
