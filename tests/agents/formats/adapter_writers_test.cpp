/*
 * Runs the writers that put the gateway's settings into an agent's own config files, and the JSON
 * merge, on texts held in memory. A writer test sends one string per file through `write` or
 * `write_ok` and checks the strings that come back, in the same order. TOML and .env results are
 * mainly compared byte for byte, because the user's comments and layout are at stake, while YAML
 * is parsed first and compared by value. Several tests feed a result back in as input, since
 * connecting twice has to give the same files.
 */
#include "agents/formats/adapter_writers.h"

#include "agents/formats/config_text.h"
#include "agents/formats/toml_support.h"

namespace velmora::agents {
namespace {

using nlohmann::json;
using test_support::read_fixture;
using test_support::toml_json;

// The expected texts spell this port out as 9527, so a change here has to be made in them as well.
constexpr std::uint16_t kPort = 9527;

// Returns the raw Result, for tests that look at a refusal. The one name fills both leading
// arguments of the writer call.
Result<std::vector<std::string>> write(std::string_view adapter, std::vector<std::string> texts,
                                       std::string_view api = "chat_completions",
                                       std::string_view model = "velmora/fast") {
  return write_agent_adapter_config(adapter, adapter, texts, kPort, model, api);
}

// For calls that must succeed. A failure is reported without ending the test and gives an empty
// vector, which a size check or `at(0)` in the caller then turns into a stop.
std::vector<std::string> write_ok(std::string_view adapter, std::vector<std::string> texts,
                                  std::string_view api = "chat_completions") {
  auto out = write(adapter, std::move(texts), api);
  EXPECT_TRUE(out.ok()) << out.error().full_message();
  return out.ok() ? std::move(out).value() : std::vector<std::string>{};
}

// `text` with `block` inserted right before the first `anchor`.
std::string insert_before(std::string text, const std::string& anchor, const std::string& block) {
  const auto at = text.find(anchor);
  EXPECT_NE(at, std::string::npos) << anchor;
  // EXPECT does not return, so the guard is needed: `insert` at npos would throw
  // std::out_of_range.
  if (at != std::string::npos) text.insert(at, block);
  return text;
}

// Changes the first match and leaves later ones. A `from` that is not found fails the test, so a
// changed fixture cannot silently leave the expected text equal to the input.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Two objects are merged member by member; in the other pairings the patch value wins whole. Null
// in a patch is stored as a value, unlike in JSON Merge Patch, where it deletes the member. An
// empty patch object over `{"k": 1}` changes nothing.
TEST(MergeJsonValues, MergesObjectsAndReplacesEverythingElse) {
  struct Row {
    const char* label;
    json target, patch, expected;
  };
  const Row rows[] = {
      {"deep merge keeps other members", json{{"a", {{"x", 1}, {"y", 2}}}, {"b", 3}}, json{{"a", {{"y", 5}, {"z", 6}}}},
       json{{"a", {{"x", 1}, {"y", 5}, {"z", 6}}}, {"b", 3}}},
      {"array replaced whole", json{{"a", {1, 2, 3}}}, json{{"a", {9}}}, json{{"a", {9}}}},
      {"object replaces a scalar", json{{"a", "s"}}, json{{"a", {{"k", true}}}}, json{{"a", {{"k", true}}}}},
      {"scalar replaces an object", json{{"a", {{"k", 1}}}}, json{{"a", nullptr}}, json{{"a", nullptr}}},
      {"empty object merges to nothing", json{{"a", {{"k", 1}}}}, json{{"a", json::object()}}, json{{"a", {{"k", 1}}}}},
      {"missing member added", json::object(), json{{"a", {{"b", json::object()}}}},
       json{{"a", {{"b", json::object()}}}}},
      {"non-object target", json::array(), json{{"a", 1}}, json{{"a", 1}}},
  };
  for (const auto& row : rows) {
    json target = row.target;
    merge_json_values(target, row.patch);
    EXPECT_EQ(target, row.expected) << row.label;
  }
}

// An empty text counts as an empty config in each format, even though it is not valid JSON, and
// the writer then supplies the whole file.
TEST(AdapterWriters, EmptyTextsGiveCompleteFiles) {
  auto gemini = write_ok("gemini", {"", ""});
  ASSERT_EQ(gemini.size(), 2u);
  EXPECT_EQ(gemini[0],
            "{\n  \"model\": {\n    \"name\": \"velmora/fast\"\n  },\n  \"security\": {\n"
            "    \"auth\": {\n      \"selectedType\": \"gemini-api-key\"\n    }\n  }\n}");
  // The base URL has no `/v1` here, while the other formats carry it. Unlike the JSON above, this
  // text ends with a line break.
  EXPECT_EQ(gemini[1],
            "GEMINI_API_KEY=velmora-local-gemini\nGEMINI_MODEL=velmora/fast\n"
            "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9527\n");

  // The settings form a chain: default_model names the key `velmora` under models, that table
  // names the provider, and the provider holds the URL. The gateway's model name is the `model`
  // value, not the key.
  auto kimi = write_ok("kimi", {""});
  ASSERT_EQ(kimi.size(), 1u);
  EXPECT_EQ(kimi[0],
            "default_model = \"velmora\"\n\n[providers.velmora]\ntype = \"openai\"\n"
            "base_url = \"http://127.0.0.1:9527/v1\"\napi_key = \"velmora-local-kimi\"\n\n"
            "[providers.velmora.custom_headers]\nx-velmora-agent = \"kimi\"\n\n"
            "[models.velmora]\nprovider = \"velmora\"\nmodel = \"velmora/fast\"\n"
            "max_context_size = 128000\n");

  auto grok = write_ok("grok", {""}, "messages");
  ASSERT_EQ(grok.size(), 1u);
  EXPECT_EQ(grok[0],
            "[models]\ndefault = \"velmora\"\n\n[model.velmora]\nname = \"Velmora\"\n"
            "model = \"velmora/fast\"\nbase_url = \"http://127.0.0.1:9527/v1\"\n"
            "api_key = \"velmora-local-grok\"\napi_backend = \"messages\"\n");

  // The endpoint and model are written twice, under `model` and under the provider, with different
  // member names: base_url and api, api_mode and transport, default and default_model. Parsing
  // first leaves key order and quoting out of the check.
  auto hermes = write_ok("hermes", {""});
  ASSERT_EQ(hermes.size(), 1u);
  auto h = parse_yaml_config(hermes[0]);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, json::parse(R"({
    "model": {"api_key": "velmora-local-hermes", "api_mode": "chat_completions",
              "base_url": "http://127.0.0.1:9527/v1", "default": "velmora/fast",
              "provider": "velmora"},
    "providers": {"velmora": {"api": "http://127.0.0.1:9527/v1", "api_key": "velmora-local-hermes",
                              "default_model": "velmora/fast", "name": "Velmora Model Gateway",
                              "transport": "chat_completions"}}})"));

