// Custom-agent validation, template recognition and path resolution.

#include <gtest/gtest.h>

#include "agents/custom/custom_agents.h"
#include "support/agents_support.h"
#include "support/temp_home_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;

// The api defaults to chat_completions, the one value that each known template accepts in the
// cases below. A case names another api only when the api is what it tests.
config::Injection injection(std::string template_name, std::string path, std::string api = "chat_completions") {
  return config::Injection{std::move(template_name), std::move(path), std::move(api)};
}

// A blank name is reported before a bad id: "agent-1" with a blank name gives the name error. The
// id is compared untrimmed and with its case, and the bare prefix "custom-" is enough. An
// injection, when there is one, has to pass the path and api rules too.
TEST(ValidateCustomAgent, NamesCommandAndIdInThatOrder) {
  test_support::TempHome home;
  struct Case {
    const char* label;
    const char* id;
    const char* name;
    const char* command;
    // No injection is a valid state, that of an agent configured by hand.
    std::optional<config::Injection> injection;
    // Empty when the agent must be accepted.
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"bare prefix", "custom-", "A", "a", std::nullopt, std::nullopt},
      {"ordinary", "custom-a1", "A", "/bin/a", std::nullopt, std::nullopt},
      {"capital prefix", "Custom-a1", "A", "a", std::nullopt, kInvalidCustomAgentId},
      {"other prefix", "agent-1", "A", "a", std::nullopt, kInvalidCustomAgentId},
      {"id not trimmed", " custom-a", "A", "a", std::nullopt, kInvalidCustomAgentId},
      {"blank name first", "agent-1", "   ", "a", std::nullopt, kNameAndExecutableRequired},
      {"blank command", "custom-a", "A", "\t\n", std::nullopt, kNameAndExecutableRequired},
      {"good injection", "custom-a", "A", "a", injection("kimi", "~/x/config.toml"), std::nullopt},
      {"bad injection path", "custom-a", "A", "a", injection("kimi", "x/config.toml"), kAbsolutePathRequired},
      {"bad injection api", "custom-a", "A", "a", injection("hermes", "~/h.yaml", "messages"), kUnsupportedApi},
  };
  for (const Case& c : cases) {
    config::CustomAgent agent;
    agent.id = c.id;
    agent.name = c.name;
    agent.command = c.command;
    agent.injection = c.injection;
    Status status = validate_custom_agent(agent);
    if (c.error) {
      ASSERT_FALSE(status.ok()) << c.label;
      EXPECT_EQ(status.error().message, *c.error) << c.label;
    } else {
      EXPECT_TRUE(status.ok()) << c.label << ": " << status.error().message;
    }
  }
}

TEST(ResolveCustomAgentConfigPath, PathExtensionAndApiRules) {
  test_support::TempHome home;
  const fs::path h = home.path();
  struct Case {
    const char* label;
    config::Injection injection;
    // A path means success with that result; a string_view means refusal with that message.
    std::variant<fs::path, std::string_view> expected;
  };
  // Extensions are compared with their case, so ".JSON" is refused. "~/.toml" has no extension at
  // all, since std::filesystem takes a name with only a leading dot as the stem. An unknown
  // template has no extension that could match and so gives the extension error rather than one of
  // its own.
  const Case cases[] = {
      {"home form", injection("kimi", "~/x/config.toml"), h / "x/config.toml"},
      {"trimmed", injection("kimi", "  ~/x/config.toml \n"), h / "x/config.toml"},
      {"absolute", injection("grok", "/etc/grok/config.toml", "messages"), fs::path("/etc/grok/config.toml")},
      {"relative", injection("kimi", "x/config.toml"), kAbsolutePathRequired},
      {"tilde without slash", injection("kimi", "~x/config.toml"), kAbsolutePathRequired},
      {"dot-dot", injection("kimi", "~/x/../config.toml"), kAbsolutePathRequired},
      {"dot-dot at the end", injection("kimi", "/a/b/.."), kAbsolutePathRequired},
      {"hermes messages", injection("hermes", "~/.hermes/config.yaml", "messages"), kUnsupportedApi},
      {"hermes yml", injection("hermes", "~/.hermes/config.yml"), h / ".hermes/config.yml"},
      {"unknown api", injection("kimi", "~/k.toml", "responses"), kUnsupportedApi},
      {"opencode yaml", injection("opencode", "~/o.yaml"), kExtensionMismatch},
      {"upper-case JSON", injection("opencode", "~/opencode.JSON"), kExtensionMismatch},
      {"no extension", injection("kimi", "~/config"), kExtensionMismatch},
      {"dot file only", injection("kimi", "~/.toml"), kExtensionMismatch},
      {"unknown template", injection("cursor", "~/c.json"), kExtensionMismatch},
      {"kilo jsonc messages", injection("kilo", "~/kilo.jsonc", "messages"), h / "kilo.jsonc"},
  };
  for (const Case& c : cases) {
    Result<fs::path> resolved = resolve_custom_agent_config_path(c.injection, h);
    // The type held by the variant decides which half of the result is compared.
    if (const auto* path = std::get_if<fs::path>(&c.expected)) {
      ASSERT_TRUE(resolved.ok()) << c.label << ": " << resolved.error().message;
      EXPECT_EQ(*resolved, *path) << c.label;
    } else {
      ASSERT_FALSE(resolved.ok()) << c.label;
      EXPECT_EQ(resolved.error().message, std::get<std::string_view>(c.expected)) << c.label;
    }
  }
}

