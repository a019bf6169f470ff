/*
 * Checks how gateway settings are read from JSON text or from a parsed value and written back,
 * with text errors compared down to their line and column. Reading accepts an object, or an array
 * in declaration order, and fills whatever is absent from the defaults. It checks types and
 * integer widths but not limits, so an attempt count of 99 or an unknown proxy mode still reads.
 */
#include "config/records/gateway_settings.h"

#include <gtest/gtest.h>

#include "support/record_support.h"

namespace velmora::config {
namespace {

using test_support::ErrorCase;
using test_support::rewritten;
using test_support::text_error;

constexpr const char* kDefaultsText =
    R"({"connect_timeout_seconds":10,"response_timeout_seconds":60,"stream_idle_seconds":120,"max_attempts":4,)"
    R"("failure_threshold":3,"cooldown_seconds":30,"proxy_mode":"system","proxy_url":""})";

TEST(GatewaySettingsRecord, EmptyObjectAndEmptyArrayReadAsDefaults) {
  EXPECT_EQ(rewritten<GatewaySettings>("{}"), kDefaultsText);
  EXPECT_EQ(rewritten<GatewaySettings>("[]"), kDefaultsText);
  EXPECT_EQ(serialize_gateway_settings(default_gateway_settings()), kDefaultsText);
  auto v = gateway_settings_from_value(nlohmann::json::object());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, default_gateway_settings());
}

// The array is positional, so 5 and 30 land in the connect and response timeouts while the other
// six fields keep their defaults.
TEST(GatewaySettingsRecord, ShortArrayFillsTheRest) {
  auto s = json::parse_text<GatewaySettings>("[5,30]");
  ASSERT_TRUE(s.ok()) << s.error().message;
  GatewaySettings expected;
  expected.connect_timeout_seconds = 5;
  expected.response_timeout_seconds = 30;
  EXPECT_EQ(*s, expected);
}

TEST(GatewaySettingsRecord, ReadingErrors) {
  // The nine-element array is refused at column 25, the comma after the eighth value. 4294967296
  // is one above the u32 maximum but is still a valid integer, so the error is about its value and
  // not its type.
  const ErrorCase cases[] = {
      {"nine elements", R"([1,2,3,4,5,6,"system","",9])", "trailing characters at line 1 column 25"},
      {"max_attempts null", R"({"max_attempts":null})", "invalid type: null, expected u64 at line 1 column 20"},
      {"max_attempts -1", R"({"max_attempts":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {"max_attempts 1.5", R"({"max_attempts":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
      {"failure_threshold above u32", R"({"failure_threshold":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {"proxy_mode number", R"({"proxy_mode":1})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {"unknown key ignored", R"({"retry_budget":{"x":[]},"proxy_mode":"direct"})", "ok"},
      {"out-of-range values read", R"({"connect_timeout_seconds":0,"max_attempts":99,"proxy_mode":"System"})", "ok"},
      {"duplicate", R"({"proxy_url":"a","proxy_url":"b"})", "duplicate field `proxy_url` at line 1 column 29"},
      {"null record", "null", "invalid type: null, expected struct GatewaySettings at line 1 column 4"},
      {"string record", R"("system")",
       "invalid type: string \"system\", expected struct GatewaySettings at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<GatewaySettings>(c.text), c.error) << c.label;
}

TEST(GatewaySettingsRecord, FullRangeRoundTrips) {
  GatewaySettings s;
  // UINT64_MAX has no exact double, so it comes back equal only if the number stays an integer
  // both ways.
  s.connect_timeout_seconds = UINT64_MAX;
  s.response_timeout_seconds = 0;
  s.stream_idle_seconds = 1800;
  s.max_attempts = 16;
  s.failure_threshold = UINT32_MAX;
  s.cooldown_seconds = 3600;
  s.proxy_mode = "custom";
  s.proxy_url = "http://127.0.0.1:3128";
  auto back = json::parse_text<GatewaySettings>(serialize_gateway_settings(s));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace velmora::config