  // Two files: the provider with its model list, and the roles that point at it. A role is the
  // provider key plus the model id, so `velmora` and `velmora/fast` give `velmora/velmora/fast`.
  auto omp = write_ok("omp", {"", ""}, "messages");
  ASSERT_EQ(omp.size(), 2u);
  auto models = parse_yaml_config(omp[0]);
  auto roles = parse_yaml_config(omp[1]);
  ASSERT_TRUE(models.ok() && roles.ok());
  EXPECT_EQ(*models, json::parse(R"({"providers": {"velmora": {
    "api": "anthropic-messages", "apiKey": "velmora-local-omp",
    "baseUrl": "http://127.0.0.1:9527/v1", "headers": {"x-velmora-agent": "omp"},
    "models": [{"contextWindow": 128000, "id": "velmora/fast", "maxTokens": 8192,
                "name": "Velmora"}]}}})"));
  // These three roles are created even in an empty file. A role such as `plan` is not, but is
  // rewritten where the file has it, as EveryModelSettingNamesTheGateway shows.
  EXPECT_EQ(*roles, json::parse(R"({"modelRoles": {"default": "velmora/velmora/fast",
    "smol": "velmora/velmora/fast", "tiny": "velmora/velmora/fast"}})"));

  auto openclaw = write_ok("openclaw", {""});
  EXPECT_EQ(json::parse(openclaw.at(0)), json::parse(R"({
    "agents": {"defaults": {"model": {"primary": "velmora/velmora/fast"},
                            "models": {"velmora/velmora/fast": {}}}},
    "models": {"providers": {"velmora": {"api": "openai-completions",
      "apiKey": "velmora-local-openclaw", "baseUrl": "http://127.0.0.1:9527/v1",
      "models": [{"contextWindow": 128000, "id": "velmora/fast", "maxTokens": 8192,
                  "name": "Velmora"}]}}}})"));

  // In this format the API choice shows in the npm package, not in an `api` member.
  auto opencode = write_ok("opencode", {""}, "messages");
  EXPECT_EQ(json::parse(opencode.at(0)), json::parse(R"({
    "$schema": "https://opencode.ai/config.json",
    "model": "velmora/velmora/fast",
    "provider": {"velmora": {"models": {"velmora/fast": {"name": "Velmora"}},
      "name": "Velmora", "npm": "@ai-sdk/anthropic",
      "options": {"apiKey": "velmora-local-opencode", "baseURL": "http://127.0.0.1:9527/v1"}}}})"));
}

