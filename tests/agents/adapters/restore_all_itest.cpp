// Restore of every agent before a gateway stop, and the repair of stale model
// selections, on real files under a temporary home.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "agents/adapters/adapter_dispatch.h"
#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/claude_code.h"
#include "agents/adapters/codex.h"
#include "agents/adapters/restore_all.h"
#include "agents/catalog/agent_catalog.h"
#include "agents/custom/custom_agents.h"
#include "agents/ownership/ownership_record.h"
#include "agents/vorrik/vorrik_adapter.h"
#include "platform/file_lock.h"
#include "sqlite/sqlite.h"
#include "support/agent_env_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_bytes;
using test_support::write_file;

constexpr std::uint16_t kPort = 9527;

const std::vector<config::Entry> kCatalog = {{"route-a", "velmora/route-a", "Route A"}};

// One temporary home with the agents' files in it.
class Sandbox {
 public:
  fs::path home() const { return home_.path(); }
  fs::path codex() const { return home() / ".codex/config.toml"; }
  fs::path claude() const { return home() / ".claude/settings.json"; }
  fs::path kimi() const { return home() / ".kimi-code/config.toml"; }
  fs::path vorrik() const { return home() / ".vorrik/vorrik.db"; }

  void connect_codex_and_claude() {
    write_file(codex(), "model = \"gpt-5\"\n");
    write_file(claude(), R"({"theme": "dark"})");
    ASSERT_TRUE(connect_codex(kPort, "route-a", kCatalog, home()).ok());
    ASSERT_TRUE(connect_claude_code(kPort, "route-a", kCatalog, claude()).ok());
  }

  void make_vorrik(std::string_view provider_data) {
    fs::create_directories(vorrik().parent_path());
    auto db = sqlite::Connection::open(vorrik().string(), sqlite::kReadWrite | sqlite::kCreate);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        db->execute("CREATE TABLE configs (id TEXT PRIMARY KEY, kind TEXT, scope TEXT DEFAULT 'system', "
                    "scope_id TEXT DEFAULT '', name TEXT, enabled INTEGER DEFAULT 1, data TEXT, updated_at TEXT)")
            .ok());
    if (!provider_data.empty()) {
      ASSERT_TRUE(sqlite::execute_bound(
                      *db, "INSERT INTO configs(id,kind,name,data) VALUES('p','provider','velmora',?1)", provider_data)
                      .ok());
    }
  }

  // Lists every file under home except the lock file, with its bytes.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      if (entry.is_regular_file() && entry.path().filename() != "agent-config.lock") {
        out[fs::relative(entry.path(), home()).string()] = read_bytes(entry.path());
      }
    }
    return out;
  }

  // The agent-configuration lock is free again.
  bool lock_is_free() const {
    auto fd = platform::open_lock_file(home() / ".velmora/agent-config.lock");
    return fd.ok() && platform::lock_exclusive(fd->get(), /*wait=*/false).ok();
  }

  test_support::AgentHome home_;
};

class RestoreAllTest : public ::testing::Test, public Sandbox {};

