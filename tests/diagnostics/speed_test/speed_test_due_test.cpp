// Which models a scheduler check tests: the interval clamp, the newest sample of
// the current fingerprint of any kind, and what is not tested at all.

#include "diagnostics/speed_test/speed_test_scheduler.h"

#include <gtest/gtest.h>

#include "config/records/performance_fingerprint.h"
#include "diagnostics/speed_test/speed_test_records.h"

namespace velmora::diagnostics {
namespace {

// A fixed time in milliseconds that is passed to due_models, so the ages in these tests are exact
// and do not depend on the real clock.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;

// One enabled model "m" at one enabled provider, with speed tests switched on. There are no
// samples yet, so the model starts out as never measured.
config::AppConfig config_with_model(std::uint64_t interval_minutes) {
  config::AppConfig c;
  c.performance_settings = {1, true, interval_minutes};
  c.providers = {test_support::enabled_provider("p", "https://p.example/v1")};
  c.models = {test_support::enabled_model("m", "p")};
  return c;
}

// Appends a successful sample for the first configured model. With `current_fingerprint` false,
// the fingerprint is computed from a provider with another base URL, as if the sample had been
// taken before the URL was changed.
void add_sample(config::AppConfig& c, const std::string& model_id, std::int64_t at, bool probe = true,
                bool current_fingerprint = true) {
  const config::Model& m = c.models.front();
  // A copy, so the old URL goes into the fingerprint alone and the configuration keeps its current
  // one.
  config::Provider p = c.providers.front();
  if (!current_fingerprint) p.base_url = "https://old.example/v1";
  config::Sample s;
  s.at = at;
  s.fingerprint = config::performance_fingerprint(m, p);
  s.success = true;
  s.duration_ms = 100;
  s.probe = probe;
  c.performance_samples[model_id].push_back(s);
}

TEST(SpeedTestInterval, ClampedToFiveThroughOneHundredTwentyMinutes) {
  struct Case {
    std::uint64_t minutes;
    std::uint64_t ms;
  };
  // Values below 5 rise to 5 minutes (300,000 ms) and values above 120 fall to 120 minutes
  // (7,200,000 ms), up to the largest value the type can hold.
  const Case cases[] = {{0, 5 * 60'000},     {1, 5 * 60'000},     {5, 5 * 60'000},           {30, 30 * 60'000},
                        {120, 120 * 60'000}, {500, 120 * 60'000}, {UINT64_MAX, 120 * 60'000}};
  for (const Case& c : cases) {
    EXPECT_EQ(speed_test_interval_ms({1, true, c.minutes}), c.ms) << c.minutes;
  }
}

TEST(DueModels, NewestMeasurementAgainstTheInterval) {
  struct Case {
    const char* label;
    std::uint64_t interval_minutes;
    std::optional<std::int64_t> sample_age_ms;  // none: no sample
    // False stands for a sample from ordinary gateway traffic, true for one from a speed test.
    bool probe;
    bool current_fingerprint;
    bool due;
  };
  // The boundary is inclusive: for 30 minutes, an age of 1,799,999 ms is not due and 1,800,000 ms
  // is. An age of 0 is not due either, while a negative age, even -1 ms, is.
  const Case cases[] = {
      {"never measured", 30, std::nullopt, true, true, true},
      {"gateway request 10 min ago, 30 min interval", 30, 10 * kMinute, false, true, false},
      {"speed test 29:59 ago", 30, 30 * kMinute - 1, true, true, false},
      {"speed test exactly 30 min ago", 30, 30 * kMinute, true, true, true},
      {"interval 1 clamps to 5: 4:59 ago", 1, 5 * kMinute - 1, true, true, false},
      {"interval 1 clamps to 5: 5 min ago", 1, 5 * kMinute, true, true, true},
      {"interval 500 clamps to 120: 119 min ago", 500, 119 * kMinute, true, true, false},
      {"interval 500 clamps to 120: 120 min ago", 500, 120 * kMinute, true, true, true},
      {"sample from the future counts as due", 30, -kMinute, true, true, true},
      {"sample just ahead of the clock", 30, -1, true, true, true},
      {"only samples of an older fingerprint", 30, kMinute, true, false, true},
      {"sample taken right now", 30, 0, true, true, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so at most one sample exists and earlier rows have no influence.
    config::AppConfig config = config_with_model(c.interval_minutes);
    if (c.sample_age_ms) add_sample(config, "m", kNow - *c.sample_age_ms, c.probe, c.current_fingerprint);
    const std::vector<std::string> expected = c.due ? std::vector<std::string>{"m"} : std::vector<std::string>{};
    EXPECT_EQ(due_models(config, kNow), expected) << c.label;
  }
}

TEST(DueModels, NewestSampleOfAnyKindDecides) {
  config::AppConfig config = config_with_model(30);
  // On its own this sample, 90 minutes old, would make the model due at an interval of 30.
  add_sample(config, "m", kNow - 90 * kMinute, true);
  add_sample(config, "m", kNow - 5 * kMinute, false);  // recent gateway traffic postpones the test
  EXPECT_TRUE(due_models(config, kNow).empty());
}

TEST(DueModels, OnlyEnabledModelsOfEnabledProvidersInConfigurationOrder) {
  config::AppConfig config = config_with_model(30);
  // A copy taken before config.models is replaced below; the lambda reads it while the new list is
  // being built.
  config::Model base = config.models.front();
  auto model = [&](std::string id, std::string provider, bool enabled) {
    config::Model m = base;
    m.id = std::move(id);
    m.provider_id = std::move(provider);
    m.enabled = enabled;
    return m;
  };
  config::Provider off = config.providers.front();
  off.id = "off";
  off.enabled = false;
  config.providers.push_back(off);
  config.models = {model("z", "p", true), model("disabled", "p", false), model("on-disabled-provider", "off", true),
                   model("no-provider", "gone", true), model("a", "p", true)};
  // z stays in front of a, so the result follows the configuration and is not sorted. The model
  // whose provider "gone" does not exist is skipped without an error.
  EXPECT_EQ(due_models(config, kNow), (std::vector<std::string>{"z", "a"}));

  // The same two models were due a moment ago, so the empty result comes from the switch alone.
  config.performance_settings.enabled = false;
  EXPECT_TRUE(due_models(config, kNow).empty());
}

TEST(DueModels, ExtremeStampsNeverOverflow) {
  config::AppConfig config = config_with_model(30);
  add_sample(config, "m", INT64_MIN);
  // The distance from INT64_MIN to INT64_MAX does not fit into a signed 64-bit value, so a plain
  // subtraction would be undefined behavior. The sample must simply count as very old.
  EXPECT_EQ(due_models(config, INT64_MAX), std::vector<std::string>{"m"});
  // Starts over, because the earlier sample would otherwise remain beside the new one.
  config = config_with_model(30);
  add_sample(config, "m", INT64_MAX);
  // The opposite extreme, a sample as far in the future as possible, is due like the other future
  // samples.
  EXPECT_EQ(due_models(config, INT64_MIN), std::vector<std::string>{"m"});
}

}  // namespace
}  // namespace velmora::diagnostics
