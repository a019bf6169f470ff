// The changes that run the save rules and the deletes, against real database
// files, with the provider key moves that share their transaction.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/store/credentials.h"
#include "config/store/provider_import_change.h"
#include "config/store/save_changes.h"
#include "support/store_support.h"

namespace velmora::config::test_support {
namespace {

using SaveChanges = StoreTest;

// A refused save must leave both the store's view and the database file as they were. Accepted
// saves append a new id and overwrite a known one at its position.
TEST_F(SaveChanges, ModelSaveReportsValidationAndKeepsTheConfig) {
  auto store = open();
  ASSERT_TRUE(update_config(*store, [](AppConfig& config) { config.providers = {provider("p")}; }).ok());
  const AppConfig before = read_config(*store);
  // Names a provider that the config does not hold, which is the rule this save breaks.
  Model orphan = model("m", "missing-provider");
  Status s = commit_model_save(*store, orphan);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Select an existing provider");
  EXPECT_EQ(read_config(*store), before);
  // Reads the file apart from the store, so a change that reached only one of the two would show.
  EXPECT_EQ(stored_config(db()), before);

  ASSERT_TRUE(commit_model_save(*store, model("m", "p", "first")).ok());
  ASSERT_TRUE(commit_model_save(*store, model("n", "p", "second")).ok());
  // Same id as the first save with another upstream model, so the list stays at two entries and
  // "m" keeps index 0.
  ASSERT_TRUE(commit_model_save(*store, model("m", "p", "renamed-upstream")).ok());
  AppConfig after = read_config(*store);
  ASSERT_EQ(after.models.size(), 2u);
  EXPECT_EQ(after.models[0].model_id, "renamed-upstream") << "replaced in place";
  EXPECT_EQ(after.models[1].id, "n");
}

// The deleted model is referenced from the route's list, its settings, its own automatic policy
// and the global policy. A reference left behind would point to a model that no longer exists.
TEST_F(SaveChanges, ModelDeleteClearsEveryReference) {
  auto store = open();
  ASSERT_TRUE(update_config(*store, [](AppConfig& config) {
                config.providers = {provider("p")};
                config.models = {model("m", "p"), model("keep", "p")};
                RouteRule route;
                route.id = "r";
                route.name = "R";
                route.strategy = "round_robin";
                // "m" appears twice, so removing only the first match would leave ["keep", "m"]
                // and fail below.
                route.model_ids = {"m", "keep", "m"};
                route.model_settings["m"] = RouteModelSettings{1, 1};
                route.model_settings["keep"] = RouteModelSettings{2, 2};
                // Starts from the config's own policy so that only the baseline differs from it.
                RoutingPolicy automatic = config.policy;
                automatic.savings_baseline_model_id = "m";
                route.automatic_policy = automatic;
                config.routes = {route};
                config.policy.savings_baseline_model_id = "m";
              }).ok());
  ASSERT_TRUE(commit_model_delete(*store, "m").ok());
  AppConfig c = read_config(*store);
  ASSERT_EQ(c.models.size(), 1u);
  EXPECT_EQ(c.routes[0].model_ids, std::vector<std::string>{"keep"});
  EXPECT_EQ(c.routes[0].model_settings.count("m"), 0u);
  EXPECT_EQ(c.routes[0].model_settings.count("keep"), 1u);
  EXPECT_FALSE(c.routes[0].automatic_policy->savings_baseline_model_id.has_value());
  EXPECT_FALSE(c.policy.savings_baseline_model_id.has_value());
  EXPECT_EQ(stored_config(db()), c);
}

TEST_F(SaveChanges, RouteSaveAndDelete) {
  auto store = open();
  ASSERT_TRUE(update_config(*store, [](AppConfig& config) {
                config.providers = {provider("p")};
                config.models = {model("m", "p")};
              }).ok());
  RouteRule route;
  route.id = "fast";
  route.name = "Fast";
  route.strategy = "fixed";
  route.enabled = true;
  route.model_ids = {"m"};
  route.model_settings["m"] = RouteModelSettings{0, 1};
  ASSERT_TRUE(commit_route_save(*store, route, std::nullopt, true).ok());
  EXPECT_EQ(read_config(*store).routes.size(), 1u);
  // Repeating the creating call is refused, unlike a model save, which replaces an entry with the
  // same id.
  Status dup = commit_route_save(*store, route, std::nullopt, true);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "Route ID already exists");
  ASSERT_TRUE(commit_route_delete(*store, "fast").ok());
  EXPECT_TRUE(read_config(*store).routes.empty());
  EXPECT_TRUE(stored_config(db()).routes.empty());
}

// Each test starts with provider "old" and its key already stored. The key is passed with blanks
// around it, so later comparisons with "sk-old-key" also depend on the trimming.
class ProviderKeys : public StoreTest {
 protected:
  void SetUp() override {
    store_ = open();
    ASSERT_TRUE(commit_provider_save(*store_, provider("old"), std::nullopt, true, false, "  sk-old-key  ").ok());
  }
  std::shared_ptr<ConfigStore> store_;
};

TEST_F(ProviderKeys, NewProviderStoresTheTrimmedKey) {
  EXPECT_EQ(get_credential(*store_, "provider:old"), "sk-old-key");
  EXPECT_EQ(read_config(*store_).providers.size(), 1u);
}

TEST_F(ProviderKeys, RenameWithoutKeyMovesTheStoredValue) {
  // The value as it lies in the row, before any decoding; comparing it after the rename shows that
  // the key was moved, not stored anew.
  const std::string sealed = stored_credential(db(), "provider:old").value();
  // A rename passes the previous id and false for the flag that is true when a provider is
  // created. An empty key means that none was entered.
  ASSERT_TRUE(commit_provider_save(*store_, provider("new"), std::string("old"), false, false, "").ok());
  EXPECT_EQ(stored_credential(db(), "provider:old"), std::nullopt);
  EXPECT_EQ(stored_credential(db(), "provider:new"), sealed) << "moved as stored";
  EXPECT_EQ(get_credential(*store_, "provider:new"), "sk-old-key") << "readable under its new account";
}

// The target account can hold a leftover row although no provider has that id. The moved key must
// replace it, and a newly entered key must win over both.
TEST_F(ProviderKeys, RenameOntoAnOccupiedAccountReplacesIt) {
  store_raw_credential(db(), "provider:new", "stale");
  ASSERT_TRUE(commit_provider_save(*store_, provider("new"), std::string("old"), false, false, "").ok());
  EXPECT_EQ(get_credential(*store_, "provider:new"), "sk-old-key");

  store_raw_credential(db(), "provider:newer", "stale");
  ASSERT_TRUE(commit_provider_save(*store_, provider("newer"), std::string("new"), false, false, "sk-fresh").ok());
  EXPECT_EQ(get_credential(*store_, "provider:newer"), "sk-fresh");
  // The account left behind is cleared even when the new key makes its old value unnecessary.
  EXPECT_EQ(stored_credential(db(), "provider:new"), std::nullopt);
}

// Having nothing to move is no error, and it must not leave an empty row under the new account.
TEST_F(ProviderKeys, RenameWithoutStoredKeyCreatesNoRow) {
  ASSERT_TRUE(commit_provider_save(*store_, provider("keyless"), std::nullopt, true, false, "").ok());
  ASSERT_TRUE(commit_provider_save(*store_, provider("keyless2"), std::string("keyless"), false, false, "").ok());
  EXPECT_EQ(stored_credential(db(), "provider:keyless2"), std::nullopt);
}

// A key of only blanks counts as not entered: it neither clears nor rewrites the stored one, while
// the other edits are still saved.
TEST_F(ProviderKeys, SameIdWithBlankKeyChangesNoCredential) {
  const Rows before = all_credentials(db());
  Provider edited = provider("old");
  edited.name = "Renamed display";
  ASSERT_TRUE(commit_provider_save(*store_, edited, std::string("old"), false, false, " \t ").ok());
  EXPECT_EQ(all_credentials(db()), before);
  EXPECT_EQ(read_config(*store_).providers[0].name, "Renamed display");
}

TEST_F(ProviderKeys, RuleFailureWritesNothing) {
  const Rows before = all_credentials(db());
  // Keeps the raw text, so even a rewrite with equal meaning but different bytes would be noticed.
  const std::string stored_before = stored_config_text(db()).value();
  // The previous id is unknown. A key is passed too, so a credential written ahead of the rule
  // check would show.
  Status s = commit_provider_save(*store_, provider("x"), std::string("gone"), false, false, "sk-x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Provider no longer exists");
  EXPECT_EQ(all_credentials(db()), before);
  EXPECT_EQ(stored_config_text(db()), stored_before);
}

TEST_F(ProviderKeys, FailingConfigUpsertRollsTheKeyMoveBack) {
  // With the target occupied, the rename has two rows to restore, the source and the one it
  // overwrites.
  store_raw_credential(db(), "provider:new", "already-there");
  const Rows before = all_credentials(db());
  const AppConfig config_before = read_config(*store_);
  // The config document is written to this table, so refusing it fails the save after the key has
  // moved.
  fail_writes(db(), "app_meta", "config write refused");
  Status s = commit_provider_save(*store_, provider("new"), std::string("old"), false, false, "sk-new");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "config write refused") << "SQLite's own message, no context";
  EXPECT_EQ(all_credentials(db()), before);
  EXPECT_EQ(get_credential(*store_, "provider:old"), "sk-old-key");
  EXPECT_EQ(read_config(*store_), config_before);
}

