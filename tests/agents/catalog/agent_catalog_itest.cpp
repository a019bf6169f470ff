// The agent list over a temporary home: built-in rows, read-back of the
// current model, connection tests, configuration paths and terminal launch.
// Executables are searched through one temporary folder: a fake login shell
// reports it as the login PATH, and the process PATH is that folder too.

#include "agents/catalog/agent_catalog.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "agents/catalog/adapter_status.h"
#include "agents/custom/custom_agents.h"
#include "agents/vorrik/vorrik_adapter.h"
#include "platform/executable_search.h"
#include "platform/terminal_launch.h"
#include "sqlite/sqlite.h"
#include "support/agents_support.h"
#include "support/fake_terminal_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using velmora::test_support::FakeTerminal;
using velmora::test_support::FakeTerminalRecord;
using velmora::test_support::ScopedEnv;
using velmora::test_support::write_file;

// Empty until SearchPathEnvironment::SetUp fills it. As a function-local static it is constructed
// on first use, so the order of static initialisation does not matter.
fs::path& search_dir() {
  static fs::path dir;
  return dir;
}

// Set up once, before the first test, and removed after the last. Replacing SHELL and PATH keeps
// agents really installed on the machine out of the results, and unsetting TERMINAL leaves no
// terminal chosen unless a test names one.
class SearchPathEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-bin-XXXXXX").string();
    // mkdtemp replaces the X's in place, so only after this call does pattern hold the name of the
    // real folder that the lines below use.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    search_dir() = pattern;
    const fs::path shell = search_dir() / "login-shell";
    // The script ignores its arguments and prints the folder behind the marker, on a line of its
    // own.
    write_file(shell, "#!/bin/sh\nprintf '\\n__VELMORA_PATH__%s\\n' '" + pattern + "'\n");
    fs::permissions(shell, fs::perms(0755));
    ::setenv("SHELL", shell.c_str(), 1);
    ::setenv("PATH", pattern.c_str(), 1);
    ::unsetenv("TERMINAL");
  }
  void TearDown() override { fs::remove_all(search_dir()); }
};

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object, which is why nothing here deletes it.
const auto* const kSearchPath = ::testing::AddGlobalTestEnvironment(new SearchPathEnvironment);

// An executable in the search folder for the life of the object.
class FakeExecutable {
 public:
  // Must be created inside a test: before SetUp the search folder is still an empty path.
  explicit FakeExecutable(const std::string& name) : path_(search_dir() / name) {
    write_file(path_, "#!/bin/sh\nexit 0\n");
    fs::permissions(path_, fs::perms(0755));
  }
  // Removing the file lets later tests, and later passes of a loop, see the agent as not installed
  // again.
  ~FakeExecutable() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

config::AppConfig config_on_port(std::uint16_t port) {
  config::AppConfig config;
  config.port = port;
  return config;
}

// The result refers into `list`. Callers that pass a temporary list copy the row within the same
// statement, before the list is destroyed. An unknown id throws, which GoogleTest reports as a
// failure of the running test.
const agents::AgentStatus& row(const std::vector<agents::AgentStatus>& list, std::string_view id) {
  for (const auto& status : list) {
    if (status.id == id) return status;
  }
  throw std::runtime_error("no row " + std::string(id));
}

// GoogleTest builds a new fixture object for each test, so files written under one test's home do
// not reach the next.
class AgentCatalog : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  velmora::test_support::TempHome home_;
};

