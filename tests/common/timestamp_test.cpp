#include "common/timestamp.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-03-01T08:15:30 UTC
constexpr std::int64_t kBase = 1772352930;

Timestamp at(std::int64_t secs, std::int64_t nanos) {
  return Timestamp{seconds{secs} + nanoseconds{nanos}};
}

TEST(Timestamp, FractionHasThreeSixOrNineDigitsOrNone) {
  struct Case {
    const char* label;
    std::int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {"whole second", 0, "2026-03-01T08:15:30+00:00"},
      {"whole millisecond", 123000000, "2026-03-01T08:15:30.123+00:00"},
      {"leading zero millisecond", 5000000, "2026-03-01T08:15:30.005+00:00"},
      {"whole microsecond", 123456000, "2026-03-01T08:15:30.123456+00:00"},
      {"nanoseconds", 123456700, "2026-03-01T08:15:30.123456700+00:00"},
      {"one nanosecond", 1, "2026-03-01T08:15:30.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(at(kBase, c.nanos)), c.text) << c.label;
    auto back = parse_timestamp(c.text);
    ASSERT_TRUE(back.ok()) << c.label << ": " << back.error().message;
    EXPECT_EQ(*back, at(kBase, c.nanos)) << c.label;
  }
  EXPECT_EQ(format_timestamp(at(0, 0)), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_timestamp(at(-1, 500000000)), "1969-12-31T23:59:59.500+00:00");
  EXPECT_EQ(format_timestamp(at(951782400, 0)), "2000-02-29T00:00:00+00:00");
}

TEST(Timestamp, ParsesOtherRfc3339Forms) {
  struct Case {
    const char* label;
    const char* text;
    const char* utc;  // nullptr: refused
  };
  const Case cases[] = {
      {"Z", "2026-03-01T08:15:30Z", "2026-03-01T08:15:30+00:00"},
      {"lower t and z", "2026-03-01t08:15:30z", "2026-03-01T08:15:30+00:00"},
      {"space separator", "2026-03-01 08:15:30+00:00", "2026-03-01T08:15:30+00:00"},
      {"positive offset", "2026-03-01T10:15:30.5+02:00", "2026-03-01T08:15:30.500+00:00"},
      {"negative offset over midnight", "2026-02-28T23:45:00-08:30", "2026-03-01T08:15:00+00:00"},
      {"long fraction truncated", "2026-03-01T08:15:30.1234567891Z", "2026-03-01T08:15:30.123456789+00:00"},
      {"no offset", "2026-03-01T08:15:30", nullptr},
      {"no such day", "2026-02-29T00:00:00Z", nullptr},
      {"hour 24", "2026-03-01T24:00:00Z", nullptr},
      {"empty fraction", "2026-03-01T08:15:30.Z", nullptr},
      {"trailing text", "2026-03-01T08:15:30Zx", nullptr},
      {"date only", "2026-03-01", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_timestamp(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(r.ok()) << c.label;
    } else {
      ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().message;
      EXPECT_EQ(format_timestamp(*r), c.utc) << c.label;
    }
  }
}

TEST(Timestamp, NowTextsSortInTimeOrder) {
  std::string earlier = format_timestamp(at(kBase, 999999999));
  std::string later = format_timestamp(at(kBase + 1, 0));
  EXPECT_LT(earlier, later);
  std::string now = now_timestamp_text();
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  auto parsed = parse_timestamp(now);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  std::int64_t ms = unix_millis_now();
  std::int64_t parsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count();
  EXPECT_LE(parsed_ms, ms);
  EXPECT_GT(parsed_ms, ms - 60000);
}

}  // namespace
}  // namespace velmora
