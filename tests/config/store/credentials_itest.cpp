// Credentials against real database files: the stored form, legacy values,
// tampering, and the key moves of provider saves and deletes.

#include <gtest/gtest.h>

#include "config/store/credentials.h"
#include "config/store/save_changes.h"
#include "platform/secret_protection.h"
#include "support/store_support.h"

namespace velmora::config::test_support {
namespace {

namespace fs = std::filesystem;
using Credentials = StoreTest;

// Runs the store's credential functions against a real database file and checks both what lands in
// the table and what reads back. Rows get there two ways: through the store's own calls, which
// seal the secret with the key file in the data directory, or by raw SQL, which plants plain,
// damaged or odd values past those calls. Reads are remembered in the store object, so the order
// of writes, raw edits and reads decides what each check proves. Later tests lose the key file,
// make table writes fail, or hold a write open, then look at the next read.
TEST_F(Credentials, StoredFormHidesTheSecretAndReadsBack) {
  auto store = open();
  ASSERT_TRUE(set_credential(*store, "provider:p", "sk-first-secret").ok());
  ASSERT_TRUE(set_credential(*store, "provider:p", "sk-second-secret").ok());
  // Two sets for one account must leave one row, so the second replaces the first rather than
  // adding to it.
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM credentials"), "1");
  std::string stored = stored_credential(db(), "provider:p").value();
  EXPECT_TRUE(platform::is_protected_secret(stored));
  // The search leaves out the "sk-" prefix, so a stored form that changed only the start of the
  // secret would still be caught.
  EXPECT_EQ(stored.find("second-secret"), std::string::npos);
  EXPECT_EQ(get_credential(*store, "provider:p"), "sk-second-secret");
  EXPECT_EQ(velmora::test_support::mode_of(home_.data_dir() / "credential.key"), 0600u);
}

TEST_F(Credentials, WhatReadsAsNone) {
  auto store = open();
  ASSERT_TRUE(set_credential(*store, "provider:good", "sk-good").ok());
  std::string sealed = stored_credential(db(), "provider:good").value();
  std::string tampered = sealed;
  // Swaps one character near the end for a different one: 'A' becomes 'B', anything else becomes
  // 'A'. The length stays the same, so only the content can give the change away.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  store_raw_credential(db(), "provider:tampered", tampered);
  store_raw_credential(db(), "provider:empty", "");
  ASSERT_TRUE(set_credential(*store, "provider:blank-secret", "").ok());
  // The x'' literal stores a BLOB instead of text, a column type that must read as none rather
  // than as a secret.
  raw_exec(db(), "INSERT INTO credentials VALUES ('provider:blob', x'736b2d626c6f62')");

  for (const char* account :
       {"provider:none", "provider:tampered", "provider:empty", "provider:blank-secret", "provider:blob"}) {
    EXPECT_EQ(get_credential(*store, account), std::nullopt) << account;
  }
  EXPECT_EQ(get_credential(*store, "provider:good"), "sk-good");
}

// The page's key flags read many accounts at once; each must say what a single
// read says, before anything is remembered and after.
TEST_F(Credentials, StoredFlagsAgreeWithSingleReads) {
  auto store = open();
  ASSERT_TRUE(set_credential(*store, "provider:good", "sk-good").ok());
  std::string tampered = stored_credential(db(), "provider:good").value();
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  // Raw writes bypass the store, so nothing tells it to forget an earlier read. They are all made
  // before the first read here.
  store_raw_credential(db(), "provider:tampered", tampered);
  store_raw_credential(db(), "provider:empty", "");
  store_raw_credential(db(), "velmora-cloud", "sk-legacy-plain");
  raw_exec(db(), "INSERT INTO credentials VALUES ('provider:blob', x'736b2d626c6f62')");
  ASSERT_TRUE(set_credential(*store, "provider:blank-secret", "").ok());
  const std::vector<std::string> accounts = {"provider:none", "provider:good", "provider:tampered",    "provider:empty",
                                             "velmora-cloud", "provider:blob", "provider:blank-secret"};
  // Matched to accounts by index: only provider:good at 1 and the plain velmora-cloud value at 4
  // count as stored.
  const std::vector<bool> expected = {false, true, false, false, true, false, false};

  EXPECT_EQ(stored_credentials(*store, accounts), expected) << "nothing remembered yet";
  EXPECT_EQ(stored_credentials(*store, accounts), expected) << "from what the first call remembered";
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    EXPECT_EQ(get_credential(*store, accounts[i]).has_value(), expected[i]) << accounts[i];
  }
  EXPECT_EQ(get_credential(*store, "provider:good"), "sk-good");

