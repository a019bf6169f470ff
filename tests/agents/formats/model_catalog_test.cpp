/*
 * Applies a catalogue of models to agent configs that the adapter writer has already connected to
 * the gateway, then reads the result back as JSON, YAML or TOML. The writer has to run first,
 * because the catalogue step edits its texts in place and, for grok, builds on the table it
 * leaves. The tests separate what belongs to the gateway, which is replaced, from what the user
 * wrote, which stays. They also check that a failure leaves the texts as they were and that a
 * second connection changes nothing.
 */
#include "agents/formats/model_catalog.h"

#include "agents/formats/adapter_writers.h"
#include "agents/formats/config_text.h"
#include "agents/formats/toml_support.h"

namespace velmora::agents {
namespace {

using config::Entry;
using nlohmann::json;
using test_support::read_fixture;
using test_support::toml_json;

// In each entry the first string is the binding that selects the default, the second the model id
// that ends up in the agent's file, and the third the name shown. Binding and id differ on purpose
// here, so mixing them up breaks the expected values.
const std::vector<Entry> kTwo = {{"fast", "velmora/fast", "Fast"}, {"model/m1", "openrouter/m1", "M1"}};

// The writer's texts for `agent` (one model) with the catalogue applied.
Result<std::vector<std::string>> connect(const std::string& agent, std::vector<std::string> texts,
                                         const std::vector<Entry>& catalog = kTwo,
                                         const std::string& binding = "fast") {
  // The writer is given the first entry's id as its model, whatever binding is asked for; the
  // catalogue step then sets the default from the binding. The "x" keeps an empty catalogue from
  // being indexed.
  auto written =
      write_agent_adapter_config(agent, agent, texts, 9527, catalog.empty() ? "x" : catalog[0].id, "chat_completions");
  if (!written.ok()) return std::move(written).error();
  auto out = std::move(written).value();
  // The texts are edited in place, so on an error the half-done result is dropped and only the
  // error is returned.
  RETURN_IF_ERROR(apply_model_catalog(agent, binding, catalog, out));
  return out;
}

// ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
// and two empty texts are returned. Two is what omp needs, so callers can still index out[0] and
// out[1].
std::vector<std::string> connect_ok(const std::string& agent, std::vector<std::string> texts,
                                    const std::vector<Entry>& catalog = kTwo) {
  auto out = connect(agent, std::move(texts), catalog);
  EXPECT_TRUE(out.ok()) << out.error().full_message();
  return out.ok() ? std::move(out).value() : std::vector<std::string>(2);
}

// A text that cannot be read fails the test and gives null, on which the callers' lookups by
// member name still work.
json yaml_json(const std::string& text) {
  auto value = parse_yaml_config(text);
  EXPECT_TRUE(value.ok()) << value.error().full_message();
  return value.ok() ? std::move(value).value() : json();
}

// Neither text would parse, and gemini takes no catalogue at all, yet the message is the one about
// the default model. That pins the check as the first step, ahead of both the agent's support and
// the parsing.
TEST(ModelCatalog, TheDefaultEntryMustBeInTheCatalogueBeforeAnythingIsRead) {
  for (const char* agent : {"kimi", "grok", "opencode", "gemini"}) {
    std::vector<std::string> texts = {"not { valid", "x"};
    const auto kept = texts;
    for (const auto& catalog : {std::vector<Entry>{}, kTwo}) {
      Status s = apply_model_catalog(agent, "missing", catalog, texts);
      ASSERT_FALSE(s.ok()) << agent;
      EXPECT_EQ(s.error().message, "Default model must be selected");
      EXPECT_EQ(texts, kept);
    }
  }
}

// The binding "fast" is in the catalogue, so each row gets past the default check and fails at a
// later step. A Kimi or Grok table counts as a conflict when it has a catalogue id as its key but
// is not the gateway's own, here because of a foreign provider or API key. Grok also needs its
// [model.velmora] table to copy from.
TEST(ModelCatalog, Failures) {
  struct Row {
    const char* label;
    std::string agent;
    std::vector<std::string> texts;
    std::string message;
  };
  const Row rows[] = {
      {"gemini", "gemini", {"{}", ""}, "Agent does not support a model catalog"},
      {"unknown", "cursor", {"{}"}, "Agent does not support a model catalog"},
      {"no text", "kimi", {}, "Missing configuration text for kimi"},
      {"omp, one text", "omp", {""}, "Missing configuration text for omp"},
      {"bad JSON", "opencode", {"{"}, "Invalid JSON configuration"},
      {"kimi conflict",
       "kimi",
       {"[models.\"velmora/fast\"]\nprovider = \"other\"\n"},
       "Kimi model ID conflicts with an existing model: velmora/fast"},
      {"grok conflict",
       "grok",
       {"[model.velmora]\nname = \"V\"\n\n[model.\"openrouter/m1\"]\napi_key = \"mine\"\n"},
       "Grok model ID conflicts with an existing model: openrouter/m1"},
      {"grok template missing", "grok", {"[models]\n"}, "Invalid Grok model configuration"},
      {"grok template not a table", "grok", {"[model]\nvelmora = 1\n"}, "Invalid Grok model configuration"},
  };
  for (const auto& row : rows) {
    // The call works on a copy so that row.texts remains as the reference for the last check: an
    // error must not leave a partly edited text behind.
    auto texts = row.texts;
    Status s = apply_model_catalog(row.agent, "fast", kTwo, texts);
    ASSERT_FALSE(s.ok()) << row.label;
    EXPECT_EQ(s.error().message, row.message) << row.label;
    EXPECT_EQ(texts, row.texts) << row.label;
  }
}

TEST(ModelCatalog, OpenCodeListsBothEntriesAndDefaultsToTheBinding) {
  auto out = connect_ok("opencode", {""});
  json doc = json::parse(out[0]);
  EXPECT_EQ(doc["provider"]["velmora"]["models"],
            json::parse(R"({"openrouter/m1": {"name": "M1"}, "velmora/fast": {"name": "Fast"}})"));
  // The first "velmora/" names the provider and the rest is the model id, "velmora/fast", which
  // has a prefix of its own.
  EXPECT_EQ(doc["model"], "velmora/velmora/fast");
  EXPECT_EQ(doc["provider"]["velmora"]["options"]["baseURL"], "http://127.0.0.1:9527/v1");
}

// The settings the writer pointed at the gateway follow the default entry,
// unless they name another model of the catalogue.
TEST(ModelCatalog, SmallModelAndRolesFollowTheDefaultEntry) {
  // Two ways to end at the default: the first model belongs to another provider, and the second
  // names the gateway but an id that the catalogue does not hold.
  for (const char* small : {"anthropic/claude-haiku-4-5", "velmora/velmora/gone"}) {
    auto out = connect_ok("opencode", {json{{"small_model", small}}.dump()});
    EXPECT_EQ(json::parse(out[0])["small_model"], "velmora/velmora/fast") << small;
  }
  auto listed = connect_ok("opencode", {R"({"small_model": "velmora/openrouter/m1"})"});
  EXPECT_EQ(json::parse(listed[0])["small_model"], "velmora/openrouter/m1");

  // For omp the first text holds the models and the second the roles. Of the roles given, slow is
  // moved to the default and smol stays because its model is listed; default and tiny are added.
  auto omp = connect_ok("omp", {"", "modelRoles:\n  slow: anthropic/x\n  smol: velmora/openrouter/m1\n"});
  EXPECT_EQ(yaml_json(omp[1])["modelRoles"], json::parse(R"({"default": "velmora/velmora/fast",
    "slow": "velmora/velmora/fast", "smol": "velmora/openrouter/m1", "tiny": "velmora/velmora/fast"})"));
}

// Ownership goes by the provider, not by the key: [models.my] says "velmora", so it is rebuilt
// with the id "my" and raises no conflict, while [models.theirs] is left alone.
TEST(ModelCatalog, KimiRebuildsOnlyTheGatewaysModels) {
  const std::string user =
      "default_model = \"my\"\n\n[models.my]\nprovider = \"velmora\"\nmodel = \"old\"\n\n"
      "[models.theirs]\nprovider = \"other\"\nmodel = \"t\"\n";
  auto out = connect_ok("kimi", {user}, {{"fast", "my", "Mine"}});
  json doc = toml_json(out[0]);
  EXPECT_EQ(doc["default_model"], "my");
  EXPECT_EQ(doc["models"], json::parse(R"({
    "my": {"provider": "velmora", "model": "my", "max_context_size": 128000},
    "theirs": {"provider": "other", "model": "t"}})"));

  // A real file: every byte outside the gateway's tables stays.
  const std::string before = read_fixture("kimi/config.troopai.toml");
  auto real = connect_ok("kimi", {before});
  const std::string providers =
      "[providers.velmora]\ntype = \"openai\"\nbase_url = \"http://127.0.0.1:9527/v1\"\n"
      "api_key = \"velmora-local-kimi\"\n\n[providers.velmora.custom_headers]\n"
      "x-velmora-agent = \"kimi\"\n\n";
  const std::string models =
      "[models.\"velmora/fast\"]\nprovider = \"velmora\"\nmodel = \"velmora/fast\"\n"
      "max_context_size = 128000\n\n[models.\"openrouter/m1\"]\nprovider = \"velmora\"\n"
      "model = \"openrouter/m1\"\nmax_context_size = 128000\n\n";
  // The expected text is the real file with three edits, so a stray change anywhere else shows up.
  // The search includes the line break to hit the default_model value and not a table header; the
  // 14 characters replaced are the quoted name alone, so the break stays. A marker that is missing
  // from the fixture makes replace or insert throw.
  std::string expected = before;
  expected.replace(expected.find("\"kimi-code/k3\"\n"), 14, "\"velmora/fast\"");
  expected.insert(expected.find("[models.\"kimi-code/k3\"]"), providers);
  expected.insert(expected.find("[thinking]"), models);
  EXPECT_EQ(real[0], expected);
}

TEST(ModelCatalog, GrokReplacesItsOwnEntriesAndKeepsTheUsers) {
  const std::string before = read_fixture("grok/config.phall1.toml");
  // A stale gateway entry from an earlier connection, and a user entry on
  // another key.
  const std::string stale =
      "\n[model.\"velmora/old\"]\nname = \"Old\"\nmodel = \"velmora/old\"\n"
      "base_url = \"http://127.0.0.1:9527/v1\"\napi_key = \"velmora-local-grok\"\n";
  // It shares its base_url with the stale entry and differs in the API key, so the address alone
  // must not mark a table as the gateway's.
  const std::string mine =
      "\n[model.local]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:9527/v1\"\napi_key = \"sk-x\"\n";
  auto out = connect_ok("grok", {before + stale + mine});
  json doc = toml_json(out[0]);
  EXPECT_EQ(doc["models"]["default"], "velmora/fast");
  // The writer's [model.velmora] table is only a template: its settings are copied into one table
  // per catalogue entry and it is then removed. That is how "api_backend" reaches openrouter/m1
  // below.
  EXPECT_FALSE(doc["model"].contains("velmora"));
  EXPECT_FALSE(doc["model"].contains("velmora/old"));
  EXPECT_EQ(doc["model"]["local"]["api_key"], "sk-x");
  EXPECT_EQ(doc["model"]["openrouter/m1"], json::parse(R"({"name": "M1", "model": "openrouter/m1",
    "base_url": "http://127.0.0.1:9527/v1", "api_key": "velmora-local-grok",
    "api_backend": "chat_completions"})"));
  // Every user table of the real file is still there, byte for byte.
  for (std::size_t at = before.find("[model.\""); at != std::string::npos; at = before.find("[model.\"", at + 1)) {
    // A table runs from its header to the next blank line. For the last one find may return npos,
    // and the huge length that results is cut by substr to the end of the text.
    const std::string table = before.substr(at, before.find("\n\n", at) - at);
    EXPECT_NE(out[0].find(table), std::string::npos) << table;
  }
}

// Two bindings may share one model id, and the outcome depends on the format. Kimi and Grok
// refuse, since a TOML table cannot be defined twice; OpenCode and Hermes key their models by id,
// so the later name wins; OpenClaw and omp hold lists and keep both.
TEST(ModelCatalog, RepeatedIdsAndOtherFormats) {
  const std::vector<Entry> repeated = {{"fast", "same", "First"}, {"model/x", "same", "Later"}};
  for (const char* agent : {"kimi", "grok"}) {
    auto out = connect(agent, {""}, repeated);
    ASSERT_FALSE(out.ok()) << agent;
    // One side is made a std::string so that the text is compared and not two pointers.
    EXPECT_EQ(out.error().message, std::string(agent == std::string("kimi") ? "Kimi" : "Grok") +
                                       " model ID conflicts with an existing model: same");
  }
  EXPECT_EQ(json::parse(connect_ok("opencode", {""}, repeated)[0])["provider"]["velmora"]["models"],
            json::parse(R"({"same": {"name": "Later"}})"));
  EXPECT_EQ(yaml_json(connect_ok("hermes", {""}, repeated)[0])["providers"]["velmora"]["models"],
            json::parse(R"({"same": {"name": "Later"}})"));
  EXPECT_EQ(json::parse(connect_ok("openclaw", {""}, repeated)[0])["models"]["providers"]["velmora"]["models"].size(),
            2u);
  auto omp = connect_ok("omp", {"", ""}, repeated);
  EXPECT_EQ(yaml_json(omp[0])["providers"]["velmora"]["models"].size(), 2u);
  EXPECT_EQ(yaml_json(omp[1])["modelRoles"]["default"], "velmora/same");
}

// In the alias map the "velmora/" prefix marks the gateway's keys: velmora/old goes, anthropic/x
// keeps its alias. The provider's models are a list, so they must come in catalogue order, whereas
// the map compares without regard to order.
TEST(ModelCatalog, OpenClawReplacesOnlyTheGatewaysAliases) {
  auto out = connect_ok(
      "openclaw", {R"({"agents": {"defaults": {"models": {"velmora/old": {}, "anthropic/x": {"alias": "x"}}}}})"});
  json doc = json::parse(out[0]);
  EXPECT_EQ(doc["agents"]["defaults"]["models"], json::parse(R"({"anthropic/x": {"alias": "x"},
    "velmora/openrouter/m1": {}, "velmora/velmora/fast": {}})"));
  EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "velmora/velmora/fast");
  EXPECT_EQ(doc["models"]["providers"]["velmora"]["models"], json::parse(R"([
    {"id": "velmora/fast", "name": "Fast", "contextWindow": 128000, "maxTokens": 8192},
    {"id": "openrouter/m1", "name": "M1", "contextWindow": 128000, "maxTokens": 8192}])"));
}

TEST(ModelCatalog, HermesCarriesTheBindingAndOnlyTheAgentHeader) {
  auto out = connect_ok("hermes", {read_fixture("hermes/config.g-ohara.yaml")}, kTwo);
  json doc = yaml_json(out[0]);
  const json& velmora = doc["providers"]["velmora"];
  // The headers are compared as a whole object, so one header too many fails as well.
  EXPECT_EQ(velmora["extra_headers"], json::parse(R"({"x-velmora-agent": "hermes"})"));
  EXPECT_EQ(velmora["velmora_default_binding"], "fast");
  EXPECT_EQ(velmora["default_model"], "velmora/fast");
  EXPECT_EQ(doc["model"]["default"], "velmora/fast");
  EXPECT_EQ(velmora["models"], json::parse(R"({"openrouter/m1": {"name": "M1"}, "velmora/fast": {"name": "Fast"}})"));
  // The default follows the binding, not the first entry.
  auto second = connect("hermes", {""}, kTwo, "model/m1");
  // The writer was handed velmora/fast here, so openrouter/m1 can only come from the catalogue
  // step resolving the binding "model/m1".
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(yaml_json((*second)[0])["model"]["default"], "openrouter/m1");
}

// Connecting again (writer, then catalogue) over the result of a connection
// gives the same texts: no table moves, no blank lines pile up.
TEST(ModelCatalog, ReconnectingIsStable) {
  struct Row {
    std::string agent;
    std::vector<std::string> fixture;
  };
  // The order of the omp files matters: models first, then the config with the roles.
  const Row rows[] = {
      {"kimi", {"kimi/config.troopai.toml"}},
      {"kimi", {"kimi/config.kimi-cli-docs.toml"}},
      {"grok", {"grok/config.phall1.toml"}},
      {"grok", {"grok/config.phatblat.toml"}},
      {"opencode", {"opencode/opencode.nijaru.json"}},
      {"openclaw", {"openclaw/openclaw.vegerot.json"}},
      {"hermes", {"hermes/config.channingwalton.yaml"}},
      {"omp", {"omp/models.phatblat.yml", "omp/config.ahstn.yml"}},
  };
  for (const auto& row : rows) {
    for (bool empty : {true, false}) {
      SCOPED_TRACE(row.agent + (empty ? " empty" : " fixture"));
      std::vector<std::string> texts;
      // In the empty pass there is still one text per fixture, because omp refuses to work with
      // fewer than two.
      for (const auto& f : row.fixture) texts.push_back(empty ? "" : read_fixture(f));
      auto first = connect_ok(row.agent, texts);
      auto second = connect_ok(row.agent, first);
      // The second run starts from the first one's output, so the gateway's tables are already
      // present and have to be replaced in place. The real files bring in user tables and spacing
      // that the empty start lacks.
      EXPECT_EQ(second, first);
      if (row.agent == "kimi" || row.agent == "grok") {
        EXPECT_TRUE(validate_toml(first[0]).ok());
      }
    }
  }
}

}  // namespace
}  // namespace velmora::agents
