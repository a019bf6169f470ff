// The store's change functions and the configuration lock, without a database.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/store/config_changes.h"
#include "config/store/config_lock.h"
#include "config/store/migrations.h"
#include "support/store_support.h"

namespace velmora::config::test_support {
namespace {

// Both models sit on provider "p" but "n" is built with a different third argument, so a sample
// made for "n" must not pass as one for "m". Clearing the one provider leaves both models without
// theirs.
AppConfig with_models() {
  AppConfig config = fresh_app_config();
  config.providers = {provider("p")};
  config.models = {model("m", "p"), model("n", "p", "other-upstream")};
  return config;
}

TEST(PerformanceSample, StoredOnlyForTheModelsCurrentFingerprint) {
  struct Case {
    const char* label;
    std::function<void(AppConfig&, Sample&)> arrange;
    std::string model_id;
    bool stored;
  };
  // Each arrange step runs after the sample was taken, so it stands for a configuration edited
  // between measuring and storing. The last case leaves the configuration alone and swaps the
  // sample instead.
  const Case cases[] = {
      {"matching", [](AppConfig&, Sample&) {}, "m", true},
      {"unknown model", [](AppConfig&, Sample&) {}, "gone", false},
      {"provider missing", [](AppConfig& c, Sample&) { c.providers.clear(); }, "m", false},
      {"base url changed since", [](AppConfig& c, Sample&) { c.providers[0].base_url = "https://other/v1"; }, "m",
       false},
      {"model api type changed since", [](AppConfig& c, Sample&) { c.models[0].api_type = "responses"; }, "m", false},
      {"fingerprint of another model", [](AppConfig& c, Sample& s) { s = sample_for(c, "n", 5); }, "m", false},
  };
  for (const Case& c : cases) {
    AppConfig config = with_models();
    // Taken before arrange, so the sample carries the fingerprint of the unedited configuration.
    Sample sample = sample_for(config, "m", 5);
    c.arrange(config, sample);
    // No model has this id. A stored sample must sweep the entry out, while a refused one must
    // leave even this in place.
    config.performance_samples["deleted-model"] = {sample};
    // Copied after arrange and the stale entry, so the comparison below shows only what
    // add_performance_sample did.
    const AppConfig before = config;
    EXPECT_EQ(add_performance_sample(config, c.model_id, sample), c.stored) << c.label;
    if (c.stored) {
      EXPECT_EQ(config.performance_samples.at(c.model_id).back(), sample) << c.label;
      EXPECT_EQ(config.performance_samples.count("deleted-model"), 0u) << c.label << ": pruned";
    } else {
      EXPECT_EQ(config, before) << c.label << ": nothing changes, stale entries stay";
    }
  }
}

TEST(PerformanceSample, KeepsTheThirtyNewestInArrivalOrder) {
  AppConfig config = with_models();
  for (int i = 0; i < 30; ++i) config.performance_samples["m"].push_back(sample_for(config, "m", i));
  config.performance_samples["n"] = {sample_for(config, "n", 1)};
  // The list already holds at = 0 to 29. The 31st sample, at = 100, pushes out the oldest, at = 0,
  // which leaves 1 to 29 and then 100.
  ASSERT_TRUE(add_performance_sample(config, "m", sample_for(config, "m", 100)));
  const std::vector<Sample>& samples = config.performance_samples.at("m");
  ASSERT_EQ(samples.size(), 30u);
  EXPECT_EQ(samples.front().at, 1);
  EXPECT_EQ(samples.back().at, 100);
  EXPECT_EQ(config.performance_samples.at("n").size(), 1u) << "other live models keep theirs";
}

TEST(StartupMigrations, PerformanceSettingsOnlyFromVersionZero) {
  AppConfig config = fresh_app_config();
  config.performance_settings = PerformanceSettings{0, false, 90};
  EXPECT_TRUE(migrate_performance_settings(config));
  EXPECT_EQ(config.performance_settings, (PerformanceSettings{1, true, 30}));
  // With 2 in the first field the migration must return false and keep the false and 90 that it
  // overwrote when that field was 0.
  config.performance_settings = PerformanceSettings{2, false, 90};
  EXPECT_FALSE(migrate_performance_settings(config));
  EXPECT_EQ(config.performance_settings, (PerformanceSettings{2, false, 90}));
}

TEST(StartupMigrations, ToolSupportTurnsOnForEveryModel) {
  AppConfig config = with_models();
  // The models from the helper already support tools, so the migration reports no change; it
  // returns true only once one of them has been turned off.
  EXPECT_FALSE(migrate_tool_support(config)) << "nothing to do";
  config.models[1].supports_tools = false;
  EXPECT_TRUE(migrate_tool_support(config));
  EXPECT_TRUE(config.models[0].supports_tools);
  EXPECT_TRUE(config.models[1].supports_tools);
}

TEST(StartupMigrations, EventBecomesABareRequestLog) {
  RouteEvent e = event("ev", false);
  RequestLog log = request_log_from_event(e);
  // Fields not set below keep their defaults, so the whole-object comparison also fails if the
  // conversion fills in anything more.
  RequestLog expected;
  expected.id = "ev";
  expected.created_at = e.created_at;
  expected.agent = "Unknown agent";
  expected.endpoint = e.endpoint;
  expected.provider_name = e.provider_name;
  expected.model_name = e.model_name;
  expected.source = e.source;
  expected.reason = e.reason;
  expected.status = "error";
  EXPECT_EQ(log, expected) << "estimates are not carried over";
  EXPECT_EQ(request_log_from_event(event("ok", true)).status, "success");
}

TEST(ConfigLock, SnapshotsStayWholeAndUnchanged) {
  AppConfig initial = fresh_app_config();
  ConfigLock lock(initial);
  std::shared_ptr<const AppConfig> held = lock.snapshot();
  {
    ConfigLock::Writer writer = lock.begin_write();
    // The edit goes into a copy, and install replaces the current configuration as a whole, so the
    // object that held points to is not touched.
    AppConfig next = writer.current();
    next.port = 1;
    writer.install(std::move(next));
  }
  EXPECT_EQ(held->port, initial.port) << "a reader's snapshot never changes under it";
  EXPECT_EQ(lock.snapshot()->port, 1);
}

// Freeing a large configuration takes a gateway I/O thread hundreds of
// microseconds: a reader that lets its snapshot go after an install must not
// be the one to free it.
TEST(ConfigLock, AReplacedConfigurationIsFreedByTheNextInstallNotItsLastReader) {
  ConfigLock lock(fresh_app_config());
  std::shared_ptr<const AppConfig> held = lock.snapshot();
  // A weak pointer does not keep the configuration alive, so expired() tells when it was really
  // freed.
  const std::weak_ptr<const AppConfig> first = held;
  // The writer is local to the lambda, so each install gives up its write access before the next
  // one begins.
  auto install_port = [&](std::uint16_t port) {
    ConfigLock::Writer writer = lock.begin_write();
    AppConfig next = writer.current();
    next.port = port;
    writer.install(std::move(next));
  };
  install_port(1);
  // This drops the last handle the test has on the first configuration; from here only the lock
  // can be keeping it alive.
  held.reset();
  EXPECT_FALSE(first.expired()) << "the last reader freed the replaced configuration";
  // The temporary snapshot is gone at the end of this statement, so the test does not own the
  // second configuration either. Installing port 2 then replaces the second and must release the
  // first.
  const std::weak_ptr<const AppConfig> second = lock.snapshot();
  install_port(2);
  EXPECT_TRUE(first.expired()) << "the next install keeps only the configuration it replaced";
  EXPECT_FALSE(second.expired());
  EXPECT_EQ(lock.snapshot()->port, 2);
}

TEST(ConfigLock, WritersAreNotStarvedByReaders) {
  ConfigLock lock(fresh_app_config());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Relaxed order is enough, since the flag only ends the loop and publishes no other data.
      while (!stop.load(std::memory_order_relaxed)) {
        // The temporary shared pointer lives until the copy is complete, so an install in the
        // meantime cannot free the source.
        AppConfig copy = *lock.snapshot();
        (void)copy;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    ConfigLock::Writer writer = lock.begin_write();
    AppConfig next = writer.current();
    next.port = static_cast<std::uint16_t>(i);
    writer.install(std::move(next));
  }
  // Measured before the readers are told to stop, so the time to join them does not count against
  // the writers.
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(lock.snapshot()->port, 199);
  // 200 installs in 5 seconds allow 25 ms each on average, with four readers taking snapshots
  // without pause.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace velmora::config::test_support
