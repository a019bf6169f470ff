// What a connected agent does with the file the gateway wrote: every model it
// asks for goes to the gateway, its own start-up writes find nothing to add,
// and the restore gives back the user's bytes.

#include <gtest/gtest.h>

#include <regex>

#include "agents/adapters/adapter_dispatch.h"
#include "agents/adapters/builtin_restore.h"
#include "agents/files/config_locations.h"
#include "agents/formats/config_text.h"
#include "agents/formats/yaml_value.h"
#include "agents/ownership/ownership_record.h"
#include "support/ownership_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::present;
using test_support::read_bytes;
using test_support::TempHome;
using test_support::write_file;

constexpr std::uint16_t kPort = test_support::kTestPort;

// What OpenCode does to its configuration at every start: a file without
// "$schema" gets one right after its opening brace and is written back.
std::string opencode_start(const std::string& text) {
  Result<json> value = parse_json_config(text);
  if (!value.ok() || value->contains("$schema")) return text;
  return std::regex_replace(text, std::regex(R"(^\s*\{)"), "{\n  \"$$schema\": \"https://opencode.ai/config.json\",",
                            std::regex_constants::format_first_only);
}

std::string fixture(const std::string& relative) {
  return read_bytes(test_support::agent_fixtures() / relative);
}

// `text` without its line that sets "$schema".
std::string without_schema(std::string text) {
  const std::size_t at = text.find("  \"$schema\"");
  if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
  return text;
}

class ConnectedFilesTest : public ::testing::Test {
 protected:
  ConnectedFilesTest() {
    for (const char* name : {"PI_CODING_AGENT_DIR", "OPENCODE_CONFIG", "XDG_CONFIG_HOME"}) {
      env_.push_back(std::make_unique<test_support::ScopedEnv>(name, std::nullopt));
    }
  }
  Status connect(std::string_view agent, std::string_view binding = "model/a") {
    return apply_agent_adapter(agent, kPort, binding, "chat_completions", home_.path(), test_support::test_catalog());
  }
  // The OpenCode file of this home, `text` in it (jsonc: under that name);
  // nullopt: no file at all.
  fs::path opencode_file(const std::optional<std::string>& text, bool jsonc) {
    const fs::path dir = home_.path() / ".config" / "opencode";
    fs::remove_all(dir);
    const fs::path file = dir / (jsonc ? "opencode.jsonc" : "opencode.json");
    if (text) write_file(file, *text);
    EXPECT_EQ(agent_config_locations("opencode", home_.path()).front(), file);
    return file;
  }

  TempHome home_;
  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
};

// The gateway's model reference of the default entry of test_catalog.
constexpr std::string_view kReference = "velmora/openrouter/openai/gpt-5";

TEST_F(ConnectedFilesTest, OpenCodeSendsEveryModelToTheGatewayAndRestoresTheUsersBytes) {
  struct Row {
    const char* label;
    std::optional<std::string> text;
    bool jsonc;
  };
  const std::string kardbord = fixture("opencode/opencode.kardbord.jsonc");
  const std::string cnife = fixture("opencode/opencode.cnife.jsonc");
  const Row rows[] = {
      // enabled_providers ["openrouter", ...] and a small_model of openrouter.
      {"kardbord", kardbord, true},
      // A small_model of another provider.
      {"cnife", cnife, true},
      {"nijaru", fixture("opencode/opencode.nijaru.json"), false},
      // The same files without "$schema": OpenCode would add it.
      {"kardbord without $schema", without_schema(kardbord), true},
      {"cnife without $schema", without_schema(cnife), true},
      {"the gateway disabled", R"({"disabled_providers": ["velmora", "openai"], "small_model": "openai/gpt-5-nano"})",
       false},
      {"an empty object", "{}", false},
      {"no file", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path file = opencode_file(row.text, row.jsonc);
    ASSERT_TRUE(connect("opencode").ok());
    ASSERT_TRUE(connect("opencode").ok());  // a reconnection changes nothing of this

    const std::string connected = read_bytes(file);
    // OpenCode, started now, finds nothing to add and writes nothing.
    EXPECT_EQ(opencode_start(connected), connected);
    const json value = parse_json_config(connected).value();
    EXPECT_EQ(value.value("model", ""), kReference);
    if (row.text && row.text->find("small_model") != std::string::npos) {
      EXPECT_EQ(value.value("small_model", ""), kReference);
    } else {
      EXPECT_FALSE(value.contains("small_model"));
    }
    if (value.contains("enabled_providers")) {
      const json& enabled = value["enabled_providers"];
      EXPECT_NE(std::find(enabled.begin(), enabled.end(), "velmora"), enabled.end()) << enabled.dump();
      // The user's providers stay enabled.
      EXPECT_NE(std::find(enabled.begin(), enabled.end(), "openrouter"), enabled.end()) << enabled.dump();
    }
    for (const json& disabled : value.value("disabled_providers", json::array())) EXPECT_NE(disabled, "velmora");
    if (row.label == std::string("the gateway disabled")) {
      EXPECT_EQ(value["disabled_providers"], json::array({"openai"}));
    }

    // OpenCode runs (and would write its file back if it had anything to add).
    write_file(file, opencode_start(connected));
    ASSERT_TRUE(restore_agent_config("opencode", kPort).ok());
    if (row.text) {
      EXPECT_EQ(read_bytes(file), *row.text);
    } else {
      EXPECT_FALSE(present(file));
    }
    EXPECT_FALSE(present(ownership_record_path(file)));
  }
}

// A user's edit while connected survives the restore; what the gateway added
// for OpenCode to find ($schema, its own provider in the user's lists) does
// not.
TEST_F(ConnectedFilesTest, OpenCodeEditedWhileConnectedKeepsTheEditAndDropsTheGatewaysAdditions) {
  const fs::path file =
      opencode_file(R"({"enabled_providers": ["openrouter"], "small_model": "openrouter/x", "theme": "dark"})", false);
  ASSERT_TRUE(connect("opencode").ok());
  std::string edited = read_bytes(file);
  edited.replace(edited.find("\"dark\""), 6, "\"light\"");
  write_file(file, edited);
  ASSERT_TRUE(restore_agent_config("opencode", kPort).ok());
  EXPECT_EQ(parse_json_config(read_bytes(file)).value(),
            json::parse(R"({"enabled_providers": ["openrouter"], "small_model": "openrouter/x", "theme": "light"})"));
}

TEST_F(ConnectedFilesTest, OmpSendsEveryRoleToTheGateway) {
  const std::vector<fs::path> files = agent_config_locations("omp", home_.path());
  ASSERT_EQ(files.size(), 2u);
  for (const char* roles : {"omp/config.phatblat.yml", "omp/config.ahstn.yml"}) {
    SCOPED_TRACE(roles);
    const std::string before = fixture(roles);
    write_file(files[1], before);
    ASSERT_TRUE(connect("omp").ok());
    const json config = parse_yaml_config(read_bytes(files[1])).value();
    const json& connected = config["modelRoles"];
    // Every role the user set, and the small roles OMP looks for on its own.
    const json user = parse_yaml_config(before).value();
    for (const auto& [role, model] : user["modelRoles"].items()) {
      EXPECT_EQ(connected.value(role, ""), kReference) << role;
    }
    for (const char* role : {"default", "smol", "tiny"}) EXPECT_EQ(connected.value(role, ""), kReference) << role;
    ASSERT_TRUE(restore_agent_config("omp", kPort).ok());
    EXPECT_EQ(read_bytes(files[1]), before);
    EXPECT_FALSE(present(files[0]));
  }
}

}  // namespace
}  // namespace velmora::agents
