// Credentials against real database files: the stored form, legacy values,
// tampering, and the key moves of provider saves and deletes.

#include <gtest/gtest.h>

#include "config/credentials.h"
#include "config/store_test_support.h"
#include "platform/secret_protection.h"

namespace velmora::config::testing {
namespace {

namespace fs = std::filesystem;
using Credentials = StoreTest;

TEST_F(Credentials, StoredFormHidesTheSecretAndReadsBack) {
  auto store = open();
  ASSERT_TRUE(set_credential(*store, "provider:p", "sk-first-secret").ok());
  ASSERT_TRUE(set_credential(*store, "provider:p", "sk-second-secret").ok());
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM credentials"), "1");
  std::string stored = stored_credential(db(), "provider:p").value();
  EXPECT_TRUE(platform::is_protected_secret(stored));
  EXPECT_EQ(stored.find("second-secret"), std::string::npos);
  EXPECT_EQ(get_credential(*store, "provider:p"), "sk-second-secret");
  EXPECT_EQ(velmora::testing::mode_of(home_.data_dir() / "credential.key"), 0600u);
}

TEST_F(Credentials, WhatReadsAsNone) {
  auto store = open();
  ASSERT_TRUE(set_credential(*store, "provider:good", "sk-good").ok());
  std::string sealed = stored_credential(db(), "provider:good").value();
  std::string tampered = sealed;
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  store_raw_credential(db(), "provider:tampered", tampered);
  store_raw_credential(db(), "provider:empty", "");
  ASSERT_TRUE(set_credential(*store, "provider:blank-secret", "").ok());
  raw_exec(db(), "INSERT INTO credentials VALUES ('provider:blob', x'736b2d626c6f62')");

  for (const char* account : {"provider:none", "provider:tampered", "provider:empty", "provider:blank-secret",
                              "provider:blob"}) {
    EXPECT_EQ(get_credential(*store, account), std::nullopt) << account;
  }
  EXPECT_EQ(get_credential(*store, "provider:good"), "sk-good");
}

TEST_F(Credentials, LegacyPlainValueReadsUnchanged) {
  auto store = open();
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
  store_raw_credential(db(), "a", "sk-old");
  fail_writes(db(), "credentials", "refused");
  Status set = set_credential(*store, "a", "sk");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message, "save local credential");
  EXPECT_EQ(set.error().cause->message, "refused");
  Status del = delete_credential(*store, "a");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().message, "delete local credential");
}

}  // namespace
}  // namespace velmora::config::testing
