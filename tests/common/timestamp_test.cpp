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

// Every year RFC 3339 writes reads without overflow; outside Timestamp's
// range only the wide instant holds it, and its text still sorts right.
TEST(Timestamp, EveryYearReadsAndTimestampsRefuseWhatTheyCannotHold) {
  struct Case {
    const char* label;
    const char* text;
    std::int64_t seconds;  // UTC seconds since 1970
    const char* stored;    // format_timestamp of the wide instant
    bool fits_timestamp;
  };
  const Case cases[] = {
      {"first moment of year 0", "0000-01-01T00:00:00Z", -62167219200, "0000-01-01T00:00:00+00:00", false},
      {"before year 0 after the offset", "0000-01-01T00:30:00+01:00", -62167221000, "0000-01-01T00:00:00+00:00", false},
      {"1600", "1600-01-01T00:00:00Z", -11676096000, "1600-01-01T00:00:00+00:00", false},
      {"Timestamp's first nanosecond less one", "1677-09-21T00:12:43.145224191Z", -9223372037,
       "1677-09-21T00:12:43.145224191+00:00", false},
      {"Timestamp's first nanosecond", "1677-09-21T00:12:43.145224192Z", -9223372037,
       "1677-09-21T00:12:43.145224192+00:00", true},
      {"Timestamp's last nanosecond", "2262-04-11T23:47:16.854775807Z", 9223372036,
       "2262-04-11T23:47:16.854775807+00:00", true},
      {"Timestamp's last nanosecond plus one", "2262-04-11T23:47:16.854775808Z", 9223372036,
       "2262-04-11T23:47:16.854775808+00:00", false},
      {"the next second", "2262-04-11T23:47:17Z", 9223372037, "2262-04-11T23:47:17+00:00", false},
      {"2999", "2999-01-01T00:00:00Z", 32472144000, "2999-01-01T00:00:00+00:00", false},
      {"last second of year 9999", "9999-12-31T23:59:59Z", 253402300799, "9999-12-31T23:59:59+00:00", false},
      {"after year 9999 after the offset", "9999-12-31T23:59:59-01:00", 253402304399,
       "9999-12-31T23:59:59.999999999+00:00", false},
  };
  for (const Case& c : cases) {
    Result<UtcInstant> wide = parse_utc_instant(c.text);
    ASSERT_TRUE(wide.ok()) << c.label << ": " << wide.error().message;
    EXPECT_EQ(wide->seconds.time_since_epoch().count(), c.seconds) << c.label;
    EXPECT_EQ(format_timestamp(*wide), c.stored) << c.label;
    Result<Timestamp> narrow = parse_timestamp(c.text);
    EXPECT_EQ(narrow.ok(), c.fits_timestamp) << c.label;
    if (narrow.ok()) {
      EXPECT_EQ(format_timestamp(*narrow), c.stored) << c.label;
    } else {
      EXPECT_EQ(narrow.error().kind, ErrorKind::invalid_argument) << c.label;
    }
  }
  // The texts of Timestamp's two ends sort inside the wide texts of the far years.
  const std::string first = format_timestamp(Timestamp::min());
  const std::string last = format_timestamp(Timestamp::max());
  EXPECT_EQ(first, "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(last, "2262-04-11T23:47:16.854775807+00:00");
  EXPECT_LT(format_timestamp(parse_utc_instant("0000-01-01T00:30:00+01:00").value()), first);
  EXPECT_GT(format_timestamp(parse_utc_instant("9999-12-31T23:59:59-01:00").value()), last);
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
