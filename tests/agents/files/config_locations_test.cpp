/*
 * Checks which configuration files are looked up for an agent: fixed paths below a home directory,
 * moved by environment variables when that home is the user's own. The answers depend on the
 * environment and on which files exist at the moment of the call. The fixture therefore unsets the
 * overrides and gives each test a fresh temporary home, and the tests set single variables through
 * scoped objects. Some tests call the override lookup or the OpenCode file choice directly, others
 * see them through the list of paths. The last test needs no fixture and pins which agents have an
 * adapter.
 */
#include <gtest/gtest.h>

#include "agents/files/config_files.h"
#include "agents/files/config_locations.h"
#include "support/agents_support.h"
#include "support/temp_home_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using velmora::test_support::ScopedEnv;
using velmora::test_support::TempHome;
using velmora::test_support::write_file;

// A variable that moves an agent's configuration belongs in this list. If one is left out, the
// default paths expected below depend on the shell that runs the tests.
const char* const kOverrideVariables[] = {
    "PI_CODING_AGENT_DIR", "GROK_HOME",       "HERMES_HOME",     "CURSOR_CONFIG_DIR", "OPENCLAW_CONFIG_PATH",
    "OPENCLAW_STATE_DIR",  "OPENCODE_CONFIG", "XDG_CONFIG_HOME", "VORRIK_HOME"};

