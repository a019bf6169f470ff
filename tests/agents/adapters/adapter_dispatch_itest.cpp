// Connecting the file-format agents through the adapter dispatch: round trips
// over every real fixture, the legacy adapter backup, older state, failures.

#include "agents/adapters/adapter_dispatch.h"

#include <gtest/gtest.h>

#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/legacy_backup.h"
#include "agents/catalog/agent_catalog.h"
#include "agents/files/config_locations.h"
#include "agents/formats/yaml11_support.h"
#include "agents/ownership/ownership_record.h"
#include "support/bounded_run_support.h"
#include "support/ownership_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using test_support::present;
using test_support::read_bytes;
using test_support::TempHome;
using test_support::write_file;

constexpr std::uint16_t kPort = test_support::kTestPort;

// Decides two things in connect: whether a catalog is passed at all, and whether the caller's
// binding or a fixed model is used.
bool takes_catalog(std::string_view agent) {
  return agent != "gemini";
}

// One agent's files as fixtures (nullptr: the file does not exist).
struct FixtureCase {
  const char* agent;
  // Must match agent_config_locations in length and order. At least one of the first two must be
  // given, and a lone entry may not be null, because the round trip builds its label from them.
  std::vector<const char*> fixtures;  // one per configuration file, in order
};

// The null entries cover a missing second file (gemini) and a missing first file (omp), so restore
// has to delete the right one of the pair.
const std::vector<FixtureCase>& fixture_cases() {
  static const std::vector<FixtureCase> cases = {
      {"gemini", {"gemini/settings.nijaru.json", "gemini/env.geminikit.env"}},
      {"gemini", {"gemini/settings.geminikit.json", nullptr}},
      {"opencode", {"opencode/opencode.nijaru.json"}},
      {"opencode", {"opencode/opencode.kardbord.jsonc"}},
      {"opencode", {"opencode/opencode.cnife.jsonc"}},
      {"kimi", {"kimi/config.troopai.toml"}},
      {"kimi", {"kimi/config.kimi-cli-docs.toml"}},
      {"grok", {"grok/config.phall1.toml"}},
      {"grok", {"grok/config.phatblat.toml"}},
      {"hermes", {"hermes/config.g-ohara.yaml"}},
      {"hermes", {"hermes/config.channingwalton.yaml"}},
      {"omp", {"omp/models.phatblat.yml", "omp/config.phatblat.yml"}},
      {"omp", {nullptr, "omp/config.ahstn.yml"}},
      {"openclaw", {"openclaw/openclaw.vegerot.json"}},
      {"openclaw", {"openclaw/openclaw.james-bao.json"}},
  };
  return cases;
}

class AdapterDispatchTest : public ::testing::Test {
 protected:
  // Locations follow the environment; none of it may move them here.
  AdapterDispatchTest() {
    for (const char* name : {"PI_CODING_AGENT_DIR", "GROK_HOME", "HERMES_HOME", "OPENCLAW_CONFIG_PATH",
                             "OPENCLAW_STATE_DIR", "OPENCODE_CONFIG", "XDG_CONFIG_HOME", "VORRIK_HOME"}) {
      // Held in a member so that the overrides last through the test body and not just the
      // constructor.
      env_.push_back(std::make_unique<test_support::ScopedEnv>(name, std::nullopt));
    }
  }
  // `binding` has no effect for gemini, which gets "velmora/fast" each time; a second connect with
  // another binding changes the model just for the other agents.
  Status connect(std::string_view agent, std::string_view binding = "model/a", std::uint16_t port = kPort) {
    std::optional<std::vector<config::Entry>> catalog;
    if (takes_catalog(agent)) catalog = test_support::test_catalog();
    const std::string model = takes_catalog(agent) ? std::string(binding) : "velmora/fast";
    return apply_agent_adapter(agent, port, model, "chat_completions", home_.path(), catalog);
  }
  // Worked out anew on each call because opencode's path depends on which files exist, so lay out
  // the files before asking for it.
  std::vector<fs::path> files(std::string_view agent) const {
    return agents::agent_config_locations(agent, home_.path());
  }

