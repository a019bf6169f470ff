// Backups and restores of built-in agents without a connector of their own:
// the configuration backup, the legacy adapter backup and its adoption.

#include "agents/adapters/builtin_restore.h"

#include <gtest/gtest.h>

#include "agents/adapters/config_backup.h"
#include "agents/adapters/legacy_backup.h"
#include "agents/ownership/ownership_record.h"
#include "support/ownership_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using testing::present;
using testing::read_bytes;
using testing::TempHome;
using testing::write_file;

class BuiltinRestoreTest : public ::testing::Test {
 protected:
  TempHome home_;
};

TEST_F(BuiltinRestoreTest, EnsureConfigBackup) {
  const fs::path main = home_.path() / ".claude" / "settings.json";
  ASSERT_TRUE(ensure_config_backup(main).ok());
  EXPECT_EQ(read_bytes(config_backup_path(main)), "");
  EXPECT_EQ(testing::mode_of(config_backup_path(main)), 0600u);
  write_file(main, "{\"a\":1}");
  ASSERT_TRUE(ensure_config_backup(main).ok());
  EXPECT_EQ(read_bytes(config_backup_path(main)), "");  // kept, not refreshed
  fs::remove(config_backup_path(main));
  ASSERT_TRUE(ensure_config_backup(main).ok());
  EXPECT_EQ(read_bytes(config_backup_path(main)), "{\"a\":1}");
}

TEST_F(BuiltinRestoreTest, UnknownAgentIsUnsupported) {
  Status restored = restore_agent_config("nobody", 9527);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "Unsupported agent");
}

TEST_F(BuiltinRestoreTest, FilesThatDoNotPointAreListedWithoutReadingABackup) {
  const fs::path settings = home_.path() / ".claude" / "settings.json";
  write_file(settings, R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example.com"}})");
  write_file(config_backup_path(settings), "not json at all {");
  Result<std::vector<fs::path>> files = builtin_agent_status("claude", home_.path(), 9527);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, std::vector<fs::path>{settings});
  EXPECT_FALSE(present(agents::ownership_record_path(settings)));
}

TEST_F(BuiltinRestoreTest, CodexWithoutRecordOrBackup) {
  Status restored = restore_builtin_agent_config("codex", home_.path());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "No Velmora backup exists for codex");
}

TEST_F(BuiltinRestoreTest, LegacyAdapterBackupPutsEveryFileBack) {
  const std::vector<fs::path> files = builtin_agent_files("gemini", home_.path());
  ASSERT_EQ(files.size(), 2u);
  write_file(files[0], R"({"model":{"name":"velmora/x"}})");
  write_file(files[1], "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9526\n");
  write_file(legacy_backup_path(files[0]), serialize_legacy_backup({std::string("{}"), std::nullopt}));
  ASSERT_TRUE(restore_builtin_agent_config("gemini", home_.path()).ok());
  EXPECT_EQ(read_bytes(files[0]), "{}");
  EXPECT_FALSE(present(files[1]));
  EXPECT_FALSE(present(legacy_backup_path(files[0])));
}

TEST_F(BuiltinRestoreTest, StaleLegacyAdapterBackupIsNotCopiedOverTheUsersFiles) {
  // The files point at no gateway any more (say the backup's deletion failed
  // after an earlier restore, and the user edited since).
  const std::vector<fs::path> files = builtin_agent_files("gemini", home_.path());
  write_file(files[0], R"({"theme":"mine"})");
  write_file(legacy_backup_path(files[0]), serialize_legacy_backup({std::string("{}"), std::nullopt}));
  ASSERT_TRUE(restore_builtin_agent_config("gemini", home_.path()).ok());
  EXPECT_EQ(read_bytes(files[0]), R"({"theme":"mine"})");
  EXPECT_FALSE(present(legacy_backup_path(files[0])));
}

TEST_F(BuiltinRestoreTest, LegacyAdapterBackupWithTheWrongCountChangesNothing) {
  const std::vector<fs::path> files = builtin_agent_files("opencode", home_.path());
  ASSERT_EQ(files.size(), 1u);
  write_file(files[0], "{\"model\":\"velmora/x\"}");
  const std::string backup = serialize_legacy_backup({std::string("{}"), std::nullopt});
  write_file(legacy_backup_path(files[0]), backup);
  Status restored = restore_builtin_agent_config("opencode", home_.path());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "Invalid backup");
  EXPECT_EQ(read_bytes(files[0]), "{\"model\":\"velmora/x\"}");
  EXPECT_EQ(read_bytes(legacy_backup_path(files[0])), backup);
}

TEST_F(BuiltinRestoreTest, NoLegacyAdapterBackup) {
  Status restored = restore_builtin_agent_config("hermes", home_.path());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "No Velmora backup exists");
  Status adopted = restore_legacy_backup("hermes", home_.path(), 9527);
  ASSERT_FALSE(adopted.ok());
  EXPECT_EQ(adopted.error().message, "No legacy backup; reconnect agent before stopping");
}

TEST_F(BuiltinRestoreTest, LegacyBackupWithFewerEntriesThanFilesIsInvalid) {
  const std::vector<fs::path> files = builtin_agent_files("omp", home_.path());
  ASSERT_EQ(files.size(), 2u);
  write_file(files[0], "providers: {}\n");
  write_file(legacy_backup_path(files[0]), serialize_legacy_backup({std::string("a: 1\n")}));
  Status adopted = restore_legacy_backup("omp", home_.path(), 9527);
  ASSERT_FALSE(adopted.ok());
  EXPECT_EQ(adopted.error().message, "Invalid legacy backup");
  EXPECT_FALSE(present(agents::ownership_record_path(files[0])));
}

TEST_F(BuiltinRestoreTest, LegacyAdapterStateIsAdoptedThenRestored) {
  // Files an older version pointed at 9526; OMP's second file was deleted since.
  const std::vector<fs::path> files = builtin_agent_files("omp", home_.path());
  const std::string before = "providers:\n  mine:\n    baseUrl: https://example.com\n";
  write_file(files[0],
             "providers:\n  mine:\n    baseUrl: https://example.com\n  velmora:\n"
             "    baseUrl: http://127.0.0.1:9526/v1\n");
  write_file(legacy_backup_path(files[0]), serialize_legacy_backup({before, std::string("modelRoles: {}\n")}));
  Result<std::vector<fs::path>> listed = builtin_agent_status("omp", home_.path(), 9526);
  ASSERT_TRUE(listed.ok()) << listed.error().full_message();
  EXPECT_EQ(agents::recorded_owner_port(files[0]).value(), std::optional<std::uint16_t>(9526));
  EXPECT_FALSE(present(agents::ownership_record_path(files[1])));
  ASSERT_TRUE(restore_agent_config("omp", 9526).ok());
  EXPECT_EQ(read_bytes(files[0]), before);
  EXPECT_FALSE(present(files[1]));
  EXPECT_FALSE(present(agents::ownership_record_path(files[0])));
  EXPECT_FALSE(present(legacy_backup_path(files[0])));
}

}  // namespace
}  // namespace velmora::agents
