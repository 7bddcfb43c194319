// PyError and the formatting of error: the message of every code, byte for byte, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "py/errors.hpp"

namespace zel::py {
namespace {

TEST(PyError, CarriesEveryCodeWithItsMessageOnly) {
    // Each index from 0 to errc_count - 1 is cast to a code, so errc_messages and errc_names must
    // list messages and names in enum order.
    for (std::size_t i = 0; i < errc_count; ++i) {
        const auto code = static_cast<errc>(i);
        const PyError e(code);
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(std::string(e.what()), std::string(errc_messages[i])) << errc_names[i];
        // An empty format spec gives exactly the same text as what(): formatting adds nothing
        // around the message.
        EXPECT_EQ(fmt::format("{}", error{code}), errc_messages[i]);
    }
}

TEST(PyError, SpotChecksTheTable) {
    EXPECT_STREQ(PyError(errc::no_arena).what(), "no arena is current -- name symbols inside zel::rt::equation()");
    EXPECT_STREQ(PyError(errc::device_launch).what(), "the device could not run the kernel or move its columns");
    // These checks fix the numeric values, so reordering the enum breaks this test even when every
    // message still matches.
    EXPECT_EQ(static_cast<int>(errc::archive_corrupt), 13);
    EXPECT_EQ(static_cast<int>(errc::device_launch), 25);
}

TEST(PyError, IsARuntimeErrorAndCopiesWhole) {
    const PyError original(errc::bad_syntax);
    const PyError copy = original;  // NOLINT: copying is the point
    EXPECT_EQ(copy.code, errc::bad_syntax);
    EXPECT_STREQ(copy.what(), original.what());
    // The catch is by std::runtime_error, so this shows that PyError derives from it. The return
    // skips the FAIL below.
    try {
        raise(errc::sealed_arena);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the arena already backs an equation, so its symbols are final");
        ASSERT_NE(dynamic_cast<const PyError*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const PyError&>(e).code, errc::sealed_arena);
        return;
    }
    FAIL() << "raise did not throw";
}

TEST(ErrorFormat, PadsAndTruncatesLikeAString) {
    const std::string message(errc_messages[7]);
    EXPECT_EQ(fmt::format("{:>70}", error{errc::no_graph}), std::string(70 - message.size(), ' ') + message);
    EXPECT_EQ(fmt::format("{:<60}|", error{errc::no_graph}), message + std::string(60 - message.size(), ' ') + "|");
    // The wrong_arity message is already longer than 30 characters, so centring with '*' adds no
    // fill and the length is unchanged.
    EXPECT_EQ(fmt::format("{:*^30}", error{errc::wrong_arity}).size(), errc_messages[1].size());  // wider already
    // A precision cuts the text to its first six characters, as it would for a string.
    EXPECT_EQ(fmt::format("{:.6}", error{errc::no_graph}), "the ex");
    EXPECT_EQ(fmt::format("[{:>3}]", error{errc::no_arena}), "[" + std::string(errc_messages[6]) + "]");
}

TEST(ErrorFormat, CodesPastTheTablePrintAQuestionMark) {
    // Codes 26 and 255 lie past the table and print "?" instead of reading past its end.
    EXPECT_EQ(fmt::format("{}", error{static_cast<errc>(26)}), "?");
    EXPECT_EQ(fmt::format("{}", error{static_cast<errc>(255)}), "?");
    // The fallback still obeys width, so right-aligning "?" in 3 gives two leading spaces.
    EXPECT_EQ(fmt::format("{:>3}", error{static_cast<errc>(26)}), "  ?");
    EXPECT_STREQ(PyError(static_cast<errc>(26)).what(), "?");
}

} // namespace
} // namespace zel::py