  // A removed key is seen by the next call, as by the next single read.
  ASSERT_TRUE(delete_credential(*store, "provider:good").ok());
  EXPECT_EQ(stored_credentials(*store, {"provider:good", "velmora-cloud"}), (std::vector<bool>{false, true}));

  // Without the key file a sealed value cannot be opened; a plain one still reads.
  ASSERT_TRUE(set_credential(*store, "provider:good", "sk-good").ok());
  fs::remove(home_.data_dir() / "credential.key");
  ASSERT_TRUE(delete_credential(*store, "provider:none").ok());  // forgets what was remembered
  // The provider:good row is still in the table, yet its flag is false: a flag means the secret
  // can be read, not that a row exists.
  EXPECT_EQ(stored_credentials(*store, {"provider:good", "velmora-cloud"}), (std::vector<bool>{false, true}));
  EXPECT_EQ(get_credential(*store, "provider:good"), std::nullopt);
}

TEST_F(Credentials, LegacyPlainValueReadsUnchanged) {
  auto store = open();
  // The trailing space is deliberate: a plain value must come back byte for byte, without
  // trimming.
  store_raw_credential(db(), "velmora-cloud", "sk-legacy-plain ");
  EXPECT_EQ(get_credential(*store, std::string(kCloudAccount)), "sk-legacy-plain ");
}

TEST_F(Credentials, DeleteAndMissingDatabase) {
  auto store = open();
  ASSERT_TRUE(set_credential(*store, "provider:p", "sk").ok());
  ASSERT_TRUE(delete_credential(*store, "provider:p").ok());
  EXPECT_TRUE(delete_credential(*store, "provider:p").ok()) << "no row is no error";
  EXPECT_EQ(get_credential(*store, "provider:p"), std::nullopt);

  fs::remove(db());
  EXPECT_EQ(get_credential(*store, "provider:p"), std::nullopt);
}

TEST_F(Credentials, WriteFailuresCarryTheirContext) {
  auto store = open();
  // Goes in before writes start to fail, and gives both the overwrite and the delete an existing
  // row to act on.
  store_raw_credential(db(), "a", "sk-old");
  fail_writes(db(), "credentials", "refused");
  Status set = set_credential(*store, "a", "sk");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message, "save local credential");
  // The outer message names the operation that failed, while the database's own reason is kept as
  // its cause.
  EXPECT_EQ(set.error().cause->message, "refused");
  Status del = delete_credential(*store, "a");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().message, "delete local credential");
}

TEST_F(Credentials, ANewKeyBesideSealedValuesIsReportedOnce) {
  constexpr const char* kNotice =
      "velmora: credential.key was missing and a new one was made; provider keys stored under the old key can no "
      "longer be read and must be entered again\n";
  auto store = open();
  const fs::path key_file = home_.data_dir() / "credential.key";
  struct Case {
    const char* label;
    // When false, the table holds just the plain row, so a lost key costs nothing and no notice is
    // due.
    bool sealed_value_stored;
    bool key_file_present;
    std::function<Status()> store_secret;
    bool notice;
  };
  const auto set = [&] { return set_credential(*store, "provider:b", "sk-b"); };
  int saved = 0;
  const auto save = [&] {
    // The counter gives each call its own provider id, starting at p0.
    return commit_provider_save(*store, provider("p" + std::to_string(saved++)), std::nullopt, true, false, "sk-p");
  };
  const Case cases[] = {
      {"set, key lost beside a sealed value", true, false, set, true},
      {"provider save, key lost beside a sealed value", true, false, save, true},
      {"set, key present", true, true, set, false},
      {"set, first key with only plain values", false, false, set, false},
  };
  for (const Case& c : cases) {
    // Clears rows sealed in earlier cases, whose key may since have been replaced, so each case
    // starts from one plain row.
    raw_exec(db(), "DELETE FROM credentials");
    store_raw_credential(db(), "plain", "sk-plain");
    if (c.sealed_value_stored) {
      ASSERT_TRUE(set_credential(*store, "provider:a", "sk-a").ok()) << c.label;
    }
    // Must follow the sealing above, which needs a key and would make one again if the file were
    // already gone.
    if (!c.key_file_present) fs::remove(key_file);
    ::testing::internal::CaptureStderr();
    Status s = c.store_secret();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.ok()) << c.label;
    // Compares the whole of stderr, so a notice printed twice fails as surely as a missing one.
    EXPECT_EQ(err, c.notice ? kNotice : "") << c.label;
    EXPECT_EQ(err.find("sk-"), std::string::npos) << c.label;
  }
  // The key made then serves from now on, without a notice.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(set_credential(*store, "provider:c", "sk-c").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(get_credential(*store, "provider:c"), "sk-c");
}

