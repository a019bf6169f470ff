// The save checks of a custom agent over a temporary home: the fields made
// ready, the connected check, and paths shared with other agents (the same
// path, a link, "..", the agent itself).

#include "agents/catalog/custom_agent_save.h"

#include <gtest/gtest.h>

#include "support/agents_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using velmora::test_support::ScopedEnv;
using velmora::test_support::TempHome;
using velmora::test_support::write_file;

// Gives an agent that is valid apart from what the caller passes, so a test varies only the id and
// the path. The command "kimi" is what later selects the kimi template. The injection stays empty
// here, since it is the preparation step that derives it from the command and the path.
config::CustomAgent kimi_agent(std::string id, std::string path) {
  config::CustomAgent agent;
  agent.id = std::move(id);
  agent.name = "My Kimi";
  agent.command = "kimi";
  agent.config_path = std::move(path);
  return agent;
}

// The agent as a save would store it (its injection derived).
config::CustomAgent prepared(const config::CustomAgent& agent, const fs::path& home) {
  // Going through the real preparation gives the agent the injection that the collision and
  // connected checks work on.
  Result<config::CustomAgent> ready = prepare_custom_agent_save(agent, home);
  // EXPECT is used because ASSERT returns without a value and so can't stand in a function that
  // returns one. After a failure the raw agent is handed back and the test goes on. The message is
  // read only when the check fails, so error() is not called on a good result.
  EXPECT_TRUE(ready.ok()) << ready.error().message;
  return ready.ok() ? *ready : agent;
}

TEST(PrepareCustomAgentSave, TrimsDerivesTheInjectionAndValidates) {
  TempHome home;
  config::CustomAgent agent = kimi_agent("custom-k", "  ~/work/kimi.toml ");
  // The last two bytes are a no-break space in UTF-8, so trimming has to know Unicode blanks and
  // not just the ASCII ones.
  agent.name = " \t My Kimi\xc2\xa0";
  agent.command = "  kimi\n";
  // None of these three values may survive: the command gives template kimi, the trimmed
  // config_path gives the path, and the api becomes chat_completions.
  agent.injection = config::Injection{"grok", "~/elsewhere.toml", "messages"};  // replaced
  // Arguments are handed on exactly as typed. The blanks around "keep" stay, unlike those of the
  // name, command and path.
  agent.args = {" keep ", "{prompt}"};
  Result<config::CustomAgent> ready = prepare_custom_agent_save(agent, home.path());
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  EXPECT_EQ(ready->name, "My Kimi");
  EXPECT_EQ(ready->command, "kimi");
  ASSERT_TRUE(ready->injection.has_value());
  EXPECT_EQ(*ready->injection, (config::Injection{"kimi", "~/work/kimi.toml", "chat_completions"}));
  EXPECT_EQ(ready->config_path, "~/work/kimi.toml");
  EXPECT_EQ(ready->args, agent.args);

  struct Case {
    const char* label;
    config::CustomAgent agent;
    std::string error;
  };
  // Each refused agent breaks one rule and keeps the others, so its message can come from that
  // rule alone. An empty path is no fault here, because a recognised command has a default one.
  config::CustomAgent blank_name = kimi_agent("custom-k", "");
  blank_name.name = "   ";
  config::CustomAgent bad_id = kimi_agent("agent-k", "");
  config::CustomAgent relative = kimi_agent("custom-k", "kimi.toml");
  config::CustomAgent wrong_extension = kimi_agent("custom-k", "~/kimi.yaml");
  const std::vector<Case> cases{
      {"blank name", blank_name, "Agent name and executable are required"},
      {"id without custom-", bad_id, "Invalid custom agent ID"},
      {"relative path", relative, "Use an absolute configuration path or ~/ path"},
      {"extension of another template", wrong_extension, "Configuration extension must match the selected template"},
  };
  for (const Case& c : cases) {
    Result<config::CustomAgent> refused = prepare_custom_agent_save(c.agent, home.path());
    ASSERT_FALSE(refused.ok()) << c.label;
    EXPECT_EQ(refused.error().message, c.error) << c.label;
  }

  // Configured by hand: no template, the path text kept trimmed.
  config::CustomAgent manual = kimi_agent("custom-m", "  /etc/tool.conf ");
  // Neither the command my-tool nor the file name tool.conf belongs to a template, so no injection
  // is derived and the extension .conf is not checked.
  manual.command = "my-tool";
  Result<config::CustomAgent> by_hand = prepare_custom_agent_save(manual, home.path());
  ASSERT_TRUE(by_hand.ok()) << by_hand.error().message;
  EXPECT_FALSE(by_hand->injection.has_value());
  EXPECT_EQ(by_hand->config_path, "/etc/tool.conf");
}

