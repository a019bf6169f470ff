// Backups and restores of built-in agents without a connector of their own:
// the configuration backup, the legacy adapter backup and its adoption.

#include "agents/adapters/builtin_restore.h"

#include <gtest/gtest.h>

#include "agents/adapters/adapter_dispatch.h"
#include "agents/adapters/config_backup.h"
#include "agents/adapters/legacy_backup.h"
#include "agents/ownership/ownership_record.h"
#include "agents/ownership/restore_plan.h"
#include "support/ownership_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using test_support::present;
using test_support::read_bytes;
using test_support::TempHome;
using test_support::write_file;

// Some tests call restore_agent_config, which takes no home argument, and then check files under
// home_. Those calls work only while TempHome also decides which home directory the code under
// test finds.
class BuiltinRestoreTest : public ::testing::Test {
 protected:
  TempHome home_;
};

// Goes through three states: no main file gives an empty backup, an existing backup is left alone,
// and a removed one is taken again from the current content.
TEST_F(BuiltinRestoreTest, EnsureConfigBackup) {
  const fs::path main = home_.path() / ".claude" / "settings.json";
  ASSERT_TRUE(ensure_config_backup(main).ok());
  EXPECT_EQ(read_bytes(config_backup_path(main)), "");
  // Only the owner may read or write the backup, even when it is empty.
  EXPECT_EQ(test_support::mode_of(config_backup_path(main)), 0600u);
  write_file(main, "{\"a\":1}");
  // Refreshing here would replace the state from before the connection with whatever the main file
  // holds later, and a restore could no longer bring the first state back.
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
  // Deliberately unparsable: if the status call tried to read this backup, it could not succeed.
  write_file(config_backup_path(settings), "not json at all {");
  Result<std::vector<fs::path>> files = builtin_agent_status("claude", home_.path(), 9527);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, std::vector<fs::path>{settings});
  // Listing a file that points elsewhere must not claim it, so no ownership record may appear.
  EXPECT_FALSE(present(agents::ownership_record_path(settings)));
}

TEST_F(BuiltinRestoreTest, CodexWithoutRecordOrBackup) {
  // Codex names itself in this error, while hermes, tested below, gets the shorter text without an
  // agent name.
  Status restored = restore_builtin_agent_config("codex", home_.path());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "No Velmora backup exists for codex");
}

TEST_F(BuiltinRestoreTest, LegacyAdapterBackupPutsEveryFileBack) {
  const std::vector<fs::path> files = builtin_agent_files("gemini", home_.path());
  ASSERT_EQ(files.size(), 2u);
  write_file(files[0], R"({"model":{"name":"velmora/x"}})");
  write_file(files[1], "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9526\n");
  // One backup next to the first file covers the whole agent, with one entry per file in the order
  // of builtin_agent_files. An empty optional means the file did not exist before, so the restore
  // deletes the .env instead of writing an empty one.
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
  // Succeeds although nothing is copied back: dropping the stale backup is the whole result, and
  // the user's theme survives.
  ASSERT_TRUE(restore_builtin_agent_config("gemini", home_.path()).ok());
  EXPECT_EQ(read_bytes(files[0]), R"({"theme":"mine"})");
  EXPECT_FALSE(present(legacy_backup_path(files[0])));
}

TEST_F(BuiltinRestoreTest, LegacyAdapterBackupWithTheWrongCountChangesNothing) {
  const std::vector<fs::path> files = builtin_agent_files("opencode", home_.path());
  ASSERT_EQ(files.size(), 1u);
  write_file(files[0], "{\"model\":\"velmora/x\"}");
  // Two entries for an agent with a single file. The settings still select a "velmora/" model, so
  // the backup is not discarded as stale and its count is really checked.
  const std::string backup = serialize_legacy_backup({std::string("{}"), std::nullopt});
  write_file(legacy_backup_path(files[0]), backup);
  Status restored = restore_builtin_agent_config("opencode", home_.path());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "Invalid backup");
  EXPECT_EQ(read_bytes(files[0]), "{\"model\":\"velmora/x\"}");
  // A refused backup stays byte for byte, as does the agent's file, so the failure loses nothing.
  EXPECT_EQ(read_bytes(legacy_backup_path(files[0])), backup);
}

TEST_F(BuiltinRestoreTest, NoLegacyAdapterBackup) {
  Status restored = restore_builtin_agent_config("hermes", home_.path());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "No Velmora backup exists");
  // The two entry points report a missing backup differently: the plain restore just says so,
  // while the adoption tells the user to reconnect first.
  Status adopted = restore_legacy_backup("hermes", home_.path(), 9527);
  ASSERT_FALSE(adopted.ok());
  EXPECT_EQ(adopted.error().message, "No legacy backup; reconnect agent before stopping");
}

