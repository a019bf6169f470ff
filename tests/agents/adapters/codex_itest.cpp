// The Codex connector on real config.toml files: round trips, kept comments,
// in-place edits, the catalogue file, failures and restores.

#include "agents/adapters/codex.h"

#include <toml++/toml.h>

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

// Also the port that restore() uses. The adoption test at the end connects with a literal 9527 and
// restores through this constant, so the two must stay equal.
constexpr std::uint16_t kPort = test_support::kTestPort;
const std::vector<config::Entry>& kEntries = test_support::test_catalog();

// Moves on by one character after each hit, so overlapping matches count: "aa" is found twice in
// "aaa". The needles used below cannot overlap themselves.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A Codex connection spans two files, config.toml and the catalogue it refers to, each with its
// own ownership record. The connector is given the home directory and derives both paths from it,
// so config() and catalog() must match the names it uses.
class CodexTest : public ::testing::Test {
 protected:
  fs::path config() const { return home_.path() / ".codex" / "config.toml"; }
  fs::path catalog() const { return home_.path() / ".codex" / "velmora-models.json"; }
  // The entries can be replaced so that a test can try an empty catalogue.
  Status connect(std::string_view binding = "model/a", const std::vector<config::Entry>& entries = kEntries) {
    return connect_codex(kPort, binding, entries, home_.path());
  }
  Status restore() { return restore_agent_config("codex", kPort); }
  // Covers the config backup and both ownership records. Whether the catalogue file is gone is
  // left to the tests, because one of them starts with such a file already present.
  void expect_clean() const {
    for (const fs::path& p : {config_backup_path(config()), agents::ownership_record_path(config()),
                              agents::ownership_record_path(catalog())}) {
      EXPECT_FALSE(present(p)) << p;
    }
  }
  TempHome home_;
};

// A config.toml with CR LF line ends, and one opening with a byte-order mark:
// the lines the connection adds end like the file's own, and the restore gives
// back the exact bytes.
TEST_F(CodexTest, CrLfAndByteOrderMarkFilesConnectAndRoundTrip) {
  const std::string lf = "# mine\nmodel = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-5\"\n";
  std::string crlf;
  // Turns each LF into CR LF and leaves the other characters alone, so both variants have the same
  // content.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Covers CR LF alone, a byte-order mark with LF, and both together, since a connector could
  // handle each one and still fail on the combination.
  for (const std::string& original : {crlf, "\xEF\xBB\xBF" + lf, "\xEF\xBB\xBF" + crlf}) {
    const bool cr = original.find('\r') != std::string::npos;
    write_file(config(), original);
    Status connected = connect();
    ASSERT_TRUE(connected.ok()) << connected.error().full_message();
    const std::string text = read_bytes(config());
    EXPECT_NE(text.find("model_provider"), std::string::npos) << text;
    if (cr) {
      // Each CR LF contains an LF, so the counts agree only when no bare LF is present. The
      // converted input has 5 of both; one added line ending in plain LF would make it 6 against
      // 5.
      EXPECT_EQ(count_of(text, "\n"), count_of(text, "\r\n")) << text;
    }
    ASSERT_TRUE(restore().ok());
    EXPECT_EQ(read_bytes(config()), original);
    expect_clean();
  }
}

