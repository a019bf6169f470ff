// The agents page's commands through the real command table, on a store and
// agent files in a temporary home, with real gateway starts, the real restore
// of all agents at a stop, fake programs for the opener and scripts for the
// custom-agent test.

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agents/adapters/restore_all.h"
#include "agents/catalog/agent_catalog.h"
#include "agents/ownership/gateway_values.h"
#include "agents/ownership/ownership_record.h"
#include "config/store/config_changes.h"
#include "platform/executable_search.h"
#include "platform/instance_lock.h"
#include "shell/agent_test_run.h"
#include "shell/executors.h"
#include "shell/safe_quit.h"
#include "shell/shell_support.h"
#include "support/agents_support.h"
#include "support/fake_terminal_support.h"
#include "support/foreign_lock_support.h"
#include "support/no_home_support.h"
#include "support/temp_home_support.h"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using velmora::test_support::read_bytes;
using velmora::test_support::ScopedEnv;
using velmora::test_support::write_file;

// A fake login shell for the whole binary: the search path is PATH as the
// tests set it, found at once.
class LoginShellEnvironment : public ::testing::Environment {
 public:
  // The script ignores its arguments and prints the PATH it inherited behind a marker. A test that
  // changes PATH therefore controls the search path, and no profile of the real user has a say in
  // it.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-shell-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it needs the string's writable
    // buffer and why `dir_` is taken from `pattern` afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const fs::path shell = dir_ / "login-shell";
    write_file(shell, "#!/bin/sh\nprintf '\\n__VELMORA_PATH__%s\\n' \"$PATH\"\n");
    fs::permissions(shell, fs::perms(0755));
    ::setenv("SHELL", shell.c_str(), 1);
    ::unsetenv("TERMINAL");
  }
  void TearDown() override { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object; it must not be deleted here, and the constant exists
// to make the registration happen.
const auto* const kLoginShell = ::testing::AddGlobalTestEnvironment(new LoginShellEnvironment);

class AgentCommands : public ::testing::Test {
 protected:
  // Stores one provider with two models and two routes, so each test can switch between them:
  // route r1 leads to m1 and route r2 to m2. A selection is written either as a route id such as
  // `r1` or as `model/m1`.
  void SetUp() override {
    // Real stops put the agents back; starts made by connect_agent reconnect nothing.
    t_.app->restore_agents = agents::restore_all_agents;
    Status saved = config::update_config(*t_.app->store, [](config::AppConfig& c) {
      config::Provider p;
      p.id = "p1";
      p.name = "Provider";
      p.base_url = "https://api.example.com/v1";
      p.enabled = true;
      c.providers = {p};
      for (const char* id : {"m1", "m2"}) {
        config::Model m;
        m.id = id;
        m.provider_id = "p1";
        m.model_id = std::string("up-") + id;
        m.name = std::string("Model ") + id;
        m.enabled = true;
        c.models.push_back(m);
      }
      for (const char* id : {"r1", "r2"}) {
        config::RouteRule r;
        r.id = id;
        r.name = std::string("Route ") + id;
        r.strategy = "fixed";
        // `id` is a character pointer, so one side is made a std::string to compare the text; two
        // plain pointers would be compared by address.
        r.model_ids = {id == std::string("r1") ? "m1" : "m2"};
        r.enabled = true;
        c.routes.push_back(r);
      }
    });
    ASSERT_TRUE(saved.ok()) << saved.error().full_message();
  }

  fs::path home() const { return t_.home.path(); }
  config::AppConfig stored() const { return config::read_config(*t_.app->store); }
  // A server object alone does not mean a running gateway, because its task may already have
  // ended; both are checked. The lock is needed since commands on other threads replace the
  // server.
  bool gateway_alive() {
    std::lock_guard lock(t_.app->runtime->mu);
    return t_.app->runtime->server && !t_.app->runtime->server->task.finished();
  }
  // Gives a successful call a text of its own, so a test that expects an error fails with a
  // readable difference and does not ask a success for its error.
  std::string error_of(const CommandResult& r) const { return r.ok() ? std::string("(succeeded)") : r.error().message; }

  // Starts the call on the runtime and returns at once.
  std::future<CommandResult> start(std::string name, json args) { return t_.start(std::move(name), std::move(args)); }

  // The command name matters: with `kimi` the agent has a configuration file that can be connected
  // and opened, whereas the `my-tool` agent further down has none on offer. A path may begin with
  // `~/`.
  static json kimi_agent(const std::string& id, const std::string& path, const std::string& name = "My Kimi") {
    return {{"id", id}, {"name", name}, {"command", "kimi"}, {"config_path", path}};
  }

  test_support::TestApp t_;
};

TEST_F(AgentCommands, ConnectRacesStopAndSaveWithoutDeadlockOrInterleaving) {
  // Each round: a connect (which starts the gateway when needed), a stop
  // (which restores every agent first) and a custom-agent save, all at once.
  // The RuntimeState lock orders connect and stop, so afterwards Codex is
  // connected exactly when a gateway runs; the save only ever waits for the
  // agent-configuration lock.
  const fs::path codex = home() / ".codex" / "config.toml";
  write_file(codex, "approval_policy = \"never\"\n");
  const std::string original = read_bytes(codex);
  // Which command gets its lock first is left to the scheduler, so the race is repeated to meet
  // different orders. Each round starts from whatever the previous one left behind, connected or
  // not.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::future<CommandResult> connect = start("connect_agent", {{"id", "codex"}, {"routeId", "r1"}});
    std::future<CommandResult> stop = start("stop_proxy", json::object());
    // The path changes with the round but the id stays `custom-k`, so each save replaces the last
    // one. That is why a single custom agent is left at the end.
    std::future<CommandResult> save =
        start("save_custom_agent", {{"agent", kimi_agent("custom-k", "~/agents/k" + std::to_string(round) + ".toml")}});
    // Waiting with a limit before get() turns a deadlock into a failure with a message; get() on
    // its own would wait without end.
    for (auto* f : {&connect, &stop, &save}) {
      ASSERT_EQ(f->wait_for(30s), std::future_status::ready) << "a command never finished";
    }
    CommandResult c = connect.get(), s = stop.get(), v = save.get();
    EXPECT_TRUE(c.ok()) << error_of(c);
    EXPECT_TRUE(s.ok()) << error_of(s);
    EXPECT_TRUE(v.ok()) << error_of(v);
    // If the stop goes last, the agent is restored and no gateway runs; if the connect goes last,
    // both are there. A mix, such as a connected file with no gateway behind it, means that the
    // two commands overlapped.
    EXPECT_EQ(agents::is_agent_connected("codex", stored().port), gateway_alive());
    if (!gateway_alive()) {
      EXPECT_EQ(read_bytes(codex), original);
    }
  }
  // The last round may have ended with the connect, so one more stop is needed before the file can
  // be compared with its original.
  ASSERT_TRUE(t_.call("stop_proxy").ok());
  EXPECT_EQ(read_bytes(codex), original);
  EXPECT_EQ(stored().custom_agents.size(), 1u);
}

