/*
 * Turns provider entries from two sources into import candidates: single rows holding a JSON
 * settings string, and a whole JSON document with a provider list. For rows, the app type decides
 * whether the settings are read as TOML inside JSON or as a map of environment names, and an
 * unusable row gives no candidate. For the document, unusable entries are counted as skipped while
 * the rest still import, and only text that fails to parse is an error. Both routes apply the same
 * URL rules and derive ids by hashing a prefix joined to the entry's own id.
 */
#include "config/import/source_entries.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"

namespace velmora::config {
namespace {

using nlohmann::json;

// The TOML goes in as a string value inside the JSON. With the default null, "auth" is left out
// altogether rather than written as null, which covers settings that lack it.
std::string codex_settings(const std::string& toml, const json& auth = nullptr) {
  json settings{{"config", toml}};
  if (!auth.is_null()) settings["auth"] = auth;
  return settings.dump();
}

// model_provider names the table to read, here [model_providers.acme]. The slash at the end of the
// URL shows that the stored form is trimmed.
const std::string kCodexToml =
    "model_provider = \"acme\"\nmodel = \"gpt-5\"\n"
    "[model_providers.acme]\nbase_url = \"https://api.acme.example/v1/\"\n";

TEST(CcSwitchRow, CodexReadsTheActiveProviderTable) {
  const auto candidate =
      ccswitch_row_candidate("p1", "codex", "Acme", codex_settings(kCodexToml, {{"OPENAI_API_KEY", " sk-auth "}}));
  ASSERT_TRUE(candidate.has_value());
  // The app type is part of the hashed text, so equal row ids under different app types give
  // different import ids.
  EXPECT_EQ(candidate->provider.id, "import-ccswitch-" + sha256_hex("codex:p1"));
  EXPECT_EQ(candidate->provider.base_url, "https://api.acme.example/v1");
  EXPECT_EQ(candidate->provider.api_type, "chat_completions");
  EXPECT_EQ(candidate->provider.test_model, "gpt-5");
  EXPECT_EQ(candidate->provider.name, "Acme");
  EXPECT_EQ(candidate->api_key, "sk-auth");
}

TEST(CcSwitchRow, CodexKeyPrecedence) {
  // The token line must come last: in TOML a key belongs to the table header above it, so here it
  // lands in the acme table.
  const auto with_token = [](const std::string& token_line) {
    return "model_provider = \"acme\"\n[model_providers.acme]\nbase_url = \"https://a.example\"\n" + token_line;
  };
  const json auth{{"OPENAI_API_KEY", "sk-auth"}};
  // A bearer token of type string decides the key. The number 5 is ignored and the auth key is
  // used instead. When neither source holds a string, the entry still imports, with an empty key.
  const std::pair<std::string, std::string> rows[] = {
      {codex_settings(with_token("experimental_bearer_token = \"sk-toml\"\n"), auth), "sk-toml"},
      // An empty bearer token still wins: the entry imports without a key.
      {codex_settings(with_token("experimental_bearer_token = \"\"\n"), auth), ""},
      {codex_settings(with_token("experimental_bearer_token = 5\n"), auth), "sk-auth"},
      {codex_settings(with_token(""), auth), "sk-auth"},
      {codex_settings(with_token(""), {{"OPENAI_API_KEY", 7}}), ""},
      {codex_settings(with_token("")), ""},
  };
  for (const auto& [settings, key] : rows) {
    const auto candidate = ccswitch_row_candidate("p", "codex", "n", settings);
    ASSERT_TRUE(candidate.has_value()) << settings;
    EXPECT_EQ(candidate->api_key, key) << settings;
    // These TOML texts have no model line, which leaves the test model empty instead of refusing
    // the row.
    EXPECT_EQ(candidate->provider.test_model, "") << settings;
  }
}

TEST(CcSwitchRow, ClaudeKeyPrecedenceAndModel) {
  const auto env_row = [](const json& env) { return json{{"env", env}}.dump(); };
  const json base{{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}};
  // Unlike the codex bearer token, a blank auth token does not win: " \t " falls through to the
  // API key, which is then trimmed to "key". A token of the wrong type falls through as well.
  const std::pair<json, std::string> rows[] = {
      {{{"ANTHROPIC_AUTH_TOKEN", "tok"}, {"ANTHROPIC_API_KEY", "key"}}, "tok"},
      {{{"ANTHROPIC_AUTH_TOKEN", " \t "}, {"ANTHROPIC_API_KEY", " key "}}, "key"},
      {{{"ANTHROPIC_AUTH_TOKEN", 3}, {"ANTHROPIC_API_KEY", "key"}}, "key"},
      {{{"ANTHROPIC_AUTH_TOKEN", ""}}, ""},
  };
  for (const auto& [keys, expected] : rows) {
    // Starts from a fresh copy for each row, so that keys from an earlier row cannot leak into
    // this one.
    json env = base;
    env.update(keys);
    // Both app types read the same settings alike; the difference shows up only in the hashed id.
    for (const char* app_type : {"claude", "claude-desktop"}) {
      const auto candidate = ccswitch_row_candidate("7", app_type, "C", env_row(env));
      ASSERT_TRUE(candidate.has_value()) << env.dump();
      EXPECT_EQ(candidate->api_key, expected) << env.dump();
      EXPECT_EQ(candidate->provider.api_type, "messages");
      EXPECT_EQ(candidate->provider.id, "import-ccswitch-" + sha256_hex(std::string(app_type) + ":7"));
    }
  }
  json env = base;
  env["ANTHROPIC_MODEL"] = "claude-x";
  EXPECT_EQ(ccswitch_row_candidate("7", "claude", "C", env_row(env))->provider.test_model, "claude-x");
}

TEST(CcSwitchRow, UnusableRowsGiveNoCandidate) {
  // Each row breaks one step on the way to a URL: the outer JSON, the embedded TOML, the choice of
  // active table, the type of base_url, or the URL rules. A lone table is not picked when
  // model_provider is absent.
  const std::pair<const char*, std::string> rows[] = {
      {"settings_not_json", "{not json"},
      {"claude_without_base_url", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t"}})"},
      {"claude_base_url_not_text", R"({"env":{"ANTHROPIC_BASE_URL":1}})"},
      {"codex_toml_broken", codex_settings("model_provider = ")},
      {"codex_config_missing", R"({"auth":{}})"},
      {"codex_active_provider_missing", codex_settings("[model_providers.acme]\nbase_url = \"https://a.example\"\n")},
      {"codex_active_table_missing",
       codex_settings("model_provider = \"other\"\n[model_providers.acme]\nbase_url = \"https://a.example\"\n")},
      {"codex_base_url_not_text", codex_settings("model_provider = \"acme\"\n[model_providers.acme]\nbase_url = 1\n")},
      {"codex_plain_http",
       codex_settings("model_provider = \"a\"\n[model_providers.a]\nbase_url = \"http://a.example\"\n")},
  };
  for (const auto& [label, settings] : rows) {
    // The label's prefix selects the reader, so a new row meant for the codex reader needs a label
    // that starts with "codex".
    const char* app_type = std::string(label).starts_with("codex") ? "codex" : "claude";
    EXPECT_FALSE(ccswitch_row_candidate("1", app_type, "n", settings).has_value()) << label;
  }
  // The settings would do for "claude", so these two fail on the app type alone. It is matched
  // exactly, including case.
  EXPECT_FALSE(ccswitch_row_candidate("1", "gemini", "n", R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example"}})"));
  EXPECT_FALSE(ccswitch_row_candidate("1", "Claude", "n", R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example"}})"));
}

TEST(PellwickDocument, EntriesDefaultsAndTestModels) {
  // Three of the six entries are skipped: the gemini kind, plain HTTP to a non-local host, and the
  // string that is no object. The last object has no id, a blank apiBase and a model that is not
  // text, yet it imports because defaults fill in.
  const json document = json::parse(R"({
    "defaultModel": "p2/gpt-4.1",
    "providers": [
      {"kind": "anthropic", "id": "p1", "name": "Claude", "apiKey": " ak ", "models": ["claude-a", "claude-b"]},
      {"kind": "openai", "id": "p2", "name": "", "apiBase": "https://openrouter.ai/api/v1", "apiKey": "ok",
       "models": ["m1"]},
      {"kind": "gemini", "id": "p3", "apiBase": "https://g.example"},
      {"kind": "openai", "id": "p4", "apiBase": "http://example.com"},
      {"kind": "openai", "apiBase": " ", "models": [5]},
      "not an object"
    ]})");
  Result<SourceCandidates> read = pellwick_document_candidates(document.dump());
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->skipped, 3u);
  ASSERT_EQ(read->candidates.size(), 3u);