// The link stands for the folder, not for the file, so the whole path has to be resolved and not
// just its last component.
TEST(ResolveCustomAgentConfigPath, ExistingFileIsCanonical) {
  test_support::TempHome home;
  const fs::path real = home.path() / "real" / "config.toml";
  test_support::write_file(real, "");
  fs::create_directory_symlink(home.path() / "real", home.path() / "link");
  Result<fs::path> resolved = resolve_custom_agent_config_path(injection("kimi", "~/link/config.toml"), home.path());
  ASSERT_TRUE(resolved.ok());
  // Compared with the canonical form and not with real itself, since the temporary home may lie
  // below a link of the system.
  EXPECT_EQ(*resolved, fs::canonical(real));
  // A missing file is taken as written.
  resolved = resolve_custom_agent_config_path(injection("kimi", "~/link/other.toml"), home.path());
  ASSERT_TRUE(resolved.ok());
  // The link is still in the path. Two spellings of one missing file can therefore come out
  // different here, which is why sharing is decided by config_paths_collide and not by comparing
  // these results.
  EXPECT_EQ(*resolved, home.path() / "link/other.toml");
}

// The file name of the command is tried first, and the name of the config file only when the
// command gives nothing. "/bin/mytool" with "/p/kilo.json" thus becomes kilo. When the command is
// recognised, a given path replaces the default but does not change the template.
TEST(SaveCustomAgentRecord, TemplateFromExecutableThenFileName) {
  test_support::TempHome home;
  struct Case {
    const char* label;
    const char* command;
    const char* path;
    // Empty means a successful call that found no template, not a failure.
    std::optional<config::Injection> expected;
  };
  // The suffix ".exe" is removed as often as it occurs, but only in lower case, and the name is
  // lowered afterwards. "kimi.exe.exe" gives kimi, while "OpenCode.EXE" keeps its suffix, matches
  // nothing and leaves the choice to openclaw.json. Config file names have to match a known one:
  // opencode.jsonc is known, openclaw.jsonc is not.
  const Case cases[] = {
      {"opencode on the PATH", "/usr/bin/opencode", "", injection("opencode", "~/.config/opencode/opencode.json")},
      {"exe suffix kept when upper case", "C:/Tools/OpenCode.EXE", "/cfg/openclaw.json",
       injection("openclaw", "/cfg/openclaw.json")},
      {"exe suffixes removed", "/opt/kimi.exe.exe", "", injection("kimi", "~/.kimi/config.toml")},
      {"upper-case name lowered", "/opt/GROK", "", injection("grok", "~/.grok/config.toml")},
      {"hermes", " hermes ", "", injection("hermes", "~/.hermes/config.yaml")},
      {"kilo default", "kilo", "", injection("kilo", "~/.config/kilo/kilo.jsonc")},
      {"given path wins", "kimi", " /srv/k.toml ", injection("kimi", "/srv/k.toml")},
      {"kilo from the file name", "/bin/mytool", "/p/kilo.json", injection("kilo", "/p/kilo.json")},
      {"opencode from jsonc", "/bin/mytool", "/p/opencode.jsonc", injection("opencode", "/p/opencode.jsonc")},
      {"openclaw.jsonc is no name", "/bin/mytool", "/p/openclaw.jsonc", std::nullopt},
      {"nothing recognised", "/bin/mytool", "/p/settings.json", std::nullopt},
      {"empty command and path", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::optional<config::Injection>> record = save_custom_agent_record(c.command, c.path, home.path());
    // There are two levels to check: the outer result fails on a bad path, and the inner optional
    // is empty when no template fits.
    ASSERT_TRUE(record.ok()) << c.label << ": " << record.error().message;
    EXPECT_EQ(*record, c.expected) << c.label;
  }
  // The derived injection is still checked.
  Result<std::optional<config::Injection>> bad = save_custom_agent_record("kimi", "relative/k.toml", home.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, kAbsolutePathRequired);
  // The command has already settled on hermes, so .json is measured against the hermes extensions
  // and the file name is not consulted.
  bad = save_custom_agent_record("hermes", "/p/h.json", home.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, kExtensionMismatch);
}

// The sibling is taken only when the preferred file is missing and the sibling exists. The
// preference differs: opencode starts from .json and kilo from .jsonc. With neither file there,
// the preferred name is used.
TEST(SaveCustomAgentRecord, DefaultTakesTheExistingSibling) {
  struct Case {
    const char* label;
    const char* command;
    std::vector<const char*> existing;
    const char* expected;
  };
  // The file config.yamlc shows that the sibling is not found by adding a "c" to just any default
  // name.
  const Case cases[] = {
      {"opencode, only jsonc", "opencode", {".config/opencode/opencode.jsonc"}, "~/.config/opencode/opencode.jsonc"},
      {"opencode, both",
       "opencode",
       {".config/opencode/opencode.json", ".config/opencode/opencode.jsonc"},
       "~/.config/opencode/opencode.json"},
      {"opencode, none", "opencode", {}, "~/.config/opencode/opencode.json"},
      {"kilo, only json", "kilo", {".config/kilo/kilo.json"}, "~/.config/kilo/kilo.json"},
      {"kilo, none", "kilo", {}, "~/.config/kilo/kilo.jsonc"},
      {"hermes has no sibling", "hermes", {".hermes/config.yamlc"}, "~/.hermes/config.yaml"},
  };
  for (const Case& c : cases) {
    // Every case needs an empty home. A kilo.json left from "kilo, only json" would turn the
    // expected kilo.jsonc of "kilo, none" into kilo.json.
    test_support::TempHome home;
    for (const char* file : c.existing) test_support::write_file(home.path() / file, "{}");
    Result<std::optional<config::Injection>> record = save_custom_agent_record(c.command, "", home.path());
    // Both levels must hold a value before the path is read through them.
    ASSERT_TRUE(record.ok() && record->has_value()) << c.label;
    EXPECT_EQ((*record)->path, c.expected) << c.label;
  }
}

// Two paths collide when they lead to one file, however they are spelled and whether or not the
// file exists. This matters for saving, since two agents with one config file would overwrite each
// other's settings.
TEST(ConfigPathsCollide, LinksAndDotDotReachTheSameFile) {
  test_support::TempHome home;
  const fs::path codex = home.path() / ".codex" / "config.toml";
  fs::create_directories(codex.parent_path());
  // From here on alias/config.toml and .codex/config.toml name one file.
  fs::create_directory_symlink(home.path() / ".codex", home.path() / "alias");
  // The file does not exist yet: only the directory link leads to it.
  EXPECT_TRUE(config_paths_collide(home.path() / "alias/config.toml", codex));
  // The order of the two paths must not matter.
  EXPECT_TRUE(config_paths_collide(codex, home.path() / "alias/config.toml"));
  EXPECT_TRUE(config_paths_collide(home.path() / ".codex/../.codex/config.toml", codex));
  test_support::write_file(codex, "");
  // Now the last component itself is the link, which needs resolving of the file and not only of
  // its folder.
  fs::create_symlink(codex, home.path() / "link.toml");
  EXPECT_TRUE(config_paths_collide(home.path() / "link.toml", codex));
  // Sharing a folder is no collision.
  EXPECT_FALSE(config_paths_collide(home.path() / ".codex/other.toml", codex));
  // Names that differ only in case count as two files.
  EXPECT_FALSE(config_paths_collide(home.path() / ".codex/Config.toml", codex));
}

// The exact text is compared, as a parsed object would not show the order. The path, injection and
// icon are left unset and must appear as null instead of being dropped.
TEST(CustomAgentJson, MembersInTheirFixedOrder) {
  config::CustomAgent agent;
  agent.id = "custom-a";
  agent.name = "A";
  agent.command = "a";
  agent.args = {"{prompt}"};
  EXPECT_EQ(
      serialize_custom_agent(agent),
      R"({"config_path":null,"injection":null,"args":["{prompt}"],"icon":null,"id":"custom-a","name":"A","command":"a"})");
  // An injection written alone has the order template, path, api.
  EXPECT_EQ(serialize_injection(injection("kilo", "~/k.jsonc")),
            R"({"template":"kilo","path":"~/k.jsonc","api":"chat_completions"})");
}

}  // namespace
}  // namespace velmora::agents
