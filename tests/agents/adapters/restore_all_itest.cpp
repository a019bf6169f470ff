// Restore of every agent before a gateway stop, and the repair of stale model
// selections, on real files under a temporary home.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "agents/adapters/adapter_dispatch.h"
#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/claude_code.h"
#include "agents/adapters/codex.h"
#include "agents/adapters/restore_all.h"
#include "agents/catalog/agent_catalog.h"
#include "agents/custom/custom_agents.h"
#include "agents/ownership/gateway_values.h"
#include "agents/ownership/ownership_record.h"
#include "agents/ownership/restore_plan.h"
#include "agents/vorrik/vorrik_adapter.h"
#include "platform/file_lock.h"
#include "platform/instance_lock.h"
#include "sqlite/sqlite.h"
#include "support/agent_env_support.h"
#include "support/foreign_lock_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_bytes;
using test_support::write_file;

// Runs the stop's restore, the restore of single agents and the repair on real files, and compares
// the whole file tree before and after. A test connects agents through their adapters, changes the
// files as a user, an editor or another process might, then calls restore_all_agents; a refusal
// must leave the tree byte for byte as it was. Sandbox supplies the home and the paths, as a base
// of the fixture or as a local object where each case needs a home of its own.
constexpr std::uint16_t kPort = 9527;

// The connects that pass this catalogue name the binding "route-a"; "velmora/route-a" is the model
// id behind it.
const std::vector<config::Entry> kCatalog = {{"route-a", "velmora/route-a", "Route A"}};

// One temporary home with the agents' files in it.
class Sandbox {
 public:
  fs::path home() const { return home_.path(); }
  fs::path codex() const { return home() / ".codex/config.toml"; }
  fs::path claude() const { return home() / ".claude/settings.json"; }
  fs::path kimi() const { return home() / ".kimi-code/config.toml"; }
  fs::path vorrik() const { return home() / ".vorrik/vorrik.db"; }

  // The user's text is written before the connect, so a restore has something to give back; the
  // tests compare with these exact literals. An ASSERT that fails in here leaves only this helper:
  // the failure is recorded, but the calling test goes on.
  void connect_codex_and_claude() {
    write_file(codex(), "model = \"gpt-5\"\n");
    write_file(claude(), R"({"theme": "dark"})");
    ASSERT_TRUE(connect_codex(kPort, "route-a", kCatalog, home()).ok());
    ASSERT_TRUE(connect_claude_code(kPort, "route-a", kCatalog, claude()).ok());
  }

  // Creates the database with just the configs table. A non-empty `provider_data` becomes the data
  // of one provider row named "velmora", as if it had been there before any connect; an empty one
  // leaves the table without rows.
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
    // Directories are not listed, so an empty one left behind goes unnoticed. A link to a regular
    // file is listed under its own name with the target's bytes, and a dangling link is not listed
    // at all.
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      // Taking the lock can create this file, so even a call that changes no configuration could
      // otherwise alter the tree.
      if (entry.is_regular_file() && entry.path().filename() != "agent-config.lock") {
        out[fs::relative(entry.path(), home()).string()] = read_bytes(entry.path());
      }
    }
    return out;
  }

  // The agent-configuration lock is free again.
  bool lock_is_free() const {
    auto fd = platform::open_lock_file(home() / ".velmora/agent-config.lock");
    // Tries without waiting: if the lock were still held, a waiting call would hang the test
    // instead of returning false.
    return fd.ok() && platform::lock_exclusive(fd->get(), /*wait=*/false).ok();
  }

  test_support::AgentHome home_;
};

// Sandbox is a base so that the tests can call its helpers directly. The test framework builds a
// new fixture object for each test, and with it a new home.
class RestoreAllTest : public ::testing::Test, public Sandbox {};

