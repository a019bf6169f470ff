// Injecting the gateway into custom agents' files, restoring them, and the
// per-port injection list, on real files under a temporary home.

#include <gtest/gtest.h>

#include <regex>

#include "agents/custom/custom_agents.h"
#include "agents/formats/config_text.h"
#include "agents/ownership/ownership_record.h"
#include "support/agents_support.h"
#include "support/temp_home_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint16_t kPort = 9527;

// No test here passes a third argument, so every injection in this file uses the chat_completions
// API.
config::Injection injection(std::string template_name, std::string path, std::string api = "chat_completions") {
  return config::Injection{std::move(template_name), std::move(path), std::move(api)};
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A list that fails
// to load is therefore reported as a failure, and the caller goes on with an empty one.
std::vector<std::string> listed(const test_support::TempHome& home, std::uint16_t port = kPort) {
  Result<std::vector<std::string>> list = load_custom_injection(home.path(), port);
  EXPECT_TRUE(list.ok()) << list.error().message;
  return list.value_or({});
}

// Walks one file through its full cycle: inject, inject again with the same arguments, restore.
// The comment and the foreign table in the original text show that the user's own content survives
// the injection and comes back byte for byte.
TEST(InjectCustomAgent, WritesTheFileUnderARecordAndListsThePathOnce) {
  test_support::TempHome home;
  const fs::path file = home.path() / "x" / "config.toml";
  const std::string original = "# mine\n[other]\nkey = 1\n";
  test_support::write_file(file, original);
  const config::Injection kimi = injection("kimi", "~/x/config.toml");

  ASSERT_TRUE(inject_custom_agent(kimi, home.path(), kPort, "velmora/route-a", "custom-k").ok());
  const std::string written = test_support::read_bytes(file);
  EXPECT_NE(written.find("# mine"), std::string::npos);
  EXPECT_NE(written.find("http://127.0.0.1:9527/v1"), std::string::npos);
  EXPECT_NE(written.find("velmora-local-custom-k"), std::string::npos);
  // The inner optional is empty when no owner is recorded, and value_or turns a failed read into
  // the same empty value, so both cases fail this comparison.
  EXPECT_EQ(agents::recorded_owner_port(file).value_or(std::nullopt), kPort);
  // The list holds the resolved absolute path, not the "~/x/config.toml" that the injection was
  // given.
  EXPECT_EQ(listed(home), std::vector<std::string>{fs::canonical(file).string()});
  EXPECT_EQ(test_support::mode_of(home.data_dir()), 0700u);

  // Idempotent: the same file again changes nothing but the file's own content.
  ASSERT_TRUE(inject_custom_agent(kimi, home.path(), kPort, "velmora/route-a", "custom-k").ok());
  EXPECT_EQ(test_support::read_bytes(file), written);
  EXPECT_EQ(listed(home).size(), 1u);

  ASSERT_TRUE(restore_custom_agent(kimi, home.path(), kPort).ok());
  EXPECT_EQ(test_support::read_bytes(file), original);
  // The ownership record lives beside the configuration file and must go with the restore, or the
  // file would still count as owned.
  EXPECT_FALSE(fs::exists(agents::ownership_record_path(file)));
  EXPECT_EQ(listed(home).size(), 1u);  // a restore leaves the list alone
}

// With no file beforehand there is no text to put back, so undoing the injection means deleting
// the file rather than leaving an empty one.
TEST(InjectCustomAgent, AFileCreatedByTheInjectionIsRemovedOnRestore) {
  test_support::TempHome home;
  const config::Injection kilo = injection("kilo", "~/.config/kilo/kilo.jsonc");
  ASSERT_TRUE(inject_custom_agent(kilo, home.path(), kPort, "velmora/r", "custom-kilo").ok());
  const fs::path file = home.path() / ".config/kilo/kilo.jsonc";
  // kilo is written in OpenCode's format.
  const json value = json::parse(test_support::read_bytes(file));
  EXPECT_EQ(value["provider"]["velmora"]["options"]["baseURL"], "http://127.0.0.1:9527/v1");
  EXPECT_TRUE(value.contains("model"));
  ASSERT_TRUE(restore_custom_agent(kilo, home.path(), kPort).ok());
  EXPECT_FALSE(fs::exists(file));
}

// What Kilo does to its configuration at start: a missing "$schema" goes in
// after the opening brace, and a missing `permission.bash` is set to "allow"
// (appended in a .jsonc file, the whole file written afresh in a .json one).
std::string kilo_start(const std::string& text, bool jsonc) {
  json value = agents::parse_json_config(text).value();
  const bool schema = value.contains("$schema");
  const bool bash = value.contains("permission") && value["permission"].contains("bash");
  // With both members present the text goes back untouched, so comments and layout stay as they
  // were.
  if (schema && bash) return text;
  if (!jsonc) {
    // The ordered type keeps insertion order, so "$schema" comes first even though the loop
    // assigns it again. The other members arrive in the sorted order of the plain json type, so
    // the rewritten file can differ in order and layout from what the injection wrote.
    nlohmann::ordered_json out;
    out["$schema"] = value.value("$schema", "https://app.kilo.ai/config.json");
    for (const auto& [key, member] : value.items()) out[key] = member;
    out["permission"]["bash"] = "allow";
    return out.dump(2) + "\n";
  }
  std::string out = text;
  if (!schema) {
    // In the replacement string "$$" stands for one dollar sign. The match covers the opening
    // brace and any white space before it, and only the first match is replaced.
    out = std::regex_replace(out, std::regex(R"(^\s*\{)"), "{\n  \"$$schema\": \"https://app.kilo.ai/config.json\",",
                             std::regex_constants::format_first_only);
  }
  if (!bash) {
    // Starts at the last closing brace, taken to be the root object's, and steps back over white
    // space, so the insertion lands directly after the last member instead of on the brace's own
    // line.
    std::size_t at = out.rfind('}');
    while (at > 0 && std::isspace(static_cast<unsigned char>(out[at - 1]))) --at;
    // A separator is needed only after a member without one: after `"dark"` a comma is added,
    // while after `"dark",` or the `{` of an empty object none is.
    const bool comma = out[at - 1] != ',' && out[at - 1] != '{';
    out.insert(at, std::string(comma ? "," : "") + "\n  \"permission\": {\n    \"bash\": \"allow\"\n  }");
  }
  return out;
}

// Kilo's own writes while connected are no edit of the user's: the restore
// gives back the user's bytes, or no file when there was none.
TEST(InjectCustomAgent, KiloStartingWhileConnectedLeavesTheRestoreTheUsersBytes) {
  // An empty text means that the user had no file before the injection, which also decides what
  // the restore must leave behind.
  struct Row {
    const char* label;
    const char* path;
    std::optional<std::string> text;
  };
  // Cuts the whole "$schema" line out of the fixture, from its indentation through its newline, so
  // this row too starts without a schema and the injection has to supply one.
  std::string nijaru = test_support::read_bytes(test_support::agent_fixtures() / "opencode/opencode.nijaru.json");
  nijaru.erase(nijaru.find("  \"$schema\""),
               nijaru.find('\n', nijaru.find("  \"$schema\"")) + 1 - nijaru.find("  \"$schema\""));
  const Row rows[] = {
      {"jsonc with comments", "~/.config/kilo/kilo.jsonc",
       "// my settings\n{\n  \"model\": \"anthropic/claude-sonnet-4\", // main\n"
       "  \"small_model\": \"anthropic/claude-haiku-4-5\",\n  \"theme\": \"dark\",\n}\n"},
      {"jsonc starting with its brace", "~/.config/kilo/kilo.jsonc", "{\n  // dark\n  \"theme\": \"dark\"\n}\n"},
      {"json", "~/.config/kilo/kilo.json", nijaru},
      {"no jsonc file", "~/.config/kilo/kilo.jsonc", std::nullopt},
      {"no json file", "~/.config/kilo/kilo.json", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    test_support::TempHome home;
    const config::Injection kilo = injection("kilo", row.path);
    // Dropping the first two characters removes "~/", leaving a path relative to the temporary
    // home.
    const fs::path file = home.path() / std::string(row.path).substr(2);
    if (row.text) test_support::write_file(file, *row.text);
    ASSERT_TRUE(inject_custom_agent(kilo, home.path(), kPort, "velmora/r", "custom-kilo").ok());
    const std::string connected = test_support::read_bytes(file);
    const json value = agents::parse_json_config(connected).value();
    // Kilo finds its schema and adds none; every model it asks for is ours.
    EXPECT_EQ(value.value("$schema", ""), "https://app.kilo.ai/config.json");
    // The provider's key "velmora" is put before the route "velmora/r", which gives
    // "velmora/velmora/r".
    EXPECT_EQ(value.value("model", ""), "velmora/velmora/r");
    if (value.contains("small_model")) EXPECT_EQ(value.value("small_model", ""), "velmora/velmora/r");

    // Stands in for Kilo's start. The injection has already written the schema, so what can still
    // change is the missing permission, plus the whole layout in the .json rows.
    test_support::write_file(file, kilo_start(connected, file.extension() == ".jsonc"));
    ASSERT_TRUE(restore_custom_agent(kilo, home.path(), kPort).ok());
    if (row.text) {
      EXPECT_EQ(test_support::read_bytes(file), *row.text);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(agents::ownership_record_path(file)));
  }
}

// The file is first taken for port 9528, so both the injection and the restore for 9527 meet a
// record that belongs to someone else.
TEST(InjectCustomAgent, OwnedByAnotherPortWritesNothing) {
  test_support::TempHome home;
  const fs::path file = home.path() / "o" / "opencode.json";
  test_support::write_file(file, "{}");
  ASSERT_TRUE(agents::take_config_ownership({file}, 9528, {std::string("{}")}, {R"({"model":"velmora/x"})"}).ok());
  // Read back after the other port has taken the file, so the later comparisons hold whatever that
  // step left in it.
  const std::string before = test_support::read_bytes(file);

  Status status =
      inject_custom_agent(injection("opencode", file.string()), home.path(), kPort, "velmora/r", "custom-o");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, kOwnedByAnotherInstance);
  EXPECT_EQ(test_support::read_bytes(file), before);
  // A refused injection must not be listed either, so the list file is not even created.
  EXPECT_FALSE(fs::exists(home.data_dir() / config::custom_injection_file_name(kPort)));

  // The other port's restore is not ours to do.
  ASSERT_TRUE(restore_custom_agent(injection("opencode", file.string()), home.path(), kPort).ok());
  // The restore reports success although it changed nothing: a file owned by another port is
  // skipped, not treated as an error.
  EXPECT_EQ(test_support::read_bytes(file), before);
}

TEST(InjectCustomAgent, OneFileReachedTwoWaysIsListedOnce) {
  test_support::TempHome home;
  fs::create_directories(home.path() / "real");
  fs::create_directory_symlink(home.path() / "real", home.path() / "link");
  // First through the link while the file does not exist (listed as written),
  // then, once it exists, by its canonical path.
  ASSERT_TRUE(inject_custom_agent(injection("grok", "~/link/config.toml"), home.path(), kPort, "m", "custom-g").ok());
  ASSERT_TRUE(inject_custom_agent(injection("grok", "~/real/config.toml"), home.path(), kPort, "m", "custom-g").ok());
  // Comparing the paths as plain strings would give two entries, since one goes through "link" and
  // the other through "real".
  EXPECT_EQ(listed(home).size(), 1u);
}

TEST(InjectCustomAgent, ListsArePerPortAndKeepFirstInjectionOrder) {
  test_support::TempHome home;
  ASSERT_TRUE(inject_custom_agent(injection("kimi", "~/b.toml"), home.path(), kPort, "m", "custom-b").ok());
  ASSERT_TRUE(inject_custom_agent(injection("kimi", "~/a.toml"), home.path(), kPort, "m", "custom-a").ok());
  ASSERT_TRUE(restore_custom_agent(injection("kimi", "~/b.toml"), home.path(), kPort).ok());
  // b.toml is still listed from its first injection, because the restore did not remove it, so it
  // stays ahead of a.toml. Sorting the list or moving a repeated path to the end would put a.toml
  // first.
  ASSERT_TRUE(inject_custom_agent(injection("kimi", "~/b.toml"), home.path(), kPort, "m", "custom-b").ok());
  EXPECT_EQ(listed(home),
            (std::vector<std::string>{(home.path() / "b.toml").string(), (home.path() / "a.toml").string()}));
  EXPECT_TRUE(listed(home, 9528).empty());
  // Pins the exact bytes on disk: a compact JSON array of strings with no newline after it.
  EXPECT_EQ(test_support::read_bytes(home.data_dir() / "custom-injections-9527.json"),
            json::array({(home.path() / "b.toml").string(), (home.path() / "a.toml").string()}).dump());
}

TEST(LoadCustomInjection, MissingIsEmptyAndBrokenIsAnError) {
  test_support::TempHome home;
  // Nothing has been injected yet, so there is no list file, and that counts as an empty list
  // rather than a failure.
  EXPECT_TRUE(listed(home).empty());
  struct Case {
    const char* label;
    const char* bytes;
    bool ok;
  };
  // White space after the array is accepted, but any other trailing text, a root that is no array,
  // an element that is no string or a cut-off file is an error, not an empty or partial list.
  for (const Case& c : {Case{"array", R"(["/a","/b"])", true}, Case{"trailing space", "[]\n", true},
                        Case{"trailing characters", "[] x", false}, Case{"not an array", R"({"a":1})", false},
                        Case{"number element", "[1]", false}, Case{"truncated", "[\"/a\"", false}}) {
    test_support::write_file(home.data_dir() / "custom-injections-9527.json", c.bytes);
    EXPECT_EQ(load_custom_injection(home.path(), kPort).ok(), c.ok) << c.label;
  }
}

}  // namespace
}  // namespace velmora::agents