  // restore_agent_config and list_agents take no home argument, so the tests depend on this
  // temporary home being the one they resolve.
  TempHome home_;
  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
};

TEST_F(AdapterDispatchTest, RefusedAgentsTouchNothing) {
  struct Case {
    const char* agent;
    const char* message;
  };
  for (const Case& c : {Case{"cursor", "Cursor CLI does not expose a documented custom model endpoint setting."},
                        Case{"codex", "Unsupported agent"}, Case{"claude", "Unsupported agent"},
                        Case{"kilo", "Unsupported agent"}, Case{"nobody", "Unsupported agent"}}) {
    Status connected = apply_agent_adapter(c.agent, kPort, "m", "chat_completions", home_.path(), std::nullopt);
    ASSERT_FALSE(connected.ok()) << c.agent;
    EXPECT_EQ(connected.error().message, c.message) << c.agent;
  }
  // Looked at once after all the refusals, so a file left by any of them fails the test.
  EXPECT_TRUE(test_support::list_dir(home_.path()).empty());
}

// Connects twice and restores once. The second connect sees a file that already holds the first
// one's changes, so the byte comparison also proves that it did not record that file as the
// original.
TEST_F(AdapterDispatchTest, EveryFixtureRoundTripsByteForByte) {
  for (const FixtureCase& c : fixture_cases()) {
    const std::string label = std::string(c.agent) + " " + (c.fixtures[0] ? c.fixtures[0] : c.fixtures[1]);
    // The cases share one home. A leftover opencode.jsonc would change the path of the next
    // opencode case, and leftover records would make its connect a repeated one.
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    // opencode picks opencode.jsonc only when it exists.
    if (std::string_view(c.agent) == "opencode" && std::string_view(c.fixtures[0]).ends_with(".jsonc")) {
      // An empty placeholder is enough to steer the path lookup below; the fixture then overwrites
      // it.
      write_file(home_.path() / ".config" / "opencode" / "opencode.jsonc", "");
    }
    const std::vector<fs::path> paths = files(c.agent);
    ASSERT_EQ(paths.size(), c.fixtures.size()) << label;
    std::vector<std::optional<std::string>> before;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (c.fixtures[i]) {
        before.push_back(test_support::agent_fixture(c.fixtures[i]));
        write_file(paths[i], *before.back());
      } else {
        fs::remove(paths[i]);
        // An empty entry keeps `before` in step with `paths` and marks a file that must be gone
        // again after the restore.
        before.emplace_back();
      }
    }
    Status connected = connect(c.agent);
    ASSERT_TRUE(connected.ok()) << label << ": " << connected.error().full_message();
    // The backup holds the user's configuration bytes, so only the owner may read it. Its path
    // comes from the first file, even in the omp case where that file does not exist.
    EXPECT_EQ(test_support::mode_of(legacy_backup_path(paths[0])), 0600u) << label;
    ASSERT_TRUE(connect(c.agent, "fast").ok()) << label;  // twice
    Status restored = restore_agent_config(c.agent, kPort);
    ASSERT_TRUE(restored.ok()) << label << ": " << restored.error().full_message();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (before[i]) {
        // Compares raw bytes, so comments, spacing and line ends count as well as the values.
        EXPECT_EQ(read_bytes(paths[i]), *before[i]) << label << " file " << i;
      } else {
        EXPECT_FALSE(present(paths[i])) << label << " file " << i;
      }
      // A finished restore leaves no record beside any file, including those that were absent at
      // the start.
      EXPECT_FALSE(present(agents::ownership_record_path(paths[i]))) << label;
    }
    EXPECT_FALSE(present(legacy_backup_path(paths[0]))) << label;
  }
}

TEST_F(AdapterDispatchTest, FirstConnectionKeepsTheEarlierBytes) {
  const fs::path config = files("opencode")[0];
  write_file(config, "{}\n");
  ASSERT_TRUE(connect("opencode").ok());
  // The backup has one inner array per file with the byte values as numbers: "{}\n" is 123, 125,
  // 10.
  EXPECT_EQ(read_bytes(legacy_backup_path(config)), R"({"original":[[123,125,10]]})");
  // The ownership record keeps the same original as text, so both stores must agree after a first
  // connect.
  EXPECT_EQ(agents::read_ownership_record(config).value()->original, std::optional<std::string>("{}\n"));
}