TEST_F(RestoreAllTest, NothingConnectedTouchesNothing) {
  write_file(codex(), "model = \"gpt-5\"\n");
  write_file(home() / ".gemini/settings.json", R"({"model": {"name": "gemini-2.5-pro"}})");
  // The row is named "velmora" but its endpoint is another host: the name alone must not make the
  // stop treat it as connected.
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
  // "~" stands for home(), so the file is tools/opencode.json below it. It does not exist before
  // the injection, and the restore therefore has to delete it, not empty it.
  const config::Injection custom{"opencode", "~/tools/opencode.json", "chat_completions"};
  ASSERT_TRUE(agents::inject_custom_agent(custom, home(), kPort, "velmora/route-a", "custom-o").ok());
  // Without earlier rows, whatever points at the gateway afterwards comes from the adapter and can
  // be taken out; compare the test in which Vorrik's own row already points here.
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
  // The added slash makes the value differ from what the connect recorded, so it counts as a
  // user's edit. Edits are otherwise kept by a restore, but keeping this one would leave Claude
  // Code calling a gateway that is about to stop, so the stop has to refuse.
  settings["env"]["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9527/";  // still this gateway, but not ours to undo
  write_file(claude(), settings.dump());
  const auto before = tree();

  Status status = restore_all_agents(kPort);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Cannot restore claude; gateway remains running: " + claude().string() +
                                        std::string(agents::kStillPointsAfterEdit));
  EXPECT_EQ(tree(), before);  // codex, tested first and fine, is not restored either
  EXPECT_TRUE(lock_is_free());
}

TEST_F(RestoreAllTest, RefusalsNameTheFirstAgentInOrder) {
  struct Case {
    const char* label;
    // Takes the sandbox as a parameter so that the files land in the home of the case, not in the
    // fixture's own.
    std::function<void(Sandbox&)> setup;
    std::string message;
  };
  const std::string conflicting =
      " has a legacy or conflicting gateway configuration. Reconnect it once to create a safe ownership record "
      "before stopping.";
  const Case cases[] = {
      {"kimi owned by another port but pointing here",
       [](Sandbox& t) {
         // Connecting for port 9528 leaves an ownership record for 9528; the text is then changed
         // to 9527. The file now points at this gateway while its record speaks for another, and
         // the stop must not restore on such a record.
         ASSERT_TRUE(apply_agent_adapter("kimi", 9528, "m", "chat_completions", t.home(), std::nullopt).ok());
         std::string text = read_bytes(t.kimi());
         // Only the first "9528" is changed, which is enough to make the file point here.
         text.replace(text.find("9528"), 4, "9527");
         write_file(t.kimi(), text);
       },
       "kimi" + conflicting},
      {"hermes and omp both pointing here: hermes first",
       [](Sandbox& t) {
         // omp is connected before hermes, so the hermes in the expected message comes from the
         // stop's own order and not from the order of the connects.
         for (const char* agent : {"omp", "hermes"}) {
           ASSERT_TRUE(apply_agent_adapter(agent, 9528, "m", "chat_completions", t.home(), std::nullopt).ok());
         }
         for (const fs::path& file : {t.home() / ".hermes/config.yaml", t.home() / ".omp/agent/models.yml"}) {
           std::string text = read_bytes(file);
           // Changes each occurrence. Searching again from the start ends because "9527" does not
           // contain "9528".
           for (std::size_t at; (at = text.find("9528")) != std::string::npos;) text.replace(at, 4, "9527");
           write_file(file, text);
         }
       },
       "hermes" + conflicting},
      {"gemini pointing here without record or backup",
       [](Sandbox& t) { write_file(t.home() / ".gemini/.env", "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9527\n"); },
       "Cannot restore gemini; gateway remains running: No legacy backup; reconnect agent before stopping"},
  };
  for (const Case& c : cases) {
    // A new home for each case. restore_all_agents takes no home argument and works on the one in
    // force, which is that of the Sandbox built last.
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
  // The connect saves the row it replaces, and that row's endpoint is this very gateway. Putting
  // it back would leave Vorrik pointing at port 9527, so the restore has to report that the
  // endpoint was not restored.
  ASSERT_TRUE(agents::apply_vorrik_config(vorrik(), kPort, "route-a", "chat_completions").ok());
  const auto before = tree();

  Status status = restore_all_agents(kPort);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "Cannot restore Vorrik; gateway remains running: " + std::string(agents::kEndpointNotRestored));
  EXPECT_EQ(tree(), before);  // custom and built-in agents come after Vorrik
}