TEST_F(RestoreAllTest, NothingConnectedTouchesNothing) {
  write_file(codex(), "model = \"gpt-5\"\n");
  write_file(home() / ".gemini/settings.json", R"({"model": {"name": "gemini-2.5-pro"}})");
  make_vorrik(R"({"apiBase":"https://api.example.com"})");
  const auto before = tree();
  ASSERT_TRUE(restore_all_agents(kPort).ok());
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(lock_is_free());
}

TEST_F(RestoreAllTest, RestoresBuiltinCustomAndVorrikAgents) {
  const std::string codex_before = "model = \"gpt-5\"\n";
  const std::string claude_before = R"({"theme": "dark"})";
  connect_codex_and_claude();
  write_file(kimi(), "# kimi\n");
  ASSERT_TRUE(apply_agent_adapter("kimi", kPort, "route-a", "chat_completions", home(), kCatalog).ok());
  const config::Injection custom{"opencode", "~/tools/opencode.json", "chat_completions"};
  ASSERT_TRUE(agents::inject_custom_agent(custom, home(), kPort, "velmora/route-a", "custom-o").ok());
  make_vorrik("");
  ASSERT_TRUE(agents::apply_vorrik_config(vorrik(), kPort, "route-a", "chat_completions").ok());

  ASSERT_TRUE(restore_all_agents(kPort).ok());
  EXPECT_EQ(read_bytes(codex()), codex_before);
  EXPECT_EQ(read_bytes(claude()), claude_before);
  EXPECT_EQ(read_bytes(kimi()), "# kimi\n");
  EXPECT_FALSE(fs::exists(home() / "tools/opencode.json"));
  EXPECT_FALSE(fs::exists(agents::ownership_record_path(codex())));
  EXPECT_FALSE(agents::vorrik_points_to_gateway(vorrik(), kPort));
  // The injection list is kept for the next start.
  EXPECT_EQ(agents::load_custom_injection(home(), kPort).value_or({}).size(), 1u);
  EXPECT_TRUE(lock_is_free());
}

TEST_F(RestoreAllTest, UnmergeableClaudeEditRefusesBeforeAnyRestore) {
  connect_codex_and_claude();
  json settings = json::parse(read_bytes(claude()));
  settings["env"]["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9527/";  // still this gateway, but not ours to undo
  write_file(claude(), settings.dump());
  const auto before = tree();

  Status status = restore_all_agents(kPort);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Cannot restore claude; gateway remains running");
  ASSERT_NE(status.error().cause, nullptr);
  EXPECT_EQ(tree(), before);  // codex, tested first and fine, is not restored either
  EXPECT_TRUE(lock_is_free());
}

TEST_F(RestoreAllTest, RefusalsNameTheFirstAgentInOrder) {
  struct Case {
    const char* label;
    std::function<void(Sandbox&)> setup;
    std::string message;
  };
  const std::string conflicting =
      " has a legacy or conflicting gateway configuration. Reconnect it once to create a safe ownership record "
      "before stopping.";
  const Case cases[] = {
      {"kimi owned by another port but pointing here",
       [](Sandbox& t) {
         ASSERT_TRUE(apply_agent_adapter("kimi", 9528, "m", "chat_completions", t.home(), std::nullopt).ok());
         std::string text = read_bytes(t.kimi());
         text.replace(text.find("9528"), 4, "9527");
         write_file(t.kimi(), text);
       },
       "kimi" + conflicting},
      {"hermes and omp both pointing here: hermes first",
       [](Sandbox& t) {
         for (const char* agent : {"omp", "hermes"}) {
           ASSERT_TRUE(apply_agent_adapter(agent, 9528, "m", "chat_completions", t.home(), std::nullopt).ok());
         }
         for (const fs::path& file : {t.home() / ".hermes/config.yaml", t.home() / ".omp/agent/models.yml"}) {
           std::string text = read_bytes(file);
           for (std::size_t at; (at = text.find("9528")) != std::string::npos;) text.replace(at, 4, "9527");
           write_file(file, text);
         }
       },
       "hermes" + conflicting},
      {"gemini pointing here without record or backup",
       [](Sandbox& t) { write_file(t.home() / ".gemini/.env", "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9527\n"); },
       "No legacy backup; reconnect agent before stopping"},
  };
  for (const Case& c : cases) {
    Sandbox t;
    c.setup(t);
    const auto before = t.tree();
    Status status = restore_all_agents(kPort);
    ASSERT_FALSE(status.ok()) << c.label;
    EXPECT_EQ(status.error().message, c.message) << c.label;
    EXPECT_EQ(t.tree(), before) << c.label;
  }
}

TEST_F(RestoreAllTest, VorrikFailureComesBeforeTheOtherRestores) {
  connect_codex_and_claude();
  const config::Injection custom{"kimi", "~/tools/k.toml", "chat_completions"};
  ASSERT_TRUE(agents::inject_custom_agent(custom, home(), kPort, "velmora/route-a", "custom-k").ok());
  // Vorrik's own entry already pointed at this gateway: it cannot be put back.
  make_vorrik(R"({"apiBase":"http://127.0.0.1:9527/v1"})");
  ASSERT_TRUE(agents::apply_vorrik_config(vorrik(), kPort, "route-a", "chat_completions").ok());
  const auto before = tree();

  Status status = restore_all_agents(kPort);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Cannot restore Vorrik; gateway remains running");
  ASSERT_NE(status.error().cause, nullptr);
  EXPECT_EQ(status.error().cause->message, agents::kEndpointNotRestored);
  EXPECT_EQ(tree(), before);  // custom and built-in agents come after Vorrik
}

// Holds an exclusive transaction on a database from another process until
// released, as Vorrik itself may.
class ForeignExclusiveLock {
 public:
  explicit ForeignExclusiveLock(const fs::path& db) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto connection = sqlite::Connection::open(db.string(), sqlite::kReadWrite);
      const char held = connection.ok() && connection->execute("BEGIN EXCLUSIVE").ok() ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);  // returns when the parent closes its end
      if (connection.ok()) (void)connection->execute("COMMIT");
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char held = 'n';
    if (pid_ > 0 && ::read(ready[0], &held, 1) == 1) held_ = held == 'y';
    ::close(ready[0]);
    release_ = release[1];
  }
  ForeignExclusiveLock(const ForeignExclusiveLock&) = delete;
  ForeignExclusiveLock& operator=(const ForeignExclusiveLock&) = delete;
  ~ForeignExclusiveLock() { release(); }

  bool held() const { return held_; }
  void release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// "Could not read" is not "not connected": while another process holds the
// database past the busy timeout, the stop and the restore of Vorrik fail and
// leave every agent pointing here; once released, the stop restores them.
TEST_F(RestoreAllTest, VorrikDatabaseHeldByAnotherProcessKeepsTheGatewayRunning) {
  connect_codex_and_claude();
  make_vorrik("");
  ASSERT_TRUE(agents::apply_vorrik_config(vorrik(), kPort, "route-a", "chat_completions").ok());
  const std::string codex_connected = read_bytes(codex());
  const std::string claude_connected = read_bytes(claude());
  {
    ForeignExclusiveLock lock(vorrik());
    ASSERT_TRUE(lock.held());
    Status stop = restore_all_agents(kPort);
    ASSERT_FALSE(stop.ok());
    EXPECT_EQ(stop.error().message, "Cannot restore Vorrik; gateway remains running");
    ASSERT_NE(stop.error().cause, nullptr);
    EXPECT_EQ(stop.error().cause->message, "database is locked");
    EXPECT_TRUE(lock_is_free());

    Result<bool> restorable = is_agent_connected_for_restore("vorrik", kPort);
    ASSERT_FALSE(restorable.ok());
    EXPECT_EQ(restorable.error().message, "Cannot restore Vorrik; gateway remains running");
    ASSERT_NE(restorable.error().cause, nullptr);
    EXPECT_EQ(restorable.error().cause->message, "database is locked");
  }
  EXPECT_TRUE(agents::vorrik_points_to_gateway(vorrik(), kPort));  // the rows are still ours
  EXPECT_EQ(read_bytes(codex()), codex_connected);                 // and nothing else was restored
  EXPECT_EQ(read_bytes(claude()), claude_connected);

  ASSERT_TRUE(restore_all_agents(kPort).ok());
  EXPECT_FALSE(agents::vorrik_points_to_gateway(vorrik(), kPort));
  EXPECT_EQ(read_bytes(codex()), "model = \"gpt-5\"\n");
  EXPECT_EQ(read_bytes(claude()), R"({"theme": "dark"})");
  // Without a database, or with one that is not Vorrik's, there is nothing to restore.
  EXPECT_EQ(is_agent_connected_for_restore("vorrik", kPort).value_or(true), false);
  fs::remove(vorrik());
  EXPECT_EQ(is_agent_connected_for_restore("vorrik", kPort).value_or(true), false);
  ASSERT_TRUE(restore_all_agents(kPort).ok());
}

// A broken record beside a file that does not point here is no record: the
// stop restores the connected agents and names the record in one line. With
// a file that does point here, the stop still fails.
TEST_F(RestoreAllTest, UnreadableRecordBesideAFileOfNobodysDoesNotBlockTheStop) {
  const fs::path grok = home() / ".grok/config.toml";
  const std::string grok_text = "model = \"grok-4\"\n";
  const std::string broken = R"({"port":95)";
  write_file(grok, grok_text);
  write_file(agents::ownership_record_path(grok), broken);
  write_file(claude(), R"({"theme": "dark"})");
  ASSERT_TRUE(connect_claude_code(kPort, "route-a", kCatalog, claude()).ok());

  ::testing::internal::CaptureStderr();
  Status stop = restore_all_agents(kPort);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stop.ok()) << stop.error().full_message();
  EXPECT_EQ(read_bytes(claude()), R"({"theme": "dark"})");
  EXPECT_EQ(read_bytes(grok), grok_text);
  EXPECT_EQ(read_bytes(agents::ownership_record_path(grok)), broken);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(agents::ownership_record_path(grok).string()), std::string::npos) << err;
  EXPECT_TRUE(lock_is_free());

  write_file(grok, "[model.velmora]\nbase_url = \"http://127.0.0.1:9527/v1\"\n");
  const auto before = tree();
  ::testing::internal::CaptureStderr();
  Status pointing = restore_all_agents(kPort);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(pointing.ok());
  EXPECT_EQ(tree(), before);
}

