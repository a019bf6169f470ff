/*
 * Checks how a Retry-After value becomes a delay in seconds, from the single value up to the
 * header list. A value may be a plain number or a date, and a date is measured against the current
 * time passed in, so no real clock is involved. Anything unparsable gives nullopt instead of a
 * guess. Limits on the delay are not applied at this level, as the largest 64-bit number passes
 * through unchanged.
 */
#include "routing/health/retry_after.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::routing {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kExampleDate = 784111777;

TEST(RetryAfterValue, Table) {
  // Set 100 s before the example date, so each spelling of that instant must give 100. Leaving out
  // the seconds moves the date 37 s earlier and gives 63.
  const std::int64_t now = kExampleDate - 100;
  struct Row {
    const char* label;
    std::string value;
    std::optional<std::uint64_t> delay;
  };
  // Numbers and dates treat zero differently: "0" stays 0, but a date equal to now or in the past
  // gives 1. Zones are applied before comparing, so 09:49:37 +0100 and 03:49:37 -0500 are both
  // 08:49:37 GMT.
  const std::vector<Row> rows = {
      {"seconds", "120", 120},
      {"zero", "0", 0},
      {"leading plus", "+120", 120},
      {"leading zeros", "007", 7},
      {"largest u64", "18446744073709551615", 18446744073709551615ull},
      {"too large for u64", "18446744073709551616", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"leading space", " 120", std::nullopt},
      {"trailing space", "120 ", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"empty", "", std::nullopt},
      {"word", "soon", std::nullopt},
      {"imf-fixdate 100 s ahead", "Sun, 06 Nov 1994 08:49:37 GMT", 100},
      {"date without weekday", "06 Nov 1994 08:49:37 GMT", 100},
      {"one-digit day and no seconds", "Sun, 6 Nov 1994 08:49 GMT", 63},
      {"numeric zone", "Sun, 06 Nov 1994 09:49:37 +0100", 100},
      {"negative zone", "Sun, 06 Nov 1994 03:49:37 -0500", 100},
      {"us zone", "Sun, 06 Nov 1994 03:49:37 EST", 100},
      {"tab between fields", "Sun,\t06 Nov 1994 08:49:37 GMT", 100},
      {"date now gives 1", "Sun, 06 Nov 1994 08:47:57 GMT", 1},
      {"date in the past gives 1", "Sun, 06 Nov 1994 08:00:00 GMT", 1},
      {"rfc 850 form", "Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"asctime form", "Sun Nov  6 08:49:37 1994", std::nullopt},
      {"weekday disagrees", "Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"no such day", "Wed, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"unknown zone", "Sun, 06 Nov 1994 08:49:37 XYZ", std::nullopt},
      {"missing zone", "Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"trailing junk", "Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"non-ascii digits", "\xd9\xa1\xd9\xa2", std::nullopt},
      {"control byte", "120\x01", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_retry_after_value(row.value, now), row.delay) << row.label;
  }
}

TEST(RetryAfterValue, TwoDigitYearFollowsObsoleteRule) {
  EXPECT_EQ(parse_rfc2822_date("06 Nov 94 08:49:37 GMT"), kExampleDate);
  // Two-digit years are placed by value: 94 means 1994, while 00 means 2000 and not 1900.
  EXPECT_EQ(parse_rfc2822_date("01 Jan 00 00:00:00 GMT"), 946684800);  // 2000
  EXPECT_EQ(parse_rfc2822_date("29 Feb 2024 00:00:00 GMT"), 1709164800);
  // The day is checked against the year's real calendar. 2023 has no 29 February, and the date is
  // rejected instead of rolling over to 1 March.
  EXPECT_EQ(parse_rfc2822_date("29 Feb 2023 00:00:00 GMT"), std::nullopt);
}

TEST(RetryAfterHeaders, FirstRetryAfterHeaderCounts) {
  const std::int64_t now = 1000;
  struct Row {
    const char* label;
    http::Headers headers;
    std::optional<std::uint64_t> delay;
  };
  // Names match in any letter case. The search ends at the first matching header, even when its
  // value is malformed, so a valid later one is not used.
  const std::vector<Row> rows = {
      {"no headers", {}, std::nullopt},
      {"other headers only", {{"content-type", "text/plain"}}, std::nullopt},
      {"lower case", {{"retry-after", "5"}}, 5},
      {"mixed case", {{"Retry-After", "6"}}, 6},
      {"upper case", {{"RETRY-AFTER", "7"}}, 7},
      {"first wins", {{"retry-after", "8"}, {"retry-after", "9"}}, 8},
      {"malformed first hides a valid second", {{"retry-after", "x"}, {"retry-after", "9"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_retry_after(row.headers, now), row.delay) << row.label;
  }
}

}  // namespace
}  // namespace velmora::routing