// Holds an exclusive transaction on a database from another process until
// released, as Vorrik itself may.
class ForeignExclusiveLock : public test_support::ForeignHold {
 public:
  // The function passed to ForeignHold runs in the child process and returns whether the hold was
  // obtained. The path is captured by value as a string, so the child does not depend on the
  // caller's `db`.
  explicit ForeignExclusiveLock(const fs::path& db)
      : ForeignHold([path = db.string()] {
          // Opened inside the child, because an SQLite connection must not be carried across a
          // fork.
          auto connection = sqlite::Connection::open(path, sqlite::kReadWrite);
          // EXCLUSIVE takes the lock at once, and with a rollback journal it keeps readers out as
          // well; a plain BEGIN would lock nothing until its first statement.
          if (!connection.ok() || !connection->execute("BEGIN EXCLUSIVE").ok()) return false;
          static std::optional<sqlite::Connection> kept;  // the child's, until it exits
          // A local connection would be closed when the function returns, which would roll the
          // transaction back and let go of the database before the test has used the hold.
          kept.emplace(std::move(*connection));
          return true;
        }) {}
};

// "Could not read" is not "not connected": while another process holds the
// database past the busy timeout, the stop and the restore of Vorrik fail and
// leave every agent pointing here; once released, the stop restores them.
TEST_F(RestoreAllTest, VorrikDatabaseHeldByAnotherProcessKeepsTheGatewayRunning) {
  connect_codex_and_claude();
  make_vorrik("");
  ASSERT_TRUE(agents::apply_vorrik_config(vorrik(), kPort, "route-a", "chat_completions").ok());
  // The connected bytes are kept to prove later that the failed stop did not restore these two
  // agents.
  const std::string codex_connected = read_bytes(codex());
  const std::string claude_connected = read_bytes(claude());
  {
    ForeignExclusiveLock lock(vorrik());
    // Without this check a child that failed to get the lock would let the stop succeed and make
    // the test fail for the wrong reason.
    ASSERT_TRUE(lock.held());
    Status stop = restore_all_agents(kPort);
    ASSERT_FALSE(stop.ok());
    // The end of the message is SQLite's own text for a busy database, so the reader learns the
    // cause and not just that Vorrik failed.
    EXPECT_EQ(stop.error().message, "Cannot restore Vorrik; gateway remains running: database is locked");
    EXPECT_TRUE(lock_is_free());

    // The agent's own restore says so in its own words: no gateway is stopping.
    Result<bool> restorable = is_agent_connected_for_restore("vorrik", kPort);
    // The answer is an error, not false: false would tell the caller that there is nothing to
    // restore.
    ASSERT_FALSE(restorable.ok());
    EXPECT_EQ(restorable.error().message, "Cannot restore Vorrik: database is locked");
    Status restored = restore_agent_config("vorrik", kPort);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message, "Cannot restore Vorrik: database is locked");
  }
  // Asked only after the block above has ended the hold; while it lasted, the database could not
  // be read.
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
  // value_or(true) turns an error into true, so the comparison passes only for a successful answer
  // of false.
  EXPECT_EQ(is_agent_connected_for_restore("vorrik", kPort).value_or(true), false);
  ASSERT_TRUE(restore_all_agents(kPort).ok());
}