TEST(AdapterWriters, ApiVariants) {
  EXPECT_EQ(toml_json(write_ok("kimi", {""}, "messages")[0])["providers"]["velmora"]["type"], "anthropic");
  // Anything but "messages" is the Chat Completions variant.
  EXPECT_EQ(toml_json(write_ok("kimi", {""}, "responses")[0])["providers"]["velmora"]["type"], "openai");
  // The requested name is not copied through: `responses` is written as `chat_completions`.
  EXPECT_EQ(toml_json(write_ok("grok", {""}, "responses")[0])["model"]["velmora"]["api_backend"], "chat_completions");
  EXPECT_EQ(json::parse(write_ok("openclaw", {""}, "messages")[0])["models"]["providers"]["velmora"]["api"],
            "anthropic-messages");
  EXPECT_EQ(json::parse(write_ok("opencode", {""}, "chat")[0])["provider"]["velmora"]["npm"],
            "@ai-sdk/openai-compatible");

  struct Row {
    std::string adapter;
    std::vector<std::string> texts;
    std::string message;
  };
  // The Gemini text is not JSON, yet the API message is expected, so the variant is checked before
  // the text is parsed.
  const Row rows[] = {
      {"gemini", {"not json", ""}, "Gemini bridge requires a Chat Completions model"},
      {"hermes", {""}, "This Hermes adapter requires a Chat Completions model"},
  };
  for (const auto& row : rows) {
    auto out = write(row.adapter, row.texts, "messages");
    ASSERT_FALSE(out.ok()) << row.adapter;
    EXPECT_EQ(out.error().message, row.message);
  }
}

