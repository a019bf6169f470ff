// The change shapes against real database files: a change is stored before it
// is installed, a failed or throwing change leaves no trace, and concurrent
// changes lose nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "config/store/config_changes.h"
#include "support/store_support.h"

namespace velmora::config::test_support {
namespace {

using StoreChanges = StoreTest;

// Memory and the database row are read separately here, so a change that reached just one of them
// would fail one of the two port checks.
TEST_F(StoreChanges, ChangeIsStoredThenInstalled) {
  auto store = open();
  ASSERT_TRUE(commit_port(*store, 9600).ok());
  EXPECT_EQ(read_config(*store).port, 9600);
  EXPECT_EQ(stored_config(db()).port, 9600);

  // The callback's return value comes back in a Result<int>, while callbacks that return nothing
  // give a plain Status. The 42 must arrive unchanged after the save.
  Result<int> result = update_config(*store, [](AppConfig& config) {
    config.agent_selections["codex"] = "route-a";
    return 42;
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 42);
  // Comparing whole documents rather than one field also catches a value that was set in memory
  // but lost on its way to the row.
  EXPECT_EQ(stored_config(db()), read_config(*store));
}

// Each case runs a different kind of change against the same store while writes to app_meta fail.
// Because the baseline is taken once, a trace left by an early case would also show up in the
// later ones.
TEST_F(StoreChanges, FailedWriteLeavesMemoryAndRowUnchanged) {
  auto store = open();
  ASSERT_TRUE(commit_port(*store, 9600).ok());
  const AppConfig before = read_config(*store);
  // The row is kept as raw text, so even a rewrite with equal values but different formatting
  // would count as a change.
  const std::string stored_before = stored_config_text(db()).value();
  // This has to follow the first commit and both snapshots, since from here on a write to app_meta
  // is refused with the given message.
  fail_writes(db(), "app_meta", "disk refused");

  struct Case {
    const char* label;
    std::function<Status()> change;
  };
  // The lambdas run later, in the loop, when writes are already failing. Each returns a Status,
  // which lets one set of checks serve all four.
  const Case cases[] = {
      {"update_config", [&] { return commit_port(*store, 9700); }},
      {"record_route_event", [&] { return record_route_event(*store, event("lost")); }},
      {"performance settings",
       [&] {
         return commit_performance_settings(*store, PerformanceSettings{1, false, 60});
       }},
      // A sample that matches no model changes nothing, yet the document is still written.
      {"unmatched performance sample", [&] { return commit_performance_sample(*store, "no-such-model", Sample{}); }},
  };
  for (const Case& c : cases) {
    Status s = c.change();
    ASSERT_FALSE(s.ok()) << c.label;
    EXPECT_EQ(s.error().message, "save Velmora configuration") << c.label;
    // The error has two layers: the outer message names the operation and the cause carries the
    // database's own text. The assertion stops a null cause from being dereferenced on the next
    // line.
    ASSERT_TRUE(s.error().cause) << c.label;
    EXPECT_EQ(s.error().cause->message, "disk refused") << c.label;
    EXPECT_EQ(read_config(*store), before) << c.label;
    EXPECT_EQ(stored_config_text(db()), stored_before) << c.label;
  }
  // The same store object is used again instead of a reopened one, so anything a failed save left
  // open would surface in this commit.
  stop_failing_writes(db(), "app_meta");
  ASSERT_TRUE(commit_port(*store, 9700).ok()) << "the store works again";
  EXPECT_EQ(read_config(*store).port, 9700);
}

TEST_F(StoreChanges, InvalidUtf8IsAFailedSaveNotAReplacedText) {
  auto store = open();
  // The first case below indexes providers[0], so one provider must exist beforehand.
  ASSERT_TRUE(update_config(*store, [](AppConfig& config) { config.providers = {provider("p")}; }).ok());
  const AppConfig before = read_config(*store);
  const std::string stored_before = stored_config_text(db()).value();
  struct Case {
    const char* label;
    std::function<void(AppConfig&)> change;
  };
  // Each case breaks UTF-8 differently. 0xE9 announces a three-byte character but the string ends
  // there, 0xFF can never occur in UTF-8, and 0xE2 0x82 are two bytes of a three-byte sequence.
  const Case cases[] = {
      {"a value", [](AppConfig& c) { c.providers[0].name = "Caf\xE9"; }},
      {"a map key",
       [](AppConfig& c) {
         // The literal is split because a hex escape takes in every hex digit that follows.
         // Written as one string, the "a" of "agent" would become part of the escape.
         c.agent_selections
             ["\xFF"
              "agent"] = "route";
       }},
      {"a truncated sequence", [](AppConfig& c) { c.install_id += "\xE2\x82"; }},
  };
  for (const Case& c : cases) {
    Status s = update_config(*store, c.change);
    ASSERT_FALSE(s.ok()) << c.label;
    // This message differs from the one for a refused database write, so callers can tell bad text
    // from a storage failure.
    EXPECT_EQ(s.error().message, "the configuration holds text that is not valid UTF-8") << c.label;
    EXPECT_EQ(read_config(*store), before) << c.label;
    EXPECT_EQ(stored_config_text(db()), stored_before) << c.label;
  }
}

TEST_F(StoreChanges, ThrowingChangeIsAnErrorAndNeverHalfApplied) {
  auto store = open();
  const AppConfig before = read_config(*store);
  const std::string stored_before = stored_config_text(db()).value();
  Status s = update_config(*store, [](AppConfig& config) {
    // Both edits come before the throw. If the callback worked directly on the live configuration,
    // port 1 and the extra provider would remain visible afterwards.
    config.port = 1;
    config.providers.push_back(provider("half"));
    throw std::runtime_error("change blew up");
  });
  ASSERT_FALSE(s.ok());
  // The exception's text only has to appear somewhere in the message, so wording around it may
  // change freely.
  EXPECT_NE(s.error().message.find("change blew up"), std::string::npos);
  EXPECT_EQ(read_config(*store), before);
  EXPECT_EQ(stored_config_text(db()), stored_before);

  Status t = update_config_with_credential(
      *store, [](AppConfig&) -> Status { throw std::logic_error("also bad"); }, std::nullopt);
  ASSERT_FALSE(t.ok());

  // A thrown value that is no std::exception is an error too, never an escape.
  struct Case {
    const char* label;
    std::function<Status()> change;
  };
  // The thrown types are int and const char*, which a handler for std::exception does not catch.
  // Two cases also change the port first, so a partly applied change would be noticed.
  const Case others[] = {
      {"update_config",
       [&] {
         return update_config(*store, [](AppConfig& c) {
           c.port = 2;
           throw 42;
         });
       }},
      {"update_config with a result",
       [&]() -> Status {
         // The explicit int return type is needed because a body that only throws would be deduced
         // as void and would not exercise the form that returns a result.
         Result<int> r = update_config(*store, [](AppConfig&) -> int { throw "not an exception"; });
         return r.ok() ? ok_status() : Status(r.error());
       }},
      {"update_config_with_credential",
       [&] {
         return update_config_with_credential(
             *store,
             [](AppConfig& c) -> Status {
               c.port = 3;
               throw 7;
             },
             std::nullopt);
       }},
  };
  for (const Case& c : others) {
    Status s2 = c.change();
    ASSERT_FALSE(s2.ok()) << c.label;
    // Such a value has no what() to quote, so a fixed text takes its place in all three forms.
    EXPECT_EQ(s2.error().message, "configuration change failed: unknown exception") << c.label;
    EXPECT_EQ(read_config(*store), before) << c.label;
    EXPECT_EQ(stored_config_text(db()), stored_before) << c.label;
  }
  // Not poisoned: reads and changes go on.
  ASSERT_TRUE(commit_port(*store, 9999).ok());
  EXPECT_EQ(read_config(*store).port, 9999);
}

TEST_F(StoreChanges, RouteEventsKeepThe250Newest) {
  auto store = open();
  ASSERT_TRUE(update_config(*store, [](AppConfig& config) {
                // Events are kept newest first, so this fills the list to its limit with e0 in
                // front and e249 as the oldest.
                for (int i = 0; i < 250; ++i) config.events.push_back(event("e" + std::to_string(i)));
              }).ok());
  ASSERT_TRUE(record_route_event(*store, event("newest")).ok());
  AppConfig config = read_config(*store);
  // Recording one more would make 251, so e249 is dropped from the back and e0 moves to index 1.
  ASSERT_EQ(config.events.size(), 250u);
  EXPECT_EQ(config.events.front().id, "newest");
  EXPECT_EQ(config.events[1].id, "e0");
  EXPECT_EQ(config.events.back().id, "e248") << "the former oldest is gone";
  EXPECT_EQ(stored_config(db()).events, config.events);
}

TEST_F(StoreChanges, SamplesKeepThe30NewestOfMatchingFingerprints) {
  auto store = open();
  ASSERT_TRUE(update_config(*store, [](AppConfig& config) {
                config.providers = {provider("p")};
                config.models = {model("m", "p")};
              }).ok());
  AppConfig config = read_config(*store);
  // Samples run the other way from events, with the newest at the end. Of the 31 values 0 to 30,
  // the first is dropped, leaving 1 to 30.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(commit_performance_sample(*store, "m", sample_for(config, "m", i)).ok());
  std::vector<Sample> samples = read_config(*store).performance_samples.at("m");
  ASSERT_EQ(samples.size(), 30u);
  EXPECT_EQ(samples.front().at, 1);
  EXPECT_EQ(samples.back().at, 30);
  EXPECT_EQ(stored_config(db()).performance_samples, read_config(*store).performance_samples);
}

// Six writers make 15 changes each while two readers take copies. Failures are counted in an
// atomic and checked on the main thread after all threads have joined.
TEST_F(StoreChanges, ConcurrentChangesLoseNothing) {
  auto store = open();
  constexpr int kWriters = 6;
  constexpr int kEach = 15;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        AppConfig c = read_config(*store);
        // Every copy is whole: agents and events grow together in each change.
        if (c.agent_selections.size() != c.events.size()) failures.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The index w is captured by value because the loop moves on while the thread runs; the other
    // captures outlive the joins below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // No two changes share a key, so each one must add exactly one map entry. Two changes
        // built on the same old copy would lose one of them.
        std::string key = "agent-" + std::to_string(w) + "-" + std::to_string(i);
        Status s = update_config(*store, [&](AppConfig& config) {
          config.agent_selections[key] = key;
          config.events.insert(config.events.begin(), event(key));
        });
        if (!s.ok()) failures.fetch_add(1);
      }
    });
  }
  // Order matters: readers loop until done is set, so joining them first would hang, and setting
  // done earlier would end the reads while writers still run.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  AppConfig final_config = read_config(*store);
  // Six times 15 gives 90. The braces accept the int product because it is a constant expression
  // that fits size_t.
  EXPECT_EQ(final_config.agent_selections.size(), size_t{kWriters * kEach});
  EXPECT_EQ(final_config.events.size(), size_t{kWriters * kEach});
  EXPECT_EQ(stored_config(db()), final_config);
}