// Walks the failure point through the rename one write at a time, and after each failure expects
// rows, document and memory to be unchanged.
TEST_F(ProviderKeys, EveryFailingStatementOfARenameLeavesEverythingAsBefore) {
  store_raw_credential(db(), "provider:new", "already-there");
  const Rows before = all_credentials(db());
  const std::string stored_before = stored_config_text(db()).value();
  const AppConfig memory_before = read_config(*store_);
  install_fault_counter(db(), {"app_meta", "credentials"});

  int failures = 0;
  // Each round fails a later write until the save gets through. If the rename makes four writes, n
  // = 1 to 4 fail and n = 5 succeeds. The bound of 12 only ends the loop should no round succeed.
  for (int n = 1; n <= 12; ++n) {
    arm_fault(db(), n);
    Status s = commit_provider_save(*store_, provider("new"), std::string("old"), false, false, "sk-new");
    // The successful save stays committed, and the checks after the loop look at its result.
    if (s.ok()) break;
    ++failures;
    EXPECT_EQ(s.error().message, "injected fault") << "write " << n;
    EXPECT_EQ(all_credentials(db()), before) << "write " << n;
    EXPECT_EQ(stored_config_text(db()), stored_before) << "write " << n;
    EXPECT_EQ(read_config(*store_), memory_before) << "write " << n;
  }
  EXPECT_GE(failures, 4) << "copy, delete, key store and config upsert each failed once";
  EXPECT_EQ(get_credential(*store_, "provider:new"), "sk-new");
  EXPECT_EQ(stored_credential(db(), "provider:old"), std::nullopt);
  EXPECT_EQ(read_config(*store_).providers[0].id, "new");
}

