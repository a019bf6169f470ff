// The speed-test job's JSON, the cancel signal's one pending notification, and
// the performance view.

#include "diagnostics/speed_test/speed_test.h"

#include <gtest/gtest.h>

#include "config/records/performance_fingerprint.h"
#include "diagnostics/speed_test/speed_test_records.h"

namespace velmora::diagnostics {
namespace {

TEST(SpeedTestJob, WrittenWithItsMembersInOrder) {
  SpeedTestJob job;
  EXPECT_EQ(
      speed_test_job_to_json(job).dump(),
      R"({"running":false,"completed":0,"completed_models":0,"total_models":0,"total":0,"current_models":[],"error":null})");
  job.running = true;
  job.completed = 4;
  job.completed_models = 1;
  job.total_models = 2;
  job.total = 6;
  job.current_models = {"b"};
  job.error = std::string(kSpeedTestsFailed);
  EXPECT_EQ(speed_test_job_to_json(job).dump(),
            R"({"running":true,"completed":4,"completed_models":1,"total_models":2,"total":6,"current_models":["b"],)"
            R"("error":"Some speed tests failed. Check model availability and credentials."})");
}

TEST(CancelSignal, KeepsOneNotificationWhileNobodyWaits) {
  CancelSignal signal;
  int woken = 0;
  // A waiter is woken once and then removed.
  EXPECT_FALSE(signal.wait([&] { ++woken; }));
  signal.notify();
  signal.notify();  // nobody waits now: kept
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(signal.wait([&] { ++woken; }));   // the kept one is taken instead of waiting
  EXPECT_FALSE(signal.wait([&] { ++woken; }));  // and only one was kept
  signal.stop_waiting();
  signal.notify();
  EXPECT_EQ(woken, 1);
  signal.clear_pending();  // a start drops the leftover
  EXPECT_FALSE(signal.wait([&] { ++woken; }));
  signal.notify();
  EXPECT_EQ(woken, 2);
}

TEST(CancelSpeedTests, SetsTheFlagThenSignals) {
  SpeedTestState state;
  bool flag_seen = false;
  EXPECT_FALSE(state.cancel_signal.wait([&] { flag_seen = state.cancel.load(); }));
  cancel_speed_tests(state);
  EXPECT_TRUE(flag_seen);
}

TEST(ModelPerformanceView, ListsModelsWhoseProviderExists) {
  config::AppConfig config;
  config.performance_settings = {1, false, 45};
  config::Provider p = test_support::enabled_provider("p", "https://p.example/v1");
  p.enabled = false;
  const config::Model on = test_support::enabled_model("on", "p");
  config::Model off = on;
  off.id = "off";
  off.enabled = false;
  config::Model orphan = on;
  orphan.id = "orphan";
  orphan.provider_id = "gone";
  config.providers = {p};
  config.models = {on, off, orphan};
  config::Sample s;
  s.at = 1'000'000;
  s.fingerprint = config::performance_fingerprint(on, p);
  s.success = true;
  s.duration_ms = 250;
  s.first_content_ms = 50;
  s.output_tokens = 5;
  s.probe = true;
  config.performance_samples["on"] = {s};

  SpeedTestState state;
  state.job.completed = 2;
  const nlohmann::ordered_json view = model_performance_view(state, config, 1'000'500);
  EXPECT_EQ(view["settings"].dump(), R"({"version":1,"enabled":false,"interval_minutes":45})");
  ASSERT_EQ(view["models"].size(), 2u);
  EXPECT_TRUE(view["models"].contains("on"));
  EXPECT_TRUE(view["models"].contains("off"));  // disabled, but its provider exists
  EXPECT_FALSE(view["models"].contains("orphan"));
  EXPECT_EQ(view["models"]["on"].dump(),
            R"({"first_content_ms":50.0,"duration_ms":250.0,"tokens_per_second":20.0,"success_rate":1.0,"samples":1,)"
            R"("last_test_at":1000000,"stale":false})");
  EXPECT_EQ(view["models"]["off"]["samples"], 0);
  EXPECT_EQ(view["job"]["completed"], 2);
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "models", "job"}));
}

}  // namespace
}  // namespace velmora::diagnostics