TEST_F(StoreChanges, NamedChangesSetWhatTheySay) {
  auto store = open();
  std::vector<Entry> catalog = {Entry{"model/m", "p/upstream", "Model m"}};
  // Connecting an agent fills three maps under its name: the selection, the catalog and the
  // auto-connect flag.
  ASSERT_TRUE(commit_agent_connection(*store, "codex", "route-a", catalog).ok());
  AppConfig c = read_config(*store);
  EXPECT_EQ(c.agent_selections.at("codex"), "route-a");
  EXPECT_EQ(c.agent_catalogs.at("codex"), catalog);
  EXPECT_TRUE(c.agent_auto_connect.at("codex"));

  // Restoring an empty selection keeps the key with an empty string as its value. Removing the
  // entry would make the at() call below throw.
  ASSERT_TRUE(commit_agent_selection_restore(*store, "codex", "").ok());
  ASSERT_TRUE(commit_agent_auto_connect_restore(*store, "codex").ok());
  c = read_config(*store);
  EXPECT_EQ(c.agent_selections.at("codex"), "");
  EXPECT_FALSE(c.agent_auto_connect.at("codex"));

  // Reconnecting sets the catalog and the flag but creates no selection, unlike the connection
  // above.
  ASSERT_TRUE(commit_agent_reconnect(*store, "claude", catalog).ok());
  c = read_config(*store);
  EXPECT_TRUE(c.agent_auto_connect.at("claude"));
  EXPECT_EQ(c.agent_catalogs.at("claude"), catalog);
  EXPECT_EQ(c.agent_selections.count("claude"), 0u);

  CustomAgent first{std::nullopt, std::nullopt, {}, std::nullopt, "one", "One", "one-cli"};
  CustomAgent second{std::nullopt, std::nullopt, {}, std::nullopt, "two", "Two", "two-cli"};
  ASSERT_TRUE(commit_custom_agent_save(*store, first).ok());
  ASSERT_TRUE(commit_custom_agent_save(*store, second).ok());
  // The id stays "one", so this save replaces the earlier entry instead of adding a third. The
  // order goes from one, two to two, one.
  first.name = "One again";
  ASSERT_TRUE(commit_custom_agent_save(*store, first).ok());
  c = read_config(*store);
  ASSERT_EQ(c.custom_agents.size(), 2u);
  EXPECT_EQ(c.custom_agents[0].id, "two");
  EXPECT_EQ(c.custom_agents[1].name, "One again") << "a saved agent moves to the end";

  // The commit takes the whole settings struct, so it starts from the current values and alters
  // one field. The policy below is handled the same way.
  GatewaySettings gateway = c.gateway;
  gateway.max_attempts = 2;
  ASSERT_TRUE(commit_gateway_settings(*store, gateway).ok());
  RoutingPolicy policy = c.policy;
  policy.prefer_local = true;
  ASSERT_TRUE(commit_policy_save(*store, policy).ok());
  ASSERT_TRUE(commit_provider_import(*store, provider("imported")).ok());
  c = read_config(*store);
  EXPECT_EQ(c.gateway.max_attempts, 2u);
  EXPECT_TRUE(c.policy.prefer_local);
  ASSERT_EQ(c.providers.size(), 1u);
  EXPECT_EQ(c.providers[0].id, "imported");
  EXPECT_EQ(stored_config(db()), c);
}

}  // namespace
}  // namespace velmora::config::test_support