TEST_F(AdapterDispatchTest, MissingDotenvIsNullInTheBackup) {
  const std::vector<fs::path> paths = files("gemini");
  write_file(paths[0], "{}");
  ASSERT_TRUE(connect("gemini").ok());
  // "{}" is 123, 125, and the absent second file is null at the position of its path. The connect
  // then creates that file, and the restore has to delete it again.
  EXPECT_EQ(read_bytes(legacy_backup_path(paths[0])), R"({"original":[[123,125],null]})");
  EXPECT_TRUE(present(paths[1]));
  ASSERT_TRUE(restore_agent_config("gemini", kPort).ok());
  EXPECT_FALSE(present(paths[1]));
}

TEST_F(AdapterDispatchTest, UserEditBetweenConnectionsKeepsTheBackupAndSurvives) {
  const fs::path config = files("opencode")[0];
  write_file(config, "{\"theme\": \"dark\"}");
  ASSERT_TRUE(connect("opencode").ok());
  const std::string backup = read_bytes(legacy_backup_path(config));
  std::string edited = read_bytes(config);
  // 6 is the length of "dark" with its two quotes. If the connect had dropped the value, find
  // would return npos and replace would throw.
  edited.replace(edited.find("\"dark\""), 6, "\"light\"");
  write_file(config, edited);
  ASSERT_TRUE(connect("opencode", "fast").ok());
  // The second connect must not refresh the backup from a file that already carries the first
  // connect's entries.
  EXPECT_EQ(read_bytes(legacy_backup_path(config)), backup);
  ASSERT_TRUE(restore_agent_config("opencode", kPort).ok());
  // Once edited, the file no longer returns to its first bytes: the theme is now "light", and the
  // layout is the rewritten one with two-space indent and no final newline, not the original
  // single line.
  EXPECT_EQ(read_bytes(config), "{\n  \"theme\": \"light\"\n}");
}

TEST_F(AdapterDispatchTest, InvalidUtf8FailsBeforeAnythingIsWritten) {
  const fs::path config = files("openclaw")[0];
  // The byte 0xFF occurs in no valid UTF-8 text, so the file is unreadable as text although its
  // JSON structure is otherwise complete.
  write_file(config, "{\"a\": \"\xff\"}");
  Status connected = connect("openclaw");
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(read_bytes(config), "{\"a\": \"\xff\"}");
  // With neither backup nor record present, the text must have been checked before the connect's
  // first write, or its writes undone.
  EXPECT_FALSE(present(legacy_backup_path(config)));
  EXPECT_FALSE(present(agents::ownership_record_path(config)));
}

TEST_F(AdapterDispatchTest, FailedFirstConnectionLeavesNoBackup) {
  const fs::path config = files("opencode")[0];
  write_file(config, "{}");
  // A record path the ownership step cannot read.
  fs::create_directories(agents::ownership_record_path(config));
  // The configuration itself is valid, so the failure comes from the directory that stands where
  // the record file belongs.
  Status connected = connect("opencode");
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(read_bytes(config), "{}");
  // A backup without a record can be taken for the state of an earlier connection, as the next
  // test does on purpose, so a failed connect must not leave one.
  EXPECT_FALSE(present(legacy_backup_path(config)));
}