TEST_F(ProviderKeys, DeleteRemovesProviderModelsAndKeyTogether) {
  // "other" belongs to a provider that is not configured, which shows that the delete picks models
  // by provider id and does not sweep up the rest.
  ASSERT_TRUE(update_config(*store_, [](AppConfig& c) { c.models = {model("m", "old"), model("other", "x")}; }).ok());
  ASSERT_TRUE(commit_provider_delete(*store_, "old").ok());
  AppConfig c = read_config(*store_);
  EXPECT_TRUE(c.providers.empty());
  ASSERT_EQ(c.models.size(), 1u);
  EXPECT_EQ(c.models[0].id, "other");
  EXPECT_EQ(stored_credential(db(), "provider:old"), std::nullopt);

  // A later provider with the same id starts without a key.
  ASSERT_TRUE(commit_provider_save(*store_, provider("old"), std::nullopt, true, false, "").ok());
  // A row left by the delete would silently give its key to the new provider.
  EXPECT_EQ(get_credential(*store_, "provider:old"), std::nullopt);
}

// A delete reports the general save message whichever write failed, whereas the provider saves
// above pass on SQLite's own message.
TEST_F(ProviderKeys, FailedDeleteKeepsProviderAndKey) {
  const AppConfig before = read_config(*store_);
  struct Case {
    const char* label;
    const char* table;
    const char* message;
  };
  for (const Case& c : {Case{"key delete fails", "credentials", "save Velmora configuration"},
                        Case{"config upsert fails", "app_meta", "save Velmora configuration"}}) {
    fail_writes(db(), c.table, "refused");
    Status s = commit_provider_delete(*store_, "old");
    ASSERT_FALSE(s.ok()) << c.label;
    EXPECT_EQ(s.error().message, c.message) << c.label;
    EXPECT_EQ(read_config(*store_), before) << c.label;
    EXPECT_EQ(get_credential(*store_, "provider:old"), "sk-old-key") << c.label;
    // Lifts the refusal before the next case; otherwise the credentials table would still refuse
    // and the config write would not be what is tested.
    stop_failing_writes(db(), c.table);
  }
}

