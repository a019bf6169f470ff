/*
 * Finds the gateway model an agent is set to use by parsing its configuration texts and looking up
 * fixed paths in them. read_binding picks the format by agent id and collects a binding and a base
 * URL; adapter_binding_from_texts then keeps the binding only if the URL points at the local
 * gateway. Parse errors, missing members and values of the wrong type all end as "no binding", so
 * callers cannot tell them apart.
 */
#include "agents/formats/adapter_binding.h"

#include <nlohmann/json.hpp>

#include "agents/formats/config_text.h"
#include "agents/formats/toml_value.h"
#include "config/records/virtual_names.h"

namespace velmora::agents {
namespace {

using nlohmann::json;

constexpr std::string_view kLocalGateway = "http://127.0.0.1:";
constexpr std::string_view kGeminiBaseUrlLine = "GOOGLE_GEMINI_BASE_URL=";

// The string at `path` (member names, no escaping needed), or none.
std::optional<std::string> text_at(const json& value, std::initializer_list<std::string_view> path) {
  const json* node = &value;
  for (std::string_view key : path) {
    if (!node->is_object()) return std::nullopt;
    const auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

// A name that parse_virtual_name does not accept gives none, so an agent set to another provider's
// model reports no binding even while the gateway's provider entry is still in its file.
std::optional<std::string> without_gateway_prefix(std::optional<std::string> model) {
  if (!model) return std::nullopt;
  const auto parsed = config::parse_virtual_name(*model);
  if (!parsed) return std::nullopt;
  return std::string(parsed->binding);
}

std::optional<json> parsed(Result<json> value) {
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// The first line that begins with exactly this name and "=" wins, and the rest is returned without
// trimming or unquoting. write_gemini_env writes its line in that form.
std::optional<std::string> gemini_base_url(std::string_view env_text) {
  while (!env_text.empty()) {
    const std::size_t end = env_text.find('\n');
    std::string_view line = env_text.substr(0, end);
    env_text = end == std::string_view::npos ? std::string_view() : env_text.substr(end + 1);
    // A '\r' is dropped only as part of a "\r\n" ending; on a last line without '\n' it stays in
    // the value.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kGeminiBaseUrlLine)) return std::string(line.substr(kGeminiBaseUrlLine.size()));
  }
  return std::nullopt;
}

// What one format yielded before the gateway check; either member may be absent, and
// adapter_binding_from_texts then gives none.
struct Reading {
  std::optional<std::string> binding;
  std::optional<std::string> base_url;
};

Reading hermes_reading(const json& doc) {
  Reading out;
  out.base_url = text_at(doc, {"model", "base_url"});
  if (!out.base_url) return out;
  // Both conditions are needed before the gateway's own keys count: they may still be in the file
  // after the user has switched to another provider or URL.
  if (text_at(doc, {"model", "provider"}) == "velmora" && is_local_gateway_base_url(*out.base_url)) {
    out.binding = text_at(doc, {"providers", "velmora", "velmora_default_binding"});
    if (!out.binding) out.binding = text_at(doc, {"providers", "velmora", "extra_headers", "x-velmora-binding"});
  }
  // Also reached when the provider has another name; a local base URL is then enough for
  // model.default to be the binding.
  if (!out.binding) out.binding = text_at(doc, {"model", "default"});
  return out;
}

std::optional<Reading> read_binding(std::string_view agent_id, const std::string& first,
                                    const std::optional<std::string>& second) {
  if (agent_id == "kimi" || agent_id == "grok") {
    const std::optional<json> doc = parsed(parse_toml_document(first));
    if (!doc) return std::nullopt;
    Reading out;
    if (agent_id == "kimi") {
      const std::optional<std::string> d = text_at(*doc, {"default_model"});
      // An absent optional compares unequal to any text, so a missing provider ends here as well
      // as a foreign one.
      if (!d || text_at(*doc, {"models", *d, "provider"}) != "velmora") return std::nullopt;
      out.binding = text_at(*doc, {"models", *d, "model"});
      out.base_url = text_at(*doc, {"providers", "velmora", "base_url"});
    } else {
      // The default is a key into the "model" table: with models.default = "velmora", the binding
      // is model.velmora.model and the URL model.velmora.base_url.
      const std::optional<std::string> d = text_at(*doc, {"models", "default"});
      if (!d) return std::nullopt;
      out.binding = text_at(*doc, {"model", *d, "model"});
      out.base_url = text_at(*doc, {"model", *d, "base_url"});
    }
    return out;
  }
  if (agent_id == "omp" || agent_id == "hermes") {
    const std::optional<json> doc = parsed(parse_yaml_config(first));
    if (!doc) return std::nullopt;
    if (agent_id == "hermes") return hermes_reading(*doc);
    if (!second) return std::nullopt;
    const std::optional<json> roles = parsed(parse_yaml_config(*second));
    if (!roles) return std::nullopt;
    return Reading{without_gateway_prefix(text_at(*roles, {"modelRoles", "default"})),
                   text_at(*doc, {"providers", "velmora", "baseUrl"})};
  }
  if (agent_id == "gemini" || agent_id == "openclaw" || agent_id == "opencode") {
    const std::optional<json> doc = parsed(parse_json_config(first));
    if (!doc) return std::nullopt;
    if (agent_id == "gemini") {
      if (text_at(*doc, {"security", "auth", "selectedType"}) != "gemini-api-key" || !second) return std::nullopt;
      return Reading{text_at(*doc, {"model", "name"}), gemini_base_url(*second)};
    }
    if (agent_id == "openclaw") {
      return Reading{without_gateway_prefix(text_at(*doc, {"agents", "defaults", "model", "primary"})),
                     text_at(*doc, {"models", "providers", "velmora", "baseUrl"})};
    }
    return Reading{without_gateway_prefix(text_at(*doc, {"model"})),
                   text_at(*doc, {"provider", "velmora", "options", "baseURL"})};
  }
  return std::nullopt;
}

}  // namespace

bool is_local_gateway_base_url(std::string_view url) {
  // The prefix ends in a colon, so a URL without a port, or with a longer host that merely begins
  // with the same digits, does not match.
  return url.starts_with(kLocalGateway);
}

std::optional<std::string> adapter_binding_from_texts(std::string_view agent_id,
                                                      const std::optional<std::string>& first,
                                                      const std::optional<std::string>& second) {
  if (!first) return std::nullopt;
  const std::optional<Reading> reading = read_binding(agent_id, *first, second);
  if (!reading || !reading->binding || !reading->base_url || !is_local_gateway_base_url(*reading->base_url)) {
    return std::nullopt;
  }
  return reading->binding;
}

}  // namespace velmora::agents
