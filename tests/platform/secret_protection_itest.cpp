/*
 * Runs protect_secret and unprotect_secret end to end with the key file on disk. Each test starts
 * with its own TempHome, so no key exists until the first protect_secret call creates one; later
 * calls read that file again. The tests check the file's mode and contents directly, and check the
 * sealed values by opening them.
 */
#include "platform/secret_protection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <thread>

#include "support/temp_home_support.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::test_support::mode_of;
using velmora::test_support::read_bytes;
using velmora::test_support::TempHome;

TEST(CredentialKey, CreatedOncePrivateAndReused) {
  TempHome home;
  ::umask(0);  // the key file's mode must not depend on the umask
  Result<std::string> first = protect_secret("sk-one");
  ::umask(022);
  // The umask is process-wide and a failed ASSERT leaves the test at once, so it is restored
  // before this check.
  ASSERT_TRUE(first.ok()) << first.error().full_message();
  const fs::path key_file = home.data_dir() / "credential.key";
  ASSERT_TRUE(fs::exists(key_file));
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  const std::string key_bytes = read_bytes(key_file);
  EXPECT_EQ(key_bytes.size(), 32u);

  Result<std::string> second = protect_secret("sk-two");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(read_bytes(key_file), key_bytes) << "an existing key is never replaced";
  EXPECT_EQ(unprotect_secret(*first).value(), "sk-one");
  EXPECT_EQ(unprotect_secret(*second).value(), "sk-two");
  // Nothing but the key file is left behind in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.data_dir()), fs::directory_iterator{}), 1);
}

TEST(CredentialKey, LooseModeIsRepairedOnRead) {
  TempHome home;
  ASSERT_TRUE(protect_secret("x").ok());
  const fs::path key_file = home.data_dir() / "credential.key";
  fs::permissions(key_file, fs::perms(0644));
  ASSERT_TRUE(protect_secret("y").ok());
  EXPECT_EQ(mode_of(key_file), 0600u);
}

TEST(CredentialKey, DamagedKeyFileFailsAndIsKept) {
  TempHome home;
  fs::create_directories(home.data_dir());
  const fs::path key_file = home.data_dir() / "credential.key";
  // Five bytes instead of 32. The call must fail and leave the file alone, because values sealed
  // under an old key do not open under a new one.
  std::ofstream(key_file) << "short";
  Result<std::string> sealed = protect_secret("sk");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(read_bytes(key_file), "short");
}

TEST(CredentialKey, UnprotectNeverCreatesAKey) {
  TempHome home;
  // Text without the marker comes back unchanged and needs no key.
  EXPECT_EQ(unprotect_secret("sk-plain-legacy").value(), "sk-plain-legacy");
  SecretKey elsewhere{};
  elsewhere.fill(9);
  // This value carries the marker, so a key is needed; with none on disk the call fails instead of
  // creating one.
  EXPECT_FALSE(unprotect_secret(seal_secret(elsewhere, "sk").value()).ok());
  EXPECT_FALSE(fs::exists(home.data_dir() / "credential.key"));
}

TEST(CredentialKey, ValueSealedUnderAnotherKeyDoesNotOpen) {
  TempHome home;
  Result<std::string> sealed = protect_secret("sk-a");
  ASSERT_TRUE(sealed.ok());
  fs::remove(home.data_dir() / "credential.key");
  ASSERT_TRUE(protect_secret("sk-b").ok());  // a new key now
  EXPECT_FALSE(unprotect_secret(*sealed).ok());
}

TEST(CredentialKey, ConcurrentFirstUseAgreesOnOneKey) {
  TempHome home;
  constexpr int kThreads = 8;
  std::vector<std::string> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed.
    // The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&sealed, i] {
      Result<std::string> s = protect_secret("sk-" + std::to_string(i));
      if (s.ok()) sealed[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(sealed[i].empty()) << i;
    // Opening uses the one key left on disk, so a thread that had sealed under a different key
    // would show up here.
    Result<std::string> plain = unprotect_secret(sealed[i]);
    ASSERT_TRUE(plain.ok()) << i;
    EXPECT_EQ(*plain, "sk-" + std::to_string(i));
  }
}

}  // namespace
}  // namespace velmora::platform
