// The pure parts of the connectors: catalogue objects, picker options, the
// legacy backup's name and entries.

#include <gtest/gtest.h>

#include "agents/adapters/claude_code.h"
#include "agents/adapters/codex.h"
#include "agents/adapters/config_backup.h"
#include "agents/adapters/legacy_backup.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the values the connectors build or look up: each test hands literals to a function and
// compares the result with literals, so no temporary home is set up and no agent is connected. The
// tests share no fixture and no state and can run in any order. Where a test walks a table, the
// case's label or input is streamed into the failure to tell which row broke.
TEST(ClaudeModelOption, LabelAndDescription) {
  struct Case {
    const char* label;
    config::Entry entry;
    const char* expected_label;
  };
  for (const Case& c : {Case{"named", {"b", "id", "Name"}, "Name"}, Case{"blank name", {"b", "id", " \t"}, "id"},
                        Case{"empty name", {"b", "id", ""}, "id"}}) {
    const json option = claude_model_option(c.entry);
    EXPECT_EQ(option["label"], c.expected_label) << c.label;
    // The model and the description keep the id even when a name is set; only the label follows
    // the name.
    EXPECT_EQ(option["model"], "id") << c.label;
    EXPECT_EQ(option["description"], "Velmora \u00b7 id") << c.label;
    EXPECT_EQ(option["behavesAs"], "claude-sonnet-4-6") << c.label;
  }
}

TEST(SelectedEntry, FirstExactBinding) {
  // Two entries share the binding "b"; the first in list order wins, so the answer is id "2" and
  // not "3".
  const std::vector<config::Entry> entries = {{"a", "1", ""}, {"b", "2", ""}, {"b", "3", ""}};
  EXPECT_EQ(selected_entry(entries, "b").value()->id, "2");
  // No trimming, no case folding and no default: "B" and "a " miss by one character, and "" is an
  // error instead of the first entry.
  for (std::string_view missing : {"B", "", "a "}) {
    Result<const config::Entry*> none = selected_entry(entries, missing);
    ASSERT_FALSE(none.ok()) << missing;
    EXPECT_EQ(none.error().message, "Default model must be selected");
  }
}

TEST(CodexModelCatalog, OneObjectPerEntry) {
  const json model = codex_model_catalog({"route-x", "velmora/route-x", "Route X"}, 2);
  EXPECT_EQ(model["slug"], "velmora/route-x");
  EXPECT_EQ(model["display_name"], "Route X");
  EXPECT_EQ(model["description"], "Velmora \u00b7 route-x");
  EXPECT_EQ(model["priority"], 2u);
  // The JSON library compares numbers by value across signed and unsigned, so the equality above
  // would also pass for a signed 2; the type needs its own check.
  EXPECT_TRUE(model["priority"].is_number_unsigned());
  EXPECT_EQ(model["effective_context_window_percent"], 95);
  EXPECT_EQ(model["shell_type"], "unified_exec");
  EXPECT_EQ(model["apply_patch_tool_type"], "freeform");
  // The key is present with the value null, not left out, and counts among the 22 below.
  EXPECT_TRUE(model["context_window"].is_null());
  EXPECT_EQ(model.size(), 22u);
}

TEST(LegacyBackup, PathReplacesTheExtension) {
  struct Case {
    const char* file;
    const char* backup;
  };
  // Only the last extension goes: "a.b.toml" keeps "a.b", and "noext" simply gains the suffix.
  for (const Case& c :
       {Case{"openclaw.json", "openclaw.velmora-backup.json"}, Case{"config.yaml", "config.velmora-backup.json"},
        Case{"models.yml", "models.velmora-backup.json"}, Case{"settings.json", "settings.velmora-backup.json"},
        Case{"a.b.toml", "a.b.velmora-backup.json"}, Case{"noext", "noext.velmora-backup.json"}}) {
    EXPECT_EQ(legacy_backup_path(fs::path("/d") / c.file), fs::path("/d") / c.backup) << c.file;
  }
  EXPECT_EQ(config_backup_path("/h/.claude/settings.json"), fs::path("/h/.claude/settings.json.velmora.bak"));
}

TEST(LegacyBackup, EntriesRoundTripAndAreChecked) {
  const std::vector<std::optional<std::string>> files = {std::string("{}"), std::nullopt};
  const std::string text = serialize_legacy_backup(files);
  // A text is stored as its byte values, "{" being 123 and "}" 125; a file without text becomes
  // null.
  EXPECT_EQ(text, R"({"original":[[123,125],null]})");
  EXPECT_EQ(legacy_backup_texts(text, 2).value(), files);
  struct Bad {
    const char* label;
    std::string text;
    std::size_t files;
    const char* message;
  };
  // The count must match in both directions: the text holds two entries, so 3 and 1 both fail. 255
  // fits in a byte but cannot occur in UTF-8.
  for (const Bad& bad : {Bad{"fewer entries than files", text, 3, "Invalid legacy backup"},
                         Bad{"more entries than files", text, 1, "Invalid legacy backup"},
                         Bad{"not UTF-8", R"({"original":[[255]]})", 1, "invalid UTF-8 at byte 0"}}) {
    Result<std::vector<std::optional<std::string>>> read = legacy_backup_texts(bad.text, bad.files);
    ASSERT_FALSE(read.ok()) << bad.label;
    EXPECT_EQ(read.error().message, bad.message) << bad.label;
  }
  // 256 does not fit in a byte and is refused, not wrapped to 0.
  EXPECT_FALSE(legacy_backup_texts(R"({"original":[[256]]})", 1).ok());
  // A missing "original" is an error even when no files are expected.
  EXPECT_FALSE(legacy_backup_texts("{}", 0).ok());
}

TEST(LegacyBackup, OwnedPointersPerAgentAndFile) {
  EXPECT_EQ(legacy_owned_pointers("omp", 0), (std::vector<std::string>{"/providers/velmora"}));
  EXPECT_EQ(legacy_owned_pointers("omp", 1), (std::vector<std::string>{"/modelRoles/default"}));
  EXPECT_EQ(legacy_owned_pointers("gemini", 1),
            (std::vector<std::string>{"/GEMINI_API_KEY", "/GOOGLE_GEMINI_BASE_URL"}));
  EXPECT_EQ(legacy_owned_pointers("hermes", 0)->size(), 6u);
  // An agent without an entry gives nullopt, not an empty list.
  EXPECT_FALSE(legacy_owned_pointers("cursor", 0).has_value());
  EXPECT_FALSE(legacy_owned_pointers("vorrik", 0).has_value());
}

TEST(CandidatePorts, ThisPortFirst) {
  EXPECT_EQ(candidate_ports(9000), (std::array<std::uint16_t, 4>{9000, 9527, 9526, 9487}));
}

}  // namespace
}  // namespace velmora::agents
