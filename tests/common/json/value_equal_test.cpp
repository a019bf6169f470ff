/*
 * Compares pairs of JSON values from one table, where an integer differs from a float of the same
 * amount but signed and unsigned integers of the same amount match. Each row is compared in both
 * argument orders.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/json/value_equal.h"

namespace velmora::json {
namespace {

using nlohmann::json;

TEST(JsonValuesEqual, IntegersAndFloatsAreDifferentValues) {
  struct Case {
    const char* label;
    json a;
    json b;
    bool equal;
  };
  // NaN is unequal to itself under ==, so the row using it fails if floats are compared by ==
  // alone.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // -1 and 2^64-1 share the same 64 bits, so casting one side to the other's type would wrongly
  // match them.
  const Case cases[] = {
      {"1 and 1.0", 1, 1.0, false},
      {"signed and unsigned 5", json(std::int64_t{5}), json(std::uint64_t{5}), true},
      {"-1 and 2^64-1", json(std::int64_t{-1}), json(std::numeric_limits<std::uint64_t>::max()), false},
      {"floats", 0.5, 0.5, true},
      {"0.0 and -0.0", 0.0, -0.0, true},
      {"NaN equals itself", nan, nan, true},
      {"nested integer vs float", json{{"a", {1, 2}}}, json{{"a", {1, 2.0}}}, false},
      {"nested equal", json{{"a", {1, "x", nullptr}}}, json{{"a", {1u, "x", nullptr}}}, true},
      {"missing member", json{{"a", 1}}, json{{"a", 1}, {"b", 1}}, false},
      {"other key", json{{"a", 1}}, json{{"b", 1}}, false},
      {"array length", json::array({1}), json::array({1, 1}), false},
      {"string vs number", "1", 1, false},
      {"null vs false", nullptr, false, false},
      {"empty object vs empty array", json::object(), json::array(), false},
      {"strings", "a", "a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_values_equal(c.a, c.b), c.equal) << c.label;
    EXPECT_EQ(json_values_equal(c.b, c.a), c.equal) << c.label << " (reversed)";
  }
}

}  // namespace
}  // namespace velmora::json