TEST(AdapterWriters, Failures) {
  struct Row {
    const char* label;
    std::string adapter;
    std::vector<std::string> texts;
    std::string message;
  };
  // The rows also fix which error wins. For `cursor` the text `{` fails as JSON, while `{}` or no
  // text gets as far as `Unsupported agent`, so parsing comes before the adapter check. Table
  // errors give the last part of the path, as in `Invalid table: velmora` for `providers.velmora`,
  // and an array of tables such as `[[models]]` is refused like a scalar.
  const Row rows[] = {
      {"unknown adapter", "cursor", {"{}"}, "Unsupported agent"},
      {"unknown adapter, no text", "cursor", {}, "Unsupported agent"},
      {"unknown adapter reads JSON first", "cursor", {"{"}, "Invalid JSON configuration"},
      {"gemini, one text", "gemini", {"{}"}, "Missing configuration text for gemini"},
      {"omp, one text", "omp", {""}, "Missing configuration text for omp"},
      {"kimi, no text", "kimi", {}, "Missing configuration text for kimi"},
      {"opencode, no text", "opencode", {}, "Missing configuration text for opencode"},
      {"bad TOML", "kimi", {"a = \n"}, "Invalid TOML configuration"},
      {"bad TOML, grok", "grok", {"[x\n"}, "Invalid TOML configuration"},
      {"bad YAML", "hermes", {"a: [1\n"}, "Invalid YAML configuration"},
      {"bad second YAML", "omp", {"", "a: [1\n"}, "Invalid YAML configuration"},
      {"JSON array", "opencode", {"[]"}, "Configuration must be an object"},
      {"hermes model", "hermes", {"model: gpt\n"}, "Hermes model must be a mapping"},
      {"hermes providers", "hermes", {"providers: [a]\n"}, "Hermes providers must be a mapping"},
      {"kimi providers", "kimi", {"providers = \"x\"\n"}, "Invalid table: providers"},
      {"kimi velmora", "kimi", {"[providers]\nvelmora = 1\n"}, "Invalid table: velmora"},
      {"kimi headers", "kimi", {"[providers.velmora]\ncustom_headers = [1]\n"}, "Invalid table: custom_headers"},
      {"kimi models", "kimi", {"[[models]]\nx = 1\n"}, "Invalid table: models"},
      {"grok models", "grok", {"models = 3\n"}, "Invalid table: models"},
      {"grok model", "grok", {"model = \"x\"\n"}, "Invalid table: model"},
  };
  for (const auto& row : rows) {
    auto out = write(row.adapter, row.texts);
    ASSERT_FALSE(out.ok()) << row.label;
    EXPECT_EQ(out.error().message, row.message) << row.label;
  }
  // A model name that would inject a variable into Gemini's .env.
  auto injected = write("gemini", {"", ""}, "chat_completions", "m\nGEMINI_API_KEY=stolen");
  // A .env has one assignment per line, so a line break in the name would start a second variable.
  // TOML can escape it, which is why the same kind of name is accepted for Kimi below.
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error().message, "Model name cannot contain a line break");
  // Elsewhere the name is escaped by the format's writer and reads back whole.
  auto odd = write("kimi", {""}, "chat_completions", "m\n\"]\n[x]");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(toml_json((*odd)[0])["models"]["velmora"]["model"], "m\n\"]\n[x]");

  auto bad = write("kimi", {"a = \n"});
  ASSERT_FALSE(bad.ok());
  // The outer message is the general one from the table above; the parser's own message, with the
  // line number, hangs on `cause`. ASSERT, because the pointer is followed next.
  ASSERT_NE(bad.error().cause, nullptr);
  EXPECT_NE(bad.error().cause->message.find("line 1"), std::string::npos);
  // A null under `model` is replaced rather than refused.
  EXPECT_TRUE(write("hermes", {"model: null\nproviders: ~\n"}).ok());
}

// The expected text is built from the fixture by three edits, so any other changed byte, in a
// comment or a blank line included, fails the comparison.
TEST(AdapterWriters, KimiKeepsCommentsAndOtherProvidersByteForByte) {
  const std::string before = read_fixture("kimi/config.troopai.toml");
  auto out = write_ok("kimi", {before});
  ASSERT_EQ(out.size(), 1u);
  std::string expected = replace_once(before, "default_model = \"kimi-code/k3\"", "default_model = \"velmora\"");
  // The new provider goes ahead of this models table and the new model ahead of `[thinking]`, not
  // at the end of the file. Each block ends in a blank line to keep it apart from the header that
  // follows.
  expected = insert_before(expected, "[models.\"kimi-code/k3\"]",
                           "[providers.velmora]\ntype = \"openai\"\n"
                           "base_url = \"http://127.0.0.1:9527/v1\"\napi_key = \"velmora-local-kimi\"\n\n"
                           "[providers.velmora.custom_headers]\nx-velmora-agent = \"kimi\"\n\n");
  expected = insert_before(expected, "[thinking]",
                           "[models.velmora]\nprovider = \"velmora\"\nmodel = \"velmora/fast\"\n"
                           "max_context_size = 128000\n\n");
  EXPECT_EQ(out[0], expected);
  EXPECT_EQ(toml_json(out[0])["providers"]["managed:kimi-code"]["base_url"], "https://api.kimi.com/coding/v1");
}