TEST_F(AgentCatalog, EmptyHomeListsTheTenBuiltInRows) {
  // The folder appears twice because the login shell's PATH and the process PATH both name it. If
  // this fails, the fake shell was not used and the installed flags below say nothing.
  ASSERT_EQ(platform::login_shell_path(), search_dir().string() + ":" + search_dir().string());
  const std::vector<agents::AgentStatus> list = list_agents(config_on_port(9527));
  std::vector<std::string> ids;
  for (const auto& status : list) ids.push_back(status.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "claude", "gemini", "grok", "openclaw", "hermes", "opencode",
                                           "cursor", "kimi", "omp"}));
  for (const auto& status : list) {
    SCOPED_TRACE(status.id);
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.executable_path, std::nullopt);
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.route_id, std::nullopt);
    EXPECT_FALSE(status.custom);
    EXPECT_TRUE(status.args.empty());
    EXPECT_EQ(status.injection, std::nullopt);
    EXPECT_EQ(status.icon, std::nullopt);
    // Cursor is the one built-in agent that cannot be connected; its row carries a note instead,
    // checked below.
    EXPECT_EQ(status.can_connect, status.id != "cursor");
  }
  EXPECT_EQ(row(list, "codex").config_path, "~/.codex/config.toml");
  EXPECT_EQ(row(list, "codex").detail, "OpenAI Responses API");
  EXPECT_EQ(row(list, "claude").config_path, "~/.claude/settings.json");
  EXPECT_EQ(row(list, "claude").detail, "Anthropic Messages API");
  // Gemini has two files, shown as full paths joined by a comma, where codex and claude show one
  // path shortened with a tilde.
  EXPECT_EQ(row(list, "gemini").config_path,
            (home() / ".gemini/settings.json").string() + ", " + (home() / ".gemini/.env").string());
  EXPECT_EQ(row(list, "gemini").detail, "gemini");
  EXPECT_EQ(row(list, "cursor").command, "cursor-agent");
  EXPECT_EQ(row(list, "cursor").detail, kCursorNote);
  EXPECT_EQ(row(list, "cursor").connection_note, std::string(kCursorNote));
  EXPECT_EQ(row(list, "grok").name, "Grok Build");
}

// No agent has a configuration file in this home, so there is no model to read and the saved
// selection fills route_id. Kimi has neither and stays empty.
TEST_F(AgentCatalog, SavedSelectionsStandInForAMissingModel) {
  config::AppConfig config = config_on_port(9527);
  config.agent_selections = {{"grok", "fast"}, {"codex", "model/m1"}};
  const std::vector<agents::AgentStatus> list = list_agents(config);
  EXPECT_EQ(row(list, "grok").route_id, "fast");
  EXPECT_EQ(row(list, "codex").route_id, "model/m1");
  EXPECT_EQ(row(list, "kimi").route_id, std::nullopt);
}

