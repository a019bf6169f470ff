/*
 * Pins a total order over doubles and the medians taken from sorted values, including their
 * results for empty, absent and NaN input.
 */
#include "routing/cost/float_order.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora::routing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TotalOrder, OrdersSignedZeroInfinityAndNaN) {
  EXPECT_TRUE(total_order_less(-kInf, -1.0));
  EXPECT_TRUE(total_order_less(-1.0, -0.0));
  EXPECT_TRUE(total_order_less(-0.0, 0.0));
  EXPECT_FALSE(total_order_less(0.0, -0.0));
  EXPECT_TRUE(total_order_less(1.0, kInf));
  EXPECT_TRUE(total_order_less(kInf, kNaN));
  // Negating a NaN flips its sign bit, which places it below negative infinity, while the positive
  // one sorts above positive infinity.
  EXPECT_TRUE(total_order_less(-kNaN, -kInf));
  EXPECT_FALSE(total_order_less(2.0, 2.0));
}

TEST(UpperMedian, TakesIndexHalfOfSortedList) {
  EXPECT_FALSE(upper_median({}).has_value());
  EXPECT_EQ(upper_median({7.0}), 7.0);
  EXPECT_EQ(upper_median({100, 300, 200}), 200.0);
  EXPECT_EQ(upper_median({400, 100, 300, 200}), 300.0);
  EXPECT_EQ(upper_median({1.0, kNaN, 2.0}), 2.0);  // NaN sorts last
}

TEST(MedianOrOne, DropsAbsentAndFloors) {
  EXPECT_EQ(median_or_one({std::nullopt, 4.0, 2.0, 8.0}), 4.0);
  EXPECT_EQ(median_or_one({0.0}), 0.000001);
  EXPECT_EQ(median_or_one({-3.0}), 0.000001);
  // The floor replaces NaN as well as zero and negative medians; the fallback of 1 is kept for
  // lists with no value present.
  EXPECT_EQ(median_or_one({kNaN}), 0.000001);
  EXPECT_EQ(median_or_one({std::nullopt, std::nullopt}), 1.0);
  EXPECT_EQ(median_or_one({}), 1.0);
}

}  // namespace
}  // namespace velmora::routing