TEST_F(BuiltinRestoreTest, LegacyBackupWithFewerEntriesThanFilesIsInvalid) {
  const std::vector<fs::path> files = builtin_agent_files("omp", home_.path());
  ASSERT_EQ(files.size(), 2u);
  write_file(files[0], "providers: {}\n");
  // One entry for two files leaves the second file's earlier state unknown. The adoption must fail
  // as a whole, without leaving a record for the first file.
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
  // The status call does the adoption: it finds the files pointing at 9526 and turns the old
  // backup into an ownership record, which the next checks read.
  Result<std::vector<fs::path>> listed = builtin_agent_status("omp", home_.path(), 9526);
  ASSERT_TRUE(listed.ok()) << listed.error().full_message();
  EXPECT_EQ(agents::recorded_owner_port(files[0]).value(), std::optional<std::uint16_t>(9526));
  // The deleted second file gets no record, so the restore has no claim on it.
  EXPECT_FALSE(present(agents::ownership_record_path(files[1])));
  ASSERT_TRUE(restore_agent_config("omp", 9526).ok());
  EXPECT_EQ(read_bytes(files[0]), before);
  // The backup holds "modelRoles: {}" for this file, yet it is not recreated, because the user's
  // deletion came after the connection.
  EXPECT_FALSE(present(files[1]));
  EXPECT_FALSE(present(agents::ownership_record_path(files[0])));
  EXPECT_FALSE(present(legacy_backup_path(files[0])));
}