// A model that equals the second field of a codex catalogue entry is reported as that entry's
// first field: "velmora/fast" gives "fast". Other text is reported unchanged and wins over a saved
// selection. The selection is used only when no model can be read, as with broken TOML.
TEST_F(AgentCatalog, CodexModelMapsToItsCatalogueBinding) {
  struct Case {
    const char* label;
    std::string toml;
    std::optional<std::string> selection;
    std::optional<std::string> route_id;
  };
  const std::vector<Case> cases{
      {"catalogue entry", "model = \"velmora/fast\"\n", std::nullopt, "fast"},
      {"unknown model stays as text", "model = \"gpt-5\"\n", "fast", "gpt-5"},
      {"model not a string", "model = 5\n", std::nullopt, std::nullopt},
      {"nested model is not top-level", "[profiles.x]\nmodel = \"velmora/fast\"\n", std::nullopt, std::nullopt},
      {"broken TOML", "model = \"velmora/fast\n[[", std::nullopt, std::nullopt},
      {"broken TOML with a selection", "model = = 1", "model/m1", "model/m1"},
      {"empty file", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(home() / ".codex/config.toml", c.toml);
    config::AppConfig config = config_on_port(9527);
    config.agent_catalogs["codex"] = {{"fast", "velmora/fast", "Fast"}, {"model/m1", "openrouter/m1", "M1"}};
    // If catalogues were searched across agents, the "gpt-5" case would give "other" instead of
    // the plain text.
    config.agent_catalogs["claude"] = {{"other", "gpt-5", "Elsewhere"}};  // another agent's catalogue
    if (c.selection) config.agent_selections["codex"] = *c.selection;
    // Copied by value, because the list that row() refers into ends with this statement.
    const agents::AgentStatus codex = row(list_agents(config), "codex");
    EXPECT_TRUE(codex.installed);  // the file exists, whatever it holds
    EXPECT_EQ(codex.executable_path, std::nullopt);
    EXPECT_EQ(codex.route_id, c.route_id);
  }
}

// With no catalogue configured, the model text comes back as written. A file that cannot be read
// as strict JSON, or holds the wrong type, gives no model but still marks the agent installed.
TEST_F(AgentCatalog, ClaudeModelComesFromItsSettingsEnv) {
  struct Case {
    const char* label;
    std::string json;
    std::optional<std::string> route_id;
  };
  const std::vector<Case> cases{
      {"model set", R"({"env":{"ANTHROPIC_MODEL":"velmora/fast"}})", "velmora/fast"},
      {"not a string", R"({"env":{"ANTHROPIC_MODEL":1}})", std::nullopt},
      {"comments are not strict JSON", "// c\n{\"env\":{\"ANTHROPIC_MODEL\":\"x\"}}", std::nullopt},
      {"empty", "", std::nullopt},
      {"array", "[]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(home() / ".claude/settings.json", c.json);
    const agents::AgentStatus claude = row(list_agents(config_on_port(9527)), "claude");
    EXPECT_TRUE(claude.installed);
    EXPECT_EQ(claude.route_id, c.route_id);
  }
}

TEST_F(AgentCatalog, ExecutablesFoundThroughTheSearchPathMarkInstalled) {
  // These objects must outlive the list_agents call, since their destructors delete the files it
  // searches for.
  const FakeExecutable codex("codex");
  const FakeExecutable kimi("kimi");
  // Cursor is searched for by its command, "cursor-agent", which differs from its id.
  const FakeExecutable cursor("cursor-agent");
  const std::vector<agents::AgentStatus> list = list_agents(config_on_port(9527));
  EXPECT_EQ(row(list, "codex").executable_path, codex.path());
  EXPECT_TRUE(row(list, "codex").installed);
  EXPECT_EQ(row(list, "kimi").executable_path, kimi.path());
  EXPECT_TRUE(row(list, "kimi").installed);
  EXPECT_TRUE(row(list, "cursor").installed);
  EXPECT_FALSE(row(list, "claude").installed);
  EXPECT_FALSE(row(list, "omp").installed);
}

TEST_F(AgentCatalog, AdapterModelReadBackAndConnection) {
  // The model holds the provider key followed by the catalogue's model name:
  // "velmora/velmora/fast" is provider "velmora" and model "velmora/fast", which the catalogue
  // maps to "fast".
  write_file(
      home() / ".config/opencode/opencode.json",
      R"({"model":"velmora/velmora/fast","provider":{"velmora":{"options":{"baseURL":"http://127.0.0.1:9527/v1"}}}})");
  config::AppConfig config = config_on_port(9527);
  config.agent_catalogs["opencode"] = {{"fast", "velmora/fast", "Fast"}};
  const agents::AgentStatus on_port = row(list_agents(config), "opencode");
  EXPECT_TRUE(on_port.connected);
  EXPECT_EQ(on_port.route_id, "fast");
  EXPECT_FALSE(on_port.installed);  // only an executable counts for adapter agents

  // Only the gateway's port changes; the file still points to 9527.
  config.port = 9600;
  const agents::AgentStatus other_port = row(list_agents(config), "opencode");
  EXPECT_FALSE(other_port.connected);
  EXPECT_EQ(other_port.route_id, "fast");  // still read back: the file names a local gateway
}

// Either sign is enough: an ownership record that names the port, or a local endpoint with that
// port in the file. The second case has a record for 9600 and a file pointing to 9527, so both
// ports count as connected. An unreadable record does not hide the endpoint, "localhost" counts as
// local, and a remote host does not match even on the same port.
TEST_F(AgentCatalog, ConnectedThroughRecordOrEndpoint) {
  const fs::path codex = home() / ".codex/config.toml";
  // The record lies beside the configuration file, under the same full name plus a suffix.
  const fs::path record = fs::path(codex.string() + ".velmora-owner.json");
  struct Case {
    const char* label;
    std::string config;
    std::optional<std::string> record;
    bool on_9527;
    bool on_9600;
  };
  const std::vector<Case> cases{
      {"record of this port, file changed since", "model = \"x\"\n",
       R"({"port":9527,"original":null,"applied":"","model_ids":[]})", true, false},
      {"record of another port, file pointing here",
       "[model_providers.velmora]\nbase_url = \"http://127.0.0.1:9527/v1\"\n",
       R"({"port":9600,"original":null,"applied":"","model_ids":[]})", true, true},
      {"unreadable record, file pointing here", "[model_providers.velmora]\nbase_url = \"http://localhost:9527/v1\"\n",
       "{", true, false},
      {"no record, remote endpoint", "[model_providers.x]\nbase_url = \"https://example.com:9527/v1\"\n", std::nullopt,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(codex, c.config);
    // The cases share one home, so an earlier case's record has to go before a case that has none.
    // Removing a file that does not exist is not an error, which covers the first pass.
    fs::remove(record);
    if (c.record) write_file(record, *c.record);
    EXPECT_EQ(is_agent_connected("codex", 9527), c.on_9527);
    EXPECT_EQ(is_agent_connected("codex", 9600), c.on_9600);
  }
  EXPECT_FALSE(is_agent_connected("vorrik", 9527));  // no database
  EXPECT_FALSE(is_agent_connected("my-agent", 9527));
}

TEST_F(AgentCatalog, VorrikConnectionIsReadFromItsDatabase) {
  const fs::path db = home() / ".vorrik/vorrik.db";
  fs::create_directories(db.parent_path());
  {
    // The enclosing block ends this connection's life before the adapter works on the same
    // database.
    Result<sqlite::Connection> connection = sqlite::Connection::open(db.string(), sqlite::kReadWrite | sqlite::kCreate);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(
        "CREATE TABLE configs (id TEXT PRIMARY KEY, kind TEXT NOT NULL, scope TEXT NOT NULL DEFAULT 'system', "
        "scope_id TEXT NOT NULL DEFAULT '', name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
        "data TEXT NOT NULL)"));
  }
  // The table exists but has no rows yet, so the database alone does not count as a connection.
  EXPECT_FALSE(is_agent_connected("vorrik", 9527));
  ASSERT_TRUE(agents::apply_vorrik_config(db, 9527, "route-a", "chat_completions"));
  EXPECT_TRUE(is_agent_connected("vorrik", 9527));
  EXPECT_FALSE(is_agent_connected("vorrik", 9600));
  // No AppConfig is passed here, so the route can only come from what apply_vorrik_config stored.
  EXPECT_EQ(describe_adapter_agent("vorrik", "Vorrik", "vorrik", false).route_id, "route-a");
  EXPECT_TRUE(describe_adapter_agent("vorrik", "Vorrik", "vorrik", false).connected);
}

// The home is matched by whole path components: a sibling folder whose name merely begins with the
// home's name keeps its full path. Doubled slashes collapse, and the home itself is shown as "~/".
TEST_F(AgentCatalog, DisplayPathUnderTheHomeStartsWithTilde) {
  const std::string h = home().string();
  struct Case {
    std::string path;
    std::string shown;
  };
  const std::vector<Case> cases{
      {h + "/.codex/config.toml", "~/.codex/config.toml"},
      {h + "//.codex//config.toml", "~/.codex/config.toml"},
      {h, "~/"},
      {h + "-other/config.toml", h + "-other/config.toml"},
      {"/etc/agent/config.toml", "/etc/agent/config.toml"},
      {"relative/config.toml", "relative/config.toml"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_config_path(c.path), c.shown) << c.path;
  // A trailing slash in HOME must not stop the prefix from matching.
  const ScopedEnv trailing("HOME", h + "/");
  EXPECT_EQ(display_config_path(h + "/.claude/settings.json"), "~/.claude/settings.json");
}

TEST_F(AgentCatalog, ConfigPathsPerAgent) {
  EXPECT_EQ(agent_config_paths("codex"), std::vector<fs::path>{home() / ".codex/config.toml"});
  EXPECT_EQ(agent_config_paths("claude"), std::vector<fs::path>{home() / ".claude/settings.json"});
  EXPECT_EQ(agent_config_paths("gemini"),
            (std::vector<fs::path>{home() / ".gemini/settings.json", home() / ".gemini/.env"}));
  // An unknown id gives an empty list, not an error, and the walk in the next test relies on this.
  EXPECT_TRUE(agent_config_paths("my-agent").empty());
}

// The callback steers the walk: false goes on, true stops it with a match, and an error stops it
// and is handed back to the caller.
TEST_F(AgentCatalog, CollectWalksInOrderAndStopsAtTheFirstMatchOrError) {
  std::vector<fs::path> seen;
  const fs::path target = home() / ".gemini/.env";
  Result<bool> found = collect_agent_config_paths({"codex", "my-agent", "gemini", "claude"}, [&](const fs::path& p) {
    seen.push_back(p);
    return Result<bool>(p == target);
  });
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  // "my-agent" has no paths and adds nothing. The match is Gemini's second file, so claude's path
  // is never visited.
  EXPECT_EQ(seen, (std::vector<fs::path>{home() / ".codex/config.toml", home() / ".gemini/settings.json", target}));

  seen.clear();
  Result<bool> none = collect_agent_config_paths({"claude", "codex"}, [&](const fs::path& p) {
    seen.push_back(p);
    return Result<bool>(false);
  });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(seen.size(), 2u);

  seen.clear();
  // The return type is spelled out because the body returns only an Error, and the lambda would
  // otherwise be deduced to return that type.
  Result<bool> failed = collect_agent_config_paths({"codex", "claude"}, [&](const fs::path& p) -> Result<bool> {
    seen.push_back(p);
    return Error("cannot canonicalize");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cannot canonicalize");
  // The error on codex's file ended the walk before claude's was reached.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(AgentCatalog, CustomAgentsFollowWithTheirOwnFields) {
  config::CustomAgent plain;
  plain.id = "plain";
  plain.name = "Plain";
  plain.command = "plain-agent";
  plain.args = {"--x"};
  plain.icon = "bolt";
  plain.config_path = "~/.plain/config.json";
  // Copied after all fields of `plain` are set, so the two agents differ only in id and injection.
  config::CustomAgent injected = plain;
  injected.id = "injected";
  injected.injection = config::Injection{"kimi", "relative/config.toml", "chat_completions"};
  // Both agents have the same command, so this one file marks both as installed.
  const FakeExecutable exe("plain-agent");

  config::AppConfig config = config_on_port(9527);
  config.custom_agents = {plain, injected};
  const std::vector<agents::AgentStatus> list = list_agents(config);
  // An ASSERT, since entries 10 and 11 are indexed below: ten built-in rows come first, then the
  // custom agents in configuration order.
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[10].id, "plain");
  EXPECT_EQ(list[11].id, "injected");
  for (const agents::AgentStatus& status : {list[10], list[11]}) {
    SCOPED_TRACE(status.id);
    EXPECT_TRUE(status.custom);
    EXPECT_EQ(status.args, std::vector<std::string>{"--x"});
    EXPECT_EQ(status.icon, "bolt");
    EXPECT_EQ(status.executable_path, exe.path());
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.detail, "plain-agent");
    EXPECT_FALSE(status.connected);
    EXPECT_FALSE(status.can_connect);  // no injection; or a path that is not under "~/"
  }
  EXPECT_EQ(list[10].config_path, "~/.plain/config.json");
  EXPECT_EQ(list[10].injection, std::nullopt);
  // The injection's path is shown in place of the agent's own config_path, which was copied from
  // `plain`.
  EXPECT_EQ(list[11].config_path, "relative/config.toml");
  EXPECT_EQ(list[11].injection, injected.injection);
}

// The connected state has to follow the injection that was really made, for the port it was made
// with, and to disappear once the injection settings stop resolving.
TEST_F(AgentCatalog, InjectedCustomAgentConnectsThroughItsOwnershipRecord) {
  config::CustomAgent agent;
  agent.id = "custom-mine";
  agent.name = "Mine";
  agent.command = "mine";
  agent.injection = config::Injection{"kimi", "~/.mine/config.toml", "chat_completions"};
  config::AppConfig config = config_on_port(9527);
  config.custom_agents = {agent};

  // The only custom agent is the last row, so back() finds it here and below.
  agents::AgentStatus before = list_agents(config).back();
  EXPECT_TRUE(before.can_connect);
  EXPECT_FALSE(before.connected);
  EXPECT_EQ(before.config_path, "~/.mine/config.toml");

  // Uses the same id and port as the configuration, so the listing can match the result to this
  // agent.
  ASSERT_TRUE(agents::inject_custom_agent(*agent.injection, home(), 9527, "velmora/fast", agent.id));
  EXPECT_TRUE(list_agents(config).back().connected);
  config.port = 9600;
  EXPECT_FALSE(list_agents(config).back().connected);  // the record names 9527

  config.custom_agents[0].injection->api = "unknown-api";  // no longer resolves
  // Back to the port of the injection, so that only the unknown API can explain the refusal below.
  config.port = 9527;
  const agents::AgentStatus refused = list_agents(config).back();
  EXPECT_FALSE(refused.can_connect);
  EXPECT_FALSE(refused.connected);
}

// The three checks fail in turn, each step removing the cause before it: first the id, then the
// executable, then the terminal.
TEST_F(AgentCatalog, LaunchFailuresAndMessages) {
  const Status unknown = launch_agent_in_terminal({}, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, kAgentNotFound);
  const Status no_exe = launch_agent_in_terminal({}, "codex");
  ASSERT_FALSE(no_exe);
  EXPECT_EQ(no_exe.error().message, kAgentExecutableNotFound);
  const FakeExecutable codex("codex");
  // TERMINAL is unset and the search folder holds no terminal program, so the launch gets this far
  // and finds nothing to open.
  const Status no_terminal = launch_agent_in_terminal({}, "codex");
  ASSERT_FALSE(no_terminal);
  EXPECT_EQ(no_terminal.error().message, platform::kTerminalLaunchUnsupported);
}

// Arguments must arrive as separate items exactly as configured. The spaces, quotes, semicolon and
// $(id) would be split or run if a shell saw them, and "{prompt}" must stay as literal text.
TEST_F(AgentCatalog, LaunchPassesTheExecutableAndOnlyItsOwnArgumentsToTheTerminal) {
  config::CustomAgent mine;
  mine.id = "mine";
  mine.name = "Mine";
  mine.command = "my-agent";
  mine.args = {"--prompt", "; echo hi $(id) 'single' \"double\"", "{prompt}"};
  struct Case {
    const char* label;
    std::string id;
    std::string executable;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases{
      {"custom agent with its arguments", "mine", "my-agent", mine.args},
      {"built-in agent takes no custom agent's arguments", "codex", "codex", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has its own folder, so the record of the first launch cannot be taken for that of
    // the second.
    FakeTerminal terminal(home() / c.id, "fake-term");
    const ScopedEnv variable("TERMINAL", terminal.path().string());
    const FakeExecutable exe(c.executable);
    // The custom agent is passed in both cases; for codex its arguments must not leak into the
    // command.
    ASSERT_TRUE(launch_agent_in_terminal({mine}, c.id));
    FakeTerminalRecord record;
    // The terminal runs as a separate process, so its record has to be waited for before it is
    // compared.
    ASSERT_TRUE(terminal.wait(record));
    // The custom case expects five items: "-e", the executable's full path and three arguments.
    // The codex case expects just the first two.
    std::vector<std::string> expected{"-e", exe.path()};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(record.argv, expected);
    EXPECT_EQ(record.path_variable, platform::login_shell_path());
    // A session of its own detaches the terminal from the process that launched it.
    EXPECT_TRUE(velmora::test_support::leads_own_session(record.stat_line));
  }
}

}  // namespace
}  // namespace velmora::agents