// Unsets every override for the test, so the developer's own environment
// cannot leak in.
class Locations : public ::testing::Test {
 protected:
  Locations() {
    // Each guard is held by pointer so that it lives as long as the fixture and not just for one
    // turn of the loop.
    for (const char* name : kOverrideVariables) cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  std::vector<fs::path> paths(std::string_view id) const { return agent_config_locations(id, home_.path()); }
  fs::path home() const { return home_.path(); }

  TempHome home_;
  // Declared after home_ and so destroyed before it: the guards end while the temporary home still
  // exists.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// Identifiers are matched exactly, so "OMP" yields nothing although "omp" has two files. An
// unknown or empty identifier gives an empty list, not an error, and so do codex and claude.
TEST_F(Locations, DefaultsUnderHome) {
  struct Case {
    const char* id;
    std::vector<std::string> relative;
  };
  const Case cases[] = {
      {"omp", {".omp/agent/models.yml", ".omp/agent/config.yml"}},
      {"grok", {".grok/config.toml"}},
      {"kimi", {".kimi-code/config.toml"}},
      {"hermes", {".hermes/config.yaml"}},
      {"gemini", {".gemini/settings.json", ".gemini/.env"}},
      {"cursor", {".cursor/cli-config.json"}},
      {"openclaw", {".openclaw/openclaw.json"}},
      {"opencode", {".config/opencode/opencode.json"}},
      {"vorrik", {".vorrik/vorrik.db"}},
      {"codex", {}},
      {"claude", {}},
      {"OMP", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> expected;
    for (const std::string& r : c.relative) expected.push_back(home() / r);
    EXPECT_EQ(paths(c.id), expected) << c.id;
  }
}

// A directory variable replaces the agent's folder and the file name is still added, while
// OPENCLAW_CONFIG_PATH and OPENCODE_CONFIG name the file itself. XDG_CONFIG_HOME replaces only
// ".config", so "opencode" stays in the path. The target folder is never created, which shows that
// an override applies without existing.
TEST_F(Locations, EnvironmentOverridesForTheUsersHome) {
  const fs::path elsewhere = home() / "elsewhere";
  struct Case {
    const char* id;
    const char* variable;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {"omp", "PI_CODING_AGENT_DIR", {elsewhere / "models.yml", elsewhere / "config.yml"}},
      {"grok", "GROK_HOME", {elsewhere / "config.toml"}},
      {"hermes", "HERMES_HOME", {elsewhere / "config.yaml"}},
      {"cursor", "CURSOR_CONFIG_DIR", {elsewhere / "cli-config.json"}},
      {"openclaw", "OPENCLAW_STATE_DIR", {elsewhere / "openclaw.json"}},
      {"openclaw", "OPENCLAW_CONFIG_PATH", {elsewhere}},
      {"opencode", "XDG_CONFIG_HOME", {elsewhere / "opencode" / "opencode.json"}},
      {"opencode", "OPENCODE_CONFIG", {elsewhere}},
      {"vorrik", "VORRIK_HOME", {elsewhere / "vorrik.db"}},
  };
  for (const Case& c : cases) {
    // Lives for one turn of the loop, so that each row is checked with just its own variable set.
    ScopedEnv set(c.variable, elsewhere.string());
    EXPECT_EQ(paths(c.id), c.expected) << c.variable;
  }
}

TEST_F(Locations, EmptyDirectoryVariableCountsAsUnsetButEmptyFileVariableIsTheAnswer) {
  const char* const directory_variables[][2] = {{"omp", "PI_CODING_AGENT_DIR"},     {"grok", "GROK_HOME"},
                                                {"hermes", "HERMES_HOME"},          {"cursor", "CURSOR_CONFIG_DIR"},
                                                {"openclaw", "OPENCLAW_STATE_DIR"}, {"opencode", "XDG_CONFIG_HOME"},
                                                {"vorrik", "VORRIK_HOME"}};
  for (const auto& [id, variable] : directory_variables) {
    // Taken while the variable is still unset, to compare with the answer once it is set but
    // empty.
    const std::vector<fs::path> defaults = paths(id);
    ScopedEnv set(variable, "");
    EXPECT_EQ(paths(id), defaults) << variable;
  }
  for (const char* id : {"openclaw", "opencode"}) {
    ScopedEnv set(std::string(id) == "openclaw" ? "OPENCLAW_CONFIG_PATH" : "OPENCODE_CONFIG", "");
    // The result is a list holding one empty path, not an empty list and not the default location.
    // The writer then refuses that path, so an empty file variable ends in an error instead of a
    // write somewhere unexpected.
    ASSERT_EQ(paths(id), std::vector<fs::path>{fs::path()}) << id;
    Status written = write_config_atomically(paths(id).front(), "{}");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "Invalid configuration path");
  }
}

// With both variables set, the directory one has no effect. The file variable's value is returned
// as it stands, so a relative path is not made absolute.
TEST_F(Locations, FileVariableWinsOverItsDirectoryVariable) {
  ScopedEnv file("OPENCODE_CONFIG", "/etc/custom/opencode.json");
  ScopedEnv dir("XDG_CONFIG_HOME", (home() / "xdg").string());
  EXPECT_EQ(paths("opencode"), std::vector<fs::path>{"/etc/custom/opencode.json"});
  ScopedEnv claw_file("OPENCLAW_CONFIG_PATH", "relative/claw.json");
  ScopedEnv claw_dir("OPENCLAW_STATE_DIR", (home() / "state").string());
  EXPECT_EQ(paths("openclaw"), std::vector<fs::path>{"relative/claw.json"});
}

// The variables describe the current user's setup, so for any other home the default paths apply
// even while they are set. That home need not exist.
TEST_F(Locations, AnotherHomeIgnoresEveryVariable) {
  ScopedEnv grok("GROK_HOME", "/should/not/apply");
  ScopedEnv opencode("OPENCODE_CONFIG", "/should/not/apply.json");
  const fs::path other = home() / "other-user";
  EXPECT_EQ(agent_config_locations("grok", other), std::vector<fs::path>{other / ".grok" / "config.toml"});
  EXPECT_EQ(agent_config_locations("opencode", other),
            std::vector<fs::path>{other / ".config" / "opencode" / "opencode.json"});
  EXPECT_FALSE(env_override_for_home("GROK_HOME", other).has_value());
}

TEST_F(Locations, HomeComparedByComponents) {
  ScopedEnv grok("GROK_HOME", "/custom/grok");
  struct Case {
    std::string home;
    bool applies;
  };
  const std::string h = home().string();
  // Trailing slashes do not change which directory is meant, so those rows match. The home with
  // "X" added and the one with its last character cut off share a long prefix with the real one,
  // which a plain prefix test would accept.
  const Case cases[] = {
      {h, true},           {h + "/", true},  {h + "//", true},
      {h + "/sub", false}, {h + "X", false}, {h.substr(0, h.size() - 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(env_override_for_home("GROK_HOME", c.home).has_value(), c.applies) << c.home;
  }
  ScopedEnv empty("HERMES_HOME", "");
  // Set but empty comes back as an empty string and unset as no value. Callers need the
  // difference, because file variables and directory variables treat an empty value differently.
  EXPECT_EQ(env_override_for_home("HERMES_HOME", home()), std::optional<std::string>(""));
  EXPECT_FALSE(env_override_for_home("VELMORA_SURELY_UNSET_VARIABLE", home()).has_value());
}

TEST_F(Locations, HomeIsReadOnEveryCall) {
  ScopedEnv grok("GROK_HOME", "/custom/grok");
  EXPECT_TRUE(env_override_for_home("GROK_HOME", home()).has_value());
  TempHome second;  // HOME now points elsewhere
  // The same argument as two lines earlier now gives no override, which would fail if HOME had
  // been remembered from the first call.
  EXPECT_FALSE(env_override_for_home("GROK_HOME", home()).has_value());
  EXPECT_TRUE(env_override_for_home("GROK_HOME", second.path()).has_value());
}

// The ".kimi" file is chosen only when it exists and the ".kimi-code" one does not. An empty file
// is enough to count as existing. The older file has to be written first here, or the middle case
// would never arise.
TEST_F(Locations, KimiPrefersAnExistingFile) {
  const fs::path code = home() / ".kimi-code" / "config.toml";
  const fs::path cli = home() / ".kimi" / "config.toml";
  EXPECT_EQ(paths("kimi"), std::vector<fs::path>{code}) << "neither exists";
  write_file(cli, "");
  EXPECT_EQ(paths("kimi"), std::vector<fs::path>{cli}) << "only the older file exists";
  write_file(code, "");
  EXPECT_EQ(paths("kimi"), std::vector<fs::path>{code}) << "both exist";
}

TEST_F(Locations, OpencodePrefersJsonc) {
  const fs::path dir = home() / "oc";
  fs::create_directories(dir);
  // With neither file present the answer is the .json name, which is the file that a first write
  // would create.
  EXPECT_EQ(opencode_config_file(dir), dir / "opencode.json");
  write_file(dir / "opencode.json", "{}");
  EXPECT_EQ(opencode_config_file(dir), dir / "opencode.json");
  write_file(dir / "opencode.jsonc", "{}");
  EXPECT_EQ(opencode_config_file(dir), dir / "opencode.jsonc");
  fs::create_directories(home() / ".config" / "opencode" / "opencode.jsonc");  // a directory counts as existing
  // The same preference applies when the folder comes from the default location instead of being
  // passed in.
  EXPECT_EQ(paths("opencode"), std::vector<fs::path>{home() / ".config" / "opencode" / "opencode.jsonc"});
}

TEST(AdapterAgents, ExactlyTheEightBuiltIns) {
  for (const char* id : {"omp", "grok", "kimi", "hermes", "gemini", "openclaw", "opencode", "vorrik"}) {
    EXPECT_TRUE(is_adapter_agent(id)) << id;
  }
  // cursor has a configuration location but no adapter, so having paths is not enough. The match
  // is exact: "Grok" with a capital and "omp " with a trailing space are both refused.
  for (const char* id : {"cursor", "codex", "claude", "", "Grok", "omp ", "kilo", "custom-1"}) {
    EXPECT_FALSE(is_adapter_agent(id)) << id;
  }
}

}  // namespace
}  // namespace velmora::agents
