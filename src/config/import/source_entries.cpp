/*
 * Converts the settings that two other tools store into provider candidates. Each entry point
 * parses its JSON once, picks the base URL, key and name by member path, and hands them to
 * build_imported_provider, which decides whether the entry is usable. Only then are api_type and
 * test_model filled in, because that function leaves them empty. Missing members and members of
 * the wrong type read as absent and raise no error.
 */
#include "config/import/source_entries.h"

#include <initializer_list>
#include <string>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace velmora::config {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kAnthropicDefaultBase = "https://api.anthropic.com";
constexpr std::string_view kOpenAiDefaultBase = "https://api.openai.com/v1";

// With exceptions turned off, the parser reports bad text as a discarded value, which becomes
// nullopt here.
std::optional<Json> parse_json(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The value at the object path `keys` (a JSON pointer of member names), or null.
const Json* member_at(const Json& root, std::initializer_list<std::string_view> keys) {
  // The result points into `root` and is valid only as long as `root` is. A member that is present
  // but JSON null gives a pointer to that null value, not nullptr.
  const Json* value = &root;
  for (const std::string_view key : keys) {
    // Checked before each step: for {"auth": "x"} and the path auth, OPENAI_API_KEY, the second
    // step meets a string and the lookup ends with nullptr.
    if (!value->is_object()) return nullptr;
    const auto it = value->find(key);
    if (it == value->end()) return nullptr;
    value = &*it;
  }
  return value;
}

// The string at `keys`, or none when it is missing or not a string.
std::optional<std::string> string_at(const Json& root, std::initializer_list<std::string_view> keys) {
  const Json* value = member_at(root, keys);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Missing, not a string and empty all come back as ""; use string_at where the difference matters.
std::string text_at(const Json& root, std::initializer_list<std::string_view> keys) {
  return string_at(root, keys).value_or(std::string());
}

std::optional<ImportedProvider> codex_candidate(const Json& settings, std::string_view identity,
                                                std::string_view name) {
  // A row without a config text parses as an empty TOML document, and then fails at the missing
  // model_provider.
  const std::string config_text = text_at(settings, {"config"});
  toml::table document;
  try {
    document = toml::parse(config_text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const std::optional<std::string> active = document["model_provider"].value<std::string>();
  if (!active) return std::nullopt;
  // Looking up an absent key in toml++ yields an empty view, so the chain needs no checks in
  // between and as_table gives nullptr. With model_provider = "corp", this is the table
  // [model_providers.corp].
  const toml::table* provider_table = document["model_providers"][*active].as_table();
  if (provider_table == nullptr) return std::nullopt;
  const std::optional<std::string> base_url = (*provider_table)["base_url"].value<std::string>();
  if (!base_url) return std::nullopt;
  // A bearer token given in the TOML wins, even an empty one.
  std::string key;
  if (const auto token = (*provider_table)["experimental_bearer_token"].value<std::string>()) {
    key = *token;
  } else {
    key = text_at(settings, {"auth", "OPENAI_API_KEY"});
  }
  std::optional<ImportedProvider> candidate = build_imported_provider(kCcSwitchSource, identity, name, *base_url, key);
  if (!candidate) return std::nullopt;
  candidate->provider.api_type = "chat_completions";
  candidate->provider.test_model = document["model"].value<std::string>().value_or(std::string());
  return candidate;
}

// A row without ANTHROPIC_BASE_URL gives no candidate: the empty text is refused by
// build_imported_provider, and no default address is put in its place as is done for Pellwick
// entries.
std::optional<ImportedProvider> claude_candidate(const Json& settings, std::string_view identity,
                                                 std::string_view name) {
  const std::string base_url = text_at(settings, {"env", "ANTHROPIC_BASE_URL"});
  std::string key = text_at(settings, {"env", "ANTHROPIC_AUTH_TOKEN"});
  if (is_blank(key)) key = text_at(settings, {"env", "ANTHROPIC_API_KEY"});
  std::optional<ImportedProvider> candidate = build_imported_provider(kCcSwitchSource, identity, name, base_url, key);
  if (!candidate) return std::nullopt;
  candidate->provider.api_type = "messages";
  candidate->provider.test_model = text_at(settings, {"env", "ANTHROPIC_MODEL"});
  return candidate;
}

// For entry id "p1", a defaultModel of "p1/org/m" gives "org/m", since only the first prefix is
// cut. The "/" in the prefix keeps "p10/m" from matching, and the size check sends a bare "p1/" on
// to the model list. From that list only the first element is considered; if it is not a string,
// the result is empty.
std::string pellwick_test_model(const Json& document, const Json& entry, const std::string& entry_id) {
  const std::string default_model = text_at(document, {"defaultModel"});
  const std::string prefix = entry_id + "/";
  if (default_model.starts_with(prefix) && default_model.size() > prefix.size()) {
    return default_model.substr(prefix.size());
  }
  const Json* models = member_at(entry, {"models"});
  if (models != nullptr && models->is_array() && !models->empty() && (*models)[0].is_string()) {
    return (*models)[0].get<std::string>();
  }
  return {};
}

}  // namespace

std::optional<ImportedProvider> ccswitch_row_candidate(std::string_view id, std::string_view app_type,
                                                       std::string_view name, std::string_view settings_config) {
  const std::optional<Json> settings = parse_json(settings_config);
  if (!settings) return std::nullopt;
  // The app_type keeps rows with the same id apart: "codex:7" and "claude:7" hash to different
  // provider ids.
  const std::string identity = std::string(app_type) + ":" + std::string(id);
  if (app_type == "codex") return codex_candidate(*settings, identity, name);
  if (app_type == "claude" || app_type == "claude-desktop") return claude_candidate(*settings, identity, name);
  return std::nullopt;
}

Result<SourceCandidates> pellwick_document_candidates(std::string_view document_text) {
  const std::optional<Json> document = parse_json(document_text);
  if (!document) return make_error("Invalid Pellwick provider configuration");
  SourceCandidates out;
  const Json* providers = member_at(*document, {"providers"});
  // Valid JSON without a `providers` array counts as a source with no entries, not as an error.
  if (providers == nullptr || !providers->is_array()) return out;
  for (const Json& entry : *providers) {
    // An element that is not an object has no kind, so it is counted as skipped. Candidates and
    // skipped together add up to the length of the array.
    const std::string kind = text_at(entry, {"kind"});
    if (kind != "anthropic" && kind != "openai") {
      ++out.skipped;
      continue;
    }
    const std::string entry_id = text_at(entry, {"id"});
    std::string base_url = text_at(entry, {"apiBase"});
    // Only a blank apiBase is replaced by the default. One that is present but unusable makes the
    // entry skipped.
    if (is_blank(base_url)) {
      base_url = std::string(kind == "anthropic" ? kAnthropicDefaultBase : kOpenAiDefaultBase);
    }
    std::optional<ImportedProvider> candidate = build_imported_provider(
        kPellwickSource, "models:" + entry_id, text_at(entry, {"name"}), base_url, text_at(entry, {"apiKey"}));
    if (!candidate) {
      ++out.skipped;
      continue;
    }
    candidate->provider.test_model = pellwick_test_model(*document, entry, entry_id);
    candidate->provider.api_type = kind == "anthropic" ? "messages" : "chat_completions";
    out.candidates.push_back(std::move(*candidate));
  }
  return out;
}

}  // namespace velmora::config