TEST_F(AgentCommands, SelectionChecksFailBeforeAnyLock) {
  // Another operation holds the agent-configuration lock throughout.
  Result<platform::FileLock> held = platform::lock_agent_configs(home());
  ASSERT_TRUE(held.ok());
  struct Case {
    const char* label;
    json args;
    std::string error;
  };
  // In the first case r2 is a real route and is refused because it is missing from `routeIds`. An
  // empty list is not the same as no list: it allows no default at all, not even an existing
  // route.
  const std::vector<Case> cases{
      {"default outside the list",
       {{"id", "codex"}, {"routeId", "r2"}, {"routeIds", {"r1"}}},
       "Default model must be selected"},
      {"empty list",
       {{"id", "codex"}, {"routeId", "r1"}, {"routeIds", json::array()}},
       "Default model must be selected"},
      {"unknown model", {{"id", "codex"}, {"routeId", "model/nope"}}, "Model is unavailable"},
      {"unknown route", {{"id", "codex"}, {"routeId", "nope"}}, "Route is unavailable"},
  };
  for (const Case& c : cases) {
    std::future<CommandResult> call = start("connect_agent", c.args);
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << c.label << ": waited for a lock";
    EXPECT_EQ(error_of(call.get()), c.error) << c.label;
  }
  // The refused calls must also leave the gateway alone, since a connect would otherwise start it.
  EXPECT_EQ(t_.starts.load(), 0);
}