// Codex and Claude Code files that point here with neither a record nor the
// backup an older version left cannot be put back: the stop and the restore
// of the agent say so and change nothing.
TEST_F(RestoreAllTest, PointingCodexOrClaudeWithoutRecordOrBackupRefusesTheStopAndTheRestore) {
  struct Case {
    const char* agent;
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"claude", ".claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:9527"}})"},
      {"codex", ".codex/config.toml",
       "model = \"velmora/r\"\nmodel_provider = \"velmora\"\n[model_providers.velmora]\nbase_url = "
       "\"http://127.0.0.1:9527/v1\"\n"},
  };
  for (const Case& c : cases) {
    Sandbox t;
    write_file(t.home() / c.file, c.text);
    const auto before = t.tree();
    Status stop = restore_all_agents(kPort);
    ASSERT_FALSE(stop.ok()) << c.agent;
    EXPECT_EQ(stop.error().message, "Legacy backup missing; reconnect agent before stopping") << c.agent;
    ASSERT_NE(stop.error().cause, nullptr) << c.agent;
    Status restore = restore_agent_config(c.agent, kPort);
    ASSERT_FALSE(restore.ok()) << c.agent;
    EXPECT_EQ(restore.error().message, "Legacy backup missing; reconnect agent before stopping") << c.agent;
    EXPECT_EQ(t.tree(), before) << c.agent;
  }
}

