// The Claude Code connector on real settings files: connect and restore round
// trips over the real fixtures, edits, a missing file, refusals, stale and
// legacy backups.

#include "agents/adapters/claude_code.h"

#include <gtest/gtest.h>

#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/config_backup.h"
#include "agents/ownership/ownership_record.h"
#include "agents/ownership/restore_plan.h"
#include "common/json/record.h"
#include "support/ownership_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::present;
using test_support::read_bytes;
using test_support::TempHome;
using test_support::write_file;

// The port both helpers default to. Expected URLs below spell out 9527, so the shared constant has
// to stay 9527 or those literals must change with it.
constexpr std::uint16_t kPort = test_support::kTestPort;
// Tests index this catalogue by position: entry 0 is the one "model/a" selects, and the picker
// assertions expect three entries with velmora/fast second.
const std::vector<config::Entry>& kEntries = test_support::test_catalog();

// Used where a test compares content rather than bytes, so member order and spacing don't count.
json parse(const std::string& text) {
  return velmora::json::parse_text<json>(text).value();
}

// GoogleTest builds a new fixture object for each test, so each one starts in its own temporary
// home. The connector is handed the settings path, while the restore gets just an agent name and a
// port, so the path it works out must land on the same file under home_.
class ClaudeCodeTest : public ::testing::Test {
 protected:
  fs::path settings() const { return home_.path() / ".claude" / "settings.json"; }
  // Returns the Status unchecked so that the refusal tests can read the error. The binding is what
  // picks the default model from kEntries.
  Status connect(std::string_view binding = "model/a", std::uint16_t port = kPort) {
    return connect_claude_code(port, binding, kEntries, settings());
  }
  Status restore(std::uint16_t port = kPort) { return restore_agent_config("claude", port); }
  // Looks for leftovers beside the settings file: the backup and the ownership record. It says
  // nothing about the settings file itself, which each test checks on its own.
  void expect_clean() const {
    EXPECT_FALSE(present(config_backup_path(settings())));
    EXPECT_FALSE(present(agents::ownership_record_path(settings())));
  }
  TempHome home_;
};

TEST_F(ClaudeCodeTest, EveryFixtureRoundTripsByteForByte) {
  const std::vector<fs::path> fixtures = test_support::fixture_files("claude");
  // Pins the number of fixtures, since an empty list would let the loop below pass without testing
  // anything.
  ASSERT_EQ(fixtures.size(), 3u);
  for (const fs::path& fixture : fixtures) {
    const std::string original = read_bytes(fixture);
    write_file(settings(), original);
    ASSERT_TRUE(connect().ok()) << fixture;
    // Without this check a connect that wrote nothing would also pass the round trip.
    EXPECT_NE(read_bytes(settings()), original) << fixture;
    // The second connect finds a file that already holds gateway values. Had it recorded that text
    // as the original, the single restore below would bring back a connected file instead of the
    // fixture.
    ASSERT_TRUE(connect("fast").ok()) << fixture;  // twice, another selection
    Status restored = restore();
    ASSERT_TRUE(restored.ok()) << fixture << ": " << restored.error().full_message();
    EXPECT_EQ(read_bytes(settings()), original) << fixture;
    // Checked inside the loop because the next fixture reuses the same path and must not meet a
    // backup or record from this one.
    expect_clean();
  }
}

