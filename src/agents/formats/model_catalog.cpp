#include "agents/formats/model_catalog.h"

#include <nlohmann/json.hpp>

#include "agents/formats/adapter_writers.h"
#include "agents/formats/config_text.h"
#include "agents/formats/toml_edit.h"
#include "agents/formats/yaml_value.h"
#include "config/records/virtual_names.h"

namespace velmora::agents {
namespace {

using config::Entry;
using nlohmann::json;

std::string gateway_reference(const Entry& entry) {
  return config::virtual_name(entry.id);
}

// The member at `keys`, made an object at every step that is not one yet (the
// writer has just created these objects, so this only guards odd input).
json& member_at(json& doc, std::initializer_list<const char*> keys) {
  json* at = &doc;
  for (const char* key : keys) {
    if (!at->is_object()) *at = json::object();
    at = &(*at)[key];
  }
  return *at;
}

json catalog_items(const std::vector<Entry>& catalog) {
  json items = json::array();
  for (const auto& e : catalog) {
    items.push_back(gateway_model_item(e.id, e.name));
  }
  return items;
}

// Keyed by entry id; a later entry with the same id wins.
json catalog_map(const std::vector<Entry>& catalog) {
  json map = json::object();
  for (const auto& e : catalog) map[e.id] = {{"name", e.name}};
  return map;
}

Status apply_grok(const Entry& chosen, const std::vector<Entry>& catalog, std::string& text) {
  ASSIGN_OR_RETURN(TomlDocument doc, TomlDocument::parse(text));
  const TomlPath template_path{"model", "velmora"};
  std::optional<TomlTableCopy> templ;
  if (auto copy = doc.copy_table(template_path); copy.ok()) templ = std::move(copy).value();
  const std::optional<std::string> template_url = doc.get_string({"model", "velmora", "base_url"});

  ASSIGN_OR_RETURN(TomlTable models, toml_table(doc.root(), "models"));
  RETURN_IF_ERROR(models.insert("default", chosen.id));

  // The gateway's entries: the placeholder key of Grok and the template's URL
  // (both missing counts as the same URL).
  ASSIGN_OR_RETURN(TomlTable model, toml_table(doc.root(), "model"));
  const std::string key = agent_placeholder_key("grok");
  std::vector<std::string> owned;
  for (const auto& member : model.keys()) {
    if (doc.get_string({"model", member, "api_key"}) == key &&
        doc.get_string({"model", member, "base_url"}) == template_url) {
      owned.push_back(member);
    }
  }
  for (const auto& member : owned) RETURN_IF_ERROR(model.remove(member));

  for (const auto& entry : catalog) {
    if (model.contains(entry.id)) {
      return make_error("Grok model ID conflicts with an existing model: " + entry.id);
    }
    if (!templ) return make_error("Invalid Grok model configuration");
    RETURN_IF_ERROR(doc.insert_copy(model.path(), entry.id, *templ, {{"name", entry.name}, {"model", entry.id}}));
  }
  text = doc.text();
  return ok_status();
}

Status apply_kimi(const Entry& chosen, const std::vector<Entry>& catalog, std::string& text) {
  ASSIGN_OR_RETURN(TomlDocument doc, TomlDocument::parse(text));
  RETURN_IF_ERROR(doc.root().insert("default_model", chosen.id));
  ASSIGN_OR_RETURN(TomlTable models, toml_table(doc.root(), "models"));
  for (const auto& member : models.keys()) {
    if (doc.get_string({"models", member, "provider"}) == "velmora") {
      RETURN_IF_ERROR(models.remove(member));
    }
  }
  for (const auto& entry : catalog) {
    if (models.contains(entry.id)) {
      return make_error("Kimi model ID conflicts with an existing model: " + entry.id);
    }
    ASSIGN_OR_RETURN(TomlTable table, toml_table(models, entry.id));
    RETURN_IF_ERROR(table.insert("provider", std::string("velmora")));
    RETURN_IF_ERROR(table.insert("model", entry.id));
    RETURN_IF_ERROR(table.insert("max_context_size", std::int64_t{128000}));
  }
  text = doc.text();
  return ok_status();
}

}  // namespace

Status apply_model_catalog(std::string_view agent_id, std::string_view binding, const std::vector<Entry>& catalog,
                           std::vector<std::string>& texts) {
  auto chosen = std::find_if(catalog.begin(), catalog.end(), [&](const Entry& e) { return e.binding == binding; });
  if (chosen == catalog.end()) return make_error("Default model must be selected");
  // Only OMP's second file takes part here; Gemini's .env does not.
  const std::size_t needed = agent_id == "omp" ? 2 : 1;
  if (texts.size() < needed) {
    return make_error("Missing configuration text for " + std::string(agent_id));
  }
  // Work on copies so that a failure leaves the caller's texts alone.
  std::vector<std::string> out = texts;
  if (agent_id == "grok" || agent_id == "kimi") {
    RETURN_IF_ERROR(agent_id == "grok" ? apply_grok(*chosen, catalog, out[0]) : apply_kimi(*chosen, catalog, out[0]));
    texts = std::move(out);
    return ok_status();
  }

  const bool yaml = agent_id == "omp" || agent_id == "hermes";
  ASSIGN_OR_RETURN(json doc, yaml ? parse_yaml_config(out[0]) : parse_json_config(out[0]));
  const std::string reference = gateway_reference(*chosen);
  if (agent_id == "opencode") {
    member_at(doc, {"provider", "velmora", "models"}) = catalog_map(catalog);
    member_at(doc, {"model"}) = reference;
  } else if (agent_id == "openclaw") {
    member_at(doc, {"models", "providers", "velmora", "models"}) = catalog_items(catalog);
    member_at(doc, {"agents", "defaults", "model", "primary"}) = reference;
    json& aliases = member_at(doc, {"agents", "defaults", "models"});
    if (aliases.is_object()) {
      for (auto it = aliases.begin(); it != aliases.end();) {
        it = config::is_virtual_name(it.key()) ? aliases.erase(it) : std::next(it);
      }
    }
    for (const auto& entry : catalog) {
      member_at(doc, {"agents", "defaults", "models"})[gateway_reference(entry)] = json::object();
    }
  } else if (agent_id == "omp") {
    member_at(doc, {"providers", "velmora", "models"}) = catalog_items(catalog);
    ASSIGN_OR_RETURN(json roles, parse_yaml_config(out[1]));
    member_at(roles, {"modelRoles", "default"}) = reference;
    ASSIGN_OR_RETURN(out[1], render_yaml(roles, {texts[1]}));
  } else if (agent_id == "hermes") {
    member_at(doc, {"model", "default"}) = chosen->id;
    member_at(doc, {"providers", "velmora", "default_model"}) = chosen->id;
    member_at(doc, {"providers", "velmora", "models"}) = catalog_map(catalog);
    member_at(doc, {"providers", "velmora", "extra_headers"}) = {{"x-velmora-agent", "hermes"}};
    member_at(doc, {"providers", "velmora", "velmora_default_binding"}) = std::string(binding);
  } else {
    return make_error("Agent does not support a model catalog");
  }
  if (yaml) {
    ASSIGN_OR_RETURN(out[0], render_yaml(doc, {texts[0]}));
  } else {
    out[0] = render_json_config(doc);
  }
  texts = std::move(out);
  return ok_status();
}

}  // namespace velmora::agents