TEST_F(AdapterDispatchTest, OlderStateOn9526IsAdoptedThenConnectedOn9527) {
  const fs::path config = files("opencode")[0];
  const std::string before = "{\"model\":\"anthropic/claude\",\"theme\":\"dark\"}";
  // A backup with no ownership record beside it is what marks the older state here.
  write_file(legacy_backup_path(config), serialize_legacy_backup({before}));
  // The provider entry points at port 9526, and the theme differs from the backup's "dark".
  // Writing the backup back whole would therefore lose the user's change.
  write_file(config,
             R"({"model":"velmora/x","provider":{"velmora":{"options":{"baseURL":"http://127.0.0.1:9526/v1"}}},)"
             R"("theme":"light"})");
  ASSERT_TRUE(connect("opencode", "model/a", 9527).ok());
  // Adoption must not keep the old port: the record names 9527, the port the restore below is
  // called with.
  EXPECT_EQ(agents::recorded_owner_port(config).value(), std::optional<std::uint16_t>(9527));
  ASSERT_TRUE(restore_agent_config("opencode", 9527).ok());
  // The older version's keys come from its backup (its provider entry goes,
  // the object that held it stays); the user's theme stays.
  EXPECT_EQ(read_bytes(config),
            "{\n  \"model\": \"anthropic/claude\",\n  \"provider\": {},\n  \"theme\": \"light\"\n}");
}

TEST_F(AdapterDispatchTest, LegacyBackupWithFewerEntriesThanFilesFails) {
  const std::vector<fs::path> paths = files("omp");
  write_file(paths[0], "providers: {}\n");
  write_file(paths[1], "modelRoles: {}\n");
  // Omp has two files but this backup has one entry. Entries belong to files by position, so
  // nothing would say what the second file held.
  write_file(legacy_backup_path(paths[0]), serialize_legacy_backup({std::string("providers: {}\n")}));
  Status connected = connect("omp");
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().message, "Invalid legacy backup");
  EXPECT_EQ(read_bytes(paths[0]), "providers: {}\n");
  EXPECT_EQ(read_bytes(paths[1]), "modelRoles: {}\n");
  // Neither file may get a record, or a later restore would treat it as connected.
  EXPECT_FALSE(present(agents::ownership_record_path(paths[0])));
  EXPECT_FALSE(present(agents::ownership_record_path(paths[1])));
}

TEST_F(AdapterDispatchTest, StaleLegacyBackupDoesNotOverwriteLaterEdits) {
  const fs::path config = files("opencode")[0];
  // Unlike the older state on 9526, the configuration here has no velmora entry, so this backup
  // does not describe the current file and must not be adopted.
  write_file(legacy_backup_path(config), serialize_legacy_backup({std::string("{\"old\":true}")}));
  const std::string now = "{\"new\": true}\n";
  write_file(config, now);
  ASSERT_TRUE(connect("opencode").ok());
  ASSERT_TRUE(restore_agent_config("opencode", kPort).ok());
  // The result is the text from just before the connect, final newline included, and not
  // {"old":true}.
  EXPECT_EQ(read_bytes(config), now);
}

// Hermes reads its file with PyYAML: through a connect, a user's edit while
// connected and the restore, every scalar reads the same to a YAML 1.1 reader
// as it did before the connect (and the edit as the user wrote it).
TEST_F(AdapterDispatchTest, HermesValuesKeepTheirYamlOneOneMeaningThroughAnEditedRestore) {
  // Both fixtures go through this one path with nothing wiped between them, so the second connect
  // starts from whatever the first restore left beside the file.
  const fs::path file = files("hermes").front();
  for (const char* fixture : {"hermes/config.channingwalton.yaml", "hermes/config.g-ohara.yaml"}) {
    const std::string original = test_support::agent_fixture(fixture);
    write_file(file, original);
    ASSERT_TRUE(connect("hermes").ok()) << fixture;
    // A plain no is the boolean false in YAML 1.1 but a string in YAML 1.2, so a restore that
    // rewrites it under the newer rules would change its meaning.
    write_file(file, read_bytes(file) + "user_added: no\n");
    ASSERT_TRUE(restore_agent_config("hermes", kPort).ok()) << fixture;
    const std::string restored = read_bytes(file);
    // Makes sure that the comparison below looks at an edited restore and not at the original
    // bytes put back.
    EXPECT_NE(restored, original) << fixture << ": the edit is kept";

    auto expected = test_support::yaml11_view(original);
    // The view lists a mapping key and its value as separate places, so the one added line
    // accounts for two entries.
    expected["/user_added (key)"] = {"str", "user_added"};
    expected["/user_added"] = {"bool", "false"};
    const auto view = test_support::yaml11_view(restored);
    for (const auto& [place, value] : expected) {
      auto now = view.find(place);
      EXPECT_TRUE(now != view.end() && now->second == value)
          << fixture << " at " << place << ": was " << value.type << " " << value.value << ", now "
          << (now == view.end() ? "missing" : now->second.type + " " + now->second.value);
    }
    // The loop walks just the expected places; equal sizes also rule out scalars that the restore
    // added.
    EXPECT_EQ(view.size(), expected.size()) << fixture;
  }
}

