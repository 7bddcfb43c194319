// Broken invariants abort with their report in every build type, NDEBUG or not.
#include <gtest/gtest.h>

#include "zel/invariant.hpp"

namespace {

TEST(InvariantDeathTest, FailReportsWhatAndWhereThenAborts) {
    EXPECT_DEATH(zel::fail("a plan without steps"), "zel: internal error: a plan without steps \\(.*invariant_test.cpp:[0-9]+");
}

TEST(InvariantDeathTest, AssertHoldsInThisBuild) {
    volatile int steps = 0;
    EXPECT_DEATH(ZEL_ASSERT(steps > 0), "zel: internal error: assertion steps > 0");
    ZEL_ASSERT(steps == 0);  // a holding invariant costs one comparison and says nothing
}

} // namespace