// A stop (the quit) that has to wait for another program's hold on the
// agents' lock says what it waits for, then goes on once it is free.
TEST_F(RestoreAllTest, WaitingForTheAgentLockSaysWhatItWaitsFor) {
  connect_codex_and_claude();
  const fs::path lock_file = platform::agent_config_lock_path(home());
  // The hold belongs to another process, as it would with a second program, so the stop below
  // really has to wait.
  test_support::ForeignFileLock foreign(lock_file);
  ASSERT_TRUE(foreign.held());
  // Standard error goes through a pipe so that the line can be read while the stop is still
  // waiting. The framework's capture hands its text over only when it ends, too late to tell
  // whether the line came before the lock was free.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // A copy of the real standard error, put back once the line has been read.
  const int saved_stderr = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(out[1], STDERR_FILENO), 0);
  ::close(out[1]);
  // Read by the test while the other thread may be writing it, hence atomic. `stopped` is not, and
  // may be read only after the join.
  std::atomic<bool> done{false};
  std::optional<Status> stopped;
  // The stop blocks until the lock is free, and this thread is the one that frees it, so the stop
  // needs a thread of its own.
  std::thread stop([&] {
    stopped = restore_all_agents(kPort);
    done = true;
  });
  std::string line;
  char c = 0;
  // The loop below reads one byte at a time up to the newline. Each poll waits at most 60 seconds,
  // so a stop that prints nothing ends in a failed comparison, not in an endless read.
  pollfd readable{out[0], POLLIN, 0};
  while (::poll(&readable, 1, 60'000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  EXPECT_EQ(line, "Velmora: waiting for " + lock_file.string() + ", held by another Velmora operation or program");
  // Shows that the line was printed during the hold and not after the other process had let go.
  EXPECT_TRUE(foreign.still_held());
  EXPECT_FALSE(done) << "the stop went ahead without the lock";
  EXPECT_NE(read_bytes(claude()), R"({"theme": "dark"})") << "nothing is restored yet";

  // Must come before the join: the stop cannot finish while the lock is held, and the join would
  // wait for it forever.
  foreign.release();
  stop.join();
  ::close(out[0]);
  // The join has ordered the other thread's write before this read; an empty optional would mean
  // the stop never returned.
  ASSERT_TRUE(stopped.has_value());
  ASSERT_TRUE(stopped->ok()) << stopped->error().full_message();
  EXPECT_EQ(read_bytes(codex()), "model = \"gpt-5\"\n");
  EXPECT_EQ(read_bytes(claude()), R"({"theme": "dark"})");
}

// A broken record beside a file that does not point here is no record: the
// stop restores the connected agents and names the record in one line. With
// a file that does point here, the stop still fails.
TEST_F(RestoreAllTest, UnreadableRecordBesideAFileOfNobodysDoesNotBlockTheStop) {
  const fs::path grok = home() / ".grok/config.toml";
  const std::string grok_text = "model = \"grok-4\"\n";
  // JSON cut off inside the port number: it does not parse, so the record cannot say which port it
  // was for.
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
  // The broken record is reported but neither removed nor rewritten.
  EXPECT_EQ(read_bytes(agents::ownership_record_path(grok)), broken);
  // One newline means one line: the record is not reported again by a later step of the same stop.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(agents::ownership_record_path(grok).string()), std::string::npos) << err;
  EXPECT_TRUE(lock_is_free());

  // The broken record is still beside the file, but the text now names port 9527. Ignoring the
  // record would leave Grok calling a stopped gateway, so here it must fail the stop.
  write_file(grok, "[model.velmora]\nbase_url = \"http://127.0.0.1:9527/v1\"\n");
  const auto before = tree();
  ::testing::internal::CaptureStderr();
  Status pointing = restore_all_agents(kPort);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(pointing.ok());
  EXPECT_EQ(tree(), before);
}

// Codex and Claude Code files that point here with neither a record nor the
// backup an older version left: the stop refuses, naming the agent and why,
// and changes nothing; the agent's own restore takes the gateway's entries out.
TEST_F(RestoreAllTest, PointingCodexOrClaudeWithoutRecordOrBackupRefusesTheStopAndIsFreedByItsRestore) {
  struct Case {
    const char* agent;
    const char* file;
    const char* text;
    const char* freed;
  };
  // No earlier bytes are available, so the restore takes the gateway's entries out of the parsed
  // value and writes that anew. The layout changes with it: the JSON comes back indented with its
  // keys sorted, "env" before "theme", and the TOML string "never" comes back in single quotes.
  const Case cases[] = {
      {"claude", ".claude/settings.json",
       R"({"theme": "dark", "env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:9527", "FOO": "1"}})",
       "{\n  \"env\": {\n    \"FOO\": \"1\"\n  },\n  \"theme\": \"dark\"\n}"},
      {"codex", ".codex/config.toml",
       "approval_policy = \"never\"\nmodel = \"velmora/r\"\nmodel_provider = \"velmora\"\n[model_providers.velmora]\n"
       "base_url = \"http://127.0.0.1:9527/v1\"\n",
       "approval_policy = 'never'\n"},
  };
  for (const Case& c : cases) {
    Sandbox t;
    write_file(t.home() / c.file, c.text);
    const auto before = t.tree();
    Status stop = restore_all_agents(kPort);
    ASSERT_FALSE(stop.ok()) << c.agent;
    EXPECT_EQ(stop.error().message, "Cannot restore " + std::string(c.agent) +
                                        "; gateway remains running: Legacy backup missing; reconnect agent before "
                                        "stopping")
        << c.agent;
    // The reason is kept as a separate cause as well as in the text, so callers can print the full
    // chain.
    ASSERT_NE(stop.error().cause, nullptr) << c.agent;
    EXPECT_EQ(t.tree(), before) << c.agent;

    // The same state that stops the gateway's restore is accepted here: the user asked for this
    // one agent to be freed.
    Status restore = restore_agent_config(c.agent, kPort);
    ASSERT_TRUE(restore.ok()) << c.agent << ": " << restore.error().full_message();
    EXPECT_EQ(read_bytes(t.home() / c.file), c.freed) << c.agent;
    EXPECT_FALSE(fs::exists(agents::ownership_record_path(t.home() / c.file))) << c.agent;
    // With the entries gone the file no longer points here, and the stop that has just been
    // refused goes through.
    ASSERT_TRUE(restore_all_agents(kPort).ok()) << c.agent;
  }
}

// Connect, restore, then an editor that still held the connected text saves
// it: the files point here with nothing of ours behind them. The stop says
// which agent and why, and both ways out lead to files that no longer point
// here, with the user's own entries kept: the agent's restore, or the
// reconnect the stop advises followed by a restore or the stop itself.
TEST_F(RestoreAllTest, ConnectedTextSavedAgainAfterARestoreLeadsOutEitherWay) {
  struct Case {
    const char* agent;
    // Paths are relative to the home. An agent with two files lists both, because a connect writes
    // to both and the editor saves both again.
    std::vector<std::pair<const char*, const char*>> files;  // the user's own text of each
    std::string reason;                                      // why the stop refuses
    std::vector<const char*> kept;                           // the user's entries, still there
  };
  const std::string legacy = "Legacy backup missing; reconnect agent before stopping";
  const std::string no_legacy = "No legacy backup; reconnect agent before stopping";
  const Case cases[] = {
      {"claude", {{".claude/settings.json", R"({"theme": "dark", "env": {"FOO": "1"}})"}}, legacy, {"dark", "FOO"}},
      {"codex", {{".codex/config.toml", "approval_policy = \"never\"\n"}}, legacy, {"approval_policy"}},
      {"gemini",
       {{".gemini/settings.json", R"({"ui": {"theme": "GitHub"}})"}, {".gemini/.env", "# keys\nFOO=1\n"}},
       no_legacy,
       {"GitHub", "# keys\nFOO=1"}},
      {"hermes", {{".hermes/config.yaml", "display:\n  skin: mono\n"}}, no_legacy, {"skin: mono"}},
      {"omp",
       {{".omp/agent/models.yml", "providers:\n  local:\n    api: openai-completions\n"},
        {".omp/agent/config.yml", "theme: dark\n"}},
       no_legacy,
       {"local", "openai-completions", "theme: dark"}},
  };
  // The number in the trace is the position here: 0 is the restore alone, 1 and 2 are the two that
  // reconnect first.
  enum class Way { restore, reconnect_then_restore, reconnect_then_stop };
  for (const Case& c : cases) {
    for (Way way : {Way::restore, Way::reconnect_then_restore, Way::reconnect_then_stop}) {
      SCOPED_TRACE(std::string(c.agent) + " way " + std::to_string(static_cast<int>(way)));
      Sandbox t;
      const std::string agent = c.agent;
      for (const auto& [file, text] : c.files) write_file(t.home() / file, text);
      // Claude and Codex have connect functions of their own. Gemini is given the model id without
      // a catalogue, while hermes and omp are given the binding and the catalogue that resolves
      // it.
      auto connect = [&] {
        if (agent == "claude") return connect_claude_code(kPort, "route-a", kCatalog, t.claude());
        if (agent == "codex") return connect_codex(kPort, "route-a", kCatalog, t.home());
        if (agent == "gemini")
          return apply_agent_adapter(agent, kPort, "velmora/route-a", "chat_completions", t.home(), std::nullopt);
        return apply_agent_adapter(agent, kPort, "route-a", "chat_completions", t.home(), kCatalog);
      };
      ASSERT_TRUE(connect().ok());
      // Collected before the restore replaces these bytes, in the order of c.files, so that
      // connected[i] belongs to c.files[i].
      std::vector<std::string> connected;
      for (const auto& entry : c.files) connected.push_back(read_bytes(t.home() / entry.first));
      ASSERT_TRUE(restore_agent_config(agent, kPort).ok());
      // The first restore must be exact; otherwise the state built below would not be the one the
      // test is about.
      for (const auto& [file, text] : c.files) ASSERT_EQ(read_bytes(t.home() / file), text);
      // The editor's save: the gateway's values are back in the files, while the restore has
      // already used up what was recorded about them.
      for (std::size_t i = 0; i < c.files.size(); ++i) write_file(t.home() / c.files[i].first, connected[i]);

      const auto saved = t.tree();
      Status stop = restore_all_agents(kPort);
      ASSERT_FALSE(stop.ok());
      EXPECT_EQ(stop.error().message, "Cannot restore " + agent + "; gateway remains running: " + c.reason);
      EXPECT_EQ(t.tree(), saved);

      // This connect starts from text that already names the gateway. What it finds is therefore
      // not the user's own text, and a later restore that simply gave those bytes back would leave
      // the file pointing here.
      if (way != Way::restore) ASSERT_TRUE(connect().ok());
      if (way == Way::reconnect_then_stop) {
        Status stopped = restore_all_agents(kPort);
        ASSERT_TRUE(stopped.ok()) << stopped.error().full_message();
      } else {
        Status restored = restore_agent_config(agent, kPort);
        ASSERT_TRUE(restored.ok()) << restored.error().full_message();
      }
      for (const auto& [file, text] : c.files) {
        const fs::path path = t.home() / file;
        EXPECT_FALSE(config_points_to_port(path, kPort)) << file;
        const std::string now = read_bytes(path);
        // Stricter than the port check: a model name or a provider entry left without its endpoint
        // is caught too.
        EXPECT_EQ(now.find("velmora"), std::string::npos) << file << ":\n" << now;
        EXPECT_FALSE(fs::exists(agents::ownership_record_path(path))) << file;
      }
      // Looks at the paths of all remaining files, so a leftover backup such as
      // settings.json.velmora.bak fails, as does a file under .velmora; the lock file is not in
      // the tree.
      for (const auto& [name, bytes] : t.tree()) EXPECT_EQ(name.find("velmora"), std::string::npos) << name;
      // The texts are joined because a kept entry may sit in any of the agent's files: for omp,
      // "local" is in models.yml and "theme: dark" in config.yml.
      std::string all;
      for (const auto& entry : c.files) all += read_bytes(t.home() / entry.first) + "\n";
      for (const char* kept : c.kept) EXPECT_NE(all.find(kept), std::string::npos) << kept << " in\n" << all;
      // A further stop finds nothing connected and has no reason to refuse.
      ASSERT_TRUE(restore_all_agents(kPort).ok());
    }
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
  // Both ways to restore are run over each agent, since either could put a plain file in place of
  // the link.
  for (bool by_stop : {true, false}) {
    for (const Case& c : cases) {
      const std::string label = std::string(c.agent) + (by_stop ? " restored by the stop" : " restored alone");
      Sandbox t;
      const fs::path config = t.home() / c.config;
      fs::create_directories(config.parent_path());
      // The directory exists but the file the link names does not, so the connect can create the
      // target through the link.
      fs::create_directories(t.home() / "dotfiles");
      fs::create_symlink(c.link, config);
      // A relative link is resolved from the directory that holds it:
      // .claude/../dotfiles/not-yet.json is the file in the home's dotfiles directory.
      const fs::path target = config.parent_path() / c.link;
      const auto before = t.tree();

      Status connected = std::string_view(c.agent) == "claude"
                             ? connect_claude_code(kPort, "route-a", kCatalog, config)
                             : apply_agent_adapter(c.agent, kPort, "route-a", "chat_completions", t.home(), kCatalog);
      ASSERT_TRUE(connected.ok()) << label << ": " << connected.error().full_message();
      // A write that renames a new file over the path would replace the link itself, and the
      // user's checkout would no longer be connected to it.
      ASSERT_TRUE(fs::is_symlink(config)) << label;
      EXPECT_EQ(fs::read_symlink(config), c.link) << label;
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << label;
      EXPECT_NE(read_bytes(target).find("127.0.0.1:9527"), std::string::npos) << label;

      Status restored = by_stop ? restore_all_agents(kPort) : restore_agent_config(c.agent, kPort);
      ASSERT_TRUE(restored.ok()) << label << ": " << restored.error().full_message();
      ASSERT_TRUE(fs::is_symlink(config)) << label;
      EXPECT_EQ(fs::read_symlink(config), c.link) << label;
      // The target did not exist before the connect, so it is removed and the link dangles again.
      // The status is taken without following links, so a link put in its place would be noticed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << label;
      // The tree leaves dangling links out, so this shows only that no file was added or left; the
      // link needs its own checks above.
      EXPECT_EQ(t.tree(), before) << label;
    }
  }
}

TEST_F(RestoreAllTest, BrokenInjectionListFailsUnchanged) {
  connect_codex_and_claude();
  // The list's name carries the port, so this is the one read for 9527. It does not parse, and
  // without it the stop cannot know which custom files it would have to restore; it must fail
  // before it touches Codex and Claude.
  write_file(home() / ".velmora/custom-injections-9527.json", "[oops");
  const auto before = tree();
  Status status = restore_all_agents(kPort);
  ASSERT_FALSE(status.ok());
  // The message carries the position of the syntax error, which helps the user find it in the
  // file.
  EXPECT_NE(status.error().message.find("line 1"), std::string::npos) << status.error().message;
  EXPECT_EQ(tree(), before);
}

// ---------------------------------------------------------------------------
// Repair

TEST_F(RestoreAllTest, RepairRemovesStaleSelectionsAndKeepsAnOrphanCopy) {
  // Two selections name gateway models, but no endpoint is set beside them, so Claude Code could
  // not reach those models. Both have to go, while "OTHER" stays and keeps "env" from being empty.
  const std::string stale = R"({"env": {"ANTHROPIC_MODEL": "velmora/route-a", "OTHER": "1"}, "model": "velmora/x"})";
  write_file(claude(), stale);
  ASSERT_TRUE(repair_stale_agent_configs(home()).ok());
  EXPECT_EQ(json::parse(read_bytes(claude())), json({{"env", {{"OTHER", "1"}}}}));
  std::vector<std::string> orphans;
  for (const auto& entry : fs::directory_iterator(claude().parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("settings.json.velmora-orphan-")) orphans.push_back(name);
  }
  // One copy for the one repaired file, although two values were taken out of it.
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].size(), std::string("settings.json.velmora-orphan-").size() + 36 + 4);
  EXPECT_TRUE(orphans[0].ends_with(".bak"));
  // The copy holds the bytes from before the repair, so the user can get the removed selections
  // back.
  EXPECT_EQ(read_bytes(claude().parent_path() / orphans[0]), stale);
  // Settings can hold keys, so only the owner may read or write the copy.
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
  // The first three texts do name a gateway model, and something else holds the repair back: an
  // endpoint that is still set, be it the gateway's own or another host's, or an ownership record.
  // The last has no gateway model to remove.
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
      // The record makes the file one that a restore can put back, so the repair has to leave it
      // alone; without the record, this text would be cleaned like the one in the test above.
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
    // Empty bytes mark the case in which a directory stands where the file should be, so opening
    // it as a file cannot work.
    if (c.bytes.empty()) {
      fs::create_directories(t.home() / c.file);
    } else {
      write_file(t.home() / c.file, c.bytes);
    }
    // The one file with something to repair; it shows that the repair goes on past the unreadable
    // one.
    write_file(t.claude(), R"({"model": "velmora/route-a"})");
    ::testing::internal::CaptureStderr();
    Status status = repair_stale_agent_configs(t.home());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status.ok()) << c.label << ": " << status.error().full_message();
    // Exactly one line for the skipped file, and none for the repaired one.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.label << ": " << err;
    EXPECT_NE(err.find((t.home() / c.file).string()), std::string::npos) << c.label << ": " << err;
    EXPECT_EQ(json::parse(read_bytes(t.claude())), json::object()) << c.label;  // claude comes after, still repaired
    // The directory case has no bytes to compare.
    if (!c.bytes.empty()) {
      EXPECT_EQ(read_bytes(t.home() / c.file), c.bytes) << c.label;
    }
  }
}