TEST_F(AgentCommands, ConnectStartsAStoppedGatewayAndKeepsAPausedOnePaused) {
  CommandResult first = t_.call("connect_agent", {{"id", "codex"}, {"routeId", "model/m1"}});
  ASSERT_TRUE(first.ok()) << error_of(first);
  EXPECT_EQ((*first)["proxy"]["running"], true);
  EXPECT_EQ(t_.starts.load(), 1);
  const config::AppConfig after = stored();
  EXPECT_EQ(after.agent_selections.at("codex"), "model/m1");
  // The catalogue entry for a model is made of the selection id, the provider id joined to the
  // upstream model id (`p1` and `up-m1`), and the display name. With no `routeIds` given, the list
  // holds just the chosen default.
  EXPECT_EQ(after.agent_catalogs.at("codex"), (std::vector<config::Entry>{{"model/m1", "p1/up-m1", "Model m1"}}));
  EXPECT_EQ(after.agent_auto_connect.at("codex"), true);
  EXPECT_EQ(t_.reconnects.load(), 0) << "a start made by a connect reconnects nobody";

  // The second connect has to find the gateway paused and leave it so. The start counter staying
  // at 1 shows that it was not started again to apply the new selection.
  ASSERT_TRUE(t_.call("pause_proxy").ok());
  CommandResult again = t_.call("connect_agent", {{"id", "codex"}, {"routeId", "r2"}, {"routeIds", {"r1", "r2"}}});
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_EQ((*again)["proxy"]["paused"], true);
  EXPECT_EQ(t_.starts.load(), 1);
  EXPECT_EQ(stored().agent_catalogs.at("codex").size(), 2u);
  ASSERT_TRUE(t_.call("stop_proxy").ok());
}

TEST_F(AgentCommands, OnlyConnectedRefreshesConnectedAgentsAndNothingElse) {
  const fs::path codex = home() / ".codex" / "config.toml";
  write_file(codex, "approval_policy = \"never\"\n");
  ASSERT_TRUE(t_.call("connect_agent", {{"id", "codex"}, {"routeId", "r1"}}).ok());
  // The gateway goes away without a restore (as after a crash): the agent
  // stays connected to this instance's port.
  {
    std::lock_guard lock(t_.app->runtime->mu);
    t_.app->runtime->server.reset();
  }
  // Taken after the connect, which itself started the gateway once; the checks below compare
  // against this number and not against zero.
  const int starts = t_.starts.load();
  struct Case {
    const char* label;
    std::function<void()> before;
    std::string agent;
    std::string error;  // empty: refreshed
  };
  const std::string skipped = "Agent disconnected; configuration update skipped.";
  // The order matters, because the cases share one store and one file. The first refreshes Codex
  // from r1 to r2, the second must leave that result alone, and the last turns auto-connect off,
  // which would spoil the first if it ran earlier.
  const std::vector<Case> cases{
      {"connected, gateway not running", nullptr, "codex", ""},
      {"never connected", nullptr, "claude", skipped},
      {"auto-connect off",
       [&] { ASSERT_TRUE(config::commit_agent_auto_connect_restore(*t_.app->store, "codex").ok()); }, "codex", skipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.before) c.before();
    // The Codex file is read for the Claude case too: a skipped update of one agent must not touch
    // the file of another.
    const std::string before = read_bytes(codex);
    const config::AppConfig config_before = stored();
    CommandResult r = t_.call(
        "connect_agent", {{"id", c.agent}, {"routeId", "r2"}, {"routeIds", {"r1", "r2"}}, {"onlyConnected", true}});
    EXPECT_EQ(t_.starts.load(), starts) << "never starts the gateway";
    EXPECT_FALSE(gateway_alive());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << error_of(r);
      EXPECT_NE(read_bytes(codex), before) << "files rewritten";
      EXPECT_NE(read_bytes(codex).find("velmora/r2"), std::string::npos);
      EXPECT_EQ(stored().agent_selections.at("codex"), "r2");
    } else {
      EXPECT_EQ(error_of(r), c.error);
      EXPECT_EQ(read_bytes(codex), before);
      // The whole configuration is compared, so a skipped call may not save the new selection, the
      // catalogue or anything else.
      EXPECT_EQ(stored(), config_before);
    }
  }
  // onlyConnected null counts as false: the gateway starts.
  ASSERT_TRUE(t_.call("connect_agent", {{"id", "codex"}, {"routeId", "r1"}, {"onlyConnected", nullptr}}).ok());
  EXPECT_EQ(t_.starts.load(), starts + 1);
  ASSERT_TRUE(t_.call("stop_proxy").ok());
}

