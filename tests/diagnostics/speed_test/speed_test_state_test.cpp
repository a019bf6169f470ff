// The speed-test job's JSON, the cancel signal's one pending notification, and
// the performance view.

#include "diagnostics/speed_test/speed_test.h"

#include <cmath>

#include <gtest/gtest.h>

#include "common/json/record.h"
#include "config/records/performance_fingerprint.h"
#include "diagnostics/speed_test/performance_view.h"
#include "diagnostics/speed_test/speed_test_records.h"

namespace velmora::diagnostics {
namespace {

// Both checks compare complete text, first for a default job and then with every member changed,
// so a renamed, moved or dropped member shows up. An empty error is written as null, not left out.
TEST(SpeedTestJob, WrittenWithItsMembersInOrder) {
  SpeedTestJob job;
  EXPECT_EQ(
      speed_test_job_to_json(job),
      R"({"running":false,"completed":0,"completed_models":0,"total_models":0,"total":0,"current_models":[],"error":null})");
  job.running = true;
  job.completed = 4;
  job.completed_models = 1;
  job.total_models = 2;
  job.total = 6;
  job.current_models = {"b"};
  job.error = std::string(kSpeedTestsFailed);
  EXPECT_EQ(speed_test_job_to_json(job),
            R"({"running":true,"completed":4,"completed_models":1,"total_models":2,"total":6,"current_models":["b"],)"
            R"("error":"Some speed tests failed. Check model availability and credentials."})");
}

// A false result from wait means the callback was registered; true means a kept notification was
// used up and the callback was not.
TEST(CancelSignal, KeepsOneNotificationWhileNobodyWaits) {
  CancelSignal signal;
  int woken = 0;
  // A waiter is woken once and then removed.
  EXPECT_FALSE(signal.wait([&] { ++woken; }));
  // This call runs the waiter and removes it, so the next one finds nobody and leaves woken at 1.
  signal.notify();
  signal.notify();  // nobody waits now: kept
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(signal.wait([&] { ++woken; }));   // the kept one is taken instead of waiting
  EXPECT_FALSE(signal.wait([&] { ++woken; }));  // and only one was kept
  // Removes the waiter registered just above. The notify that follows therefore wakes nobody and
  // is kept.
  signal.stop_waiting();
  signal.notify();
  EXPECT_EQ(woken, 1);
  // Without this the next wait would return true at once, and woken would stay at 1 after the last
  // notify.
  signal.clear_pending();  // a start drops the leftover
  EXPECT_FALSE(signal.wait([&] { ++woken; }));
  signal.notify();
  EXPECT_EQ(woken, 2);
}

// The callback runs inside the notification and reads the flag there. If the signal came before
// the flag was set, flag_seen would stay false.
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
  // Disabled on purpose: the provider only has to exist for its models to be listed, while orphan
  // is left out because "gone" matches no provider.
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
  // Ties the sample to this model and provider as they are now. The fingerprint is taken after
  // p.enabled is set, so it describes the same provider that is put in the config.
  s.fingerprint = config::performance_fingerprint(on, p);
  s.success = true;
  s.duration_ms = 250;
  s.first_content_ms = 50;
  s.output_tokens = 5;
  s.probe = true;
  config.performance_samples["on"] = {s};

  config::Model again = orphan;  // a repeated id keeps its first place, with the last model's statistics
  again.id = "on";
  again.provider_id = "p";
  again.model_id = "another-upstream";  // another fingerprint: the samples of "on" do not count
  // The list is now on, off, orphan, on. Dropping orphan and merging the repeated id leaves the
  // two entries checked below.
  config.models.push_back(again);

  SpeedTestState state;
  state.job.completed = 2;
  state.job.current_models = {"on"};
  // The time passed in is 500 past the sample's, recent enough for the last check to expect stale
  // to be false.
  const ModelPerformanceView view = model_performance_view(state, config, 1'000'500);
  // An assertion, not an expectation, so that a shorter list ends the test before it is indexed.
  ASSERT_EQ(view.models.size(), 2u);
  EXPECT_EQ(view.models[0].first, "on");
  EXPECT_EQ(view.models[1].first, "off");  // disabled, but its provider exists
  EXPECT_EQ(view.job, state.job);
  // With no counted samples the timings are null, but the success rate is 0.0 and stale is true.
  EXPECT_EQ(json::to_text(view),
            R"({"settings":{"version":1,"enabled":false,"interval_minutes":45},"models":{)"
            R"("on":{"first_content_ms":null,"duration_ms":null,"tokens_per_second":null,"success_rate":0.0,)"
            R"("samples":0,"last_test_at":null,"stale":true},)"
            R"("off":{"first_content_ms":null,"duration_ms":null,"tokens_per_second":null,"success_rate":0.0,)"
            R"("samples":0,"last_test_at":null,"stale":true}},)"
            R"("job":{"running":false,"completed":2,"completed_models":0,"total_models":0,"total":0,)"
            R"("current_models":["on"],"error":null}})");

  // Removes the repeated model, so "on" has its own upstream id again, the fingerprint matches and
  // the stored sample counts: one success out of one gives 1.0.
  config.models.pop_back();
  const std::string text = json::to_text(model_performance_view(state, config, 1'000'500));
  EXPECT_NE(text.find(R"("on":{"first_content_ms":50.0,"duration_ms":250.0,"tokens_per_second":20.0,)"
                      R"("success_rate":1.0,"samples":1,"last_test_at":1000000,"stale":false})"),
            std::string::npos)
      << text;
}

// The page has always been sent these numbers as nlohmann writes them.
TEST(ModelPerformanceView, NumbersKeepTheirForm) {
  // Filled by hand instead of through model_performance_view, so that only the writing of extreme
  // values is tested.
  ModelPerformanceView view;
  routing::PerformanceStats stats;
  // Large and tiny values switch to an exponent with a sign and at least two digits, so 1e16
  // becomes 1e+16 and 1e-5 becomes 1e-05.
  stats.first_content_ms = 1e16;
  stats.duration_ms = 1.5e15;
  stats.tokens_per_second = 1e-5;
  // JSON has no NaN, so it is written as null.
  stats.success_rate = std::nan("");
  stats.samples = 5;
  stats.last_test_at = -1;
  stats.stale = false;
  // The quote in the id checks that object keys are escaped too.
  view.models = {{"m\"x", stats}};
  const std::string text = json::to_text(view);
  EXPECT_NE(text.find(R"({"m\"x":{"first_content_ms":1e+16,"duration_ms":1.5e+15,"tokens_per_second":1e-05,)"
                      R"("success_rate":null,"samples":5,"last_test_at":-1,"stale":false}})"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace velmora::diagnostics
