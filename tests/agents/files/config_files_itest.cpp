/*
 * Runs the configuration writers on real files in temporary homes and checks what remains on disk:
 * bytes, modes and directory listings. The three writers share one signature and sit in a table,
 * so the looping tests hold them to the same contract, while the mode test calls them by name
 * because they differ there. A writer fills a temporary file and renames it over the target, and
 * the listings would reveal one left behind. The restore tests feed parallel lists of paths and
 * earlier texts, where an absent text means that the file did not exist. The umask and the working
 * directory belong to the whole process, so a test that changes one puts it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agents/files/config_files.h"
#include "common/uuid.h"
#include "support/agents_support.h"
#include "support/temp_home_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using velmora::test_support::list_dir;
using velmora::test_support::mode_of;
using velmora::test_support::read_bytes;
using velmora::test_support::TempHome;
using velmora::test_support::write_file;

using Writer = Status (*)(const fs::path&, std::string_view);

// Pairs a writer with its name, so that a failure inside a loop tells which writer caused it.
struct NamedWriter {
  const char* name;
  Writer write;
};

// A writer added here is automatically held to the directory creation, failed rename, invalid path
// and symbolic link tests.
const NamedWriter kWriters[] = {{"write_config_atomically", &write_config_atomically},
                                {"replace_file_atomically", &replace_file_atomically},
                                {"replace_private_file_atomically", &replace_private_file_atomically}};

// The first form replaces the last extension and the second appends to the full name:
// "archive.tar.gz" becomes "archive.tar.velmora-<id>.tmp" or "archive.tar.gz.<id>.tmp". A leading
// dot starts no extension, so ".env" is kept whole in both. The results are bare names without the
// target's directory.
TEST(ConfigTempNames, AsEachWriterNamesThem) {
  const std::string id = "0f8e2d6c-1b3a-4c5d-9e7f-a1b2c3d4e5f6";
  struct Case {
    const char* target;
    std::string config;
    std::string replace;
  };
  const Case cases[] = {
      {"/h/.gemini/settings.json", "settings.velmora-" + id + ".tmp", "settings.json." + id + ".tmp"},
      {"config.toml", "config.velmora-" + id + ".tmp", "config.toml." + id + ".tmp"},
      {"/h/.gemini/.env", ".env.velmora-" + id + ".tmp", ".env." + id + ".tmp"},
      {"archive.tar.gz", "archive.tar.velmora-" + id + ".tmp", "archive.tar.gz." + id + ".tmp"},
      {"Makefile", "Makefile.velmora-" + id + ".tmp", "Makefile." + id + ".tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config_temp_file_name(c.target, id), c.config) << c.target;
    EXPECT_EQ(replace_temp_file_name(c.target, id), c.replace) << c.target;
  }
}

TEST(ConfigFiles, WriteCreatesDirectoriesAndLeavesNoTemporaryFile) {
  for (const NamedWriter& w : kWriters) {
    TempHome home;
    const fs::path target = home.path() / "new" / "deeper" / "settings.json";
    ASSERT_TRUE(w.write(target, "{\"a\": 1}").ok()) << w.name;
    EXPECT_EQ(read_bytes(target), "{\"a\": 1}") << w.name;
    // The second write covers replacing an existing file, where the first had to create both the
    // file and its two missing directories.
    ASSERT_TRUE(w.write(target, "second").ok()) << w.name;
    EXPECT_EQ(read_bytes(target), "second") << w.name;
    EXPECT_EQ(list_dir(target.parent_path()), std::vector<std::string>{"settings.json"}) << w.name;
  }
}

TEST(ConfigFiles, ReplacedFileKeepsItsModeAndSidecarsAre0600) {
  TempHome home;
  // Fixing the umask makes the mode of a new file predictable: 0666 without the bits of 022 is
  // 0644. The checks in this test are all EXPECT, so a failure cannot skip the line at the end
  // that puts the old umask back.
  const mode_t old_umask = ::umask(022);
  const fs::path config = home.path() / "config.toml";
  write_file(config, "old");
  ::chmod(config.c_str(), 0640);
  EXPECT_TRUE(write_config_atomically(config, "new").ok());
  EXPECT_EQ(mode_of(config), 0640u);
  ::chmod(config.c_str(), 0604);
  // The mode was changed to 0604 first, so neither the default 0644 nor the earlier 0640 could
  // pass here by chance.
  EXPECT_TRUE(replace_file_atomically(config, "newer").ok());
  EXPECT_EQ(mode_of(config), 0604u);

  const fs::path fresh = home.path() / "fresh.json";
  EXPECT_TRUE(write_config_atomically(fresh, "{}").ok());
  EXPECT_EQ(mode_of(fresh), 0644u) << "a new configuration file takes the umask's default";

  const fs::path record = home.path() / "config.toml.velmora-owner.json";
  EXPECT_TRUE(replace_private_file_atomically(record, "{}").ok());
  EXPECT_EQ(mode_of(record), 0600u);
  ::chmod(record.c_str(), 0644);
  EXPECT_TRUE(replace_private_file_atomically(record, "{\"port\":1}").ok());
  EXPECT_EQ(mode_of(record), 0600u) << "a sidecar never keeps a wider mode";
  ::umask(old_umask);
}

TEST(ConfigFiles, FailedRenameKeepsTheOldTargetAndNoTemporaryFile) {
  for (const NamedWriter& w : kWriters) {
    TempHome home;
    // A non-empty directory cannot be replaced by a file: the rename fails.
    const fs::path target = home.path() / "settings.json";
    write_file(target / "inside", "keep");
    Status written = w.write(target, "new");
    ASSERT_FALSE(written.ok()) << w.name;
    // The system's own text for the failed rename is passed on without a prefix.
    EXPECT_EQ(written.error().message, std::strerror(EISDIR)) << w.name;
    EXPECT_EQ(read_bytes(target / "inside"), "keep") << w.name;
    // The temporary file would lie in this directory, so a single entry proves that it was removed
    // after the failure.
    EXPECT_EQ(list_dir(home.path()), std::vector<std::string>{"settings.json"}) << w.name;
  }
}

TEST(ConfigFiles, OperatingSystemErrorsUnchanged) {
  TempHome home;
  // A regular file in the middle of the path makes it impossible to create the directories below
  // it. Only a non-empty message is required, since the exact error is not pinned here.
  write_file(home.path() / "blocker", "a file where a directory should be");
  Status written = write_config_atomically(home.path() / "blocker" / "sub" / "x.json", "{}");
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().message.empty());
  EXPECT_EQ(read_bytes(home.path() / "blocker"), "a file where a directory should be");

  fs::create_directories(home.path() / "locked");
  ::chmod((home.path() / "locked").c_str(), 0500);
  // Root is not bound by permission bits, so the write into the read-only directory would succeed
  // and the check is left out.
  if (::geteuid() != 0) {
    Status denied = replace_file_atomically(home.path() / "locked" / "x.json", "{}");
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().message, std::strerror(EACCES));
  }
  ::chmod((home.path() / "locked").c_str(), 0700);
}

// None of these paths ends in a file name, so they are refused with a message of the writers' own
// instead of a system error.
TEST(ConfigFiles, InvalidPaths) {
  for (const NamedWriter& w : kWriters) {
    for (const char* path : {"", "/", "dir/"}) {
      Status written = w.write(path, "x");
      ASSERT_FALSE(written.ok()) << w.name << " " << path;
      EXPECT_EQ(written.error().message, "Invalid configuration path") << w.name << " " << path;
    }
  }
}

// A bare name has an empty parent path, which must mean the current directory and not count as
// invalid. The calls use EXPECT so that the old working directory is put back even when one of
// them fails.
TEST(ConfigFiles, BareFileNameIsInTheCurrentDirectory) {
  TempHome home;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(home.path());
  EXPECT_TRUE(replace_file_atomically("bare.json", "{}").ok());
  EXPECT_TRUE(write_config_atomically("bare.toml", "a = 1").ok());
  fs::current_path(old_cwd);
  EXPECT_EQ(read_bytes(home.path() / "bare.json"), "{}");
  EXPECT_EQ(list_dir(home.path()), (std::vector<std::string>{"bare.json", "bare.toml"}));
}

TEST(RestoreConfigFiles, PutsBackBytesAndDeletesWhatDidNotExist) {
  TempHome home;
  const fs::path settings = home.path() / ".gemini" / "settings.json";
  const fs::path env = home.path() / ".gemini" / ".env";
  write_file(settings, "{\"changed\": true}");
  write_file(env, "CREATED=by the connection\n");
  const std::string original = "{\r\n  // mine\r\n  \"a\": 1\r\n}";  // no final newline, CRLF
  // Texts match paths by position: the first file gets its old bytes back, and the second, with no
  // text, is deleted.
  ASSERT_TRUE(restore_config_files({settings, env}, {original, std::nullopt}).ok());
  EXPECT_EQ(read_bytes(settings), original);
  EXPECT_FALSE(fs::exists(env));
  ASSERT_TRUE(restore_config_files({env}, {std::nullopt}).ok()) << "an absent file stays absent";
  EXPECT_EQ(list_dir(settings.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(RestoreConfigFiles, ShorterListDecidesAndFirstFailureStops) {
  TempHome home;
  const fs::path a = home.path() / "a.json";
  const fs::path b = home.path() / "blocker" / "b.json";
  const fs::path c = home.path() / "c.json";
  write_file(home.path() / "blocker", "file");
  // Two paths but one text form a single pair, so c is neither written nor deleted.
  ASSERT_TRUE(restore_config_files({a, c}, {std::string("A")}).ok());
  EXPECT_EQ(read_bytes(a), "A");
  EXPECT_FALSE(fs::exists(c)) << "no text for the second path";

  // The pairs run in order. b cannot be written because its parent "blocker" is a regular file, so
  // c is never reached, and a is not rolled back.
  Status failed = restore_config_files({a, b, c}, {std::string("A2"), std::string("B"), std::string("C")});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(read_bytes(a), "A2") << "pairs before the failure stay done";
  EXPECT_FALSE(fs::exists(c)) << "nothing after the failure";
}

// A configuration kept in another folder (a dotfiles checkout) and linked into
// place: every writer changes the linked file and the link stays a link.
TEST(ConfigFiles, SymbolicLinkStaysAndTheLinkedFileChanges) {
  for (const NamedWriter& writer : kWriters) {
    TempHome home;
    const fs::path real = home.path() / "dotfiles" / "settings.json";
    const fs::path link = home.path() / ".claude" / "settings.json";
    write_file(real, "{}");
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    // Renaming onto the link's own path would replace the link with a regular file, so the writer
    // has to find the linked file first and replace that one.
    ASSERT_TRUE(writer.write(link, "{\"a\":1}").ok()) << writer.name;
    EXPECT_TRUE(fs::is_symlink(link)) << writer.name;
    EXPECT_EQ(read_bytes(real), "{\"a\":1}") << writer.name;
    // Both directories are listed because a temporary file could have been left beside the link or
    // beside the real file.
    EXPECT_EQ(list_dir(link.parent_path()), std::vector<std::string>{"settings.json"}) << writer.name;
    EXPECT_EQ(list_dir(real.parent_path()), std::vector<std::string>{"settings.json"}) << writer.name;
  }
}

}  // namespace
}  // namespace velmora::agents
