/*
 * Checks that a Result holds either its value or the text of fail().
 */
#include <gtest/gtest.h>
#include "base/result.hpp"
TEST(ResultTest, CarriesValueOrText) {
    tarnevo::Result<int> good(3);
    tarnevo::Result<int> bad(tarnevo::fail("nope"));
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "nope");
}
