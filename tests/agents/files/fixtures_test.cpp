// Every reader and renderer over real configuration files of the agents
// (tests/fixtures/agents, provenance in its README).

#include <gtest/gtest.h>

#include "agents/formats/config_text.h"
#include "common/json/value_equal.h"
#include "support/agents_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::test_support::agent_fixture;
using velmora::test_support::agent_fixtures;
using velmora::test_support::read_bytes;

std::vector<fs::path> fixture_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(agent_fixtures())) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), agent_fixtures());
    if (rel.begin()->string() == "LICENSES" || rel == "README.md") continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(AgentFixtures, AllTwentySevenArePresent) {
  EXPECT_EQ(fixture_files().size(), 27u);
}

TEST(AgentFixtures, ReadRenderAndReadAgain) {
  std::map<ConfigFormat, int> seen;
  for (const fs::path& file : fixture_files()) {
    SCOPED_TRACE(file.string());
    const std::string text = read_bytes(file);
    const ConfigFormat format = config_format_for_path(file);
    ++seen[format];
    Result<json> value = parse_config_text(file, text);
    ASSERT_TRUE(value.ok()) << value.error().message;
    ASSERT_TRUE(value->is_object());
    EXPECT_FALSE(value->empty());

    // The object readers the adapters use agree with the format view.
    if (format == ConfigFormat::json5) {
      Result<json> config = parse_json_config(text);
      ASSERT_TRUE(config.ok()) << config.error().full_message();
      EXPECT_TRUE(velmora::json::json_values_equal(*config, *value));
    } else if (format == ConfigFormat::yaml) {
      Result<json> config = parse_yaml_config(text);
      ASSERT_TRUE(config.ok()) << config.error().full_message();
      EXPECT_TRUE(velmora::json::json_values_equal(*config, *value));
    }

    Result<std::string> rendered = render_config_text(file, *value, text);
    ASSERT_TRUE(rendered.ok()) << rendered.error().message;
    Result<json> again = parse_config_text(file, *rendered);
    ASSERT_TRUE(again.ok()) << again.error().message << "\n" << *rendered;
    EXPECT_TRUE(velmora::json::json_values_equal(*again, *value)) << *rendered;
    // Rendering is stable: a second pass writes the same text.
    Result<std::string> twice = render_config_text(file, *again, *rendered);
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(*twice, *rendered);
  }
  EXPECT_EQ(seen[ConfigFormat::json5], 14);
  EXPECT_EQ(seen[ConfigFormat::toml], 7);
  EXPECT_EQ(seen[ConfigFormat::yaml], 5);
  EXPECT_EQ(seen[ConfigFormat::dotenv], 1);
}

TEST(AgentFixtures, DetailsThatMustSurvive) {
  const fs::path root = agent_fixtures();
  // A number inside Claude Code's env stays a number, not a string or a float.
  json claude =
      parse_config_text(root / "claude/settings.minimax-env.json", agent_fixture("claude/settings.minimax-env.json"))
          .value();
  EXPECT_TRUE(claude["env"]["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"].is_number_integer());

  // JSONC with Chinese comments and trailing commas.
  json cnife = parse_json_config(agent_fixture("opencode/opencode.cnife.jsonc")).value();
  EXPECT_TRUE(cnife["provider"].is_object());

  // The CRLF .env: no carriage return leaks into a value; empty values stay empty.
  const std::string env_text = agent_fixture("gemini/env.geminikit.env");
  ASSERT_NE(env_text.find("\r\n"), std::string::npos);
  json env = parse_config_text(root / "gemini/env.geminikit.env", env_text).value();
  for (const auto& [key, v] : env.items()) {
    EXPECT_EQ(v.get<std::string>().find('\r'), std::string::npos) << key;
  }
  EXPECT_EQ(env["GEMINI_API_KEY"], "");

  // Quoted TOML keys and arrays of tables.
  json kimi = parse_config_text(root / "kimi/config.troopai.toml", agent_fixture("kimi/config.troopai.toml")).value();
  EXPECT_TRUE(kimi["providers"].contains("managed:kimi-code"));
  EXPECT_TRUE(kimi["hooks"].is_array());

  // Quoted "off"/"on" stay strings through a YAML round trip.
  const fs::path omp = root / "omp/config.phatblat.yml";
  const std::string omp_text = agent_fixture("omp/config.phatblat.yml");
  json omp_value = parse_config_text(omp, omp_text).value();
  json omp_again = parse_config_text(omp, render_config_text(omp, omp_value, omp_text).value()).value();
  EXPECT_EQ(omp_again.dump(), omp_value.dump());
  EXPECT_NE(omp_value.dump().find("\"off\""), std::string::npos);
}

}  // namespace
}  // namespace velmora::agents
