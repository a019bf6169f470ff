/*
 * Rewrites an agent's configuration texts so that its requests go to the local gateway.
 * write_agent_adapter_config checks its input, then takes one branch per format: TOML is edited
 * table by table, YAML and JSON get a patch merged into the parsed document, and .env text is
 * filtered line by line. It touches no files; the new texts come back in the order of the input
 * texts, and an error returns none of them. The keys and URLs written here are the ones
 * adapter_binding_from_texts looks up, so the two must change together.
 */
#include "agents/formats/adapter_writers.h"

#include "agents/formats/config_text.h"
#include "agents/formats/dotenv.h"
#include "agents/formats/toml_edit.h"
#include "agents/formats/yaml_value.h"
#include "common/text.h"
#include "config/records/virtual_names.h"

namespace velmora::agents {
namespace {

using nlohmann::json;

// Serves as the provider's key in the files and as the prefix of model references. The reader in
// adapter_binding.cpp spells the same text out in its lookups.
constexpr std::string_view kProvider = "velmora";

bool is_messages(std::string_view api) {
  return api == "messages";
}

// The model name "m1" gives "velmora/m1", which the reader's without_gateway_prefix takes apart
// again.
std::string model_reference(std::string_view model_name) {
  return std::string(kProvider) + "/" + std::string(model_name);
}

Result<TomlDocument> parse_toml_config(const std::string& text) {
  auto doc = TomlDocument::parse(text);
  if (!doc.ok()) return Error::with_context("Invalid TOML configuration", std::move(doc).error());
  return doc;
}

// The table reached by walking `keys` from the root with toml_table.
Result<TomlTable> reach(TomlDocument& doc, std::initializer_list<std::string_view> keys) {
  TomlTable table = doc.root();
  for (std::string_view key : keys) {
    ASSIGN_OR_RETURN(table, toml_table(table, key));
  }
  return table;
}

// default_model holds a key into the models table, not the model's own name: for model_name "m1"
// the result is default_model = "velmora" and models.velmora.model = "m1". Tables and keys not
// named here are not touched.
Result<std::string> write_kimi(const std::string& text, std::string_view agent_id, std::uint16_t port,
                               std::string_view model_name, bool messages) {
  ASSIGN_OR_RETURN(TomlDocument doc, parse_toml_config(text));
  RETURN_IF_ERROR(doc.root().insert("default_model", std::string(kProvider)));
  ASSIGN_OR_RETURN(TomlTable provider, reach(doc, {"providers", kProvider}));
  // The base URL is the same for both APIs; only "type" tells the agent which one to speak.
  RETURN_IF_ERROR(provider.insert_all({{"type", std::string(messages ? "anthropic" : "openai")},
                                       {"base_url", gateway_base_url(port)},
                                       {"api_key", agent_placeholder_key(agent_id)}}));
  ASSIGN_OR_RETURN(TomlTable headers, toml_table(provider, "custom_headers"));
  RETURN_IF_ERROR(headers.insert("x-velmora-agent", std::string(agent_id)));
  ASSIGN_OR_RETURN(TomlTable model, reach(doc, {"models", kProvider}));
  RETURN_IF_ERROR(model.insert_all({{"provider", std::string(kProvider)},
                                    {"model", std::string(model_name)},
                                    {"max_context_size", std::int64_t{128000}}}));
  return doc.text();
}

// The default sits in the plural "models" table and names an entry of the singular "model" table.
// That entry carries its own URL and key, so no provider table is written.
Result<std::string> write_grok(const std::string& text, std::string_view agent_id, std::uint16_t port,
                               std::string_view model_name, bool messages) {
  ASSIGN_OR_RETURN(TomlDocument doc, parse_toml_config(text));
  ASSIGN_OR_RETURN(TomlTable models, reach(doc, {"models"}));
  RETURN_IF_ERROR(models.insert("default", std::string(kProvider)));
  // No agent header: the gateway knows Grok by its placeholder key.
  ASSIGN_OR_RETURN(TomlTable model, reach(doc, {"model", kProvider}));
  RETURN_IF_ERROR(model.insert_all({{"name", std::string("Velmora")},
                                    {"model", std::string(model_name)},
                                    {"base_url", gateway_base_url(port)},
                                    {"api_key", agent_placeholder_key(agent_id)},
                                    {"api_backend", std::string(messages ? "messages" : "chat_completions")}}));
  return doc.text();
}

// OpenCode and Kilo write "$schema" into a file that has none at every start;
// a file that has one they leave as the gateway wrote it.
std::string_view opencode_schema(std::string_view adapter_id) {
  return adapter_id == "kilo" ? "https://app.kilo.ai/config.json" : "https://opencode.ai/config.json";
}

// Every request of an OpenCode-format agent goes to the gateway: its small
// model (titles, summaries) names the gateway's model unless it names one of
// the gateway's already, and its provider lists let the gateway's provider load.
void point_opencode_at_gateway(json& doc, std::string_view adapter_id, const std::string& reference) {
  if (!doc.contains("$schema")) doc["$schema"] = std::string(opencode_schema(adapter_id));
  if (auto small = doc.find("small_model");
      small != doc.end() && small->is_string() && !config::is_virtual_name(small->get_ref<const std::string&>())) {
    *small = reference;
  }
  // The type test must come first: get_ref throws when the value is not a string.
  const auto gateway = [](const json& provider) {
    return provider.is_string() && provider.get_ref<const std::string&>() == kProvider;
  };
  // none_of is true for an empty list, so [] becomes ["velmora"]. An absent list stays absent, and
  // a list that already names the provider gets no second entry.
  if (auto enabled = doc.find("enabled_providers");
      enabled != doc.end() && enabled->is_array() && std::none_of(enabled->begin(), enabled->end(), gateway)) {
    enabled->push_back(std::string(kProvider));
  }
  if (auto disabled = doc.find("disabled_providers"); disabled != doc.end() && disabled->is_array()) {
    // Every occurrence is removed, while other providers and entries that are not strings stay in
    // their order.
    disabled->erase(std::remove_if(disabled->begin(), disabled->end(), gateway), disabled->end());
  }
}

// OMP's roles: the default, every role the user set, and the small roles it
// resolves on its own for side requests (tiny, then smol) name the gateway's
// model; a role that names one of the gateway's models already keeps it.
void point_omp_roles_at_gateway(json& roles, const std::string& reference) {
  // operator[] adds the member as null when it is absent, and the next line turns null or any
  // other non-object into an empty object, which the lookups below need.
  json& table = roles["modelRoles"];
  if (!table.is_object()) table = json::object();
  // Set without a test, since the newly chosen model must replace a default that names another of
  // the gateway's models.
  table["default"] = reference;
  for (const char* small : {"smol", "tiny"}) {
    if (!table.contains(small)) table[small] = reference;
  }
  // With the reference "velmora/m1", roles of {"smol": "other/x", "plan": "velmora/m2"} end as
  // default, smol and tiny on "velmora/m1", while plan keeps "velmora/m2". Values that are not
  // strings are left alone.
  for (auto& [role, model] : table.items()) {
    if (model.is_string() && !config::is_virtual_name(model.get_ref<const std::string&>())) model = reference;
  }
}

// The name a .env line assigns, as Gemini's writer compares it.
std::string_view env_variable(std::string_view line) {
  // " export GEMINI_MODEL = x" gives "GEMINI_MODEL". A commented line keeps its "#" in the name
  // and so matches none of the compared names; a line without "=" is taken whole.
  line = trim_leading_white_space(line);
  if (line.substr(0, 7) == "export ") line.remove_prefix(7);
  return trim_white_space(line.substr(0, line.find('=')));
}

std::string write_gemini_env(std::string_view text, std::string_view agent_id, std::uint16_t port,
                             std::string_view model_name) {
  std::string out;
  // The three gateway variables are dropped wherever they occur and appended once at the end, so
  // repeated writes do not pile up duplicates. Each kept line is closed with '\n', which stops the
  // first appended key from joining a last line that had no ending.
  for (std::string_view line : split_dotenv_lines(text)) {
    const std::string_view name = env_variable(line);
    if (name == "GEMINI_API_KEY" || name == "GEMINI_MODEL" || name == "GOOGLE_GEMINI_BASE_URL") {
      continue;
    }
    out.append(line);
    out += '\n';
  }
  out += "GEMINI_API_KEY=" + agent_placeholder_key(agent_id) + "\n";
  out += "GEMINI_MODEL=" + std::string(model_name) + "\n";
  // The gateway's Gemini routes live at its root, without "/v1".
  out += "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:" + std::to_string(port) + "\n";
  return out;
}

// Hermes keeps the binding writer's keys under its provider; they are written
// again by that writer.
Status prepare_hermes(json& doc) {
  // Both members are checked before anything is erased. Null passes because the merge replaces it,
  // but text or a list would be silently overwritten by the merge, so it is refused instead.
  for (const char* member : {"model", "providers"}) {
    auto it = doc.find(member);
    if (it != doc.end() && !it->is_null() && !it->is_object()) {
      return make_error(std::string("Hermes ") + member + " must be a mapping");
    }
  }
  auto providers = doc.find("providers");
  if (providers == doc.end() || !providers->is_object()) return ok_status();
  auto velmora = providers->find(kProvider);
  if (velmora == providers->end() || !velmora->is_object()) return ok_status();
  // The merge only adds or overwrites members, so old ones have to be erased first. A leftover
  // velmora_default_binding would win over model.default in hermes_reading and hide the new model.
  velmora->erase("models");
  velmora->erase("velmora_default_binding");
  auto headers = velmora->find("extra_headers");
  // Only the gateway's two headers go; any others the user added under the provider stay.
  if (headers != velmora->end() && headers->is_object()) {
    headers->erase("x-velmora-binding");
    headers->erase("x-velmora-agent");
  }
  return ok_status();
}

}  // namespace

// Uses the agent's id, not the adapter's, so two agents that share one format get different keys:
// "grok" gives "velmora-local-grok".
std::string agent_placeholder_key(std::string_view agent_id) {
  return "velmora-local-" + std::string(agent_id);
}

// The host must stay spelled as is_local_gateway_base_url expects; "localhost" in its place would
// make the binding unreadable afterwards.
std::string gateway_base_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/v1";
}