TEST_F(CodexTest, EveryFixtureRoundTripsByteForByteAndKeepsItsComments) {
  const std::vector<fs::path> fixtures = test_support::fixture_files("codex");
  // Guards against a loop that passes because no fixtures were found.
  ASSERT_EQ(fixtures.size(), 3u);
  for (const fs::path& fixture : fixtures) {
    const std::string original = read_bytes(fixture);
    write_file(config(), original);
    ASSERT_TRUE(connect().ok()) << fixture;
    const std::string connected = read_bytes(config());
    // Every comment line of the user's file is still there, and "model" is set
    // in place rather than added a second time.
    std::size_t start = 0;
    // Walks the original line by line. The last line may lack a newline, in which case find
    // returns npos, the rest of the text is taken and the loop breaks.
    while (start < original.size()) {
      std::size_t end = original.find('\n', start);
      const std::string line = original.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Looks at lines with # in the first column; indented comments and those that follow a value
      // are not covered here.
      if (line.rfind("#", 0) == 0) {
        EXPECT_NE(connected.find(line), std::string::npos) << fixture << ": " << line;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // The needle needs a preceding newline, so a model key on the very first line is added
    // separately through the rfind test. The count spans all tables, so a new fixture with another
    // line starting "model = " under some header would fail here.
    EXPECT_EQ(count_of(connected, "\nmodel = ") + (connected.rfind("model = ", 0) == 0), 1u) << fixture;
    // In TOML a key written after a table header belongs to that table. Finding these keys at the
    // root therefore shows that they were placed ahead of the file's first header.
    const toml::table parsed = toml::parse(connected);
    EXPECT_EQ(parsed["model"].value<std::string>(), kEntries[0].id) << fixture;
    EXPECT_EQ(parsed["model_provider"].value<std::string>(), "velmora") << fixture;
    // The config names the catalogue by its full path, so both files have to be written for the
    // connection to work.
    EXPECT_EQ(parsed["model_catalog_json"].value<std::string>(), catalog().string()) << fixture;
    EXPECT_EQ(parsed["web_search"].value<std::string>(), "disabled") << fixture;
    EXPECT_EQ(parsed["model_providers"]["velmora"]["base_url"].value<std::string>(), "http://127.0.0.1:9527/v1");
    EXPECT_EQ(parsed["model_providers"]["velmora"]["wire_api"].value<std::string>(), "responses");
    EXPECT_EQ(parsed["model_providers"]["velmora"]["http_headers"]["x-velmora-agent"].value<std::string>(), "codex");

    // The second connect must keep the fixture as the recorded original, even though the file now
    // holds the gateway's values.
    ASSERT_TRUE(connect("fast").ok()) << fixture;  // twice
    Status restored = restore();
    ASSERT_TRUE(restored.ok()) << fixture << ": " << restored.error().full_message();
    EXPECT_EQ(read_bytes(config()), original) << fixture;
    // No catalogue existed before the connect, so going back means deleting it.
    EXPECT_FALSE(present(catalog())) << fixture;
    expect_clean();
  }
}

TEST_F(CodexTest, CatalogueListsEntriesWithPriorities) {
  ASSERT_TRUE(connect().ok());
  const std::string text = read_bytes(catalog());
  const json value = velmora::json::parse_text<json>(text).value();
  // nlohmann sorts object keys by default, so parsing and dumping gives the same text only if the
  // file was written in that form.
  EXPECT_EQ(text, value.dump(2));  // sorted members, two-space indent, no final newline
  ASSERT_EQ(value["models"].size(), 3u);
  // Priority is the position in the catalogue, 0 to 2, so entry order decides the ranking and must
  // match the order of kEntries.
  for (std::size_t i = 0; i < 3; ++i) {
    const json& m = value["models"][i];
    EXPECT_EQ(m["priority"], i);
    EXPECT_EQ(m["slug"], kEntries[i].id);
    EXPECT_EQ(m["display_name"], kEntries[i].name);
    EXPECT_EQ(m["description"], "Velmora \u00b7 " + kEntries[i].binding);
  }
  EXPECT_EQ(value["models"][0]["truncation_policy"], (json{{"limit", 10000}, {"mode", "tokens"}}));
  // Two plain strings in braces become a JSON array, while the pairs in the line above become an
  // object.
  EXPECT_EQ(value["models"][0]["input_modalities"], (json{"text", "image"}));
  EXPECT_TRUE(value["models"][0]["default_verbosity"].is_null());
  // Pins the full member count, null ones included. Adding or dropping a catalogue field means
  // changing this number as well.
  EXPECT_EQ(value["models"][0].size(), 22u);
  // The config's record lists all the ids offered, not just the selected one. A later model choice
  // from the same catalogue can then be told apart from a model of the user's own.
  EXPECT_EQ(agents::read_ownership_record(config()).value()->model_ids,
            (std::vector<std::string>{kEntries[0].id, kEntries[1].id, kEntries[2].id}));
}

// Starts without even the .codex directory, so the connect has to create it. The empty backup
// stands for the absent config, and the restore removes both files again.
TEST_F(CodexTest, MissingConfigAndDirectory) {
  ASSERT_TRUE(connect().ok());
  EXPECT_EQ(read_bytes(config_backup_path(config())), "");
  const toml::table parsed = toml::parse(read_bytes(config()));
  EXPECT_EQ(parsed.size(), 5u);  // four root keys and model_providers
  ASSERT_TRUE(restore().ok());
  EXPECT_FALSE(present(config()));
  EXPECT_FALSE(present(catalog()));
  expect_clean();
}

TEST_F(CodexTest, BlankLinesCountAsAnEmptyConfig) {
  write_file(config(), "\n\n  \n");
  ASSERT_TRUE(connect().ok());
  // The same five root members as for a missing file, so blank text adds nothing and is no parse
  // error.
  EXPECT_EQ(toml::parse(read_bytes(config())).size(), 5u);
  ASSERT_TRUE(restore().ok());
  // Unlike a missing file, a blank one did exist, so its exact bytes come back instead of the file
  // being deleted.
  EXPECT_EQ(read_bytes(config()), "\n\n  \n");
}

// The user already has a table under the name the gateway uses. The connect merges into it: name
// is overwritten from Old to Velmora, while mine and the X-Team header stay beside the gateway's
// own keys.
TEST_F(CodexTest, ExistingProviderTableKeepsTheUsersKeys) {
  const std::string original =
      "model = \"o3\"\n\n[model_providers.velmora]\nname = \"Old\"\nmine = 1\n\n"
      "[model_providers.velmora.http_headers]\nX-Team = \"a\"\n";
  write_file(config(), original);
  ASSERT_TRUE(connect().ok());
  const toml::table parsed = toml::parse(read_bytes(config()));
  EXPECT_EQ(parsed["model_providers"]["velmora"]["mine"].value<std::int64_t>(), 1);
  EXPECT_EQ(parsed["model_providers"]["velmora"]["name"].value<std::string>(), "Velmora");
  EXPECT_EQ(parsed["model_providers"]["velmora"]["http_headers"]["X-Team"].value<std::string>(), "a");
  EXPECT_EQ(parsed["model_providers"]["velmora"]["http_headers"]["x-velmora-agent"].value<std::string>(), "codex");
  ASSERT_TRUE(restore().ok());
  // Byte equality shows that the overwritten name returns to "Old" and that the added keys leave
  // no trace in either table.
  EXPECT_EQ(read_bytes(config()), original);
}

// Contrast with the table written under its own header above: an inline velmora entry is replaced
// as a whole, so mine is lost while connected. Its sibling, other, is kept.
TEST_F(CodexTest, InlineProviderTableGetsANewEntry) {
  write_file(config(), "model_providers = { other = { name = \"x\" }, velmora = { mine = 1 } }\n");
  ASSERT_TRUE(connect().ok());
  const toml::table parsed = toml::parse(read_bytes(config()));
  EXPECT_EQ(parsed["model_providers"]["other"]["name"].value<std::string>(), "x");
  // A toml++ node view is true when a node exists, whatever its value, so this checks that the key
  // is absent.
  EXPECT_FALSE(parsed["model_providers"]["velmora"]["mine"]);
  EXPECT_EQ(parsed["model_providers"]["velmora"]["wire_api"].value<std::string>(), "responses");
}

// One refused connect. Here config is text in each case, since the missing file has its own test.
struct FailureCase {
  const char* label;
  const char* config;
  const char* binding;
  const char* message;
};

TEST_F(CodexTest, FailuresWriteNothing) {
  // The case that is neither valid TOML nor has a selection fixes the order of the checks: the
  // parse error is reported, so the config is read before the binding is looked up.
  const FailureCase cases[] = {
      {"provider table is a string", "model_providers = \"x\"\n", "model/a", "Invalid provider table"},
      {"velmora entry is a number", "[model_providers]\nvelmora = 3\n", "model/a", "Invalid provider table"},
      {"headers are a string", "[model_providers.velmora]\nhttp_headers = \"h\"\n", "model/a",
       "Invalid provider headers"},
      {"not TOML", "model = [\n", "model/a", "parse existing Codex config.toml"},
      {"not TOML and no selection", "model = [\n", "nope", "parse existing Codex config.toml"},
      {"no selected entry", "# mine\n", "nope", "Default model must be selected"},
  };
  for (const FailureCase& c : cases) {
    write_file(config(), c.config);
    Status connected = connect(c.binding);
    ASSERT_FALSE(connected.ok()) << c.label;
    EXPECT_EQ(connected.error().message, c.message) << c.label;
    EXPECT_EQ(read_bytes(config()), c.config) << c.label;
    // The refusal must come before the catalogue is written, or a file that no config refers to
    // would be left behind.
    EXPECT_FALSE(present(catalog())) << c.label;
    EXPECT_FALSE(present(agents::ownership_record_path(config()))) << c.label;
    EXPECT_TRUE(present(config_backup_path(config()))) << c.label;  // made before the parse
    // The next case writes a different config to the same path, so this backup is removed to keep
    // it from standing beside text it doesn't belong to.
    fs::remove(config_backup_path(config()));
  }
  // An empty catalogue cannot contain the default. The config left by the last case is still valid
  // TOML, which matters: unparsable text would report the parse error instead.
  Status empty = connect("model/a", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "Default model must be selected");
}

TEST_F(CodexTest, UserEditSurvivesAndCatalogueModelsGoBack) {
  write_file(config(), "model = \"o3\"\n");
  ASSERT_TRUE(connect().ok());
  // The user picks another model of the catalogue and adds a key.
  std::string edited = read_bytes(config());
  // Replaces the first occurrence of the selected id, which has to be the value of the model key
  // for the edit to mean what the test intends.
  edited.replace(edited.find(kEntries[0].id), kEntries[0].id.size(), kEntries[2].id);
  // Put at the very top so that it is a root key; appended at the end it would fall into whatever
  // table comes last.
  edited = "approval_policy = \"never\"\n" + edited;
  write_file(config(), edited);
  ASSERT_TRUE(restore().ok());
  const toml::table parsed = toml::parse(read_bytes(config()));
  // The file now names entry 2, not the entry 0 that the connect wrote. Because that id is in the
  // gateway's catalogue, it is not kept as a user edit, and the value from before the connect
  // returns.
  EXPECT_EQ(parsed["model"].value<std::string>(), "o3");
  EXPECT_EQ(parsed["approval_policy"].value<std::string>(), "never");
  EXPECT_FALSE(parsed["model_provider"]);
  // The connect created this table, so it is removed completely, not left empty.
  EXPECT_FALSE(parsed["model_providers"]);
  EXPECT_FALSE(present(catalog()));
  expect_clean();
}

// The catalogue's original text mentions the gateway, so putting it back would not lead away from
// it and the restore refuses. The config on its own could have been restored, so finding it
// unchanged shows that both files are checked before either is written.
TEST_F(CodexTest, FailedCatalogueCheckChangesNeitherFile) {
  write_file(config(), "model = \"o3\"\n");
  write_file(catalog(), "{\"note\": \"http://127.0.0.1:9527/v1\"}");  // points at the gateway before connecting
  ASSERT_TRUE(connect().ok());
  const std::string connected_config = read_bytes(config());
  const std::string connected_catalog = read_bytes(catalog());
  Status restored = restore();
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, agents::kOriginalStillPoints);
  EXPECT_EQ(read_bytes(config()), connected_config);
  EXPECT_EQ(read_bytes(catalog()), connected_catalog);
  // Both records stay, so the connection is still known and can be restored later.
  EXPECT_TRUE(present(agents::ownership_record_path(config())));
  EXPECT_TRUE(present(agents::ownership_record_path(catalog())));
}

TEST_F(CodexTest, LegacyConnectionOn9526IsAdoptedThenConnectedOn9527) {
  const std::string before = "model = \"o3\"\nmodel_provider = \"openai\"\n";
  // A backup and a connected file but no record: the state from which the connect must work out
  // what was there before.
  write_file(config_backup_path(config()), before);
  write_file(config(),
             "model = \"velmora/x\"\nmodel_provider = \"velmora\"\n\n[model_providers.velmora]\n"
             "base_url = \"http://127.0.0.1:9526/v1\"\n");
  ASSERT_TRUE(connect_codex(9527, "model/a", kEntries, home_.path()).ok());
  // The connect takes over the 9526 connection under its own port, which restore() then passes as
  // kPort.
  EXPECT_EQ(agents::recorded_owner_port(config()).value(), std::optional<std::uint16_t>(9527));
  ASSERT_TRUE(restore().ok());
  const toml::table parsed = toml::parse(read_bytes(config()));
  // Both values come from the backup. Had the connect recorded the file as it found it, velmora/x
  // and velmora would return here.
  EXPECT_EQ(parsed["model"].value<std::string>(), "o3");
  EXPECT_EQ(parsed["model_provider"].value<std::string>(), "openai");
  // The older version's provider entry goes; the table that held it stays.
  EXPECT_FALSE(parsed["model_providers"]["velmora"]);
  expect_clean();
}

}  // namespace
}  // namespace velmora::agents