// This provider has no key row to remove, so the failure has to come from the transaction itself
// and must still be reported as a failed save.
TEST_F(ProviderKeys, DeleteOnALockedDatabaseIsAFailedSaveEvenWithoutAKey) {
  ASSERT_TRUE(commit_provider_save(*store_, provider("keyless"), std::nullopt, true, false, "").ok());
  const AppConfig before = read_config(*store_);
  sqlite::Connection holder = raw_connection(db());
  // An immediate transaction takes the write lock at once, without writing anything, and SQLite
  // allows one writer at a time.
  ASSERT_TRUE(sqlite::begin(holder, sqlite::TransactionMode::immediate).ok());
  Status s = commit_provider_delete(*store_, "keyless");
  // Released before the assertions, so an early return cannot leave the lock held.
  sqlite::rollback_quietly(holder);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "save Velmora configuration");
  // Fatal, because the next line dereferences the cause.
  ASSERT_TRUE(s.error().cause);
  EXPECT_EQ(s.error().cause->message, "database is locked");
  EXPECT_EQ(read_config(*store_), before);
  EXPECT_EQ(stored_config(db()), before);
}

TEST_F(ProviderKeys, FailingSaveAfterTheKeyStepRollsBackKeyRowAndMemory) {
  const Rows keys_before = all_credentials(db());
  const std::string stored_before = stored_config_text(db()).value();
  const AppConfig memory_before = read_config(*store_);
  // In WAL mode a reader no longer keeps COMMIT from taking the file: the
  // document's upsert, after the key step, fails instead.
  fail_writes(db(), "app_meta", "document refused");

  Status s = commit_provider_save(*store_, provider("renamed"), std::string("old"), false, false, "sk-new");
  // Lifted before the checks so that only the save under test meets the refusal.
  stop_failing_writes(db(), "app_meta");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "document refused") << "SQLite's own message";
  EXPECT_EQ(all_credentials(db()), keys_before);
  EXPECT_EQ(stored_config_text(db()), stored_before);
  EXPECT_EQ(read_config(*store_), memory_before);
  EXPECT_EQ(get_credential(*store_, "provider:old"), "sk-old-key");
}

TEST_F(ProviderKeys, SaveRefusesAProviderThatBreaksTheRules) {
  const Rows keys_before = all_credentials(db());
  const std::string stored_before = stored_config_text(db()).value();
  struct Case {
    const char* label;
    Provider provider;
    const char* message;
  };
  // Accounts are named "provider:" plus the id, so an id with a colon would blur that form. The
  // last URL is plain HTTP to a host that is not loopback. Each case also passes a key, to show
  // that the rules run before any credential is written.
  const Case cases[] = {
      {"untrimmed id", provider(" spaced "), "Provider ID may contain only letters, numbers, hyphens and underscores"},
      {"account-like id", provider("x:y"), "Provider ID may contain only letters, numbers, hyphens and underscores"},
      {"plain HTTP", provider("plain", "http://api.example.com"), "Provider URL must use HTTPS or loopback HTTP"},
  };
  for (const Case& c : cases) {
    Status s = commit_provider_save(*store_, c.provider, std::nullopt, true, false, "sk-x");
    ASSERT_FALSE(s.ok()) << c.label;
    EXPECT_EQ(s.error().message, c.message) << c.label;
    EXPECT_EQ(all_credentials(db()), keys_before) << c.label;
    EXPECT_EQ(stored_config_text(db()), stored_before) << c.label;
  }
}