// A restore without a record: the backup is stale (deleted, the files left as
// they are) only when no file names a loopback gateway on any port and none
// selects a "velmora/" model; otherwise the backup is put back, whatever port
// the connection used.
TEST_F(BuiltinRestoreTest, StaleBackupTableOverPorts) {
  struct Case {
    const char* label;
    const char* settings;  // Claude settings / Gemini settings.json now
    const char* env;       // Gemini .env now (nullptr: none)
    // True means the files stay as they are, false means the backup's content replaces them. The
    // backup is gone afterwards in both cases.
    bool stale;
  };
  const std::vector<Case> cases = {
      {"this gateway's port", R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9527"}})", nullptr, false},
      {"a port of no candidate", R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19731"}})", nullptr, false},
      {"localhost on another port", R"({"env":{"ANTHROPIC_BASE_URL":"http://localhost:4000/v1"}})", nullptr, false},
      {"[::1] on another port", R"({"env":{"ANTHROPIC_BASE_URL":"http://[::1]:8080"}})", nullptr, false},
      {"only a gateway model left", R"({"env":{"ANTHROPIC_MODEL":"velmora/fast"}})", nullptr, false},
      {"the second file points", R"({"theme":"mine"})", "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:19731\n", false},
      {"a remote endpoint", R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example.com"}})", nullptr, true},
      {"loopback without a port", R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1/v1"}})", nullptr, true},
      {"nothing of the gateway", R"({"theme":"mine"})", "GEMINI_API_KEY=mine\n", true},
  };
  for (const Case& c : cases) {
    // Each row runs for both agents because they use different backup formats. Claude has no
    // second file, so the two rows with an env are left to Gemini, which makes 7 + 9 = 16 runs.
    for (const char* agent : {"claude", "gemini"}) {
      if (c.env && std::string_view(agent) == "claude") continue;
      // A new home for each run keeps the files and backups of one row from deciding the next.
      TempHome home;
      const std::vector<fs::path> files = builtin_agent_files(agent, home.path());
      const std::string label = std::string(c.label) + " (" + agent + ")";
      write_file(files[0], c.settings);
      if (c.env) write_file(files[1], c.env);
      const fs::path backup =
          std::string_view(agent) == "claude" ? config_backup_path(files[0]) : legacy_backup_path(files[0]);
      const std::string before = "{\"theme\":\"before\"}";
      // Claude's configuration backup is the bare former content, while the legacy format wraps
      // one entry per file. Gemini's second entry is empty, meaning there was no .env before.
      write_file(backup, std::string_view(agent) == "claude"
                             ? before
                             : serialize_legacy_backup({before, std::optional<std::string>()}));
      Status restored = restore_builtin_agent_config(agent, home.path());
      ASSERT_TRUE(restored.ok()) << label << ": " << restored.error().full_message();
      EXPECT_FALSE(present(backup)) << label;
      EXPECT_EQ(read_bytes(files[0]), c.stale ? std::string(c.settings) : before) << label;
      if (files.size() > 1) {
        // The .env remains only if the row wrote one and the backup was stale. In "the second file
        // points" it existed but is removed with the restore, and in "nothing of the gateway" it
        // is the user's own and stays.
        EXPECT_EQ(present(files[1]), c.stale && c.env != nullptr) << label;
      }
    }
  }
}

// A restore stopped between the two files of an agent leaves the second one
// with its record: the next restore takes the owner from it instead of
// calling the first file's backup stale.
TEST_F(BuiltinRestoreTest, SecondFileStillOwnedIsRestoredAfterTheFirstWasReleased) {
  const std::vector<fs::path> files = builtin_agent_files("omp", home_.path());
  // Only the second file exists before the connection, so a full restore must remove the first and
  // bring this text back.
  write_file(files[1], "modelRoles:\n  default: mine\n");
  ASSERT_TRUE(
      apply_agent_adapter("omp", 19731, "model/a", "chat_completions", home_.path(), test_support::test_catalog())
          .ok());
  // Imitates the interrupted restore: the first file has lost its record and the second still has
  // one.
  ASSERT_TRUE(agents::release_ownership(files[0], 19731).value());
  ASSERT_TRUE(present(agents::ownership_record_path(files[1])));
  // The port passed is 9527 although the connection was made with 19731, so success depends on
  // reading the owner from the remaining record.
  ASSERT_TRUE(restore_agent_config("omp", 9527).ok());
  EXPECT_FALSE(present(files[0]));
  EXPECT_EQ(read_bytes(files[1]), "modelRoles:\n  default: mine\n");
  EXPECT_FALSE(present(agents::ownership_record_path(files[1])));
  EXPECT_FALSE(present(legacy_backup_path(files[0])));
}

// A broken record is named, so the user knows which file stops the restore.
TEST_F(BuiltinRestoreTest, MalformedRecordErrorNamesTheRecord) {
  const fs::path settings = home_.path() / ".claude" / "settings.json";
  write_file(settings, "{}");
  // A complete JSON object followed by extra text, so the parser fails only after the object has
  // ended.
  write_file(agents::ownership_record_path(settings), R"({"port":9527,"applied":"{}"} trailing)");
  Status restored = restore_builtin_agent_config("claude", home_.path());
  ASSERT_FALSE(restored.ok());
  // The path and a colon must come first. The parser's own text is only searched for a fragment
  // below, so its exact wording and position are not fixed.
  EXPECT_TRUE(restored.error().message.starts_with(agents::ownership_record_path(settings).string() + ": "))
      << restored.error().message;
  EXPECT_NE(restored.error().message.find("trailing characters"), std::string::npos) << restored.error().message;
}

// OpenClaw lists the gateway's models a second time, as aliases keyed by
// their names: the adoption of an older connection takes those out too.
TEST_F(BuiltinRestoreTest, OpenClawLegacyAdoptionDropsTheGatewayAliases) {
  // Both variables are cleared before the config path is looked up, since a value from the
  // developer's environment could lead away from the temporary home. They are named locals so that
  // the override lasts until the test ends.
  test_support::ScopedEnv path("OPENCLAW_CONFIG_PATH", std::nullopt);
  test_support::ScopedEnv state("OPENCLAW_STATE_DIR", std::nullopt);
  const fs::path config = builtin_agent_files("openclaw", home_.path()).front();
  const std::string before = R"({"agents":{"defaults":{"models":{"anthropic/claude":{"alias":"c"}}}}})";
  // The gateway appears in three places: the primary model, two aliases beside the user's own, and
  // the provider entry. The backup knows only the user's alias.
  write_file(config,
             R"({"agents":{"defaults":{"model":{"primary":"velmora/x"},"models":{"anthropic/claude":{"alias":"c"},)"
             R"("velmora/x":{},"velmora/y":{"alias":"y"}}}},)"
             R"("models":{"providers":{"velmora":{"baseUrl":"http://127.0.0.1:9526/v1"}}}})");
  write_file(legacy_backup_path(config), serialize_legacy_backup({before}));
  ASSERT_TRUE(restore_agent_config("openclaw", 9526).ok());
  const nlohmann::json restored = nlohmann::json::parse(read_bytes(config));
  EXPECT_EQ(restored["agents"]["defaults"]["models"], nlohmann::json::parse(R"({"anthropic/claude":{"alias":"c"}})"))
      << restored.dump();
  // Searching the whole dump also covers the primary model and the provider, which the comparison
  // of the aliases does not look at.
  EXPECT_EQ(restored.dump().find("velmora"), std::string::npos) << restored.dump();
  EXPECT_FALSE(present(legacy_backup_path(config)));
}

}  // namespace
}  // namespace velmora::agents
