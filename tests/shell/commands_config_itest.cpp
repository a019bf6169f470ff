// The configuration commands through the command table on a temporary store:
// providers (keys, renames, the test model), models, the import, routes, the
// policy and the gateway settings with the gateway stopped, running and paused.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/json/record.h"
#include "config/store/config_changes.h"
#include "config/store/credentials.h"
#include "shell/shell_support.h"
#include "sqlite/sqlite.h"
#include "support/routing_fixtures_support.h"
#include "support/store_support.h"

namespace velmora::shell {
namespace {

using nlohmann::json;
using test_support::TestApp;
using testing_routing::make_route;

// Sends a record through the project's own JSON writer and parses the text back, so the arguments
// in these tests have the field names and values that the writer gives. The gateway test also
// relies on it to compare a stored record with the one it sent.
template <class T>
json as_json(const T& record) {
  return json::parse(::velmora::json::to_text(record));
}

// Providers made without a URL share the default one, so p1 and p3 have the same base_url and p2
// alone differs in the seeded store. Saving p3 still succeeds, which shows that an equal URL is no
// ground for refusing a save.
config::Provider provider(const std::string& id, const std::string& base_url = "https://api.example.com/v1") {
  config::Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.kind = config::ProviderKind::openai_compatible;
  p.base_url = base_url;
  p.enabled = true;
  return p;
}

// The id names the record inside the configuration, while upstream is the name the provider knows
// the model by. The duplicate check in save_model looks at the pair of provider and upstream name,
// so tests vary these separately from the id. Prices and api_type keep their defaults.
config::Model model(const std::string& id, const std::string& provider_id, const std::string& upstream) {
  config::Model m;
  m.id = id;
  m.provider_id = provider_id;
  m.model_id = upstream;
  m.name = "Model " + id;
  m.enabled = true;
  m.tier = config::ModelTier::balanced;
  return m;
}

// "ok" or the error text.
std::string outcome(const CommandResult& r) {
  // The message is read only on failure, so a table can state success and each refusal as plain
  // strings in one column.
  return r.ok() ? "ok" : r.error().message;
}

// GoogleTest builds a new fixture for each test, so every test starts from its own TestApp and the
// state seeded in SetUp. Inside one test the commands build on each other, and the expected lists
// and counts depend on their order.
class ConfigCommands : public ::testing::Test {
 protected:
  // The seed has uneven references on purpose of contrast: p1 owns m1 and m3, p2 owns m2, and p3
  // owns nothing. Route r1 spans both owning providers, and p1 alone has a stored key. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(config::update_config(store(), [](config::AppConfig& c) {
                  c.providers = {provider("p1"), provider("p2", "https://two.example.com/v1"), provider("p3")};
                  c.models = {model("m1", "p1", "up-1"), model("m2", "p2", "up-2"), model("m3", "p1", "up-3")};
                  c.routes = {make_route("r1", "round_robin", {"m1", "m2"})};
                  // A selection holds either a bare route id, as for codex, or "model/" followed
                  // by a model id, as for claude. Having both forms lets the rename test show that
                  // a route rename changes the first and leaves the second.
                  c.agent_selections = {{"codex", "r1"}, {"claude", "model/m1"}};
                  // A catalogue entry ties the model name an agent writes in its own file to a
                  // binding: "velmora/r1" leads to route r1 and "p2/up-2" to model m2. The
                  // detection test depends on this mapping.
                  c.agent_catalogs["codex"] = {config::Entry{"r1", "velmora/r1", "Route r1"},
                                               config::Entry{"model/m2", "p2/up-2", "Model m2"}};
                }).ok());
    ASSERT_TRUE(config::set_credential(store(), config::provider_account("p1"), "sk-one").ok());
  }

  config::ConfigStore& store() { return *t.app->store; }
  // Returns a copy, so a value held from before a command does not show what the command changed.
  // Tests call this again after each step they check.
  config::AppConfig current() { return config::read_config(store()); }
  // An account with no stored key gives nullopt, which is how the tests tell a removed or never
  // written key from a present one.
  std::optional<std::string> key(const std::string& account) { return config::get_credential(store(), account); }
  std::vector<std::string> provider_ids() {
    std::vector<std::string> ids;
    for (const config::Provider& p : current().providers) ids.push_back(p.id);
    return ids;
  }

  TestApp t;
};