json gateway_model_item(std::string_view id, std::string_view name) {
  return json{{"id", id}, {"name", name}, {"contextWindow", 128000}, {"maxTokens", 8192}};
}

// The second text is .env for gemini and config.yml for omp, in the order of
// agent_config_locations. An unknown id also gives 1, so this is no test of whether an id is
// supported.
std::size_t adapter_text_count(std::string_view adapter_id) {
  return adapter_id == "gemini" || adapter_id == "omp" ? 2 : 1;
}

// Objects merge member by member; anything else is replaced whole, arrays included. Target {"a":
// {"x": 1}, "b": [1, 2]} with patch {"a": {"y": 2}, "b": [3]} gives {"a": {"x": 1, "y": 2}, "b":
// [3]}. A null in the patch is stored as null and does not delete the member.
void merge_json_values(json& target, json patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = std::move(patch);
    return;
  }
  for (auto& [key, value] : patch.items()) {
    // target[key] creates a missing member as null, which the recursive call then replaces with
    // the patch's value.
    merge_json_values(target[key], std::move(value));
  }
}

Result<std::vector<std::string>> write_agent_adapter_config(std::string_view adapter_id, std::string_view agent_id,
                                                            const std::vector<std::string>& texts, std::uint16_t port,
                                                            std::string_view model_name, std::string_view api) {
  const bool messages = is_messages(api);
  const std::string key = agent_placeholder_key(agent_id);
  const std::string base_url = gateway_base_url(port);
  const std::string reference = model_reference(model_name);
  const std::string id(adapter_id);
  if (adapter_id == "gemini" && messages) {
    return make_error("Gemini bridge requires a Chat Completions model");
  }
  // An unknown id reads its first text (if any) as JSON before it is refused.
  const bool known = adapter_id == "gemini" || adapter_id == "hermes" || adapter_id == "omp" ||
                     adapter_id == "openclaw" || adapter_id == "opencode" || adapter_id == "kilo" ||
                     adapter_id == "kimi" || adapter_id == "grok";
  // Guards each texts[0] and texts[1] below. Texts beyond the needed count are ignored.
  if (texts.size() < (known ? adapter_text_count(adapter_id) : 1)) {
    if (!known) return make_error("Unsupported agent");
    return make_error("Missing configuration text for " + id);
  }

  if (adapter_id == "kimi" || adapter_id == "grok") {
    auto text = adapter_id == "kimi" ? write_kimi(texts[0], agent_id, port, model_name, messages)
                                     : write_grok(texts[0], agent_id, port, model_name, messages);
    if (!text.ok()) return std::move(text).error();
    return std::vector<std::string>{std::move(text).value()};
  }

  if (adapter_id == "hermes" || adapter_id == "omp") {
    ASSIGN_OR_RETURN(json doc, parse_yaml_config(texts[0]));
    if (adapter_id == "hermes") {
      if (messages) return make_error("This Hermes adapter requires a Chat Completions model");
      // Has to run before the merge, which would already have put an object in place of a "model"
      // or "providers" of the wrong type.
      RETURN_IF_ERROR(prepare_hermes(doc));
      // The user's other providers and further members of "model" survive, because both levels are
      // objects and are merged.
      merge_json_values(doc, json{{"providers",
                                   {{kProvider,
                                     {{"name", "Velmora Model Gateway"},
                                      {"api", base_url},
                                      {"api_key", key},
                                      {"transport", "chat_completions"},
                                      {"default_model", model_name}}}}},
                                  {"model",
                                   {{"provider", kProvider},
                                    {"default", model_name},
                                    {"base_url", base_url},
                                    {"api_key", key},
                                    {"api_mode", "chat_completions"}}}});
      ASSIGN_OR_RETURN(std::string out, render_yaml(doc, {texts[0]}));
      return std::vector<std::string>{std::move(out)};
    }
    // The models list is an array and therefore replaced, so it holds just the chosen model and
    // none from an earlier write.
    merge_json_values(doc, json{{"providers",
                                 {{kProvider,
                                   {{"baseUrl", base_url},
                                    {"apiKey", key},
                                    {"api", messages ? "anthropic-messages" : "openai-completions"},
                                    {"headers", {{"x-velmora-agent", agent_id}}},
                                    {"models", json::array({gateway_model_item(model_name, "Velmora")})}}}}}});
    ASSIGN_OR_RETURN(json roles, parse_yaml_config(texts[1]));
    point_omp_roles_at_gateway(roles, reference);
    ASSIGN_OR_RETURN(std::string models_text, render_yaml(doc, {texts[0]}));
    // Both texts are rendered before either is returned, so a failure here cannot leave the caller
    // with only one of the pair.
    ASSIGN_OR_RETURN(std::string config_text, render_yaml(roles, {texts[1]}));
    return std::vector<std::string>{std::move(models_text), std::move(config_text)};
  }

  // Unsupported ids get here too, so a text that is not valid JSON is reported before the id is
  // refused.
  ASSIGN_OR_RETURN(json doc, parse_json_config(texts[0]));
  if (adapter_id == "gemini") {
    // A line break in the model name would add lines of its own to the .env.
    if (model_name.find_first_of("\r\n") != std::string_view::npos) {
      return make_error("Model name cannot contain a line break");
    }
    // The reader accepts gemini only with this selectedType. The model name goes into both texts:
    // model.name here and GEMINI_MODEL in the .env.
    merge_json_values(
        doc, json{{"model", {{"name", model_name}}}, {"security", {{"auth", {{"selectedType", "gemini-api-key"}}}}}});
    return std::vector<std::string>{render_json_config(doc), write_gemini_env(texts[1], agent_id, port, model_name)};
  }
  if (adapter_id == "openclaw") {
    // The empty object under agents.defaults.models adds the reference when it is missing;
    // settings the user already has in that entry stay, since merging an empty object changes
    // nothing.
    merge_json_values(
        doc, json{{"models",
                   {{"providers",
                     {{kProvider,
                       {{"baseUrl", base_url},
                        {"apiKey", key},
                        {"api", messages ? "anthropic-messages" : "openai-completions"},
                        {"models", json::array({gateway_model_item(model_name, "Velmora")})}}}}}}},
                  {"agents",
                   {{"defaults", {{"model", {{"primary", reference}}}, {"models", {{reference, json::object()}}}}}}}});
    return std::vector<std::string>{render_json_config(doc)};
  }
  if (adapter_id == "opencode" || adapter_id == "kilo") {
    // Provider models are keyed by name here, so an entry from an earlier write stays beside the
    // new one, and the top-level "model" decides which is used.
    merge_json_values(doc, json{{"provider",
                                 {{kProvider,
                                   {{"npm", messages ? "@ai-sdk/anthropic" : "@ai-sdk/openai-compatible"},
                                    {"name", "Velmora"},
                                    {"options", {{"baseURL", base_url}, {"apiKey", key}}},
                                    {"models", {{model_name, {{"name", "Velmora"}}}}}}}}},
                                {"model", reference}});
    point_opencode_at_gateway(doc, adapter_id, reference);
    return std::vector<std::string>{render_json_config(doc)};
  }
  return make_error("Unsupported agent");
}

}  // namespace velmora::agents