// A configuration that is a dangling link (into a dotfiles checkout, say) is
// written through the link, and the restore leaves the link as it was.
TEST_F(RestoreAllTest, DanglingLinkedConfigurationsAreWrittenThroughAndLeftAsTheyWere) {
  struct Case {
    const char* agent;
    fs::path config;
    const char* link;
  };
  const Case cases[] = {
      {"claude", ".claude/settings.json", "../dotfiles/not-yet.json"},
      {"hermes", ".hermes/config.yaml", "../dotfiles/hermes.yaml"},
  };
  for (bool by_stop : {true, false}) {
    for (const Case& c : cases) {
      const std::string label = std::string(c.agent) + (by_stop ? " restored by the stop" : " restored alone");
      Sandbox t;
      const fs::path config = t.home() / c.config;
      fs::create_directories(config.parent_path());
      fs::create_directories(t.home() / "dotfiles");
      fs::create_symlink(c.link, config);
      const fs::path target = config.parent_path() / c.link;
      const auto before = t.tree();

      Status connected = std::string_view(c.agent) == "claude"
                             ? connect_claude_code(kPort, "route-a", kCatalog, config)
                             : apply_agent_adapter(c.agent, kPort, "route-a", "chat_completions", t.home(), kCatalog);
      ASSERT_TRUE(connected.ok()) << label << ": " << connected.error().full_message();
      ASSERT_TRUE(fs::is_symlink(config)) << label;
      EXPECT_EQ(fs::read_symlink(config), c.link) << label;
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << label;
      EXPECT_NE(read_bytes(target).find("127.0.0.1:9527"), std::string::npos) << label;

      Status restored = by_stop ? restore_all_agents(kPort) : restore_agent_config(c.agent, kPort);
      ASSERT_TRUE(restored.ok()) << label << ": " << restored.error().full_message();
      ASSERT_TRUE(fs::is_symlink(config)) << label;
      EXPECT_EQ(fs::read_symlink(config), c.link) << label;
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << label;
      EXPECT_EQ(t.tree(), before) << label;
    }
  }
}

TEST_F(RestoreAllTest, BrokenInjectionListFailsUnchanged) {
  connect_codex_and_claude();
  write_file(home() / ".velmora/custom-injections-9527.json", "[oops");
  const auto before = tree();
  Status status = restore_all_agents(kPort);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("line 1"), std::string::npos) << status.error().message;
  EXPECT_EQ(tree(), before);
}

// ---------------------------------------------------------------------------
// Repair

TEST_F(RestoreAllTest, RepairRemovesStaleSelectionsAndKeepsAnOrphanCopy) {
  const std::string stale = R"({"env": {"ANTHROPIC_MODEL": "velmora/route-a", "OTHER": "1"}, "model": "velmora/x"})";
  write_file(claude(), stale);
  ASSERT_TRUE(repair_stale_agent_configs(home()).ok());
  EXPECT_EQ(json::parse(read_bytes(claude())), json({{"env", {{"OTHER", "1"}}}}));
  std::vector<std::string> orphans;
  for (const auto& entry : fs::directory_iterator(claude().parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("settings.json.velmora-orphan-")) orphans.push_back(name);
  }
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].size(), std::string("settings.json.velmora-orphan-").size() + 36 + 4);
  EXPECT_TRUE(orphans[0].ends_with(".bak"));
  EXPECT_EQ(read_bytes(claude().parent_path() / orphans[0]), stale);
  EXPECT_EQ(test_support::mode_of(claude().parent_path() / orphans[0]), 0600u);
  // Nothing left to clean: a second run writes nothing.
  const auto after = tree();
  ASSERT_TRUE(repair_stale_agent_configs(home()).ok());
  EXPECT_EQ(tree(), after);
}