// The cases share one store and run from top to bottom. The refusals come first and must leave the
// three seeded ids alone; the accepted saves follow, and the last one makes the list four long.
TEST_F(ConfigCommands, SaveProviderTable) {
  struct Case {
    const char* label;
    json args;
    std::string expected;
    // The full id list in stored order, so a case also fails when a save moves a provider, not
    // just when it adds or loses one.
    std::vector<std::string> ids_after;
  };
  // Sent with originalId p1, this asks to rename p1 to an id that p2 already holds. It must be
  // refused, since two providers would otherwise share one id and one credential account.
  json renamed_onto_p2 = as_json(provider("p2"));
  const Case cases[] = {
      {"blank id", {{"provider", as_json(provider("  "))}}, "Provider ID and name are required", {"p1", "p2", "p3"}},
      {"bad character",
       {{"provider", as_json(provider("a.b"))}},
       "Provider ID may contain only letters, numbers, hyphens and underscores",
       {"p1", "p2", "p3"}},
      {"plain http elsewhere",
       {{"provider", as_json(provider("x", "http://example.com"))}},
       "Provider URL must use HTTPS or loopback HTTP",
       {"p1", "p2", "p3"}},
      {"creating an id that exists",
       {{"provider", as_json(provider("p2"))}, {"creating", true}},
       "Provider ID already exists",
       {"p1", "p2", "p3"}},
      {"originalId that no longer exists",
       {{"provider", as_json(provider("p9"))}, {"originalId", "gone"}},
       "Provider no longer exists",
       {"p1", "p2", "p3"}},
      {"rename onto another provider",
       {{"provider", renamed_onto_p2}, {"originalId", "p1"}},
       "Provider ID already exists",
       {"p1", "p2", "p3"}},
      {"null optional arguments count as absent",
       {{"provider", as_json(provider("p3"))},
        {"apiKey", nullptr},
        {"addTestModel", nullptr},
        {"originalId", nullptr},
        {"creating", nullptr}},
       "ok",
       {"p1", "p2", "p3"}},
      {"creating absent, existing id: replaced",
       {{"provider", as_json(provider("p2", "https://new.example"))}},
       "ok",
       {"p1", "p2", "p3"}},
      {"new id with surrounding spaces: appended trimmed",
       {{"provider", as_json(provider(" \tp4 "))}},
       "ok",
       {"p1", "p2", "p3", "p4"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(t.call("save_provider", c.args)), c.expected) << c.label;
    EXPECT_EQ(provider_ids(), c.ids_after) << c.label;
  }
  // Index 1 is still p2, now with the new URL: without `creating`, a save on a known id replaces
  // the record in place instead of appending it.
  EXPECT_EQ(current().providers[1].base_url, "https://new.example");
  EXPECT_EQ(key(config::provider_account("p1")), "sk-one") << "no refusal touched a key";
}

TEST_F(ConfigCommands, SaveProviderKeysAreTrimmedAndBlankKeepsTheStoredOne) {
  // Three spaces trim to an empty key, which means "no change" and not "delete". A form can
  // therefore be saved without sending the stored key back.
  ASSERT_EQ(outcome(t.call("save_provider", {{"provider", as_json(provider("p1"))}, {"apiKey", "   "}})), "ok");
  EXPECT_EQ(key(config::provider_account("p1")), "sk-one");
  ASSERT_EQ(outcome(t.call("save_provider", {{"provider", as_json(provider("p1"))}, {"apiKey", nullptr}})), "ok");
  EXPECT_EQ(key(config::provider_account("p1")), "sk-one");
  // Trimming takes the newline as well as the spaces, so "  sk-new \n" is stored as "sk-new". A
  // pasted line break would otherwise become part of the key.
  CommandResult r = t.call("save_provider", {{"provider", as_json(provider("p1"))}, {"apiKey", "  sk-new \n"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(key(config::provider_account("p1")), "sk-new");
  EXPECT_EQ((*r)["providers"][0]["has_api_key"], true) << "the answer is a fresh snapshot";
}

// The provider id is also the name under which its key is stored and the value its models refer
// to. A rename has to move all three together, or the models would point at nothing and the key
// would stay under the old account.
TEST_F(ConfigCommands, RenameMovesKeyModelsAndKeepsThePosition) {
  config::Provider renamed = provider("p1-new");
  CommandResult r = t.call("save_provider", {{"provider", as_json(renamed)}, {"originalId", "p1"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(provider_ids(), (std::vector<std::string>{"p1-new", "p2", "p3"}));
  EXPECT_EQ(key(config::provider_account("p1-new")), "sk-one");
  EXPECT_EQ(key(config::provider_account("p1")), std::nullopt);
  const config::AppConfig c = current();
  // m1 and m3 belonged to p1 and follow the rename, while m2 belongs to p2 and must not change.
  EXPECT_EQ(c.models[0].provider_id, "p1-new");
  EXPECT_EQ(c.models[1].provider_id, "p2");
  EXPECT_EQ(c.models[2].provider_id, "p1-new");
  EXPECT_EQ(config::test_support::stored_config(t.app->store->path).providers[0].id, "p1-new")
      << "stored, not only held";

  // A later provider that takes the old id does not inherit the key.
  ASSERT_EQ(outcome(t.call("save_provider", {{"provider", as_json(provider("p1"))}})), "ok");
  // This save has no originalId and no apiKey, so p1 is a new provider. It has no key because the
  // rename emptied the old account; a key merely copied to the new account would show up here.
  EXPECT_EQ(key(config::provider_account("p1")), std::nullopt);
}

// Three saves ask for a test model and one model must result. The first adds it for p5, the second
// finds that p5 already has it, and the third has a test_model that is blank after trimming, so p6
// gets none.
TEST_F(ConfigCommands, TestModelIsAddedOnceWithItsFixedValues) {
  config::Provider p = provider("p5");
  p.test_model = "  gpt-test \t";
  p.api_type = "responses";
  json args = {{"provider", as_json(p)}, {"addTestModel", true}, {"creating", true}};
  ASSERT_EQ(outcome(t.call("save_provider", args)), "ok");
  // With `creating` still true the second save would be refused, because p5 exists by now, and the
  // check against adding the model twice would not be reached.
  args["creating"] = false;
  ASSERT_EQ(outcome(t.call("save_provider", args)), "ok");
  p.id = "p6";
  p.test_model = "   ";
  ASSERT_EQ(outcome(t.call("save_provider", {{"provider", as_json(p)}, {"addTestModel", true}})), "ok");

  std::vector<config::Model> added;
  // The filter leaves out the seeded models of p1 and p2, so the count covers just what these
  // saves added.
  for (const config::Model& m : current().models) {
    if (m.provider_id == "p5" || m.provider_id == "p6") added.push_back(m);
  }
  ASSERT_EQ(added.size(), 1u);
  const config::Model& m = added[0];
  // The id is generated, so its shape is checked and not its value: a version 4 UUID in lower
  // case, with a 4 opening the third group and 8, 9, a or b opening the fourth.
  EXPECT_TRUE(std::regex_match(m.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << m.id;
  EXPECT_EQ(m.model_id, "gpt-test");
  EXPECT_EQ(m.name, "gpt-test");
  // Taken from the provider, whose api_type was set to "responses" above; the fields checked after
  // it do not come from values this test set.
  EXPECT_EQ(m.api_type, "responses");
  EXPECT_EQ(m.tier, config::ModelTier::balanced);
  EXPECT_TRUE(m.enabled);
  EXPECT_TRUE(m.supports_tools);
  EXPECT_FALSE(m.supports_vision);
  EXPECT_FALSE(m.supports_reasoning);
  EXPECT_EQ(m.context_window, 1000000u);
  EXPECT_EQ(m.input_cost_per_million, 0);
  EXPECT_EQ(m.output_cost_per_million, 0);
  EXPECT_EQ(m.cache_cost_per_million, 0);
  // The zero costs above go together with these false flags: the price is recorded as not known,
  // which is different from a model that is known to be free.
  EXPECT_EQ(m.input_price_known, false);
  EXPECT_EQ(m.output_price_known, false);
  EXPECT_EQ(m.cache_price_known, false);
}

// Deleting is tolerant of an id that is not configured, yet still clears the key stored under it.
// For a configured provider the record, its models and its key go together or not at all.
TEST_F(ConfigCommands, DeleteProviderTakesItsModelsAndKeyInOneStep) {
  ASSERT_TRUE(config::set_credential(store(), config::provider_account("never-saved"), "sk-orphan").ok());
  CommandResult unknown = t.call("delete_provider", {{"id", "never-saved"}});
  ASSERT_TRUE(unknown.ok()) << unknown.error().message;
  EXPECT_TRUE(unknown->contains("install_id")) << "a snapshot";
  EXPECT_EQ(key(config::provider_account("never-saved")), std::nullopt) << "its key goes all the same";

  ASSERT_EQ(outcome(t.call("delete_provider", {{"id", "p1"}})), "ok");
  const config::AppConfig c = current();
  EXPECT_EQ(provider_ids(), (std::vector<std::string>{"p2", "p3"}));
  ASSERT_EQ(c.models.size(), 1u);
  EXPECT_EQ(c.models[0].id, "m2");
  // After p1 is gone, r1 still lists m1 although that model no longer exists, so code that reads
  // routes can meet ids without a model. delete_model behaves differently and takes the id out of
  // the routes.
  EXPECT_EQ(c.routes[0].model_ids, (std::vector<std::string>{"m1", "m2"})) << "routes are left as they are";
  EXPECT_EQ(key(config::provider_account("p1")), std::nullopt);

  // The key delete is part of the document's transaction: when it fails, nothing changes.
  ASSERT_TRUE(config::set_credential(store(), config::provider_account("p2"), "sk-two").ok());
  // Only DELETE on the credentials table is made to fail. The error is then the one for saving the
  // configuration, and both p2 and its key must still be there: removing the provider was rolled
  // back with the key delete.
  config::test_support::fail_writes(t.app->store->path, "credentials", "disk says no", {"DELETE"});
  EXPECT_EQ(outcome(t.call("delete_provider", {{"id", "p2"}})), "save Velmora configuration");
  EXPECT_EQ(provider_ids(), (std::vector<std::string>{"p2", "p3"}));
  config::test_support::stop_failing_writes(t.app->store->path, "credentials");
  EXPECT_EQ(key(config::provider_account("p2")), "sk-two");
}

TEST_F(ConfigCommands, SaveAndDeleteModelTable) {
  config::Model negative = model("m9", "p1", "up-9");
  negative.output_cost_per_million = -0.5;
  // The id m9 is new, but "  up-1 " trims to "up-1", which p1 already offers as m1. The clash is
  // thus on provider and upstream name, and it is found only if trimming comes before the
  // comparison.
  config::Model duplicate = model("m9", "p1", "  up-1 ");
  config::Model orphan = model("m9", "nobody", "up-9");
  config::Model unnamed = model("m9", "p1", "up-9");
  unnamed.name = " ";
  config::Model padded = model("m9", "p1", "  up-9  ");
  struct Case {
    const char* label;
    config::Model model;
    std::string expected;
  };
  const Case cases[] = {
      {"blank name", unnamed, "Model ID, provider model ID and name are required"},
      {"unknown provider", orphan, "Select an existing provider"},
      {"same provider and trimmed upstream id", duplicate, "This model ID already exists for this provider."},
      {"negative price", negative, "Model pricing cannot be negative"},
      {"upstream id trimmed before saving", padded, "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(t.call("save_model", {{"model", as_json(c.model)}})), c.expected) << c.label;
  // The padded name was stored as "up-9". The count of four is the three seeded models plus this
  // one, so the four refused cases left nothing behind.
  EXPECT_EQ(current().models.back().model_id, "up-9");
  EXPECT_EQ(current().models.size(), 4u);

  // Gives m1 two more references, the savings baseline and its settings in r1, so that the delete
  // below has something to clear in each place.
  ASSERT_TRUE(config::update_config(store(), [](config::AppConfig& c) {
                c.policy.savings_baseline_model_id = "m1";
                c.routes[0].model_settings["m1"] = {1, 2};
              }).ok());
  // Removing m1 turns the route's list from m1, m2 into m2, drops its settings and unsets the
  // baseline. An unknown id, as in the next call, is accepted as already gone.
  ASSERT_EQ(outcome(t.call("delete_model", {{"id", "m1"}})), "ok");
  ASSERT_EQ(outcome(t.call("delete_model", {{"id", "no-such-model"}})), "ok");
  const config::AppConfig c = current();
  EXPECT_EQ(c.routes[0].model_ids, std::vector<std::string>{"m2"});
  EXPECT_TRUE(c.routes[0].model_settings.empty());
  EXPECT_EQ(c.policy.savings_baseline_model_id, std::nullopt);
}

// A cc-switch database with one Claude row per base URL, each with a key.
void make_ccswitch(const std::filesystem::path& home, const std::vector<std::string>& urls) {
  const std::filesystem::path db = home / ".cc-switch" / "cc-switch.db";
  std::filesystem::create_directories(db.parent_path());
  config::test_support::raw_exec(
      db,
      "CREATE TABLE providers (id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, "
      "settings_config TEXT NOT NULL, sort_index INTEGER, PRIMARY KEY (id, app_type))");
  sqlite::Connection c = config::test_support::raw_connection(db);
  // The loop index becomes the row id, the name and the key, so the first URL is imported as
  // "Imported 0" with the key "key-0". Distinct ids are needed because id and app_type form the
  // primary key.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const json env = {{"env", {{"ANTHROPIC_BASE_URL", urls[i]}, {"ANTHROPIC_AUTH_TOKEN", "key-" + std::to_string(i)}}}};
    ASSERT_TRUE(sqlite::execute_bound(c,
                                      "INSERT INTO providers (id, app_type, name, settings_config) "
                                      "VALUES (?1, 'claude', ?2, ?3)",
                                      std::to_string(i), "Imported " + std::to_string(i), env.dump())
                    .ok());
  }
  // A row that gives no candidate.
  ASSERT_TRUE(sqlite::execute_bound(c, "INSERT INTO providers VALUES ('bad', 'claude', 'Bad', '{not json', 0)").ok());
}

TEST_F(ConfigCommands, ImportAnswersCountsAndASnapshot) {
  // An unknown source name and a known source with no database in the temporary home are separate
  // refusals, each with its own text.
  EXPECT_EQ(outcome(t.call("import_providers", {{"source", "elsewhere"}})), "Unknown import source");
  EXPECT_EQ(outcome(t.call("import_providers", {{"source", "pellwick"}})),
            "Could not open the source database. Make sure the app is installed on this device.");

  // The middle URL is that of p2 with a slash added. It must count as the same address, so the
  // comparison has to ignore a trailing slash.
  make_ccswitch(t.home.path(), {"https://a.example", "https://two.example.com/v1/", "https://b.example"});
  CommandResult first = t.call("import_providers", {{"source", "ccswitch"}});
  ASSERT_TRUE(first.ok()) << first.error().message;
  std::vector<std::string> keys;
  for (auto it = first->begin(); it != first->end(); ++it) keys.push_back(it.key());
  // An object with sorted keys would list imported, skipped, snapshot. This order holds only while
  // the answer keeps the order in which its fields were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"snapshot", "imported", "skipped"}));
  EXPECT_EQ((*first)["imported"], 2) << "the URL of p2 is configured already";
  EXPECT_EQ((*first)["skipped"], 2) << "that one and the unreadable row";
  // Three seeded providers plus the two imported ones. Imports are appended, so index 3 is the
  // first of them, and its key came along.
  EXPECT_EQ((*first)["snapshot"]["providers"].size(), 5u);
  EXPECT_EQ((*first)["snapshot"]["providers"][3]["has_api_key"], true);

  CommandResult again = t.call("import_providers", {{"source", "ccswitch"}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  // The second run finds the addresses it added itself: three known URLs and the unreadable row
  // make four skipped and none imported.
  EXPECT_EQ((*again)["imported"], 0);
  EXPECT_EQ((*again)["skipped"], 4);
}

// The import checks each entry and appends it under one hold of the write lock,
// so a provider saved meanwhile is never duplicated by it: whenever the import
// added its entry, that entry was there before the saved provider.
TEST_F(ConfigCommands, ImportAndAConcurrentSaveOfTheSameUrlNeverDuplicate) {
  std::vector<std::string> urls;
  for (int i = 0; i < 12; ++i) urls.push_back("https://host" + std::to_string(i) + ".example");
  make_ccswitch(t.home.path(), urls);
  for (int round = 0; round < 6; ++round) {
    // Cutting the list back to p1, p2 and p3 drops what the previous round added. Otherwise the
    // import would skip its entries from the second round on and there would be no race to test.
    ASSERT_TRUE(config::update_config(store(), [](config::AppConfig& c) { c.providers.resize(3); }).ok());
    // Each round uses another URL from the list, host11 in round 0 down to host6 in round 5.
    const std::string url = urls[11 - round];
    // Starts as an error, so the check after the join cannot pass unless the import really
    // assigned its result.
    CommandResult imported(make_error("not run"));
    std::thread importer([&] { imported = t.call("import_providers", {{"source", "ccswitch"}}); });
    const config::Provider saved = provider("saved" + std::to_string(round), url);
    ASSERT_EQ(outcome(t.call("save_provider", {{"provider", as_json(saved)}, {"creating", true}})), "ok");
    // The thread writes `imported` through a reference. Joining first makes that write visible
    // here and ensures that the import has finished before the providers are read.
    importer.join();
    ASSERT_TRUE(imported.ok()) << imported.error().message;

    const config::AppConfig c = current();
    std::vector<std::size_t> with_url;
    for (std::size_t i = 0; i < c.providers.size(); ++i) {
      if (c.providers[i].base_url == url) with_url.push_back(i);
    }
    ASSERT_FALSE(with_url.empty());
    // Two orders are allowed. If the save lands first, the import skips the URL and one entry has
    // it; if the import was first, the save is appended behind it and two have it. In both, the
    // last match is the saved provider. An imported entry behind it would mean the import had
    // checked too early.
    EXPECT_EQ(c.providers[with_url.back()].id, saved.id) << "round " << round;
    EXPECT_LE(with_url.size(), 2u);
    // Twelve URLs and the unreadable row make 13, whichever side wins. In round 0, for example,
    // that is 12 imported and 1 skipped, or 11 and 2.
    EXPECT_EQ((*imported)["imported"].get<int>() + (*imported)["skipped"].get<int>(), 13) << "round " << round;
  }
}

TEST_F(ConfigCommands, SaveRouteTable) {
  // Unknown model ids are dropped before the count is checked, so this fixed route ends up with no
  // model and gets the same refusal as an empty choice.
  config::RouteRule unknown_only = make_route("fixed-one", "fixed", {"nope"});
  // Model order must survive the filtering: m2, nope, m1 becomes m2, m1. The settings for nope go
  // with it, which leaves one entry out of two.
  config::RouteRule with_unknown = make_route("r2", "round_robin", {"m2", "nope", "m1"});
  with_unknown.model_settings["nope"] = {1, 1};
  with_unknown.model_settings["m1"] = {2, 3};
  struct Case {
    const char* label;
    json args;
    std::string expected;
  };
  // Unlike save_provider, this command demands `creating`, and leaving it out is refused by name.
  // With false and no originalId, an id that is not stored yet is still accepted and appended.
  const Case cases[] = {
      {"creating missing",
       {{"route", as_json(make_route("r2", "fixed", {"m1"}))}},
       "Invalid argument `creating` for command save_route: missing required key"},
      {"fixed with only an unknown model",
       {{"route", as_json(unknown_only)}, {"creating", true}},
       "Select one model for a fixed route, or multiple candidates for other strategies"},
      {"creating an existing id",
       {{"route", as_json(make_route("r1", "fixed", {"m1"}))}, {"creating", true}},
       "Route ID already exists"},
      {"originalId gone",
       {{"route", as_json(make_route("r9", "fixed", {"m1"}))}, {"creating", false}, {"originalId", "x"}},
       "Route no longer exists"},
      {"bad id",
       {{"route", as_json(make_route("R 1", "fixed", {"m1"}))}, {"creating", false}},
       "Use lowercase letters, numbers, hyphens or underscores for the route ID"},
      {"new id, creating false: appended, unknown ids dropped",
       {{"route", as_json(with_unknown)}, {"creating", false}},
       "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(t.call("save_route", c.args)), c.expected) << c.label;
  const config::AppConfig c = current();
  ASSERT_EQ(c.routes.size(), 2u);
  EXPECT_EQ(c.routes[1].model_ids, (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(c.routes[1].model_settings.size(), 1u);
  EXPECT_EQ(key(std::string(config::kCloudAccount)), std::nullopt);
}

// The whole answer text of a call, as the bridge sends it.
std::string answer_text(TestApp& t, const std::string& name, const json& args) {
  CommandContext context;
  context.app = t.app;
  Result<JsonText> answer = t.call_text(name, args, context);
  if (!answer.ok()) return "error: " + answer.error().message;
  std::string text;
  for (const std::string& block : answer->blocks()) text += block;
  return text;
}

// A save's answer keeps the last agent detection and reads only what changed;
// for the state it leaves, its text is the one a full build gives, byte for byte.
TEST_F(ConfigCommands, EverySaveAnswersTheSnapshotAFullBuildGives) {
  std::filesystem::create_directories(t.home.path() / ".codex");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the next command reads it.
  std::ofstream(t.home.path() / ".codex" / "config.toml") << "model = \"velmora/r1\"\n";
  // Runs one detection with the file in place, so the saves that follow have a result to keep.
  ASSERT_EQ(outcome(t.call("get_snapshot")), "ok");

  config::Provider p4 = provider("p4");
  config::Provider p2 = provider("p2", "https://two.example.com/v1");
  p2.name = "Second";
  config::RoutingPolicy policy = current().policy;
  policy.decision_preference = "quality";
  config::GatewaySettings gateway = current().gateway;
  gateway.connect_timeout_seconds += 5;
  // The order matters: m4 needs p4, the renamed route needs m4, and the last delete needs the new
  // route id. The timeout change is accepted because this test never starts the gateway.
  const std::vector<std::pair<std::string, json>> saves = {
      {"save_provider", {{"provider", as_json(p4)}, {"creating", true}, {"apiKey", "sk-four"}}},
      {"save_provider", {{"provider", as_json(p2)}, {"originalId", "p2"}}},
      {"save_model", {{"model", as_json(model("m4", "p4", "up-4"))}}},
      {"delete_model", {{"id", "m3"}}},
      {"save_route",
       {{"route", as_json(make_route("r1-new", "round_robin", {"m1", "m4"}))},
        {"creating", false},
        {"originalId", "r1"},
        {"apiKey", "vk-cloud"}}},
      {"save_policy", {{"policy", as_json(policy)}, {"velmoraKey", "vk-2"}}},
      {"save_gateway_settings", {{"gateway", as_json(gateway)}}},
      {"delete_provider", {{"id", "p1"}}},
      {"delete_route", {{"id", "r1-new"}}},
  };
  for (const auto& [name, args] : saves) {
    const std::string answered = answer_text(t, name, args);
    // rfind with position 0 tests for a prefix. An error text stops the test here with its
    // message, before the long comparison below.
    ASSERT_EQ(answered.rfind("{\"recovery_notice\":", 0), 0u) << name << ": " << answered.substr(0, 200);
    // The full build has to come after the save, since it describes the state that the save left.
    EXPECT_EQ(answered, answer_text(t, "get_snapshot", json::object())) << name;
    EXPECT_EQ(answered.find("sk-four"), std::string::npos) << "no key reaches the page";
  }
  const json last = json::parse(answer_text(t, "get_snapshot", json::object()));
  // Three seeded, p4 added and p1 deleted leaves three. The cloud key was written twice, by
  // save_route and by save_policy, and deleting the route did not remove it.
  EXPECT_EQ(last["providers"].size(), 3u);
  EXPECT_EQ(last["policy"]["has_velmora_key"], true);
}

// A save does not search the disk again for the agents; get_snapshot does, and
// a save that changes what the detection reads from the configuration does too.
TEST_F(ConfigCommands, ASaveKeepsTheAgentDetectionWhileItsInputsStand) {
  // Returns the JSON form of the value, so a bound route shows with its quotes, as "\"r1\"", and
  // stays distinct from null and from a missing codex entry.
  auto codex_route = [](const CommandResult& r) {
    for (const json& agent : r->at("agents")) {
      if (agent["id"] == "codex") return agent.value("route_id", json()).dump();
    }
    return std::string("no codex");
  };
  const std::filesystem::path codex = t.home.path() / ".codex" / "config.toml";
  ASSERT_EQ(codex_route(t.call("get_snapshot")), "\"r1\"") << "the saved selection, with no file";

  std::filesystem::create_directories(codex.parent_path());
  std::ofstream(codex) << "model = \"p2/up-2\"\n";
  // The file now names "p2/up-2", yet the answer still says r1. Adding a model touches neither the
  // selections nor the catalogue, so nothing calls for a new look at the disk.
  EXPECT_EQ(codex_route(t.call("save_model", {{"model", as_json(model("m4", "p1", "up-4"))}})), "\"r1\"")
      << "the last detection is kept";
  EXPECT_EQ(codex_route(t.call("get_snapshot")), "\"model/m2\"") << "the file's model, bound by the catalogue";

  std::ofstream(codex) << "model = \"velmora/r1\"\n";
  EXPECT_EQ(codex_route(t.call("delete_model", {{"id", "m4"}})), "\"model/m2\"");
  // The route's rename repoints the catalogue entry: detected again.
  CommandResult renamed = t.call("save_route", {{"route", as_json(make_route("r1-new", "round_robin", {"m1", "m2"}))},
                                                {"creating", false},
                                                {"originalId", "r1"}});
  ASSERT_TRUE(renamed.ok()) << renamed.error().message;
  // The file still says "velmora/r1". The catalogue entry with that id is now bound to r1-new, so
  // a fresh detection gives the new id, while a kept one would still answer "model/m2".
  EXPECT_EQ(codex_route(renamed), "\"r1-new\"");
}

// A rename carries the references along because the route lives on under another id. A delete has
// nothing to point them to and leaves them dangling, so readers of the selections must expect ids
// without a route.
TEST_F(ConfigCommands, RouteRenameRepointsBindingsAndDeleteLeavesThem) {
  CommandResult r = t.call("save_route", {{"route", as_json(make_route(" r1-new ", "round_robin", {"m1", "m2"}))},
                                          {"creating", false},
                                          {"originalId", "r1"},
                                          {"apiKey", "  vk-cloud  "}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  config::AppConfig c = current();
  EXPECT_EQ(c.routes[0].id, "r1-new");
  EXPECT_EQ(c.agent_selections["codex"], "r1-new");
  EXPECT_EQ(c.agent_selections["claude"], "model/m1");
  EXPECT_EQ(c.agent_catalogs["codex"][0].binding, "r1-new");
  EXPECT_EQ(c.agent_catalogs["codex"][0].id, "velmora/r1") << "entry ids stay until the agent is updated";
  EXPECT_EQ(key(std::string(config::kCloudAccount)), "vk-cloud");
  EXPECT_EQ((*r)["policy"]["has_velmora_key"], true);

  ASSERT_EQ(outcome(t.call("delete_route", {{"id", "r1-new"}})), "ok");
  ASSERT_EQ(outcome(t.call("delete_route", {{"id", "never"}})), "ok");
  c = current();
  EXPECT_TRUE(c.routes.empty());
  EXPECT_EQ(c.agent_selections["codex"], "r1-new") << "references are left";

  // The key is written after the commit: its failure keeps the saved route.
  config::test_support::fail_writes(t.app->store->path, "credentials", "locked");
  // The caller gets an error although r3 is stored: it is the one route left after r1-new was
  // deleted. This differs from delete_provider, where a failed key write undoes the whole change,
  // and from save_policy, where the key goes first.
  EXPECT_EQ(
      outcome(t.call("save_route",
                     {{"route", as_json(make_route("r3", "fixed", {"m1"}))}, {"creating", true}, {"apiKey", "vk-2"}})),
      "save local credential");
  EXPECT_EQ(current().routes.size(), 1u);
  config::test_support::stop_failing_writes(t.app->store->path, "credentials");
}

// The steps run in a fixed order: validate, write the key, write the policy. A refused policy
// therefore leaves no key behind, and a failed key write leaves the old policy in force.
TEST_F(ConfigCommands, SavePolicyChecksFirstAndWritesTheKeyBeforeThePolicy) {
  config::RoutingPolicy policy = current().policy;
  policy.zun_endpoint = "https://user@zun.example/v1";
  EXPECT_EQ(outcome(t.call("save_policy", {{"policy", as_json(policy)}, {"velmoraKey", "vk"}})),
            "Zun endpoint must use HTTPS or loopback HTTP without embedded credentials");
  EXPECT_EQ(key(std::string(config::kCloudAccount)), std::nullopt) << "no key on a refusal";

  policy.zun_endpoint = "https://zun.example/v1";
  policy.zun_model = "  zun-model \t";
  policy.decision_preference = "quality";
  ASSERT_EQ(outcome(t.call("save_policy", {{"policy", as_json(policy)}, {"velmoraKey", " vk-1 "}})), "ok");
  EXPECT_EQ(current().policy.zun_model, "zun-model");
  EXPECT_EQ(current().policy.decision_preference, "quality");
  EXPECT_EQ(key(std::string(config::kCloudAccount)), "vk-1");
  ASSERT_EQ(outcome(t.call("save_policy", {{"policy", as_json(policy)}, {"velmoraKey", "  "}})), "ok");
  EXPECT_EQ(key(std::string(config::kCloudAccount)), "vk-1") << "a blank key writes nothing";

  config::test_support::fail_writes(t.app->store->path, "credentials", "locked");
  // Differs from the stored "quality", so the check below can tell whether the policy was written
  // despite the key failure.
  policy.decision_preference = "speed";
  EXPECT_EQ(outcome(t.call("save_policy", {{"policy", as_json(policy)}, {"velmoraKey", "vk-2"}})),
            "save local credential");
  EXPECT_EQ(current().policy.decision_preference, "quality") << "the policy stays as it was";
  config::test_support::stop_failing_writes(t.app->store->path, "credentials");
}

TEST_F(ConfigCommands, GatewaySettingsRefusalWhileRunningOrPaused) {
  const config::GatewaySettings base = current().gateway;
  // Builds each variant from the same base with one field changed, so a refusal can be traced to
  // that field alone.
  auto with = [&](auto change) {
    config::GatewaySettings s = base;
    change(s);
    return as_json(s);
  };
  // One added space already counts as a change of the proxy URL, and when the save is accepted the
  // space is stored too. The value is compared and kept as raw text, not trimmed.
  const json proxy_url_space = with([](auto& s) { s.proxy_url = s.proxy_url + " "; });
  const json timeout = with([](auto& s) { s.connect_timeout_seconds = s.connect_timeout_seconds + 1; });
  const json mode = with([](auto& s) { s.proxy_mode = "system"; });
  const json response_only = with([](auto& s) { s.response_timeout_seconds = 7; });
  const json bad_mode = with([](auto& s) { s.proxy_mode = "socks"; });
  const json out_of_range = with([](auto& s) { s.max_attempts = 17; });
  const std::string stop_first = "Stop the gateway before changing outbound proxy or connection timeout";

  struct Case {
    const char* label;
    // A reference to the named values above, which must outlive the table.
    const json& settings;
    // The expected outcome for each gateway state. Paused matches running in every row: pausing
    // does not lift the refusal, only stopping does.
    std::string stopped, running, paused;
  };
  const Case cases[] = {
      {"proxy_url with a trailing space", proxy_url_space, "ok", stop_first, stop_first},
      {"connect timeout", timeout, "ok", stop_first, stop_first},
      {"proxy mode", mode, "ok", stop_first, stop_first},
      {"response timeout alone", response_only, "ok", "ok", "ok"},
      {"invalid proxy mode: checks come first", bad_mode, "Invalid proxy mode", "Invalid proxy mode",
       "Invalid proxy mode"},
      {"retry settings out of range", out_of_range, "Retry or circuit settings are out of range",
       "Retry or circuit settings are out of range", "Retry or circuit settings are out of range"},
  };
  for (const char* state : {"stopped", "running", "paused"}) {
    for (const Case& c : cases) {
      // Puts the base settings back before the gateway starts, so an accepted save from the
      // previous case neither counts as the current value nor reaches the new run.
      ASSERT_TRUE(config::commit_gateway_settings(store(), base).ok());
      const std::string now(state);
      if (now != "stopped") {
        ASSERT_EQ(outcome(t.call("start_proxy")), "ok");
      }
      if (now == "paused") {
        ASSERT_EQ(outcome(t.call("pause_proxy")), "ok");
      }
      const std::string& expected = now == "stopped" ? c.stopped : now == "running" ? c.running : c.paused;
      EXPECT_EQ(outcome(t.call("save_gateway_settings", {{"gateway", c.settings}})), expected)
          << c.label << " while " << state;
      // Each variant differs from the base it was built from, so equality shows that the save took
      // effect. For a refused case it must be false, which proves that the refusal came before the
      // write.
      const bool stored = as_json(current().gateway) == c.settings;
      EXPECT_EQ(stored, expected == "ok") << c.label << " while " << state;
      if (now != "stopped") {
        // Ends both the running and the paused state, so that the next case begins with the
        // gateway stopped.
        ASSERT_EQ(outcome(t.call("stop_proxy")), "ok");
      }
    }
  }
}

}  // namespace
}  // namespace velmora::shell