// Reads are remembered; each write through the store's functions is seen by
// the next read, including a provider save's move and a rolled-back save.
TEST_F(Credentials, RememberedReadsFollowEveryWrite) {
  auto store = open();
  ASSERT_TRUE(set_credential(*store, "provider:a", "sk-one").ok());
  EXPECT_EQ(cached_credential(*store, "provider:a"), std::nullopt) << "nothing read yet";
  EXPECT_EQ(get_credential(*store, "provider:a"), "sk-one");
  // The outer optional says whether a read is remembered, the inner one what it found. An empty
  // outer means not read yet; a full outer around an empty inner means read and found absent.
  EXPECT_EQ(cached_credential(*store, "provider:a"), std::optional<std::optional<std::string>>("sk-one"));
  EXPECT_EQ(get_credential(*store, "provider:none"), std::nullopt);
  EXPECT_EQ(cached_credential(*store, "provider:none"), std::optional<std::optional<std::string>>(std::in_place))
      << "a missing row is remembered as absent";

  // Leaves the configuration as it is, so a save's effect on the credentials can be seen alone.
  const auto no_change = [](AppConfig&) { return ok_status(); };
  struct Step {
    const char* what;
    std::function<Status()> write;
    std::optional<std::string> a, b;
  };
  // The steps build on each other and must keep their order: a holds sk-two, the move empties a
  // and gives b sk-two, the replacement makes b sk-three, and the delete empties b.
  const std::vector<Step> steps = {
      {"changed", [&] { return set_credential(*store, "provider:a", "sk-two"); }, "sk-two", std::nullopt},
      {"moved by a save",
       [&] {
         // With two different accounts and no new secret, the stored one moves from the first to
         // the second.
         return update_config_with_credential(*store, no_change, CredentialChange{"provider:a", "provider:b", {}});
       },
       std::nullopt, "sk-two"},
      {"replaced by a save",
       [&] {
         // The same account on both sides with a secret given replaces the value in place.
         return update_config_with_credential(*store, no_change,
                                              CredentialChange{"provider:b", "provider:b", "sk-three"});
       },
       std::nullopt, "sk-three"},
      {"deleted", [&] { return delete_credential(*store, "provider:b"); }, std::nullopt, std::nullopt},
      {"stored again", [&] { return set_credential(*store, "provider:none", "sk-late"); }, std::nullopt, std::nullopt},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.write().ok()) << step.what;
    // Reading both accounts after every step also leaves them remembered, so the next write has
    // something stale to expose if it is not noticed.
    EXPECT_EQ(get_credential(*store, "provider:a"), step.a) << step.what;
    EXPECT_EQ(get_credential(*store, "provider:b"), step.b) << step.what;
  }
  // This account was remembered as absent before the steps began, and that answer must not outlive
  // the later set.
  EXPECT_EQ(get_credential(*store, "provider:none"), "sk-late");

  // A save whose document write fails after its credential step rolls back: the old key stays.
  fail_writes(db(), "app_meta", "refused");
  Status failed =
      update_config_with_credential(*store, no_change, CredentialChange{"provider:none", "provider:none", "sk-never"});
  ASSERT_FALSE(failed.ok());
  // Neither the table nor the remembered reads may keep sk-never once the save has rolled back.
  EXPECT_EQ(get_credential(*store, "provider:none"), "sk-late");
}

TEST_F(Credentials, NoReadIsRememberedWhileAWriteIsOpen) {
  auto store = open();
  ASSERT_TRUE(set_credential(*store, "provider:a", "sk-one").ok());
  {
    // Stands for a write in progress until the block ends. A value read meanwhile could be
    // outdated by that write, so it must not be kept.
    CredentialCache::WriteScope writing(store->credentials);
    EXPECT_EQ(get_credential(*store, "provider:a"), "sk-one") << "reads the database meanwhile";
    EXPECT_EQ(cached_credential(*store, "provider:a"), std::nullopt);
    store_raw_credential(db(), "provider:a", "sk-raw");
  }
  // Had the read inside the scope been remembered, this would still give sk-one, since the raw
  // write does not go through the store.
  EXPECT_EQ(get_credential(*store, "provider:a"), "sk-raw");
}

}  // namespace
}  // namespace velmora::config::test_support
