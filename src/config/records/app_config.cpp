/*
 * Reads and writes the whole configuration document and builds its starting values. One field
 * table drives both directions, and app_config_to_json adds a check that the written text still
 * equals the value in memory. default_app_config fills in built-in providers, models and policy;
 * fresh_app_config takes that result and removes the providers and models.
 */
#include "config/records/app_config.h"

#include "common/uuid.h"
#include "config/records/app_config_fields.h"
#include "config/records/record_support.h"

namespace velmora::config {

namespace {
using json::kDefaulted;
using json::kRequired;
}  // namespace

// The order sets the positions of the array form, with performance_settings at 0 and install_id at
// 8. Moving a field changes how stored arrays are read and which position an error names.
const std::vector<json::Field<AppConfig>>& app_config_fields() {
  static const std::vector<json::Field<AppConfig>> fields = {
      VELMORA_JSON_FIELD(AppConfig, performance_settings, kDefaulted),
      VELMORA_JSON_FIELD(AppConfig, performance_samples, kDefaulted),
      VELMORA_JSON_FIELD(AppConfig, gateway, kDefaulted),
      VELMORA_JSON_FIELD(AppConfig, agent_catalogs, kDefaulted),
      VELMORA_JSON_FIELD(AppConfig, agent_selections, kDefaulted),
      VELMORA_JSON_FIELD(AppConfig, agent_auto_connect, kDefaulted),
      VELMORA_JSON_FIELD(AppConfig, custom_agents, kDefaulted),
      VELMORA_JSON_FIELD(AppConfig, routes, kDefaulted),
      VELMORA_JSON_FIELD(AppConfig, install_id, kRequired),
      VELMORA_JSON_FIELD(AppConfig, port, kRequired),
      VELMORA_JSON_FIELD(AppConfig, providers, kRequired),
      VELMORA_JSON_FIELD(AppConfig, models, kRequired),
      VELMORA_JSON_FIELD(AppConfig, policy, kRequired),
      VELMORA_JSON_FIELD(AppConfig, events, kDefaulted),
  };
  return fields;
}

// Call it after everything has been written, since the writer notes replacements as they happen.
Status written_text_status(const json::Writer& w) {
  // The stored text must read back as the value in memory; U+FFFD in place of a
  // bad byte would make the two differ after the next start.
  if (w.replaced_invalid_utf8()) return make_error("the configuration holds text that is not valid UTF-8");
  return ok_status();
}

namespace {

// Has no "/v1", the same form to which build_imported_provider reduces an OpenRouter URL, so
// provider_exists can match an import with this provider.
constexpr const char* kOpenRouterBaseUrl = "https://openrouter.ai/api";
constexpr const char* kZunDecisionsEndpoint = "https://openrouter.ai/api/alpha/decisions";
constexpr const char* kZunModel = "~marlowen/zun-latest";

// The fixed provider_id must equal the id of the OpenRouter provider in default_app_config.
Model builtin_model(std::string id, std::string model_id, std::string name, ModelTier tier, bool vision, bool reasoning,
                    std::uint64_t context_window, double input_price, double output_price) {
  Model m;
  m.id = std::move(id);
  m.provider_id = "openrouter";
  m.model_id = std::move(model_id);
  m.name = std::move(name);
  m.tier = tier;
  m.enabled = true;
  m.supports_tools = true;
  m.supports_vision = vision;
  m.supports_reasoning = reasoning;
  m.context_window = context_window;
  m.input_cost_per_million = input_price;
  m.output_cost_per_million = output_price;
  return m;
}

// A generous guess at the written size. The document is rewritten after every
// upstream response; growing a string of a few hundred kilobytes step by step
// costs far more than the writing itself.
std::size_t estimated_text_size(const AppConfig& c) {
  // Only a reservation: too low a guess costs further growth, not correctness. Two providers and
  // two models with all lists empty give 4096 + 512 * 4 = 6144 bytes.
  std::size_t size = 4096;
  size += 512 * (c.providers.size() + c.models.size() + c.routes.size() + c.custom_agents.size());
  size += 512 * c.events.size();
  for (const auto& [id, samples] : c.performance_samples) size += 64 + id.size() + 320 * samples.size();
  for (const auto& [id, entries] : c.agent_catalogs) size += 64 + id.size() + 256 * entries.size();
  size += 128 * (c.agent_selections.size() + c.agent_auto_connect.size());
  return size;
}

}  // namespace

// A short array names the position of the first required field it lacks
// (8 for `install_id`), however few elements it holds.
Status read_json(json::Source& s, AppConfig& out) {
  return detail::read_fresh(s, out, "AppConfig", app_config_fields(), json::LengthCount::field_position);
}
void write_json(json::Writer& w, const AppConfig& v) {
  json::write_record(w, v, app_config_fields());
}

Result<AppConfig> deserialize_app_config(json::Source& s) {
  return json::read_value<AppConfig>(s);
}

Result<AppConfig> parse_app_config(std::string_view text) {
  return json::parse_text<AppConfig>(text);
}

Status app_config_to_json(const AppConfig& config, std::string& out) {
  // Clearing a string normally keeps its capacity, so a caller that passes the same one again can
  // save the allocation.
  out.clear();
  out.reserve(estimated_text_size(config));
  json::Writer w(out);
  write_json(w, config);
  // On failure `out` still holds the complete text with the replaced characters; use it only when
  // the status is ok.
  return written_text_status(w);
}

Result<std::string> app_config_to_json(const AppConfig& config) {
  std::string out;
  RETURN_IF_ERROR(app_config_to_json(config, out));
  return out;
}

// Each call draws a new install_id, so two results are not equal.
AppConfig default_app_config() {
  AppConfig c;
  // Version 1 is set explicitly because a default-constructed PerformanceSettings has version 0,
  // which marks settings that still need migration.
  c.performance_settings = PerformanceSettings{1, true, 30};
  c.gateway = default_gateway_settings();
  c.install_id = new_uuid_v4();
  c.port = kDefaultPort;

  Provider openrouter;
  openrouter.id = "openrouter";
  openrouter.name = "OpenRouter";
  openrouter.kind = ProviderKind::openrouter;
  openrouter.base_url = kOpenRouterBaseUrl;
  openrouter.enabled = true;
  Provider ollama;
  ollama.id = "ollama";
  ollama.name = "Ollama";
  ollama.kind = ProviderKind::ollama;
  ollama.base_url = "http://127.0.0.1:11434";
  ollama.enabled = false;
  c.providers = {openrouter, ollama};

  c.models = {
      builtin_model("qwen-fast", "qwen/qwen3-coder-flash", "Qwen 3 Coder Flash", ModelTier::fast, false, false, 262144,
                    0.3, 1.2),
      builtin_model("claude-sonnet-4", "anthropic/claude-sonnet-4", "Claude Sonnet 4", ModelTier::strong, true, true,
                    200000, 3.0, 15.0),
  };

  c.policy.mode = RoutingMode::auto_;
  c.policy.prefer_local = false;
  c.policy.use_zun_when_ambiguous = true;
  c.policy.zun_endpoint = kZunDecisionsEndpoint;
  c.policy.zun_model = kZunModel;
  c.policy.decision_preference = "balanced";
  c.policy.has_velmora_key = false;
  // Must name one of the models listed above.
  c.policy.savings_baseline_model_id = "claude-sonnet-4";
  return c;
}

// The models refer to the OpenRouter provider and the savings baseline refers to a model, so all
// three go together; a baseline left behind would name a model that is not there. Port, gateway
// and the rest of the policy keep their defaults.
AppConfig fresh_app_config() {
  AppConfig c = default_app_config();
  c.providers.clear();
  c.models.clear();
  c.policy.savings_baseline_model_id.reset();
  return c;
}

}  // namespace velmora::config
