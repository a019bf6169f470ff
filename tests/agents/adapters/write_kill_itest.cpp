// Kills at every write step of connect, reconnect and restore: the child that
// runs the operation dies right after its Nth write, fsync, rename or unlink, for each N
// until the operation runs to its end. The next start's repair and the restore
// of all agents at the following stop must then succeed and leave the user's
// original bytes, with no file of ours beside them but the temporary file of
// a write killed before its rename.

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/adapters/agent_connection.h"
#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/restore_all.h"
#include "agents/files/config_locations.h"
#include "support/ownership_support.h"
#include "write_kill_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using test_support::contents;
using test_support::TempHome;
using test_support::write_file;

constexpr std::uint16_t kPort = test_support::kTestPort;

struct AgentFiles {
  const char* agent;
  std::vector<const char*> fixtures;  // one per configuration file (nullptr: none)
};

// The agent's configuration files (codex: config.toml; its catalogue is ours).
std::vector<fs::path> config_files(std::string_view agent, const fs::path& home) {
  if (agent == "codex") return {home / ".codex" / "config.toml"};
  return builtin_agent_files(agent, home);
}

// A temporary file of an atomic write: a kill between its creation and its
// rename leaves it behind, which the write's contract allows.
bool is_write_temp(const std::string& name) {
  static const std::regex pattern(
      R"(.*\.(velmora-)?[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
  return std::regex_match(name, pattern);
}

// Every file under `home` with its bytes, the agent-configuration lock and
// temporary files of interrupted writes aside.
std::map<std::string, std::string> snapshot(const fs::path& home) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), home).string();
    if (name.starts_with(".velmora/") || is_write_temp(name)) continue;
    files[name] = test_support::read_bytes(entry.path());
  }
  return files;
}

std::vector<config::Entry> small_catalog() {
  return {test_support::test_catalog()[0]};
}

Status connect(std::string_view agent, const std::vector<config::Entry>& catalog) {
  return connect_agent_config({}, agent, kPort, "model/a", catalog);
}

class WriteKill : public ::testing::Test {
 protected:
  // Locations follow the environment; none of it may move them here.
  WriteKill() {
    for (const char* name : {"PI_CODING_AGENT_DIR", "GROK_HOME", "HERMES_HOME", "OPENCLAW_CONFIG_PATH",
                             "OPENCLAW_STATE_DIR", "OPENCODE_CONFIG", "XDG_CONFIG_HOME", "VORRIK_HOME"}) {
      env_.push_back(std::make_unique<test_support::ScopedEnv>(name, std::nullopt));
    }
  }

  // For each step until `operation` runs to its end: a fresh home holding the
  // fixtures, `prepare`, then `operation` killed after that step; then the
  // next start's repair and the restore of all agents, which must give back
  // the home as it was before `prepare`.
  void kill_at_each_step(const AgentFiles& c, const std::string& label, const std::function<void()>& prepare,
                         const std::function<Status()>& operation) {
    int kills = 0;
    for (int step = 1;; ++step) {
      const std::string at = label + " " + c.agent + " killed after write " + std::to_string(step);
      TempHome home;
      const std::vector<fs::path> files = config_files(c.agent, home.path());
      ASSERT_EQ(files.size(), c.fixtures.size()) << at;
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (c.fixtures[i]) write_file(files[i], test_support::agent_fixture(c.fixtures[i]));
      }
      const std::map<std::string, std::string> before = snapshot(home.path());
      prepare();
      if (HasFatalFailure()) return;
      const test_support::ChildEnd end = test_support::run_killed_after(step, operation);
      ASSERT_TRUE(end.error.empty()) << at << ": " << end.error;

      Status repaired = repair_stale_agent_configs(home.path());
      ASSERT_TRUE(repaired.ok()) << at << ": " << repaired.error().full_message();
      Status restored = restore_all_agents(kPort);
      ASSERT_TRUE(restored.ok()) << at << ": " << restored.error().full_message();
      const std::map<std::string, std::string> after = snapshot(home.path());
      std::vector<std::string> names_before, names_after;
      for (const auto& [name, bytes] : before) names_before.push_back(name);
      for (const auto& [name, bytes] : after) names_after.push_back(name);
      EXPECT_EQ(names_after, names_before) << at;
      for (const auto& [name, bytes] : before) {
        auto now = after.find(name);
        EXPECT_TRUE(now != after.end() && now->second == bytes) << at << ": " << name << " differs";
      }
      for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(contents(files[i]),
                  c.fixtures[i] ? std::optional<std::string>(test_support::agent_fixture(c.fixtures[i])) : std::nullopt)
            << at << " file " << i;
      }
      if (!end.killed) {
        // Every operation here writes: without a kill the interposition is not
        // reached and the cases above proved nothing.
        EXPECT_GT(kills, 0) << label << " " << c.agent << ": no step was ever killed";
        return;
      }
      ++kills;
      ASSERT_LT(step, 400) << at << ": more write steps than any operation makes";
    }
  }

  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
};