TEST_F(ClaudeCodeTest, ConnectedSettingsHoldTheGatewayValuesSorted) {
  write_file(settings(), test_support::agent_fixture("claude/settings.minimax-env.json"));
  ASSERT_TRUE(connect().ok());
  const std::string text = read_bytes(settings());
  // The connected text ends at its closing brace, with no final newline added.
  EXPECT_NE(text.back(), '\n');
  const json value = parse(text);
  // nlohmann's default object type keeps its keys sorted, so dumping the parsed value again gives
  // the same text only if the file was already sorted and indented by two.
  EXPECT_EQ(text, value.dump(2));  // sorted members, two-space indent
  const std::string id = kEntries[0].id;
  EXPECT_EQ(value["model"], id);
  const json& env = value["env"];
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9527");
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], "velmora-local-claude");
  // Each of these model variables gets the one selected id, so whichever of them is consulted
  // leads to the same catalogue entry.
  for (const char* key : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                          "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL"}) {
    EXPECT_EQ(env[key], id) << key;
  }
  EXPECT_EQ(value["modelPicker"]["replaceBuiltInOptions"], true);
  // The picker offers the whole catalogue, not just the selected entry.
  ASSERT_EQ(value["modelPicker"]["options"].size(), 3u);
  EXPECT_EQ(value["modelPicker"]["options"][1], (json{{"model", "velmora/fast"},
                                                      {"label", "velmora/fast"},
                                                      {"description", "Velmora \u00b7 velmora/fast"},
                                                      {"behavesAs", "claude-sonnet-4-6"}}));
  // The user's own env members stay, a number among them.
  EXPECT_EQ(env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"], 1);
  // This variable is not among those the connect sets, so the fixture's own value has to come
  // through.
  EXPECT_EQ(env["ANTHROPIC_SMALL_FAST_MODEL"], "MiniMax-M2.1");
  EXPECT_EQ(value["permissions"]["defaultMode"], "bypassPermissions");
}

// After the edit the file no longer equals what the connect wrote, so copying the original bytes
// back would lose the user's work. The restore has to take out the gateway's members and keep the
// rest, which is why the result is compared as parsed JSON.
TEST_F(ClaudeCodeTest, UserEditSurvivesRestore) {
  const std::string original = "{\"env\":{\"MINE\":\"1\"},\"permissions\":{\"deny\":[],\"allow\":[\"Bash\"]}}";
  write_file(settings(), original);
  ASSERT_TRUE(connect().ok());
  json edited = parse(read_bytes(settings()));
  // One edit changes a member that existed before connecting, inside the env object the gateway
  // also writes to; the next adds a new top-level member.
  edited["env"]["MINE"] = "2";
  edited["theme"] = "light";
  write_file(settings(), edited.dump(2));
  ASSERT_TRUE(restore().ok());
  // MINE keeps the edited "2", not the original "1", and the gateway's env members are gone. The
  // empty deny list must survive too; json::array() spells it out because empty braces would not
  // build an array.
  EXPECT_EQ(parse(read_bytes(settings())), (json{{"env", {{"MINE", "2"}}},
                                                 {"permissions", {{"allow", {"Bash"}}, {"deny", json::array()}}},
                                                 {"theme", "light"}}));
  expect_clean();
}

TEST_F(ClaudeCodeTest, FromAMissingFileRestoresToNoFile) {
  ASSERT_TRUE(connect().ok());
  // An empty backup is how the absence of a settings file is kept on disk.
  EXPECT_EQ(read_bytes(config_backup_path(settings())), "");
  // Readable and writable by the owner alone, even when the backup is empty.
  EXPECT_EQ(test_support::mode_of(config_backup_path(settings())), 0600u);
  const json value = parse(read_bytes(settings()));
  // Seven is the base URL, the token and the five model variables, so nothing else was put into
  // env.
  EXPECT_EQ(value["env"].size(), 7u);
  // The record marks the missing file with an empty optional, which keeps it apart from a file
  // that existed with empty text.
  EXPECT_FALSE(agents::read_ownership_record(settings()).value()->original.has_value());
  // By now a settings file exists, written by the first connect. Reconnecting must not turn it
  // into the original, or the restore would leave a file behind.
  ASSERT_TRUE(connect("fast").ok());
  ASSERT_TRUE(restore().ok());
  EXPECT_FALSE(present(settings()));
  expect_clean();
}

// The file existed before connecting, yet the user's later deletion counts as an edit: the restore
// succeeds without recreating it and still clears the backup and the record.
TEST_F(ClaudeCodeTest, DeletedWhileConnectedRestoresToNoFile) {
  write_file(settings(), "{}");
  ASSERT_TRUE(connect().ok());
  fs::remove(settings());
  ASSERT_TRUE(restore().ok());
  EXPECT_FALSE(present(settings()));
  expect_clean();
}