// An agent file no reader can take in, such as the 43-byte alias loop, is "no
// binding" to detection and status, is refused by connect and restore with the
// reader's reason, and costs each of them little time and memory.
TEST_F(AdapterDispatchTest, HostileYamlIsRefusedAlikeInDetectionStatusConnectAndRestore) {
  const std::string loop = velmora::test_support::read_fixture("yaml/alias-loop.yaml");
  ASSERT_EQ(loop.size(), 43u);
  const fs::path file = files("hermes").front();
  config::AppConfig config;
  config.port = kPort;

  auto bounded = [](const std::function<Status()>& work) {
    // The wall limit only guards against a hang; the processor-time bound
    // decides, whatever the machine's load. A reader without its budgets
    // never ends on the loop; under a sanitizer on a loaded core the same
    // reader's refusal of a hostile file took 1.04 s, so the bound is 5 s.
    const test_support::BoundedRun run = test_support::run_bounded(work, std::chrono::seconds(60));
    EXPECT_TRUE(run.finished) << "still running after 60 s";
    EXPECT_LT(run.seconds, 5.0);
    // 256 * 1024 KB is 256 MiB, a ceiling that a reader expanding the aliases without limit would
    // pass.
    EXPECT_LT(run.peak_kb, 256u * 1024);
    // The outcome is a text, "ok" or the error's message, which is what the callers compare.
    return run.outcome;
  };
  const std::string reason = "recursive alias at line 1 column 5";

  write_file(file, loop);
  // The hermes row must still be listed, with neither route nor connection. A missing row is an
  // error of its own, so the check cannot pass because the agent vanished.
  EXPECT_EQ(bounded([&]() -> Status {
              for (const AgentStatus& status : list_agents(config)) {
                if (status.id != "hermes") continue;
                if (status.route_id || status.connected) return make_error("a binding from the hostile file");
                return ok_status();
              }
              return make_error("no hermes row");
            }),
            "ok");
  EXPECT_EQ(bounded([&] { return connect("hermes"); }), "Invalid YAML configuration");
  // The bounded run reports just the short message; the reader's reason is in full_message, so the
  // connect is repeated here to get at the error itself.
  Status refused = connect("hermes");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().full_message().find(reason), std::string::npos) << refused.error().full_message();
  EXPECT_EQ(read_bytes(file), loop);
  EXPECT_FALSE(present(agents::ownership_record_path(file)));

  // Connected, then the file replaced by the hostile one: the restore refuses
  // with the reader's reason and leaves file and record for the user.
  write_file(file, "model:\n  default: gpt\n");
  // The valid file written above replaces the loop, so this connect succeeds and creates the
  // record that the restore needs.
  ASSERT_TRUE(connect("hermes").ok());
  write_file(file, loop);
  const std::string outcome = bounded([&] { return restore_agent_config("hermes", kPort); });
  // Says only that the restore failed. The repeated call below checks the reason, and it can fail
  // the same way because the first failure kept the record.
  EXPECT_NE(outcome, "ok");
  Status restore = restore_agent_config("hermes", kPort);
  ASSERT_FALSE(restore.ok());
  EXPECT_NE(restore.error().full_message().find(reason), std::string::npos) << restore.error().full_message();
  EXPECT_EQ(read_bytes(file), loop);
  // The record holds what a later restore works from, so it has to outlive the refusal until the
  // user has repaired the file.
  EXPECT_TRUE(present(agents::ownership_record_path(file)));
}

}  // namespace
}  // namespace velmora::agents