  const config::Provider& anthropic = read->candidates[0].provider;
  EXPECT_EQ(anthropic.id, "import-pellwick-" + sha256_hex("models:p1"));
  EXPECT_EQ(anthropic.base_url, "https://api.anthropic.com");
  EXPECT_EQ(anthropic.api_type, "messages");
  // The default model is prefixed for p2, so p1 takes the first of its own models.
  EXPECT_EQ(anthropic.test_model, "claude-a");
  EXPECT_EQ(read->candidates[0].api_key, "ak");

  const config::Provider& openrouter = read->candidates[1].provider;
  EXPECT_EQ(openrouter.kind, config::ProviderKind::openrouter);
  EXPECT_EQ(openrouter.base_url, "https://openrouter.ai/api");
  // "p2/gpt-4.1" starts with this entry's id and a slash; the rest, "gpt-4.1", beats its own "m1".
  EXPECT_EQ(openrouter.test_model, "gpt-4.1");
  EXPECT_EQ(openrouter.name, "Imported provider");
  EXPECT_EQ(openrouter.api_type, "chat_completions");

  const config::Provider& no_id = read->candidates[2].provider;
  // A missing id is hashed as empty text after the prefix, so entries without an id from this
  // source would share one import id.
  EXPECT_EQ(no_id.id, "import-pellwick-" + sha256_hex("models:"));
  EXPECT_EQ(no_id.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(no_id.test_model, "");
}

TEST(PellwickDocument, DefaultModelNeedsTheWholePrefixAndMore) {
  const auto test_model = [](const char* default_model) {
    json document{{"defaultModel", default_model},
                  {"providers", json::array({{{"kind", "openai"}, {"id", "p"}, {"models", {"first"}}}})}};
    return pellwick_document_candidates(document.dump())->candidates.at(0).provider.test_model;
  };
  // Only the leading "p/" is cut, so "p/a/b" gives "a/b" with its inner slash. "p/" leaves nothing
  // and falls back to the first model, as do a longer id, a bare id and a different case.
  const std::pair<const char*, const char*> rows[] = {
      {"p/x", "x"}, {"p/a/b", "a/b"}, {"p/", "first"}, {"pp/x", "first"}, {"p", "first"}, {"P/x", "first"},
  };
  for (const auto& [default_model, expected] : rows) EXPECT_EQ(test_model(default_model), expected) << default_model;
}

TEST(PellwickDocument, ShapeErrors) {
  Result<SourceCandidates> broken = pellwick_document_candidates("{\"providers\": [");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "Invalid Pellwick provider configuration");
  // Valid JSON of the wrong shape is read as having no providers: no error, and nothing counted as
  // skipped.
  for (const char* text : {R"({})", R"({"providers":{}})", R"([1])"}) {
    Result<SourceCandidates> read = pellwick_document_candidates(text);
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_TRUE(read->candidates.empty()) << text;
    EXPECT_EQ(read->skipped, 0u) << text;
  }
}

}  // namespace
}  // namespace velmora::config
