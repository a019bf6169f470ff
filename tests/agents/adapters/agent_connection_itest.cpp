// Connecting one agent and reconnecting every remembered agent after a gateway
// start, against a real store and real agent files under a temporary home.

#include <gtest/gtest.h>

#include <map>

#include "agents/adapters/agent_connection.h"
#include "agents/ownership/ownership_record.h"
#include "agents/vorrik/vorrik_adapter.h"
#include "config/store/store.h"
#include "sqlite/sqlite.h"
#include "support/agent_env_support.h"
#include "support/router_fixtures_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_bytes;
using test_support::write_file;

// The expected file name custom-injections-9527.json further down spells this number out, so a new
// port here must be changed there too, or that absence check would pass for the wrong reason.
constexpr std::uint16_t kPort = 9527;

// Both routes lead to m1 and differ only in the enabled flag, so selecting route-off fails because
// the route is disabled and not because its model is missing.
config::AppConfig gateway_config() {
  config::AppConfig c;
  c.port = kPort;
  c.providers = {routing::test_support::provider("p1")};
  c.models = {routing::test_support::model("m1", "p1", "gpt-x"), routing::test_support::model("m2", "p1", "gpt-y")};
  c.routes = {routing::test_support::make_route("route-a", "fixed", {"m1"}),
              routing::test_support::make_route("route-off", "fixed", {"m1"}, /*enabled=*/false)};
  return c;
}

// home_ is declared before store_, so the temporary home exists before the store is opened inside
// it and outlives the store on destruction. Swapping the two members would break both.
class AgentConnectionTest : public ::testing::Test {
 protected:
  AgentConnectionTest() {
    auto store = config::open_store(home() / ".velmora" / "velmora.db");
    EXPECT_TRUE(store.ok()) << store.error().message;
    store_ = std::move(store).value();
  }

  fs::path home() const { return home_.path(); }

  // Replaces the stored configuration's routing records and agent maps.
  void configure(const std::function<void(config::AppConfig&)>& change) {
    // Port, providers, models and routes are reset on each call before the test's change runs, so
    // a test can still override them. Other fields, such as selections and catalogues, keep what
    // the store already holds.
    Status status = config::update_config(*store_, [&](config::AppConfig& c) {
      const config::AppConfig base = gateway_config();
      c.port = base.port;
      c.providers = base.providers;
      c.models = base.models;
      c.routes = base.routes;
      change(c);
    });
    // An ASSERT needs a function returning void and leaves only this helper, so the calling test
    // goes on after a failure here.
    ASSERT_TRUE(status.ok()) << status.error().message;
  }

  config::AppConfig stored() const { return config::read_config(*store_); }

  // Snapshot of path to bytes, so comparing two of them reveals changed, added and removed files
  // alike. Everything under .velmora is left out because the gateway's own store lives there and
  // may change without an agent file being touched.
  std::map<std::string, std::string> agent_files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      if (entry.is_regular_file() && !entry.path().string().starts_with((home() / ".velmora").string())) {
        out[fs::relative(entry.path(), home()).string()] = read_bytes(entry.path());
      }
    }
    return out;
  }

  test_support::AgentHome home_;
  std::shared_ptr<config::ConfigStore> store_;
};

// Even with nothing to reconnect, a leftover "velmora/" model is taken out of the Claude settings
// while the user's theme stays.
TEST_F(AgentConnectionTest, NoSelectionsOnlyRepairs) {
  configure([](config::AppConfig&) {});
  write_file(home() / ".claude/settings.json", R"({"model": "velmora/route-a", "theme": "dark"})");
  ASSERT_TRUE(reconnect_agents(*store_).ok());
  EXPECT_EQ(json::parse(read_bytes(home() / ".claude/settings.json")), json({{"theme", "dark"}}));
  EXPECT_TRUE(stored().agent_catalogs.empty());
}

