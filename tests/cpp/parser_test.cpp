// Text parser: what each text builds (precedence, associativity, comparisons), the refusal table,
// and the bounds that keep hostile texts from exhausting the stack.
#include <gtest/gtest.h>

#include <string>

#include "zel/corelib.hpp"

namespace zel::rt::text {
namespace {

// The steps behind value `i` in call notation: names and number texts as leaves, operations by
// their table names. Also checks that every operand names an earlier step.
std::string render(const ParsedText& p, std::uint32_t i) {
    // Checked before indexing so an out-of-range index is reported with the step that led to it;
    // at() would otherwise end the test with an exception.
    EXPECT_LT(i, p.steps.size());
    const TextStep& s = p.steps.at(i);
    // A step with no operands is a leaf. Kind 1 is a symbol, read from names; kind 2 is a number,
    // read from numbers as written, so "2.50" renders as 2.50, not 2.5.
    if (arity(s.op) == 0) {
        EXPECT_TRUE((s.kind == 1 && s.op == Op::var) || (s.kind == 2 && s.op == Op::constant));
        return s.kind == 1 ? p.names.at(s.index) : p.numbers.at(s.index);
    }
    std::string out(info(s.op).name);
    out += '(';
    // Gathered into an array so the loop can pick operands by position; slots past the operation's
    // arity are never read.
    const std::uint32_t operands[3] = {s.a, s.b, s.c};
    for (std::uint8_t k = 0; k < arity(s.op); ++k) {
        // Operands must come from earlier steps, so the steps are in evaluation order and each
        // recursive call moves to a smaller index.
        EXPECT_LT(operands[k], i) << "operand of step " << i;
        if (k) out += ',';
        out += render(p, operands[k]);
    }
    return out + ')';
}

std::string parsed(std::string_view text) {
    auto p = parse(text);
    // A refusal becomes text too, so one string comparison covers both outcomes. The error is
    // turned into its name by indexing errc_names with the enum's value.
    if (!p) return "refused " + std::string(errc_names[static_cast<std::size_t>(p.error())]);
    return render(*p, p->result);
}

TEST(Parser, BuildsWhatThePythonOperatorsBuild) {
    struct Row {
        const char* text;
        const char* built;
    } rows[] = {
        {"x", "x"},
        {"  2.50 ", "2.50"},
        {".5 + 1e-3 + 2. + 1E+3", "add(add(add(.5,1e-3),2.),1E+3)"},
        {"x + y * z", "add(x,mul(y,z))"},
        {"(x + y) * z", "mul(add(x,y),z)"},
        {"x - y - z", "add(add(x,neg(y)),neg(z))"},
        {"x / y * z", "mul(div(x,y),z)"},
        {"x - 3", "add(x,neg(3))"},
        {"-x**2", "neg(pow(x,2))"},
        {"-x^2", "neg(pow(x,2))"},
        {"2^3^2", "pow(2,pow(3,2))"},
        {"2**-x", "pow(2,neg(x))"},
        {"x**y*z", "mul(pow(x,y),z)"},
        {"(-x)**2", "pow(neg(x),2)"},
        {"--x", "neg(neg(x))"},
        {"+-+x", "neg(x)"},
        {"x < y", "lt(x,y)"},
        {"x <= y", "le(x,y)"},
        {"x > 1", "lt(1,x)"},
        {"x >= y", "le(y,x)"},
        {"x == y", "mul(le(x,y),le(y,x))"},
        {"x != y", "add(1,neg(mul(le(x,y),le(y,x))))"},
        {"x + 1 < y * 2", "lt(add(x,1),mul(y,2))"},
        {"sin(x) + atan2(y, x)", "add(sin(x),atan2(y,x))"},
        {"select(x < y, x, y)", "select(lt(x,y),x,y)"},
        {"max(min(a, b), hypot(a, b)) / pow(a, 2)", "div(max(min(a,b),hypot(a,b)),pow(a,2))"},
        {"neg(erf(log10(x)))", "neg(erf(log10(x)))"},
        {"sin + cos", "add(sin,cos)"},  // names of functions not called are symbols
        {"\tx\n*\r\ny ", "mul(x,y)"},
    };
    // Lowerings in the table: subtraction is addition of a negation, x > 1 swaps operands into
    // lt(1,x), == is the product of two le tests, != is 1 minus that, and unary plus builds
    // nothing.
    for (const Row& r : rows) EXPECT_EQ(parsed(r.text), r.built) << r.text;
}

TEST(Parser, RefusesWithTheCodeOfTheFirstFault) {
    struct Row {
        const char* text;
        errc code;
    } rows[] = {
        {"", errc::bad_syntax},
        {" \n\t", errc::bad_syntax},
        {"x y", errc::bad_syntax},
        {"2x", errc::bad_syntax},
        {"x +", errc::bad_syntax},
        {"* x", errc::bad_syntax},
        {"(x", errc::bad_syntax},
        {"x)", errc::bad_syntax},
        {"()", errc::bad_syntax},
        {"1e", errc::bad_syntax},
        {"1e+", errc::bad_syntax},
        {"1.2.3", errc::bad_syntax},
        {"1e400", errc::bad_syntax},
        {"x = y", errc::bad_syntax},
        {"!x", errc::bad_syntax},
        {"x < y < z", errc::bad_syntax},
        {"x ** ** y", errc::bad_syntax},
        {"x $ y", errc::bad_syntax},
        {"caf\xc3\xa9", errc::bad_syntax},
        {"sin(x", errc::bad_syntax},
        {"sin(x,)", errc::bad_syntax},
        {"sin x", errc::bad_syntax},
        {"foo(x)", errc::unknown_function},
        {"foo(", errc::unknown_function},
        {"x + lt(x, y)", errc::unknown_function},
        {"le(x, y)", errc::unknown_function},
        {"var(x)", errc::unknown_function},
        {"constant(1)", errc::unknown_function},
        {"Sin(x)", errc::unknown_function},
        {"sin()", errc::wrong_argument_count},
        {"sin(x, y)", errc::wrong_argument_count},
        {"add(x)", errc::wrong_argument_count},
        {"select(x, y)", errc::wrong_argument_count},
        {"atan2(x, y, z)", errc::wrong_argument_count},
        {"sin(x) + (", errc::bad_syntax},
    };
    for (const Row& r : rows) {
        auto p = parse(r.text);
        // ASSERT stops at the first text that wrongly parses, since calling error() on a held
        // value is not valid.
        ASSERT_FALSE(p.has_value()) << r.text;
        EXPECT_EQ(p.error(), r.code) << r.text;
    }
}

TEST(Parser, NamesOnceInOrderOfFirstUseAndNumbersAsWritten) {
    // y appears twice but is named once; the order is y, x, z1_ by first use. 0.250 keeps its
    // trailing zero.
    auto p = parse("y * x + y / 0.250 + z1_");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->names, (std::vector<std::string>{"y", "x", "z1_"}));
    EXPECT_EQ(p->numbers, (std::vector<std::string>{"0.250"}));
    // The result is the final step, so there are result + 1 steps.
    EXPECT_EQ(p->result + 1, p->steps.size());
}

TEST(Parser, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const std::size_t n = 100000;
    // Both 100000 balanced parentheses and 100000 unclosed ones must be refused by the depth bound
    // rather than overflow the stack.
    EXPECT_EQ(parse(std::string(n, '(') + "x" + std::string(n, ')')).error(), errc::bad_syntax);
    EXPECT_EQ(parse(std::string(n, '(')).error(), errc::bad_syntax);
    std::string calls;
    for (std::size_t i = 0; i < n; ++i) calls += "sin(";
    EXPECT_EQ(parse(calls + "x" + std::string(n, ')')).error(), errc::bad_syntax);
    std::string tower = "2";
    // A power tower counts as nesting because ^ groups to the right, as 2^3^2 does in the first
    // table.
    for (std::size_t i = 0; i < n; ++i) tower += "^2";
    EXPECT_EQ(parse(tower).error(), errc::bad_syntax);

    // Nesting up to 256 levels (the whole text is the first) parses.
    EXPECT_EQ(parsed(std::string(255, '(') + "x" + std::string(255, ')')), "x");
    // The whole text is level 1, so 255 parentheses reach 256 levels and parse. 256 parentheses
    // reach 257 levels and are refused.
    EXPECT_EQ(parse(std::string(256, '(') + "x" + std::string(256, ')')).error(), errc::bad_syntax);
}

TEST(Parser, LongFlatTextsParse) {
    const std::size_t n = 100000;
    auto signs = parse(std::string(n, '-') + "x");
    ASSERT_TRUE(signs.has_value());
    // Prefix signs are not bounded like nesting. Each minus adds one neg step over the single x
    // step: 100000 + 1.
    EXPECT_EQ(signs->steps.size(), n + 1);

    std::string sum = "x0";
    // The terms cycle through x0 to x99, so only 100 distinct names arise.
    for (std::size_t i = 1; i < n; ++i) sum += " + x" + std::to_string(i % 100);
    auto p = parse(sum);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->names.size(), 100u);
    // Each term keeps its own leaf step even when its name repeats. That gives n leaves plus n - 1
    // additions: 100000 + 99999 = 199999 steps.
    EXPECT_EQ(p->steps.size(), 2 * n - 1);
}

} // namespace
} // namespace zel::rt::text