TEST_F(AgentCommands, RestoreRemembersTheLastSelectionEvenWhenTheFilesCannotGoBack) {
  const fs::path codex = home() / ".codex" / "config.toml";
  write_file(codex, "approval_policy = \"never\"\n");
  ASSERT_TRUE(t_.call("connect_agent", {{"id", "codex"}, {"routeId", "r1"}, {"routeIds", {"r1", "r2"}}}).ok());
  // The user picked the other model inside the agent, then the ownership
  // record was damaged: the file still points at this gateway.
  std::string text = read_bytes(codex);
  // If the pattern no longer matched the written file, the text would stay at r1 and the check for
  // `r2` below would fail, so a change in the file's format does not go unnoticed.
  text = std::regex_replace(text, std::regex("model = \"velmora/r1\""), "model = \"velmora/r2\"");
  write_file(codex, text);
  write_file(agents::ownership_record_path(codex), "{damaged");

  // The checks below pin the order of a restore. The model chosen in the file is saved first, then
  // the files are put back, and auto-connect is turned off last, so a failure in the middle leaves
  // the agent marked for connection with its newest choice.
  CommandResult failed = t_.call("restore_agent", {{"id", "codex"}});
  ASSERT_FALSE(failed.ok());
  config::AppConfig after = stored();
  EXPECT_EQ(after.agent_selections.at("codex"), "r2") << "saved before the files were touched";
  EXPECT_EQ(after.agent_auto_connect.at("codex"), true) << "auto-connect stays until the restore succeeds";
  EXPECT_EQ(read_bytes(codex), text);
}

// Without a home directory (HOME unset and no passwd entry for the user),
// connect_agent, restore_agent and the stop refuse and the gateway keeps
// running.
TEST_F(AgentCommands, WithoutAHomeDirectoryConnectRestoreAndStopRefuse) {
  // The gateway is started while the home directory can still be found, so the refusals below meet
  // a running one and can show that they leave it running.
  ASSERT_TRUE(t_.call("start_proxy").ok());
  const std::uint16_t port = t_.gateway_port();
  ASSERT_NE(port, 0);
  {
    // Lasts until the end of this block. The checks and the stop after the block need the home
    // directory back.
    velmora::test_support::ScopedNoHome no_home;
    if (!no_home.active()) GTEST_SKIP() << "taking the user's passwd entry away needs root";
    const std::pair<const char*, json> calls[] = {
        {"connect_agent", {{"id", "codex"}, {"routeId", "model/m1"}}},
        {"restore_agent", {{"id", "codex"}}},
        {"stop_proxy", json::object()},
    };
    for (const auto& [name, args] : calls)
      EXPECT_EQ(error_of(t_.call(name, args)), "Cannot locate home directory") << name;
    // The same port shows that the stop refused before it reached the gateway: a gateway without a
    // way to restore its agents has to keep serving them.
    EXPECT_EQ(t_.gateway_port(), port);
  }
  EXPECT_FALSE(fs::exists(home() / ".codex"));
  ASSERT_TRUE(t_.call("stop_proxy").ok());
  EXPECT_EQ(t_.gateway_port(), 0);
}