// Commits a row at a time on its own connection until it is destroyed (at
// most a minute), as the telemetry writer does beside every command.
class CommittingWriter {
 public:
  // The path is captured by value because the thread may outlive the argument it was given as.
  explicit CommittingWriter(const std::filesystem::path& db)
      : thread_([this, db] {
          sqlite::Connection c = raw_connection(db);
          // Ends without a commit; the test's check on commits() then reports it.
          if (!c.set_busy_timeout(std::chrono::seconds(5)).ok()) return;
          const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
          for (int i = 0; !stop_ && std::chrono::steady_clock::now() < until; ++i) {
            // No transaction is opened around the insert, so each one commits on its own. The
            // counter in the id keeps the rows distinct.
            if (sqlite::execute_bound(c, "INSERT INTO request_logs (id, created_at, data) VALUES (?1, '', '{}')",
                                      "row-" + std::to_string(i))
                    .ok()) {
              // Counts only inserts that went through; a failed one is passed over and the loop
              // goes on.
              ++commits_;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~CommittingWriter() {
    // Set before joining, or the join would wait until the minute is up.
    stop_ = true;
    thread_.join();
  }
  int commits() const { return commits_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> commits_{0};
  // Declared last, so the flag and the counter exist before the thread that uses them starts.
  std::thread thread_;
};

// A first key save reads the credentials before it writes (is any value
// sealed under a lost key?). Another connection committing in between must
// make the save wait its busy time, never fail it at once as "database is
// locked".
TEST_F(SaveChanges, FirstKeySavesBesideACommittingWriterWaitInsteadOfFailing) {
  auto store = open();
  const std::filesystem::path key_file = home_.data_dir() / "credential.key";
  sqlite::Connection reset = raw_connection(db());
  // This connection competes with the writer as well, so its own delete needs time to wait for the
  // lock.
  ASSERT_TRUE(reset.set_busy_timeout(std::chrono::seconds(5)).ok());
  // Failures are collected instead of asserted at once, so the report shows how many trials were
  // hit and which kind of save they used.
  std::vector<std::string> failures;
  int trials = 0;
  {
    // The inner block ends the writer before the final checks run.
    CommittingWriter writer(db());
    // At least 40 trials, and more while the writer has not yet committed
    // (on a loaded machine its thread may not have run during the first ones).
    for (; trials < 40 || (writer.commits() == 0 && trials < 400); ++trials) {
      const int trial = trials;
      // Each trial is a first save again: no key file and no sealed value.
      std::filesystem::remove(key_file);
      ASSERT_TRUE(reset.execute("DELETE FROM credentials").ok());
      // A new id each time, since providers stay in the config from trial to trial.
      const std::string id = "p" + std::to_string(trial);
      Status saved = ok_status();
      // Even trials use the ordinary save and odd ones the import, as both store a first key.
      if (trial % 2 == 0) {
        saved = commit_provider_save(*store, provider(id), std::nullopt, true, false, "sk-first");
      } else {
        ImportCommit added =
            commit_imported_provider(*store, provider(id), "sk-first", [](const AppConfig&) { return false; });
        if (added.error) saved = *added.error;
      }
      if (!saved.ok()) {
        // The full message rather than the top one, so that an underlying lock error is visible.
        failures.push_back(id + ": " + saved.error().full_message());
      } else if (get_credential(*store, provider_account(id)) != "sk-first") {
        failures.push_back(id + ": key not stored");
      }
    }
    // Without a single commit beside the saves the trials would prove nothing about contention.
    EXPECT_GT(writer.commits(), 0) << "the writer committed beside the saves";
  }
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  // Each good trial adds one provider and a failed save must add none, so 40 trials without
  // failures leave 40.
  EXPECT_EQ(read_config(*store).providers.size(), static_cast<std::size_t>(trials) - failures.size());
}

}  // namespace
}  // namespace velmora::config::test_support