TEST(CheckCustomAgentSave, PathsSharedWithOtherAgents) {
  TempHome home;
  const fs::path h = home.path();
  write_file(h / "agents" / "shared.toml", "model = \"x\"\n");
  write_file(h / ".codex" / "config.toml", "model = \"gpt\"\n");
  write_file(h / "real-grok" / "config.toml", "");
  // The two names differ as text but lead to one file, so comparing the spelled paths would miss
  // the clash.
  fs::create_symlink(h / "agents" / "shared.toml", h / "agents" / "link.toml");
  // The folder has to exist, since the file system can only walk sub/.. through a real directory.
  fs::create_directories(h / "sub");
  // Grok's folder named with "..": the listed built-in path is not canonical.
  ScopedEnv grok_home("GROK_HOME", (h / "sub" / ".." / "real-grok").string());

  config::AppConfig config;
  // The second agent gets a good path first and is spoiled afterwards, because the preparation
  // would refuse a relative one.
  config.custom_agents = {prepared(kimi_agent("custom-a", "~/agents/shared.toml"), h),
                          prepared(kimi_agent("custom-broken", "~/agents/b.toml"), h)};
  // Stored with a path that no longer resolves: skipped, never an error.
  config.custom_agents[1].injection->path = "relative.toml";

  struct Case {
    const char* label;
    config::CustomAgent agent;
    std::string error;  // empty: may be saved
  };
  const std::string taken(kPathManagedByAnotherAgent);
  // The id custom-b is not stored, so every stored agent counts as another one for it. The id
  // custom-a is stored with this very path and may keep it; without that exemption an agent could
  // not be saved again in place.
  const std::vector<Case> cases{
      {"same path as another custom agent", kimi_agent("custom-b", "~/agents/shared.toml"), taken},
      {"absolute spelling of that path", kimi_agent("custom-b", (h / "agents" / "shared.toml").string()), taken},
      {"link to another agent's file", kimi_agent("custom-b", "~/agents/link.toml"), taken},
      {"Codex's own file", kimi_agent("custom-b", "~/.codex/config.toml"), taken},
      {"built-in file listed through ..", kimi_agent("custom-b", "~/real-grok/config.toml"), taken},
      {"the agent itself", kimi_agent("custom-a", "~/agents/shared.toml"), ""},
      {"a file of its own", kimi_agent("custom-b", "~/agents/mine.toml"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The agent is prepared first because the check looks at its injection. A raw kimi_agent has
    // none, and would pass with nothing to compare.
    Status status = check_custom_agent_save(config, prepared(c.agent, h), h);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message;
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, c.error);
    }
  }
  config::CustomAgent manual = kimi_agent("custom-m", "~/.codex/config.toml");
  manual.command = "my-tool";
  manual.config_path = "/anything";
  EXPECT_TRUE(check_custom_agent_save(config, prepared(manual, h), h).ok()) << "no injection, nothing to collide";
}

// What counts is the file of the stored agent, k.toml, and not the new path in the edit. Moving a
// connected agent to other.toml would otherwise leave its old file changed with no agent pointing
// to it.
TEST(CheckCustomAgentSave, ConnectedStoredAgentMustBeRestoredFirst) {
  TempHome home;
  const fs::path h = home.path();
  const fs::path file = h / "agents" / "k.toml";
  write_file(file, "model = \"velmora/r1\"\n");
  config::AppConfig config;
  config.custom_agents = {prepared(kimi_agent("custom-k", "~/agents/k.toml"), h)};
  const config::CustomAgent edited = prepared(kimi_agent("custom-k", "~/agents/other.toml"), h);
  // Without an owner record the same edit is allowed, which shows that the refusals below come
  // from the record alone.
  EXPECT_TRUE(check_custom_agent_save(config, edited, h).ok());

  // The refusal must not depend on which port the record names.
  for (const char* port : {"9527", "19731"}) {
    SCOPED_TRACE(port);
    // The record lies beside the config file, its name being the full file name plus a suffix:
    // k.toml.velmora-owner.json. After the C++ and JSON escapes are undone, "applied" holds the
    // same text as k.toml, so the file still looks as it was connected.
    write_file(fs::path(file.string() + ".velmora-owner.json"),
               std::string("{\"port\":") + port + ",\"original\":null,\"applied\":\"model = \\\"velmora/r1\\\"\\n\"}");
    Status status = check_custom_agent_save(config, edited, h);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, kDisconnectBeforeEditing);
  }
  write_file(fs::path(file.string() + ".velmora-owner.json"), "{not json");
  Status unreadable = check_custom_agent_save(config, edited, h);
  EXPECT_FALSE(unreadable.ok()) << "a record that cannot be read is not taken as free";
}

}  // namespace
}  // namespace velmora::agents