// Another program holds the agents' lock: a connect waits for it, and
// meanwhile the page's snapshot and gateway commands still answer.
TEST_F(AgentCommands, SnapshotAnswersWhileAnotherProgramHoldsTheAgentLock) {
  const fs::path settings = home() / ".claude" / "settings.json";
  write_file(settings, R"({"theme": "dark"})");
  const fs::path lock_file = platform::agent_config_lock_path(home());
  velmora::test_support::ForeignFileLock foreign(lock_file);
  ASSERT_TRUE(foreign.held());
  // Every try of the lock opens its file: the first open after this one shows
  // that the connect has reached the lock.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, lock_file.c_str(), IN_OPEN), 0);
  std::future<CommandResult> connect = start("connect_agent", {{"id", "claude"}, {"routeId", "r1"}});
  pollfd ready{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the connect never tried the lock";
  ::close(watch);

  // Sent once the connect is known to be at the lock. If that command held the runtime's lock
  // while waiting there, these two calls would be stuck behind it.
  std::future<CommandResult> snapshot = start("get_snapshot", json::object());
  std::future<CommandResult> health = start("get_gateway_health", json::object());
  ASSERT_EQ(snapshot.wait_for(60s), std::future_status::ready) << "the snapshot waited for the other program";
  ASSERT_EQ(health.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(snapshot.get().ok());
  EXPECT_TRUE(health.get().ok());
  // Checked before looking at the connect: had the other program lost its lock, the next check
  // would prove nothing about waiting.
  ASSERT_TRUE(foreign.still_held());
  // A wait of zero seconds looks at the state without waiting, so `timeout` here means "not
  // finished yet".
  EXPECT_EQ(connect.wait_for(0s), std::future_status::timeout) << "the connect went ahead without the lock";
  EXPECT_EQ(read_bytes(settings), R"({"theme": "dark"})");

  foreign.release();
  ASSERT_EQ(connect.wait_for(60s), std::future_status::ready);
  CommandResult connected = connect.get();
  ASSERT_TRUE(connected.ok()) << error_of(connected);
  EXPECT_TRUE(agents::is_agent_connected("claude", stored().port));
  ASSERT_TRUE(t_.call("stop_proxy").ok());
  EXPECT_EQ(read_bytes(settings), R"({"theme": "dark"})");
}

// Connect two agents, restore them, then an editor that still held each
// connected text saves it: both files point at the gateway with nothing of
// ours behind them. The quit refuses naming the agent and why; following its
// advice for one (reconnect) and freeing the other from the page lets the
// quit through, and no file points at the gateway any more.
TEST_F(AgentCommands, ConnectedTextsSavedAfterARestoreLeadOutAndTheQuitSucceeds) {
  t_.app->stop_options.bound = std::chrono::milliseconds(10'000);
  const fs::path claude = home() / ".claude" / "settings.json";
  const fs::path gemini = home() / ".gemini" / "settings.json";
  const std::string claude_before = R"({"theme": "dark"})";
  const std::string gemini_before = R"({"ui": {"theme": "GitHub"}})";
  write_file(claude, claude_before);
  write_file(gemini, gemini_before);
  // Holds the texts as they were while connected, the way an open editor would keep them. They are
  // read after both connects and written back after both restores.
  std::map<fs::path, std::string> connected;
  for (const char* id : {"claude", "gemini"}) {
    CommandResult r = t_.call("connect_agent", {{"id", id}, {"routeId", "r1"}});
    ASSERT_TRUE(r.ok()) << id << ": " << error_of(r);
  }
  // This file does not exist before the connect, which creates it, so the restore must remove it
  // and the later write brings it back.
  const fs::path gemini_env = home() / ".gemini" / ".env";  // where Gemini CLI's endpoint goes
  for (const fs::path& file : {claude, gemini, gemini_env}) connected[file] = read_bytes(file);
  for (const char* id : {"claude", "gemini"}) {
    CommandResult r = t_.call("restore_agent", {{"id", id}});
    ASSERT_TRUE(r.ok()) << id << ": " << error_of(r);
  }
  // Makes sure that the restore was complete. Whatever points at the gateway after the next step
  // then comes from the saved texts and not from a leftover of the restore.
  ASSERT_EQ(read_bytes(claude), claude_before);
  ASSERT_EQ(read_bytes(gemini), gemini_before);
  ASSERT_FALSE(fs::exists(gemini_env));
  for (const auto& [file, text] : connected) write_file(file, text);
  const std::uint16_t port = stored().port;
  // The texts alone make both agents count as connected, although the restore has already used up
  // what it needed to put them back. That contradiction is the state the quit has to deal with.
  ASSERT_TRUE(agents::is_agent_connected("claude", port));
  ASSERT_TRUE(agents::is_agent_connected("gemini", port));

  test_support::FakeHost host;
  QuitControl quit(t_.app, host);
  // False means that the exit does not happen now. The restore goes on in the background, and its
  // outcome reaches the host as an event when it is refused or as an exit when it succeeds.
  EXPECT_FALSE(quit.on_exit_request(0));
  ASSERT_TRUE(host.wait_for_events(1));
  {
    // The host's lists are filled from another thread, so they are read under its lock. The block
    // ends before the next command so that the lock is not held while the application runs.
    std::lock_guard lock(host.mu);
    EXPECT_EQ(host.events[0].second,
              "Cannot restore claude; gateway remains running: Legacy backup missing; reconnect agent before stopping");
    EXPECT_TRUE(host.exits.empty());
  }
  EXPECT_TRUE(gateway_alive());

  // Connecting again over the saved text gives Claude a new record to restore from, which the
  // second quit uses. Gemini is freed directly by the restore, without being connected again.
  CommandResult reconnected = t_.call("connect_agent", {{"id", "claude"}, {"routeId", "r1"}});
  ASSERT_TRUE(reconnected.ok()) << error_of(reconnected);
  CommandResult freed = t_.call("restore_agent", {{"id", "gemini"}});
  ASSERT_TRUE(freed.ok()) << error_of(freed);

  EXPECT_FALSE(quit.on_exit_request(0));
  ASSERT_TRUE(host.wait_for_exit());
  {
    std::lock_guard lock(host.mu);
    EXPECT_EQ(host.exits, std::vector<int>{0});
    // Still the one event from the first attempt: the second quit found nothing left to refuse.
    EXPECT_EQ(host.events.size(), 1u);
  }
  for (const fs::path& file : {claude, gemini, gemini_env}) {
    const std::string text = read_bytes(file);
    EXPECT_FALSE(agents::config_points_to_port(file, port)) << text;
    EXPECT_EQ(text.find("velmora"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(agents::ownership_record_path(file)));
  }
  // Looks for the user's own settings and not for the exact original bytes. What counts after this
  // detour is that the gateway's entries are gone and the user's values are not.
  EXPECT_NE(read_bytes(claude).find("dark"), std::string::npos);
  EXPECT_NE(read_bytes(gemini).find("GitHub"), std::string::npos);
}

TEST_F(AgentCommands, RestoreTurnsAutoConnectOffAndKeepsTheCatalogue) {
  const fs::path codex = home() / ".codex" / "config.toml";
  write_file(codex, "approval_policy = \"never\"\n");
  const std::string original = read_bytes(codex);
  // A known agent that is not connected and an id nobody has get the same answer, since both fail
  // the same question: is it connected to this instance?
  EXPECT_EQ(error_of(t_.call("restore_agent", {{"id", "codex"}})),
            "This agent is not connected to this gateway instance");
  EXPECT_EQ(error_of(t_.call("restore_agent", {{"id", "nobody"}})),
            "This agent is not connected to this gateway instance");
  ASSERT_TRUE(t_.call("connect_agent", {{"id", "codex"}, {"routeId", "r1"}}).ok());
  CommandResult restored = t_.call("restore_agent", {{"id", "codex"}});
  ASSERT_TRUE(restored.ok()) << error_of(restored);
  EXPECT_EQ(read_bytes(codex), original);
  // Of the three stored values just the auto-connect flag changes. The selection and the catalogue
  // stay, so what the user last chose is not lost by disconnecting.
  const config::AppConfig after = stored();
  EXPECT_EQ(after.agent_auto_connect.at("codex"), false);
  EXPECT_EQ(after.agent_selections.at("codex"), "r1");
  EXPECT_EQ(after.agent_catalogs.at("codex").size(), 1u);
  ASSERT_TRUE(t_.call("stop_proxy").ok());
}

TEST_F(AgentCommands, CustomAgentConnectsRestoresAndCannotBeEditedWhileConnected) {
  // The blanks around the name, here and in the edit further down, are meant: a save trims them,
  // so ` K ` is stored as `K`.
  ASSERT_TRUE(t_.call("save_custom_agent", {{"agent", kimi_agent("custom-k", "~/agents/k.toml", "  Kimi  ")}}).ok());
  ASSERT_TRUE(t_.call("save_custom_agent", {{"agent", kimi_agent("custom-j", "~/agents/j.toml")}}).ok());
  EXPECT_EQ(error_of(t_.call("restore_agent", {{"id", "custom-k"}})),
            "This agent is not connected to this gateway instance");
  ASSERT_TRUE(t_.call("connect_agent", {{"id", "custom-k"}, {"routeId", "r1"}}).ok());
  const fs::path file = home() / "agents" / "k.toml";
  // Connection is read from the ownership record beside the agent's file, which names the port of
  // the gateway that wrote it.
  EXPECT_TRUE(agents::record_names_port(file, stored().port));

  // The edit would move the agent to another path while the old file still points at the gateway,
  // and a later restore would look in the wrong place. It is refused as a whole, so the stored
  // path does not change.
  CommandResult refused = t_.call("save_custom_agent", {{"agent", kimi_agent("custom-k", "~/agents/other.toml")}});
  EXPECT_EQ(error_of(refused), "Disconnect the agent before editing its configuration");
  EXPECT_EQ(stored().custom_agents.front().config_path, "~/agents/k.toml");
  EXPECT_EQ(error_of(t_.call("save_custom_agent", {{"agent", kimi_agent("custom-x", "~/agents/k.toml")}})),
            "Configuration path is already managed by another agent");

  ASSERT_TRUE(t_.call("restore_agent", {{"id", "custom-k"}}).ok());
  EXPECT_FALSE(fs::exists(agents::ownership_record_path(file)));
  // The path is the agent's own, so it does not count as managed by another agent; the same path
  // under the id `custom-x` was refused above.
  CommandResult edited = t_.call("save_custom_agent", {{"agent", kimi_agent("custom-k", "~/agents/k.toml", " K ")}});
  ASSERT_TRUE(edited.ok()) << error_of(edited);
  const config::AppConfig after = stored();
  ASSERT_EQ(after.custom_agents.size(), 2u);
  // Saved as k, then j; editing k takes it out and appends it, which gives j, then k.
  EXPECT_EQ(after.custom_agents[0].id, "custom-j");
  EXPECT_EQ(after.custom_agents[1].id, "custom-k") << "an edited agent moves to the end";
  EXPECT_EQ(after.custom_agents[1].name, "K");
  ASSERT_TRUE(t_.call("stop_proxy").ok());
}

TEST_F(AgentCommands, DetectAndLaunch) {
  ASSERT_TRUE(t_.call("save_custom_agent", {{"agent", kimi_agent("custom-k", "~/agents/k.toml")}}).ok());
  CommandResult listed = t_.call("detect_agents");
  ASSERT_TRUE(listed.ok()) << error_of(listed);
  std::vector<std::string> ids;
  for (const auto& agent : *listed) ids.push_back(agent["id"]);
  // The built-in agents come in a fixed order, whether or not their programs are installed, and
  // custom agents follow them. The vector comparison checks the order as well as the members.
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "claude", "gemini", "grok", "openclaw", "hermes", "opencode",
                                           "cursor", "kimi", "omp", "custom-k"}));
  EXPECT_EQ(error_of(t_.call("launch_agent", {{"id", "nobody"}})), "Agent not found");
}

TEST_F(AgentCommands, OpenAgentConfigOpensOrRevealsExistingFilesOnly) {
  const fs::path bin = home() / "bin";
  velmora::test_support::FakeTerminal xdg(bin, "xdg-open");
  // The directory with the fake opener stands first, so it is found before a real xdg-open. The
  // system directories stay because scripts need their tools. The old value returns when the test
  // ends.
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  // Points at a socket that does not exist, so a desktop session on the test machine cannot be
  // asked to show the file in place of the fake program.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home() / "no-bus").string());
  ASSERT_TRUE(t_.call("save_custom_agent", {{"agent", kimi_agent("custom-k", "~/agents/k.toml")}}).ok());
  json manual = kimi_agent("custom-m", "/etc/tool.conf");
  manual["command"] = "my-tool";
  ASSERT_TRUE(t_.call("save_custom_agent", {{"agent", manual}}).ok());

  struct Case {
    const char* label;
    std::string id;
    int index;
    std::string error;
  };
  // The index counts an agent's configuration files from 0. Codex has one, so 1 is past the end,
  // and an agent whose command has no known configuration has no valid index at all. These are
  // told apart from a listed file that is not there yet.
  const std::vector<Case> cases{
      {"codex before its file exists", "codex", 0, "Configuration file does not exist yet"},
      {"codex lists one file", "codex", 1, "Configuration file is unavailable"},
      {"vorrik has no entry", "vorrik", 0, "Unknown agent"},
      {"unknown id", "nobody", 0, "Unknown agent"},
      {"custom agent without an injection", "custom-m", 0, "Configuration file is unavailable"},
      {"custom agent's file not created", "custom-k", 0, "Configuration file does not exist yet"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(t_.call("open_agent_config", {{"id", c.id}, {"index", c.index}})), c.error) << c.label;
  }
  EXPECT_FALSE(xdg.ran());
  EXPECT_FALSE(fs::exists(home() / ".codex" / "config.toml")) << "never created here";

  // An empty file is enough: the command asks whether the file exists and does not look at its
  // content.
  write_file(home() / ".codex" / "config.toml", "");
  CommandResult opened = t_.call("open_agent_config", {{"id", "codex"}, {"index", 0}});
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  EXPECT_TRUE(opened->is_null());
  velmora::test_support::FakeTerminalRecord record;
  // The opener runs as a process of its own, so the command may answer before the opener has left
  // its record.
  ASSERT_TRUE(xdg.wait(record));
  EXPECT_EQ(record.argv, std::vector<std::string>{(home() / ".codex" / "config.toml").string()});
}

// --- test_custom_agent ---

class AgentTest : public AgentCommands {
 protected:
  // Writes an executable shell script into the temporary home and returns its path. Using a name
  // twice replaces the earlier script, which the table of cases below relies on.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = home() / "agents-bin" / name;
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms(0755));
    return path.string();
  }
  config::CustomAgent agent(const std::string& command, std::vector<std::string> args = {}) {
    config::CustomAgent a;
    a.id = "custom-t";
    a.name = "Tester";
    a.command = command;
    a.args = std::move(args);
    return a;
  }
  // The limit can be set per call, so the timeout test need not wait for the usual one.
  Result<std::string> run(config::CustomAgent a, std::chrono::milliseconds limit = 20s) {
    return t_.run(run_custom_agent_test(std::move(a), t_.app->executors->blocking, limit));
  }
};