TEST(AdapterWriters, GrokKeepsUserModelsAndReplacesTheDefaultInPlace) {
  const std::string before = read_fixture("grok/config.phall1.toml");
  auto out = write_ok("grok", {before});
  ASSERT_EQ(out.size(), 1u);
  std::string expected = replace_once(before, "default = \"chatgpt-gpt-5.6-sol\"", "default = \"velmora\"");
  // The new table is placed ahead of the existing `[models]` header, whereas in an empty file
  // `[models]` is written first.
  expected = insert_before(expected, "[models]\n",
                           "[model.velmora]\nname = \"Velmora\"\nmodel = \"velmora/fast\"\n"
                           "base_url = \"http://127.0.0.1:9527/v1\"\napi_key = \"velmora-local-grok\"\n"
                           "api_backend = \"chat_completions\"\n\n");
  EXPECT_EQ(out[0], expected);
}

// TOML does not let a later header add to an inline table or reopen one made by dotted keys, so
// new entries must take the form already in the file. In the first row `velmora` goes inside the
// braces of `providers`, but `models` is absent and gets an ordinary table. In the dotted row the
// old provider is replaced on its line, `x` stays, and the missing members follow as dotted lines.
TEST(AdapterWriters, InlineAndDottedTablesAreEditedInTheirOwnForm) {
  struct Row {
    const char* label;
    std::string adapter, before, after;
  };
  const Row rows[] = {
      {"kimi, inline providers", "kimi", "default_model = \"k\" # mine\nproviders = { k = { type = \"kimi\" } }\n",
       "default_model = \"velmora\" # mine\nproviders = { k = { type = \"kimi\" }, velmora = { type = "
       "\"openai\", base_url = \"http://127.0.0.1:9527/v1\", api_key = \"velmora-local-kimi\", "
       "custom_headers = { x-velmora-agent = \"kimi\" } } }\n\n[models.velmora]\nprovider = "
       "\"velmora\"\nmodel = \"velmora/fast\"\nmax_context_size = 128000\n"},
      {"kimi, dotted models", "kimi",
       "default_model = \"velmora\"\nmodels.velmora.provider = \"old\"\nmodels.velmora.x = 1\n",
       "default_model = \"velmora\"\nmodels.velmora.provider = \"velmora\"\nmodels.velmora.x = 1\n"
       "models.velmora.model = \"velmora/fast\"\nmodels.velmora.max_context_size = 128000\n\n"
       "[providers.velmora]\ntype = \"openai\"\nbase_url = \"http://127.0.0.1:9527/v1\"\n"
       "api_key = \"velmora-local-kimi\"\n\n[providers.velmora.custom_headers]\n"
       "x-velmora-agent = \"kimi\"\n"},
      {"grok, dotted default and inline model", "grok",
       "models.default = \"mine\"\nmodel = { mine = { model = \"m\" } }\n",
       "models.default = \"velmora\"\nmodel = { mine = { model = \"m\" }, velmora = { name = "
       "\"Velmora\", model = \"velmora/fast\", base_url = \"http://127.0.0.1:9527/v1\", api_key = "
       "\"velmora-local-grok\", api_backend = \"chat_completions\" } }\n"},
  };
  for (const auto& row : rows) {
    auto out = write_ok(row.adapter, {row.before});
    ASSERT_EQ(out.size(), 1u) << row.label;
    EXPECT_EQ(out[0], row.after) << row.label;
    // Equal text would prove little if the expected string were itself bad TOML, so the result is
    // parsed as well.
    EXPECT_TRUE(validate_toml(out[0]).ok()) << row.label;
  }
}

