#include "panel/recent_salts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A salt is taken once within the window, again after it; the set stays
// bounded, the oldest salt leaving first.
TEST(RecentSaltsTest, EachSaltOnceWithinTheWindowAndTheSetBounded) {
  RecentSalts salts(600, 3);
  EXPECT_TRUE(salts.Take("a", 1000));
  EXPECT_FALSE(salts.Take("a", 1000));
  EXPECT_FALSE(salts.Take("a", 1599));
  EXPECT_TRUE(salts.Take("b", 1599));
  EXPECT_TRUE(salts.Take("a", 1600)) << "the window has passed";
  EXPECT_FALSE(salts.Take("a", 1601));
  // "b", "a", then two more: "b" leaves for the bound of three.
  EXPECT_TRUE(salts.Take("c", 1602));
  EXPECT_TRUE(salts.Take("d", 1603));
  EXPECT_TRUE(salts.Take("b", 1604));
  EXPECT_FALSE(salts.Take("c", 1605));
  EXPECT_FALSE(salts.Take("d", 1605));
  EXPECT_TRUE(salts.Take("a", 1606)) << "the oldest left for the bound";
  // A clock that steps back keeps what was taken.
  EXPECT_FALSE(salts.Take("d", 10));
}

}  // namespace