TEST_F(RestoreAllTest, BrokenUnrelatedFileDoesNotFailTheStop) {
  connect_codex_and_claude();
  // The list is never closed, so the YAML does not parse. Nothing in the text names this gateway,
  // so the stop has no reason to wait for it to be mended.
  write_file(home() / ".hermes/config.yaml", "model: [unclosed\n");
  ::testing::internal::CaptureStderr();
  Status status = restore_all_agents(kPort);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok()) << status.error().full_message();
  EXPECT_EQ(read_bytes(codex()), "model = \"gpt-5\"\n");
  // The stop succeeds, but it must still tell the user which file it could not read.
  EXPECT_NE(err.find("config.yaml"), std::string::npos) << err;
}

TEST_F(RestoreAllTest, RepairWriteFailureNamesTheAgentAndStops) {
  // A configuration name so long that its orphan copy's name cannot exist.
  const fs::path opencode = home() / (std::string(200, 'o') + ".json");
  // Makes the repair take this file as OpenCode's configuration. Its name has 205 characters,
  // which a file system with the usual limit of 255 accepts; the orphan copy adds
  // ".velmora-orphan-" (16), 36 more and ".bak" (4), which makes 261.
  test_support::ScopedEnv env("OPENCODE_CONFIG", opencode.string());
  write_file(opencode, R"({"model": "velmora/route-a"})");
  const std::string hermes = "model:\n  default: velmora/route-a\n";
  write_file(home() / ".hermes/config.yaml", hermes);
  write_file(claude(), R"({"model": "velmora/route-a"})");

  // Unlike a file that cannot be read, a failed write ends the repair: going on without the copy
  // would lose the user's text.
  Status status = repair_stale_agent_configs(home());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Repair stale opencode model selection");
  // The message names only the agent and the step; the reason for the failed write is in the
  // cause.
  ASSERT_NE(status.error().cause, nullptr);
  EXPECT_EQ(json::parse(read_bytes(claude())), json::object());   // before opencode: repaired
  EXPECT_EQ(read_bytes(home() / ".hermes/config.yaml"), hermes);  // after it: not looked at
}

}  // namespace
}  // namespace velmora::agents