TEST(AdapterWriters, GeminiEnvDropsOnlyTheGatewayVariables) {
  // Names are matched whole, without the spaces around them: GEMINI_MODEL goes but GEMINI_MODELS
  // stays. An `export` prefix or a missing `=` does not save a line. `LAST=2` has no line end, so
  // one must be added or the first gateway line would join it. CR LF becomes LF throughout.
  const std::string env =
      "# keys\r\nexport GEMINI_API_KEY=old\r\nOTHER=1\r\n  GEMINI_MODEL = gemini-pro\r\n\r\n"
      "GEMINI_MODELS=keep\r\nGOOGLE_GEMINI_BASE_URL\r\nLAST=2";
  auto out = write_ok("gemini", {"{\"model\": {\"name\": \"x\", \"keep\": 1}}", env});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1],
            "# keys\nOTHER=1\n\nGEMINI_MODELS=keep\nLAST=2\nGEMINI_API_KEY=velmora-local-gemini\n"
            "GEMINI_MODEL=velmora/fast\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9527\n");
  // `keep` survives because the settings are merged into the model object, not written over it.
  EXPECT_EQ(json::parse(out[0])["model"], json::parse(R"({"name": "velmora/fast", "keep": 1})"));
  // The real CR LF template comes back with LF ends and its GEMINI_API_KEY line replaced.
  auto real = write_ok("gemini", {"", read_fixture("gemini/env.geminikit.env")});
  EXPECT_EQ(real[1].find('\r'), std::string::npos);
  EXPECT_EQ(real[1].find("GEMINI_API_KEY=\n"), std::string::npos);
}

// The binding reader prefers velmora_default_binding, then the x-velmora-binding header, over the
// default model, so an old `fast` left here would be reported in place of the model just written.
TEST(AdapterWriters, HermesDropsTheBindingWritersKeys) {
  auto out = write_ok("hermes", {"providers:\n  velmora:\n    models: {a: {name: A}}\n"
                                 "    velmora_default_binding: fast\n    extra_headers:\n"
                                 "      x-velmora-binding: fast\n      x-velmora-agent: hermes\n"
                                 "      x-other: keep\n  other:\n    api: x\n"});
  auto doc = parse_yaml_config(out.at(0));
  ASSERT_TRUE(doc.ok());
  const json& velmora = (*doc)["providers"]["velmora"];
  EXPECT_EQ(velmora["extra_headers"], json::parse(R"({"x-other": "keep"})"));
  EXPECT_FALSE(velmora.contains("models"));
  EXPECT_FALSE(velmora.contains("velmora_default_binding"));
  EXPECT_EQ((*doc)["providers"]["other"], json::parse(R"({"api": "x"})"));
}

// A user's key of 960 bytes in a literal block, whose line breaks make it
// longer than an implicit key may be once written: the file connects, and
// connects again over what the first connect wrote.
TEST(AdapterWriters, HermesWithAKeyPastTheImplicitLimitConnectsAgain) {
  // An explicit key, `?` with a literal block. Each line gives 7 letters and a line break, so 120
  // of them make 960 bytes. With each break escaped as two characters that becomes 120 times 9, or
  // 1080, past the 1024 characters that YAML allows for an implicit key.
  std::string key_block = "? |\n";
  for (int i = 0; i < 120; ++i) key_block += "  xxxxxxx\n";
  const std::string text = read_fixture("hermes/config.g-ohara.yaml") + key_block + ": kept\n";
  Result<json> before = parse_yaml_config(text);
  ASSERT_TRUE(before.ok()) << before.error().full_message();
  auto first = write_ok("hermes", {text});
  ASSERT_EQ(first.size(), 1u);
  auto second = write_ok("hermes", {first[0]});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], first[0]);
  Result<json> after = parse_yaml_config(second[0]);
  ASSERT_TRUE(after.ok()) << after.error().full_message();
  std::string key;
  // The literal block drops the two-space indent and keeps the final line break, so the key ends
  // in one.
  for (int i = 0; i < 120; ++i) key += "xxxxxxx\n";
  EXPECT_EQ((*after)[key], "kept");
}