TEST_F(RestoreAllTest, RepairSkipRules) {
  struct Case {
    const char* label;
    fs::path file;
    std::string text;
    bool with_record;
  };
  const Case cases[] = {
      {"codex still names its gateway endpoint", ".codex/config.toml",
       "model = \"velmora/r\"\nmodel_provider = \"velmora\"\n[model_providers.velmora]\nbase_url = "
       "\"http://127.0.0.1:1/v1\"\n",
       false},
      {"endpoint on another host", ".claude/settings.json",
       R"({"env": {"ANTHROPIC_BASE_URL": "https://x.example", "ANTHROPIC_MODEL": "velmora/r"}})", false},
      {"owned file", ".claude/settings.json", R"({"model": "velmora/r"})", true},
      {"no gateway model", ".gemini/settings.json", R"({"model": {"name": "gemini-2.5-pro"}})", false},
  };
  for (const Case& c : cases) {
    Sandbox t;
    const fs::path file = t.home() / c.file;
    write_file(file, c.text);
    if (c.with_record) {
      ASSERT_TRUE(agents::write_ownership_record(file, 9600, std::nullopt, c.text, {}).ok()) << c.label;
    }
    const auto before = t.tree();
    ASSERT_TRUE(repair_stale_agent_configs(t.home()).ok()) << c.label;
    EXPECT_EQ(t.tree(), before) << c.label;
  }
}

TEST_F(RestoreAllTest, UnreadableFileIsSkippedWithOneLineAndTheRestIsRepaired) {
  // An unrelated broken Codex file used to fail the whole repair, and with it
  // every gateway stop and quit.
  struct Case {
    const char* label;
    fs::path file;
    std::string bytes;
  };
  const Case cases[] = {
      {"codex TOML that does not parse", ".codex/config.toml", "model = \"velmora/r\"\n[[[\n"},
      {"grok file that is not UTF-8", ".grok/config.toml", "model = \"\xff\"\n"},
      {"grok path that is a directory", ".grok/config.toml", ""},
  };
  for (const Case& c : cases) {
    Sandbox t;
    if (c.bytes.empty()) {
      fs::create_directories(t.home() / c.file);
    } else {
      write_file(t.home() / c.file, c.bytes);
    }
    write_file(t.claude(), R"({"model": "velmora/route-a"})");
    ::testing::internal::CaptureStderr();
    Status status = repair_stale_agent_configs(t.home());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status.ok()) << c.label << ": " << status.error().full_message();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.label << ": " << err;
    EXPECT_NE(err.find((t.home() / c.file).string()), std::string::npos) << c.label << ": " << err;
    EXPECT_EQ(json::parse(read_bytes(t.claude())), json::object()) << c.label;  // claude comes after, still repaired
    if (!c.bytes.empty()) {
      EXPECT_EQ(read_bytes(t.home() / c.file), c.bytes) << c.label;
    }
  }
}

TEST_F(RestoreAllTest, BrokenUnrelatedFileDoesNotFailTheStop) {
  connect_codex_and_claude();
  write_file(home() / ".hermes/config.yaml", "model: [unclosed\n");
  ::testing::internal::CaptureStderr();
  Status status = restore_all_agents(kPort);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok()) << status.error().full_message();
  EXPECT_EQ(read_bytes(codex()), "model = \"gpt-5\"\n");
  EXPECT_NE(err.find("config.yaml"), std::string::npos) << err;
}

TEST_F(RestoreAllTest, RepairWriteFailureNamesTheAgentAndStops) {
  // A configuration name so long that its orphan copy's name cannot exist.
  const fs::path opencode = home() / (std::string(200, 'o') + ".json");
  test_support::ScopedEnv env("OPENCODE_CONFIG", opencode.string());
  write_file(opencode, R"({"model": "velmora/route-a"})");
  const std::string hermes = "model:\n  default: velmora/route-a\n";
  write_file(home() / ".hermes/config.yaml", hermes);
  write_file(claude(), R"({"model": "velmora/route-a"})");

  Status status = repair_stale_agent_configs(home());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Repair stale opencode model selection");
  ASSERT_NE(status.error().cause, nullptr);
  EXPECT_EQ(json::parse(read_bytes(claude())), json::object());   // before opencode: repaired
  EXPECT_EQ(read_bytes(home() / ".hermes/config.yaml"), hermes);  // after it: not looked at
}

}  // namespace
}  // namespace velmora::agents