// A file that points here before any connection (by hand, or the connected
// text saved again after a restore) has nothing of ours behind it: the
// connect records it without the gateway's entries, so the restore leads out
// instead of back to this gateway.
TEST_F(ClaudeCodeTest, HandWrittenGatewayEndpointIsTakenOutOnRestore) {
  // FOO and theme belong to the user; the base URL is the one member here that points at the
  // gateway.
  const std::string by_hand = R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9527","FOO":"1"},"theme":"dark"})";
  write_file(settings(), by_hand);
  ASSERT_TRUE(connect().ok());
  // The backup is not a copy of the one-line input. It holds the text with the gateway's URL
  // removed and printed again with two-space indent.
  EXPECT_EQ(read_bytes(agents::config_backup_path(settings())),
            "{\n  \"env\": {\n    \"FOO\": \"1\"\n  },\n  \"theme\": \"dark\"\n}");
  Status restored = restore();
  ASSERT_TRUE(restored.ok()) << restored.error().full_message();
  // The restore gives back that cleaned text, so this is a case where the bytes differ from what
  // stood there before the connect.
  EXPECT_EQ(read_bytes(settings()), "{\n  \"env\": {\n    \"FOO\": \"1\"\n  },\n  \"theme\": \"dark\"\n}");
  expect_clean();

  // With only the gateway's entry, nothing is left of it.
  write_file(settings(), R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9527"}})");
  ASSERT_TRUE(connect().ok());
  ASSERT_TRUE(restore().ok());
  // Taking out the URL empties env, and the emptied object goes as well, so the result is {}
  // rather than an env with nothing in it.
  EXPECT_EQ(read_bytes(settings()), "{}");
  expect_clean();
}

TEST_F(ClaudeCodeTest, AnotherPortsConnectionIsNotRestoredHere) {
  write_file(settings(), "{}");
  ASSERT_TRUE(connect("model/a", 9526).ok());
  const std::string connected = read_bytes(settings());
  // The record names 9526: the restore for 9527 releases it as its owner.
  ASSERT_TRUE(agents::restore_owned_config(settings(), 9527).ok());
  // An ok result does not mean that anything was restored; the kind tells. Asking a second time
  // also shows that the first call left the other port's record in place.
  EXPECT_EQ(agents::restore_owned_config(settings(), 9527)->kind, agents::RestorePlan::Kind::NotOwned);
  // False means nothing was released, because the record names 9526 and the caller gave 9527.
  EXPECT_FALSE(agents::release_ownership(settings(), 9527).value());
  EXPECT_EQ(read_bytes(settings()), connected);
}

// One refused connect: the input, the binding to select, and the exact message expected in
// error().message. The label just names the case in failure output.
struct FailureCase {
  const char* label;
  const char* settings;  // nullptr: no file
  const char* binding;
  const char* message;
};

TEST_F(ClaudeCodeTest, FailuresLeaveTheFileUnchanged) {
  // The "{} {}" case needs a parser that reads to the end of the text, since the first object is
  // valid by itself. The last case pairs a missing file with an empty binding, to show that a
  // refusal creates nothing.
  const FailureCase cases[] = {
      {"env holding a string", R"({"env":"x"})", "model/a", "Claude settings env must be a JSON object"},
      {"top-level array", "[1]", "model/a", "Claude settings must be a JSON object"},
      {"a comment", "{\n// note\n\"a\":1}", "model/a", "parse existing Claude settings.json"},
      {"text after the object", "{} {}", "model/a", "parse existing Claude settings.json"},
      {"no selected entry", "{}", "model/zzz", "Default model must be selected"},
      {"no selected entry and no file", nullptr, "", "Default model must be selected"},
  };
  for (const FailureCase& c : cases) {
    // Removes the whole directory, so no backup from the previous case is left and the case
    // without a file can check that the directory itself is not created.
    fs::remove_all(settings().parent_path());
    if (c.settings) write_file(settings(), c.settings);
    Status connected = connect(c.binding);
    ASSERT_FALSE(connected.ok()) << c.label;
    EXPECT_EQ(connected.error().message, c.message) << c.label;
    if (c.settings) {
      EXPECT_EQ(read_bytes(settings()), c.settings) << c.label;
    } else {
      // Checks the parent directory, not just the file: a refused selection must come before any
      // directory is made.
      EXPECT_FALSE(present(settings().parent_path())) << c.label;
    }
    // A record without a completed connect would make a later restore believe there is a
    // connection to undo.
    EXPECT_FALSE(present(agents::ownership_record_path(settings()))) << c.label;
  }
}