TEST_F(AgentTest, ScriptFixtures) {
  struct Case {
    const char* label;
    std::string body;
    bool ok;
    std::string text;
  };
  // The answer is standard output, trimmed and cut to 2000 characters. A run that fails reports
  // how it ended and then its standard error untrimmed: the line break after `invalid API key`
  // stays, and nothing follows the colon when the killed script wrote nothing. The 10 MiB case is
  // far larger than a pipe's buffer, so the output must be drained while the program runs or it
  // would block.
  const std::vector<Case> cases{
      {"answer", "echo '  OK  '\n", true, "OK"},
      {"5000 characters", "head -c 5000 /dev/zero | tr '\\0' y\n", true, std::string(2000, 'y')},
      {"blanks only", "printf '  \\n\\t \\n'\n", false, "Agent returned no response"},
      {"exit 3 with stderr", "echo 'invalid API key' >&2\nexit 3\n", false,
       "Agent test failed (exit status: 3): invalid API key\n"},
      {"killed by a signal", "kill -9 $$\n", false, "Agent test failed (signal: 9 (SIGKILL)): "},
      {"10 MiB of output", "head -c 10485760 /dev/zero | tr '\\0' z\n", true, std::string(2000, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<std::string> answer = run(agent(script("agent.sh", c.body)));
    ASSERT_EQ(answer.ok(), c.ok) << (answer.ok() ? *answer : answer.error().message);
    EXPECT_EQ(answer.ok() ? *answer : answer.error().message, c.text);
  }
}

TEST_F(AgentTest, ChildKeepingStdoutOpenTimesOutAndItsGroupIsKilled) {
  const fs::path pid_file = home() / "grandchild.pid";
  // The background sleep inherits the script's standard output. The script itself prints OK and
  // exits with 0 at once, but the pipe stays open for 30 seconds, so a reader that waits for its
  // end runs into the limit.
  const std::string child = script("hang.sh", "sleep 30 &\necho $! > '" + pid_file.string() + "'\necho OK\nexit 0\n");
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> answer = run(agent(child), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(answer.ok());
  // The text is fixed and is not made from the limit: this run was stopped after 300 ms and still
  // speaks of 60 seconds.
  EXPECT_EQ(answer.error().message, "Agent test timed out after 60 seconds");
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  const auto end = std::chrono::steady_clock::now() + 2s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < end) {
    const std::string stat = read_bytes("/proc/" + std::to_string(grandchild) + "/stat");
    // Killing is not instant, hence the loop. An unreadable stat file means that the process is
    // gone, and state `Z` means that it is dead and waits to be collected by its parent. The state
    // follows the closing parenthesis of the program name.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(AgentTest, ArgumentsEnvironmentAndFailures) {
  // The file name `codex` selects the default arguments in the first case. The script puts
  // brackets around each argument, so a prompt split into several words would be seen.
  const std::string echo = script("codex", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string answer;
  };
  // No arguments at all means the defaults for the program. A list without the placeholder gets
  // the prompt appended, and a list with it gets the prompt in that place and nothing more. The
  // quotes in the last case arrive as written, because no shell takes the arguments apart.
  const std::vector<Case> cases{
      {"codex defaults by file name", {}, "[exec][Reply with OK only.]"},
      {"word and placeholder", {"run", "{prompt}"}, "[run][Reply with OK only.]"},
      {"word alone", {"run"}, "[run][Reply with OK only.]"},
      {"placeholder inside a text", {"--q='{prompt}'"}, "[--q='Reply with OK only.']"},
  };
  for (const Case& c : cases) {
    Result<std::string> answer = run(agent(echo, c.args));
    ASSERT_TRUE(answer.ok()) << c.label << ": " << answer.error().message;
    EXPECT_EQ(*answer, c.answer) << c.label;
  }
  // `cat` copies standard input and ends at once when that is /dev/null. With an input left open
  // it would wait until the test timed out.
  const std::string env = script("env.sh", "printf '%s|' \"$PATH\"; cat; echo end\n");
  // The blanks around the command are deliberate: it is trimmed before the program is looked up.
  Result<std::string> seen = run(agent("  " + env + " "));
  ASSERT_TRUE(seen.ok()) << seen.error().message;
  EXPECT_EQ(*seen, platform::login_shell_path() + "|end") << "PATH from the login shell, stdin /dev/null";

  EXPECT_EQ(run(agent((home() / "missing").string())).error().message, "Agent executable not found");
  // A name of blanks counts as missing even though the executable is fine, and it is refused with
  // the message that covers both fields.
  config::CustomAgent unnamed = agent(echo);
  unnamed.name = "  ";
  EXPECT_EQ(run(unnamed).error().message, "Agent name and executable are required");
}

TEST_F(AgentTest, CommandAnswersTheTextAsAJsonString) {
  const std::string ok = script("ok.sh", "echo OK\n");
  // Goes through the command table and so covers the JSON side as well: an agent without arguments
  // or a configuration path is accepted, and the answer is a bare JSON string, not an object.
  CommandResult r = t_.call("test_custom_agent", {{"agent", {{"id", "custom-t"}, {"name", "T"}, {"command", ok}}}});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->dump(), "\"OK\"");
}

}  // namespace
}  // namespace velmora::shell
