/*
 * Rewrites the configuration texts of six agents so that the catalogue's entries appear as gateway
 * models and the chosen one is the default. The entry point finds the chosen entry by its binding,
 * copies the texts and branches on the agent id. Grok and Kimi are edited as TOML documents; the
 * others are parsed into a JSON tree, changed there and rendered again as JSON or YAML. Gateway
 * models left by an earlier run are removed or overwritten along the way. The caller's texts are
 * replaced only in the last step, once nothing can fail any more.
 */
#include "agents/formats/model_catalog.h"

#include <unordered_set>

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

// OpenCode, OpenClaw and OMP store this name as their default; Grok, Kimi and Hermes store the
// bare entry id instead.
std::string gateway_reference(const Entry& entry) {
  return config::virtual_name(entry.id);
}

// The member at `keys`, made an object at every step that is not one yet (the
// writer has just created these objects, so this only guards odd input).
json& member_at(json& doc, std::initializer_list<const char*> keys) {
  json* at = &doc;
  for (const char* key : keys) {
    if (!at->is_object()) *at = json::object();
    // On an object, operator[] adds a missing key as null, which the check above turns into an
    // object in the next round. The last member is returned as it is, so a new one stays null
    // until the caller assigns to it.
    at = &(*at)[key];
  }
  return *at;
}

// A model setting the writer pointed at the gateway: it keeps a gateway model
// that the catalogue lists and otherwise names the default entry.
void follow_default(json& setting, const std::vector<Entry>& catalog, const std::string& reference) {
  if (!setting.is_string()) return;
  const std::string& name = setting.get_ref<const std::string&>();
  // Worked out before the assignment below, because name refers to the string inside setting.
  const bool listed =
      std::any_of(catalog.begin(), catalog.end(), [&](const Entry& e) { return gateway_reference(e) == name; });
  if (!listed) setting = reference;
}

// Keeps the catalogue's order and any repeated ids, unlike catalog_map.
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

// The keys a table holds now, to tell the catalogue's ids apart from them.
std::unordered_set<std::string> key_set(const TomlTable& table) {
  std::unordered_set<std::string> keys;
  for (std::string& key : table.keys()) keys.insert(std::move(key));
  return keys;
}

// Each catalogue entry becomes a copy of the table model.velmora with its own name and model id.
// That template may itself be among the tables removed below, so its copy and its URL are taken
// first.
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
  RETURN_IF_ERROR(doc.remove_keys(model.path(), owned));

  // Read after the removal, so that ids from an earlier run are free again. With old gateway
  // tables a and b and a user's own table c, a catalogue of b and c accepts b and fails at c. An
  // id repeated within the catalogue fails the same way.
  std::unordered_set<std::string> taken = key_set(model);
  std::vector<std::pair<std::string, TomlReplacements>> tables;
  for (const auto& entry : catalog) {
    if (!taken.insert(entry.id).second) {
      return make_error("Grok model ID conflicts with an existing model: " + entry.id);
    }
    if (!templ) return make_error("Invalid Grok model configuration");
    // Only name and model are replaced. The template's other members are copied as they are, among
    // them the api_key and base_url by which the loop above recognises owned tables.
    tables.push_back({entry.id, {{"name", entry.name}, {"model", entry.id}}});
  }
  RETURN_IF_ERROR(doc.insert_copies(model.path(), *templ, tables));
  text = doc.text();
  return ok_status();
}

// Needs no template: the provider member alone marks a table as the gateway's, and insert_copies
// gets an empty copy, so each table consists of just the replacements.
Status apply_kimi(const Entry& chosen, const std::vector<Entry>& catalog, std::string& text) {
  ASSIGN_OR_RETURN(TomlDocument doc, TomlDocument::parse(text));
  RETURN_IF_ERROR(doc.root().insert("default_model", chosen.id));
  ASSIGN_OR_RETURN(TomlTable models, toml_table(doc.root(), "models"));
  std::vector<std::string> owned;
  for (const auto& member : models.keys()) {
    if (doc.get_string({"models", member, "provider"}) == "velmora") owned.push_back(member);
  }
  RETURN_IF_ERROR(doc.remove_keys(models.path(), owned));

  std::unordered_set<std::string> taken = key_set(models);
  std::vector<std::pair<std::string, TomlReplacements>> tables;
  for (const auto& entry : catalog) {
    if (!taken.insert(entry.id).second) {
      return make_error("Kimi model ID conflicts with an existing model: " + entry.id);
    }
    tables.push_back(
        {entry.id,
         {{"provider", std::string("velmora")}, {"model", entry.id}, {"max_context_size", std::int64_t{128000}}}});
  }
  RETURN_IF_ERROR(doc.insert_copies(models.path(), TomlTableCopy{}, tables));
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
    // Only a small_model that is already present is adjusted; none is added.
    if (auto small = doc.find("small_model"); small != doc.end()) follow_default(*small, catalog, reference);
  } else if (agent_id == "openclaw") {
    member_at(doc, {"models", "providers", "velmora", "models"}) = catalog_items(catalog);
    member_at(doc, {"agents", "defaults", "model", "primary"}) = reference;
    // Virtual names from an earlier catalogue are dropped while other aliases stay. If the member
    // is new it is null here, so the loop is skipped and the first insertion below makes it an
    // object.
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
    // The default role was just set to a listed name, so it passes unchanged; roles that are not
    // strings are skipped.
    for (auto& [role, model] : roles["modelRoles"].items()) follow_default(model, catalog, reference);
    ASSIGN_OR_RETURN(out[1], render_yaml(roles, {texts[1]}));
  } else if (agent_id == "hermes") {
    member_at(doc, {"model", "default"}) = chosen->id;
    member_at(doc, {"providers", "velmora", "default_model"}) = chosen->id;
    member_at(doc, {"providers", "velmora", "models"}) = catalog_map(catalog);
    // Assigned as a whole, so headers that stood here before are replaced.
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
