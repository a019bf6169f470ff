/*
 * Records performance samples into a config store opened in a temporary home, then reads the store
 * back to see what was kept. The fixture first saves one provider and one model, because a sample
 * counts only while its fingerprint matches that pair. Samples arrive either by a direct call that
 * returns a status or through a telemetry sink, which is flushed before the store is read. A sink
 * that fails every change shows where the error of a submitted sample ends up.
 */
#include <gtest/gtest.h>

#include "common/timestamp.h"
#include "config/records/performance_fingerprint.h"
#include "config/store/store.h"
#include "config/store/telemetry_writer.h"
#include "routing/performance/performance_samples.h"
#include "routing/performance/performance_stats.h"
#include "support/temp_home_support.h"

namespace velmora::routing {
namespace {

class RecordSampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<config::ConfigStore>> opened = config::open_store(home.data_dir() / "velmora.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store = std::move(opened).value();
    provider.id = "p";
    provider.name = "P";
    provider.base_url = "https://p.example/v1";
    provider.enabled = true;
    model.id = "m";
    model.provider_id = "p";
    model.model_id = "up";
    model.name = "M";
    model.enabled = true;
    // The saved pair equals the fixture's own members, so a fingerprint computed from them matches
    // the stored configuration.
    ASSERT_TRUE(config::update_config(*store, [&](config::AppConfig& c) {
                  c.providers = {provider};
                  c.models = {model};
                }).ok());
  }

  // Builds a log that qualifies as a sample. Tests then spoil one property at a time, so a
  // rejected sample has a single cause.
  config::RequestLog log_for(const std::string& fingerprint, const std::string& status = "success") {
    config::RequestLog log;
    log.performance_model_id = "m";
    log.performance_fingerprint = fingerprint;
    log.performance_context_tokens = 100;
    log.status = status;
    log.streaming = true;
    log.first_content_ms = 50;
    log.upstream_duration_ms = 400;
    log.output_tokens = 9;
    return log;
  }

  // A model with no entry counts as 0, the same as an empty list.
  std::size_t stored_samples() {
    const config::AppConfig c = config::read_config(*store);
    const auto it = c.performance_samples.find("m");
    return it == c.performance_samples.end() ? 0 : it->second.size();
  }

  // Declared before the store so that it is destroyed after the fixture's store pointer is
  // released.
  velmora::test_support::TempHome home;
  std::shared_ptr<config::ConfigStore> store;
  config::Provider provider;
  config::Model model;
};

TEST_F(RecordSampleTest, MatchingSampleIsStoredAndCounts) {
  const std::string fingerprint = config::performance_fingerprint(model, provider);
  ASSERT_TRUE(record_performance_sample(*store, log_for(fingerprint), false).ok());
  ASSERT_EQ(stored_samples(), 1u);
  // Asks for the same 100 context tokens the log carries. With one sample the duration is simply
  // its own 400 ms.
  const PerformanceStats s =
      compute_model_stats(config::read_config(*store), model, provider, 100, false, unix_millis_now());
  EXPECT_EQ(s.samples, 1u);
  EXPECT_EQ(s.duration_ms, 400.0);
  EXPECT_FALSE(s.stale);
}

TEST_F(RecordSampleTest, StaleFingerprintAndCancelledRequestsAddNothing) {
  // The attempt started before the provider's URL changed.
  config::Provider before = provider;
  before.base_url = "https://old.example/v1";
  // Discarding a sample still returns ok, so only the stored count tells whether it was kept.
  ASSERT_TRUE(record_performance_sample(*store, log_for(config::performance_fingerprint(model, before)), false).ok());
  const std::string fingerprint = config::performance_fingerprint(model, provider);
  ASSERT_TRUE(record_performance_sample(*store, log_for(fingerprint, "cancelled"), false).ok());
  config::RequestLog no_model = log_for(fingerprint);
  no_model.performance_model_id.clear();
  ASSERT_TRUE(record_performance_sample(*store, no_model, false).ok());
  EXPECT_EQ(stored_samples(), 0u);
}

TEST_F(RecordSampleTest, SubmittedSamplesFollowTheSameRuleThroughTheWriter) {
  const std::string fingerprint = config::performance_fingerprint(model, provider);
  config::Provider before = provider;
  before.base_url = "https://old.example/v1";
  {
    config::TelemetryWriter writer(store);
    // The loop index doubles as the duration, which makes order visible: of 0 to 34, the first
    // five are dropped and 5 to 34 remain.
    for (int i = 0; i < 35; ++i) {
      config::RequestLog log = log_for(fingerprint);
      log.upstream_duration_ms = static_cast<std::uint64_t>(i);
      submit_performance_sample(writer, log, false);
    }
    // These two come last on purpose. If they were accepted, the newest duration would be 400
    // instead of 34 and the oldest 7 instead of 5.
    submit_performance_sample(writer, log_for(config::performance_fingerprint(model, before)), false);
    submit_performance_sample(writer, log_for(fingerprint, "cancelled"), false);
    writer.flush();
  }
  const config::AppConfig c = config::read_config(*store);
  const std::vector<config::Sample>& samples = c.performance_samples.at("m");
  ASSERT_EQ(samples.size(), 30u);
  EXPECT_EQ(samples.front().duration_ms, 5u) << "the 30 newest, oldest first";
  EXPECT_EQ(samples.back().duration_ms, 34u);
}

// A sink whose every change fails, as a failed batch reports it.
class RefusingSink : public config::TelemetrySink {
 public:
  // The change runs on a throwaway config before the failure is reported, so any work inside it
  // still happens but nothing is saved.
  void submit_change(Change change, Done done) override {
    ++changes;
    config::AppConfig scratch;
    (void)change(scratch);
    if (done) done(Error::with_context("save Velmora configuration", make_error("disk I/O error")));
  }
  void submit_log(config::RequestLog, Done) override {}
  int changes = 0;
};

TEST_F(RecordSampleTest, ASubmittedSampleThatFailsIsPrintedOnce) {
  RefusingSink sink;
  const std::string fingerprint = config::performance_fingerprint(model, provider);
  ::testing::internal::CaptureStderr();
  submit_performance_sample(sink, log_for(fingerprint), false);
  submit_performance_sample(sink, log_for(fingerprint, "cancelled"), false);  // nothing to submit
  // The whole captured text is compared, so a second line from either submission would fail the
  // test.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Could not persist performance sample: save Velmora configuration: disk I/O error\n");
  // The cancelled log is filtered out before it reaches the sink; otherwise this would be 2.
  EXPECT_EQ(sink.changes, 1);
}

}  // namespace
}  // namespace velmora::routing