TEST_F(WriteKill, RestoreOfATwoFileAgentKilledAtEachWrite) {
  const std::vector<AgentFiles> cases = {
      {"omp", {"omp/models.phatblat.yml", "omp/config.phatblat.yml"}},
      {"omp", {nullptr, "omp/config.ahstn.yml"}},
      {"gemini", {"gemini/settings.nijaru.json", "gemini/env.geminikit.env"}},
      {"gemini", {"gemini/settings.geminikit.json", nullptr}},
  };
  for (const AgentFiles& c : cases) {
    kill_at_each_step(
        c, "restore", [&] { ASSERT_TRUE(connect(c.agent, test_support::test_catalog()).ok()) << c.agent; },
        [&] { return restore_agent_config(c.agent, kPort); });
  }
}

// The catalogue grows (one entry to three) or shrinks (three to one): the
// entries of the connection being replaced must still count as the gateway's.
TEST_F(WriteKill, ReconnectWithAChangedCatalogueKilledAtEachWrite) {
  const std::vector<AgentFiles> cases = {
      {"grok", {"grok/config.phall1.toml"}},
      {"opencode", {"opencode/opencode.kardbord.jsonc"}},
      {"codex", {"codex/config.feiskyer.toml"}},
      {"kimi", {"kimi/config.troopai.toml"}},
      {"hermes", {"hermes/config.g-ohara.yaml"}},
      {"openclaw", {"openclaw/openclaw.vegerot.json"}},
      {"omp", {"omp/models.phatblat.yml", "omp/config.phatblat.yml"}},
  };
  const std::vector<config::Entry> small = small_catalog();
  const std::vector<config::Entry>& large = test_support::test_catalog();
  for (const AgentFiles& c : cases) {
    for (bool grows : {true, false}) {
      const std::vector<config::Entry>& first = grows ? small : large;
      const std::vector<config::Entry>& second = grows ? large : small;
      kill_at_each_step(
          c, grows ? "reconnect (catalogue grew)" : "reconnect (catalogue shrank)",
          [&] { ASSERT_TRUE(connect(c.agent, first).ok()) << c.agent; }, [&] { return connect(c.agent, second); });
    }
  }
}

// The first connection of every agent, and a connection over an earlier one
// left as it was: whatever step it dies at, nothing of it survives the repair
// and the restore.
TEST_F(WriteKill, ConnectKilledAtEachWrite) {
  const std::vector<AgentFiles> cases = {
      {"claude", {"claude/settings.minimax-env.json"}},
      {"claude", {nullptr}},
      {"codex", {"codex/config.feiskyer.toml"}},
      {"grok", {"grok/config.phatblat.toml"}},
      {"opencode", {"opencode/opencode.nijaru.json"}},
      {"kimi", {"kimi/config.kimi-cli-docs.toml"}},
      {"hermes", {"hermes/config.channingwalton.yaml"}},
      {"openclaw", {"openclaw/openclaw.james-bao.json"}},
      {"omp", {nullptr, "omp/config.ahstn.yml"}},
      {"gemini", {"gemini/settings.nijaru.json", "gemini/env.geminikit.env"}},
  };
  for (const AgentFiles& c : cases) {
    kill_at_each_step(
        c, "first connect", [] {}, [&] { return connect(c.agent, test_support::test_catalog()); });
    kill_at_each_step(
        c, "connect again", [&] { ASSERT_TRUE(connect(c.agent, test_support::test_catalog()).ok()) << c.agent; },
        [&] { return connect(c.agent, test_support::test_catalog()); });
  }
}

}  // namespace
}  // namespace velmora::agents