TEST(AdapterWriters, OpenClawKeepsOtherProvidersAndListsOneModel) {
  const std::string before = read_fixture("openclaw/openclaw.vegerot.json");
  auto original = parse_json_config(before);
  ASSERT_TRUE(original.ok());
  // Written twice, so that a model list which is appended to and not replaced would show two
  // entries.
  auto twice = write_ok("openclaw", write_ok("openclaw", {before}));
  json doc = json::parse(twice.at(0));
  EXPECT_EQ(doc["models"]["providers"]["volcengine"], (*original)["models"]["providers"]["volcengine"]);
  EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "velmora/velmora/fast");
  EXPECT_EQ(doc["agents"]["defaults"]["model"]["fallbacks"], (*original)["agents"]["defaults"]["model"]["fallbacks"]);
  EXPECT_EQ(doc["models"]["providers"]["velmora"]["models"].size(), 1u);
}

TEST(AdapterWriters, OpenCodeJsoncComesBackAsPlainSortedJson) {
  auto out = write_ok("opencode", {read_fixture("opencode/opencode.kardbord.jsonc")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].find("// File system navigation"), std::string::npos);
  EXPECT_NE(out[0].back(), '\n');
  json doc = json::parse(out[0]);  // plain JSON: no comments or trailing commas
  // Rendering the parsed document must give the same text, which fixes the layout and the key
  // order: nlohmann/json keeps object members sorted by name by default.
  EXPECT_EQ(render_json_config(doc), out[0]);
  EXPECT_EQ(doc["model"], "velmora/velmora/fast");
  EXPECT_TRUE(doc["provider"].contains("openrouter"));
}