TEST_F(AgentConnectionTest, ReconnectsInIdOrderAndListsEveryFailure) {
  // Without an injection there is no file the gateway could write, which is what leads to the
  // manual configuration error below.
  config::CustomAgent manual;
  manual.id = "custom-x";
  manual.name = "X";
  manual.command = "x";
  configure([&](config::AppConfig& c) {
    c.custom_agents = {manual};
    // Written out of order on purpose. By id the run is codex, cursor, custom-x, gemini, grok,
    // hermes, kimi, so grok is connected after two agents have already failed, which shows that
    // one failure does not end the loop.
    c.agent_selections = {{"kimi", "route-off"},   {"codex", "route-a"},  {"gemini", "model/m1"}, {"hermes", "route-a"},
                          {"custom-x", "route-a"}, {"cursor", "route-a"}, {"grok", "model/m2"}};
    c.agent_catalogs["hermes"] = {{"model/m1", "p1/gpt-x", "Model m1"}};  // default not among them
    c.agent_catalogs["grok"] = {{"model/m2", "p1/gpt-y", "Model m2"}, {"route-a", "velmora/route-a", "Route route-a"}};
    // Only gemini is switched off. The agents without an entry here, such as codex and kimi, are
    // still tried.
    c.agent_auto_connect = {{"gemini", false}, {"grok", true}};
  });
  const config::AppConfig before = stored();

  Status status = reconnect_agents(*store_);
  ASSERT_FALSE(status.ok());
  // The whole text is compared, which fixes the header, one line per failed agent in id order and
  // the lack of a final newline.
  EXPECT_EQ(status.error().message,
            "Could not reconnect agents:\n"
            "cursor: Cursor CLI does not expose a documented custom model endpoint setting.\n"
            "custom-x: Custom agent requires manual configuration\n"
            "hermes: Default model must be selected\n"
            "kimi: Route is unavailable");

  const config::AppConfig after = stored();
  // codex had no catalogue: reconnected with its one default binding.
  const std::vector<config::Entry> codex_catalog = {{"route-a", "velmora/route-a", "Route route-a"}};
  EXPECT_EQ(after.agent_catalogs.at("codex"), codex_catalog);
  // There was no flag for codex before, so a successful reconnect stores one.
  EXPECT_TRUE(after.agent_auto_connect.at("codex"));
  EXPECT_TRUE(agents::record_names_port(home() / ".codex/config.toml", kPort));
  // grok keeps its whole catalogue, freshly expanded.
  EXPECT_EQ(after.agent_catalogs.at("grok").size(), 2u);
  EXPECT_TRUE(agents::record_names_port(home() / ".grok/config.toml", kPort));
  // gemini's auto-connect is off: not touched.
  EXPECT_FALSE(fs::exists(home() / ".gemini/settings.json"));
  EXPECT_FALSE(after.agent_auto_connect.at("gemini"));
  // Failed agents keep their state.
  for (const char* failed : {"kimi", "hermes", "custom-x", "cursor"}) {
    // hermes had a catalogue before and the other three had none, so the counts to preserve are 1
    // and 0.
    EXPECT_EQ(after.agent_catalogs.count(failed), before.agent_catalogs.count(failed)) << failed;
    EXPECT_EQ(after.agent_auto_connect.count(failed), 0u) << failed;
  }
  // A selection that could not be connected is kept as well, so it is still there for the next
  // gateway start.
  EXPECT_EQ(after.agent_selections, before.agent_selections);
}

TEST_F(AgentConnectionTest, FailuresOfCodexAndKimiInByteOrder) {
  // Both agents name the disabled route, so the two lines differ only in the agent id and the
  // order is what is tested.
  configure([](config::AppConfig& c) { c.agent_selections = {{"kimi", "route-off"}, {"codex", "route-off"}}; });
  Status status = reconnect_agents(*store_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "Could not reconnect agents:\ncodex: Route is unavailable\nkimi: Route is unavailable");
}

