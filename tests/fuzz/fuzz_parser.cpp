// libFuzzer target for the text parser: any input either parses into steps that only name earlier
// values and in-range names and numbers, or is refused with one of the parser's three codes.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "zel/corelib.hpp"

namespace {

void require(bool holds) {
    if (!holds) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zel::rt;
    auto parsed = text::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) {
        const zel::errc e = parsed.error();
        require(e == zel::errc::bad_syntax || e == zel::errc::unknown_function || e == zel::errc::wrong_argument_count);
        return 0;
    }
    const text::ParsedText& p = *parsed;
    require(!p.steps.empty() && p.result < p.steps.size());
    require(std::set<std::string>(p.names.begin(), p.names.end()).size() == p.names.size());
    for (std::size_t i = 0; i < p.steps.size(); ++i) {
        const text::TextStep& s = p.steps[i];
        require(static_cast<std::size_t>(s.op) < op_count);
        const std::uint32_t operands[3] = {s.a, s.b, s.c};
        const std::uint8_t k = arity(s.op);
        for (std::uint8_t j = 0; j < 3; ++j) require(j < k ? operands[j] < i : operands[j] == no_node);
        if (k == 0) {
            require((s.kind == 1 && s.index < p.names.size()) || (s.kind == 2 && s.index < p.numbers.size()));
        }
    }
    for (const std::string& n : p.numbers) {
        double v = 0;
        auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v, std::chars_format::general);
        require(ec == std::errc{} && end == n.data() + n.size());
    }
    return 0;
}