// While connected, every model an OpenCode-format agent or OMP asks for is the
// gateway's, and OpenCode's provider lists let the gateway's provider load.
TEST(AdapterWriters, EveryModelSettingNamesTheGateway) {
  struct Row {
    const char* label;
    std::string adapter;
    std::string before;
    json expected;  // the members that the row is about, after the writer
  };
  const char* ref = "velmora/velmora/fast";
  // A small_model that already starts with `velmora/` keeps its own choice, here `cheap`; one from
  // another provider is replaced, and a value that is not a string is left. The gateway is added
  // to enabled_providers unless it is there, and each `velmora` in disabled_providers is removed,
  // here two. A missing `$schema` is supplied, and kilo gets a different one from opencode.
  const Row rows[] = {
      {"small model of another provider",
       "opencode",
       R"({"small_model": "anthropic/claude-haiku-4-5"})",
       {{"small_model", ref}}},
      {"small model of the gateway",
       "opencode",
       R"({"small_model": "velmora/velmora/cheap"})",
       {{"small_model", "velmora/velmora/cheap"}}},
      {"small model not a name", "opencode", R"({"small_model": 3})", {{"small_model", 3}}},
      {"no small model", "opencode", "{}", {{"$schema", "https://opencode.ai/config.json"}}},
      {"enabled providers",
       "opencode",
       R"({"enabled_providers": ["openrouter"]})",
       {{"enabled_providers", {"openrouter", "velmora"}}}},
      {"enabled already",
       "opencode",
       R"({"enabled_providers": ["velmora", "x"]})",
       {{"enabled_providers", {"velmora", "x"}}}},
      {"disabled providers",
       "opencode",
       R"({"disabled_providers": ["velmora", "x", "velmora"]})",
       {{"disabled_providers", {"x"}}}},
      {"the user's schema",
       "opencode",
       R"({"$schema": "https://example.com/s.json"})",
       {{"$schema", "https://example.com/s.json"}}},
      {"kilo's schema",
       "kilo",
       R"({"small_model": "openai/gpt-5-nano"})",
       {{"$schema", "https://app.kilo.ai/config.json"}, {"small_model", ref}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const json doc = json::parse(write_ok(row.adapter, {row.before}).at(0));
    for (const auto& [key, value] : row.expected.items()) EXPECT_EQ(doc[key], value) << key;
    EXPECT_EQ(doc["model"], ref);
  }

  // `plan` is replaced whole, its `:xhigh` suffix included, and so is `custom`. `smol` already
  // points at the gateway and stays on `cheap`. `odd` is a mapping and not a model name, so it is
  // left alone. The missing default and tiny are added.
  const std::string roles =
      "modelRoles:\n  plan: anthropic/claude-opus-5:xhigh\n  smol: velmora/velmora/cheap\n"
      "  custom: openai/gpt-5\n  odd:\n    a: 1\n";
  const auto omp = write_ok("omp", {"", roles});
  const json written = parse_yaml_config(omp.at(1)).value()["modelRoles"];
  EXPECT_EQ(written, json::parse(R"({"default": "velmora/velmora/fast", "plan": "velmora/velmora/fast",
    "smol": "velmora/velmora/cheap", "tiny": "velmora/velmora/fast", "custom": "velmora/velmora/fast",
    "odd": {"a": 1}})"));
}

// Applying a writer to its own output changes nothing, for every format, from
// an empty file and from a real one, in both API variants.
TEST(AdapterWriters, EveryFormatIsIdempotent) {
  // `fixture` has one file per text that the adapter takes, in the writer's order; its length also
  // sets how many empty texts the empty run passes.
  struct Format {
    std::string adapter;
    std::vector<std::string> fixture;
  };
  const Format formats[] = {
      {"gemini", {"gemini/settings.nijaru.json", "gemini/env.geminikit.env"}},
      {"hermes", {"hermes/config.channingwalton.yaml"}},
      {"omp", {"omp/models.phatblat.yml", "omp/config.phatblat.yml"}},
      {"openclaw", {"openclaw/openclaw.james-bao.json"}},
      {"opencode", {"opencode/opencode.cnife.jsonc"}},
      {"opencode", {"opencode/opencode.kardbord.jsonc"}},
      {"kilo", {"opencode/opencode.nijaru.json"}},
      {"kimi", {"kimi/config.kimi-cli-docs.toml"}},
      {"grok", {"grok/config.phatblat.toml"}},
  };
  for (const auto& format : formats) {
    for (bool from_fixture : {false, true}) {
      for (std::string api : {"chat_completions", "messages"}) {
        SCOPED_TRACE(format.adapter + (from_fixture ? " fixture " : " empty ") + api);
        std::vector<std::string> texts;
        for (const auto& f : format.fixture) texts.push_back(from_fixture ? read_fixture(f) : "");
        auto first = write(format.adapter, texts, api);
        // Gemini and Hermes refuse the Messages variant, so there is no output to apply again. The
        // check works in both directions: a refusal that stopped happening would fail too, and
        // `*first` is read only past the `continue`.
        const bool refused = api == "messages" && (format.adapter == "gemini" || format.adapter == "hermes");
        ASSERT_EQ(first.ok(), !refused);
        if (refused) continue;
        auto second = write(format.adapter, *first, api);
        ASSERT_TRUE(second.ok()) << second.error().full_message();
        EXPECT_EQ(*second, *first);
        if (format.adapter == "kimi" || format.adapter == "grok") {
          // Output that is stable but malformed would pass the comparison above, so the TOML is
          // also parsed.
          EXPECT_TRUE(validate_toml((*first)[0]).ok());
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::agents