TEST_F(ClaudeCodeTest, StaleBackupDoesNotOverwriteLaterEdits) {
  // A backup left behind while the file no longer points at any gateway.
  write_file(config_backup_path(settings()), R"({"old":true})");
  // The space after the colon and the final newline would be lost by reprinting the JSON, so just
  // the exact bytes can pass the comparison below.
  const std::string now = "{\"new\": true}\n";
  write_file(settings(), now);
  // The connect must record the present text as the original instead of taking over the backup it
  // finds, or {"old":true} would come back on restore.
  ASSERT_TRUE(connect().ok());
  ASSERT_TRUE(restore().ok());
  EXPECT_EQ(read_bytes(settings()), now);
  expect_clean();
}

TEST_F(ClaudeCodeTest, LegacyConnectionOn9526IsAdoptedThenConnectedOn9527) {
  // An earlier version connected on 9526 and kept only the backup.
  const std::string before = R"({"env":{"ANTHROPIC_MODEL":"opus","MINE":"1"},"theme":"dark"})";
  write_file(config_backup_path(settings()), before);
  write_file(settings(), R"({"env":{"ANTHROPIC_AUTH_TOKEN":"velmora-local-claude",)"
                         R"("ANTHROPIC_BASE_URL":"http://127.0.0.1:9526","ANTHROPIC_MODEL":"velmora/x","MINE":"2"},)"
                         R"("theme":"dark"})");
  // No record exists yet, but the file points at a gateway and a backup lies beside it, so the
  // connect takes the backup as the state before the connection.
  ASSERT_TRUE(connect("model/a", 9527).ok());
  // Ownership moves from the old port to the port of this connect, which lets the 9527 restore act
  // on it.
  EXPECT_EQ(agents::recorded_owner_port(settings()).value(), std::optional<std::uint16_t>(9527));
  // Traced through: the URL and token are absent from the backup and go away, ANTHROPIC_MODEL
  // returns from velmora/x to opus, and MINE stays at 2 although the backup says 1.
  ASSERT_TRUE(restore(9527).ok());
  // The legacy keys come from the backup; the user's later MINE edit stays.
  EXPECT_EQ(parse(read_bytes(settings())),
            (json{{"env", {{"ANTHROPIC_MODEL", "opus"}, {"MINE", "2"}}}, {"theme", "dark"}}));
  expect_clean();
}

// A settings file alone is not enough to restore from; with neither record nor backup the call
// reports an error instead of quiet success.
TEST_F(ClaudeCodeTest, RestoreWithoutRecordOrBackupFails) {
  write_file(settings(), "{}");
  Status restored = restore();
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "No Velmora backup exists for claude");
}

TEST_F(ClaudeCodeTest, RestoreWithoutRecordCopiesTheBackupBack) {
  // An older version connected on 9526; this gateway runs on 9527.
  const std::string legacy = R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9526"}})";
  write_file(settings(), legacy);
  write_file(config_backup_path(settings()), "{\"before\": 1}");
  // With no record to name an owner, the port in the file need not match: the settings point at
  // 9526, the restore runs for 9527, and the backup is still copied back byte for byte.
  ASSERT_TRUE(restore().ok());
  EXPECT_EQ(read_bytes(settings()), "{\"before\": 1}");
  // An empty backup stands for a file that did not exist.
  write_file(settings(), legacy);
  write_file(config_backup_path(settings()), "");
  ASSERT_TRUE(restore().ok());
  EXPECT_FALSE(present(settings()));
  expect_clean();
}

// Same setup as the test above except that the settings hold no gateway URL. That difference
// decides the outcome: the file is taken as the user's own, and the backup is deleted rather than
// copied over it.
TEST_F(ClaudeCodeTest, RestoreLeavesAFileThatPointsNowhereAndDropsTheStaleBackup) {
  write_file(settings(), R"({"changed":1})");
  write_file(config_backup_path(settings()), "{\"before\": 1}");
  ASSERT_TRUE(restore().ok());
  EXPECT_EQ(read_bytes(settings()), R"({"changed":1})");
  expect_clean();
}

}  // namespace
}  // namespace velmora::agents
