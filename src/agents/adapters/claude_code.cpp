/*
 * Merges the gateway's model, picker and env values into the current settings and passes the
 * finished text to take_config_ownership, along with the text a restore should return to.
 * connect_claude_code settles the default entry before it touches the disk, then makes the
 * directory and the backup, and reads the file after that. The merge happens in memory, so a parse
 * or shape error returns before any new text is handed over.
 */
#include "agents/adapters/claude_code.h"

#include <cstdio>

#include "agents/adapters/config_backup.h"
#include "agents/files/config_reads.h"
#include "agents/formats/adapter_writers.h"
#include "agents/formats/config_text.h"
#include "agents/ownership/ownership_record.h"
#include "common/json/record.h"
#include "common/text.h"

namespace velmora::agents {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing or blank file starts from an empty object. The object check matters because the caller
// assigns by string key, which nlohmann throws on for an array or a scalar.
Result<json> parse_settings(const std::string& text) {
  if (is_blank(text)) return json::object();
  Result<json> parsed = velmora::json::parse_text<json>(text);
  if (!parsed.ok()) return Error::with_context("parse existing Claude settings.json", std::move(parsed).error());
  if (!parsed->is_object()) return make_error("Claude settings must be a JSON object");
  return parsed;
}

}  // namespace

// The result points into `entries`, so the vector must outlive it and stay unchanged meanwhile.
// connect_codex relies on it too.
Result<const config::Entry*> selected_entry(const std::vector<config::Entry>& entries, std::string_view binding) {
  for (const config::Entry& entry : entries) {
    if (entry.binding == binding) return &entry;
  }
  return make_error("Default model must be selected");
}

json claude_model_option(const config::Entry& entry) {
  return json{{"model", entry.id},
              {"label", is_blank(entry.name) ? entry.id : entry.name},
              {"description", "Velmora \u00b7 " + entry.id},
              {"behavesAs", "claude-sonnet-4-6"}};
}

Status connect_claude_code(std::uint16_t port, std::string_view binding, const std::vector<config::Entry>& entries,
                           const fs::path& settings) {
  ASSIGN_OR_RETURN(const config::Entry* entry, selected_entry(entries, binding));
  RETURN_IF_ERROR(create_config_directory(settings));
  RETURN_IF_ERROR(backup_builtin_agent_config(settings, port));
  RETURN_IF_ERROR(ensure_config_backup(settings));
  ASSIGN_OR_RETURN(std::optional<std::string> current, agents::read_config_text(settings));
  ASSIGN_OR_RETURN(json value, parse_settings(current.value_or("")));

  value["model"] = entry->id;
  json options = json::array();
  for (const config::Entry& e : entries) options.push_back(claude_model_option(e));
  value["modelPicker"] = json{{"replaceBuiltInOptions", true}, {"options", std::move(options)}};
  if (!value.contains("env")) value["env"] = json::object();
  json& env = value["env"];
  // A present env of another type, null included, is refused rather than overwritten. Variables
  // already in the object survive unless they are set below.
  if (!env.is_object()) return make_error("Claude settings env must be a JSON object");
  env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);
  env["ANTHROPIC_AUTH_TOKEN"] = agents::agent_placeholder_key("claude");
  for (const char* key : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                          "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL"}) {
    env[key] = entry->id;
  }
  const std::string text = agents::render_json_config(value);

  ASSIGN_OR_RETURN(std::optional<std::string> backup, agents::read_config_text(config_backup_path(settings)));
  // An empty backup stands for a file that did not exist, so it becomes no text at all instead of
  // an empty text.
  std::optional<std::string> prior;
  if (backup && !backup->empty()) prior = std::move(backup);
  // A backup left from an earlier connection is the pre-gateway text only
  // while the file still points at a gateway; otherwise the user has put it
  // back since, and the file as it is now is what a restore must return to.
  if (!pointed_candidate_port(settings, port)) prior = current;
  return agents::take_config_ownership({settings}, port, {prior}, {text});
}

}  // namespace velmora::agents