TEST_F(AgentConnectionTest, GeminiAndVorrikGetOnlyTheDefaultEntry) {
  fs::create_directories(home() / ".vorrik");
  {
    // The inner block ends this connection before the connector opens the same database.
    auto db = sqlite::Connection::open((home() / ".vorrik/vorrik.db").string(), sqlite::kReadWrite | sqlite::kCreate);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute("CREATE TABLE configs (id TEXT PRIMARY KEY, kind TEXT, user_id TEXT DEFAULT '', agent_id "
                            "TEXT DEFAULT '', name TEXT, enabled INTEGER DEFAULT 1, data TEXT, updated_at TEXT)")
                    .ok());
  }
  const std::vector<config::Entry> catalog = {{"route-a", "velmora/route-a", "Route A"},
                                              {"model/m1", "p1/gpt-x", "Model m1"}};
  // The default is the second catalogue entry, so taking simply the first one would write
  // velmora/route-a and fail. The id model/m1 selects the entry, and its binding p1/gpt-x is what
  // reaches the file.
  ASSERT_TRUE(connect_agent_config({}, "gemini", kPort, "model/m1", catalog).ok());
  const std::string env = read_bytes(home() / ".gemini/.env");
  // The newline in the search text rules out a longer model name that merely starts with p1/gpt-x.
  EXPECT_NE(env.find("GEMINI_MODEL=p1/gpt-x\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("route-a"), std::string::npos) << env;
  ASSERT_TRUE(connect_agent_config({}, "vorrik", kPort, "model/m1", catalog).ok());
  EXPECT_EQ(agents::vorrik_current_binding(home() / ".vorrik/vorrik.db"), "p1/gpt-x");
}

TEST_F(AgentConnectionTest, EmptyCatalogueRefusesBeforeAnyFileIsTouched) {
  config::CustomAgent custom;
  custom.id = "custom-k";
  custom.name = "K";
  custom.command = "kimi";
  custom.injection = config::Injection{"kimi", "~/k/config.toml", "chat_completions"};
  write_file(home() / "k/config.toml", "# mine\n");
  const auto before = agent_files();
  // The list mixes a custom agent, built-in ones and an unknown id. All get the same message, so
  // the empty catalogue is refused before the agent is looked at: cursor does not report its
  // missing endpoint setting.
  for (const char* agent : {"custom-k", "gemini", "vorrik", "cursor", "unknown-agent"}) {
    Status status = connect_agent_config({custom}, agent, kPort, "route-a", {});
    ASSERT_FALSE(status.ok()) << agent;
    EXPECT_EQ(status.error().message, "Default model must be selected") << agent;
  }
  EXPECT_EQ(agent_files(), before);
  EXPECT_FALSE(fs::exists(home() / ".velmora/custom-injections-9527.json"));
  // The other connectors look for the default entry themselves.
  for (const char* agent : {"codex", "claude", "kimi"}) {
    Status status = connect_agent_config({custom}, agent, kPort, "route-a", {});
    ASSERT_FALSE(status.ok()) << agent;
    EXPECT_EQ(status.error().message, "Default model must be selected") << agent;
  }
}

TEST_F(AgentConnectionTest, CustomAgentsAreDispatchedFirst) {
  // A custom agent may not take a built-in id, but when the list holds one it wins.
  config::CustomAgent custom;
  custom.id = "custom-k";
  custom.name = "K";
  custom.command = "kimi";
  custom.injection = config::Injection{"kimi", "~/k/config.toml", "chat_completions"};
  const std::vector<config::Entry> catalog = {{"route-a", "velmora/route-a", "Route A"}};
  ASSERT_TRUE(connect_agent_config({custom}, "custom-k", kPort, "route-a", catalog).ok());
  const std::string text = read_bytes(home() / "k/config.toml");
  // The file must hold the entry's binding and a name made of "velmora-local-" and the custom
  // agent's id.
  EXPECT_NE(text.find("velmora/route-a"), std::string::npos) << text;
  EXPECT_NE(text.find("velmora-local-custom-k"), std::string::npos) << text;

  // Same id and catalogue with only the injection removed, so the refusal can come from nothing
  // else.
  config::CustomAgent manual = custom;
  manual.injection.reset();
  Status status = connect_agent_config({manual}, "custom-k", kPort, "route-a", catalog);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Custom agent requires manual configuration");
}

TEST(AutoConnectSelections, MissingFlagCountsAsTrue) {
  config::AppConfig c;
  // b is set to true, c to false, and a and ab have no flag. That leaves a, ab and b, sorted by
  // id.
  c.agent_selections = {{"b", "r"}, {"a", "r"}, {"ab", "r"}, {"c", "r"}};
  c.agent_auto_connect = {{"c", false}, {"b", true}};
  const std::vector<std::pair<std::string, std::string>> expected = {{"a", "r"}, {"ab", "r"}, {"b", "r"}};
  EXPECT_EQ(auto_connect_selections(c), expected);
  // The ids are the first field of each entry, in catalogue order.
  EXPECT_EQ(collect_selection_ids({{"x", "1", "X"}, {"y", "2", "Y"}}), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace velmora::agents
