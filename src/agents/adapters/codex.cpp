/*
 * Edits the parsed config.toml in memory, renders a second file with one catalogue object per
 * entry, and hands both texts to take_config_ownership in one call. connect_codex runs the backup
 * steps first, so the edit starts from the file as they leave it. edit_config sets the root keys
 * and then asks provider_table for the table that takes the provider's keys. An error during the
 * edit drops the half-changed document, since nothing has been handed over for writing yet.
 */
#include "agents/adapters/codex.h"

#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/claude_code.h"
#include "agents/adapters/config_backup.h"
#include "agents/files/config_reads.h"
#include "agents/formats/adapter_writers.h"
#include "agents/formats/config_text.h"
#include "agents/formats/toml_edit.h"
#include "agents/ownership/ownership_record.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using agents::TomlKind;

// Text that is nothing but whitespace is parsed as an empty document, so a missing file and a
// blank one start the same way.
Result<agents::TomlDocument> parse_config(const std::string& text) {
  Result<agents::TomlDocument> doc = agents::TomlDocument::parse(is_blank(text) ? "" : text);
  if (!doc.ok()) return Error::with_context("parse existing Codex config.toml", std::move(doc).error());
  return doc;
}

// model_providers / velmora, kept when it is a table of a standard
// model_providers, otherwise a new empty table.
Result<agents::TomlTable> provider_table(agents::TomlDocument& doc) {
  const Error invalid = make_error("Invalid provider table");
  const TomlKind providers = doc.kind({"model_providers"});
  if (providers != TomlKind::absent && !agents::is_toml_table(providers)) return invalid;
  // TOML does not let a table header add to an inline table from outside its braces, so the entry
  // has to be inline as well. It is reset to empty here, and edit_config fills it again.
  if (providers == TomlKind::inline_table) {
    RETURN_IF_ERROR(doc.set_empty_inline({"model_providers"}, "velmora"));
    return agents::TomlTable(doc, {"model_providers", "velmora"});
  }
  // Looked at before anything is created, so a user's `velmora` that is a string or a number gives
  // the error instead of being replaced.
  const TomlKind velmora = doc.kind({"model_providers", "velmora"});
  if (velmora != TomlKind::absent && !agents::is_toml_table(velmora)) return invalid;
  ASSIGN_OR_RETURN(agents::TomlTable parent, agents::toml_table(doc.root(), "model_providers"));
  Result<agents::TomlTable> table = agents::toml_table(parent, "velmora");
  if (!table.ok()) return invalid;
  return table;
}

// Works on `doc` alone and writes no file. `catalog` goes into the configuration as a path, so it
// must be the same file connect_codex fills with the catalogue.
Status edit_config(agents::TomlDocument& doc, std::uint16_t port, const config::Entry& entry, const fs::path& catalog) {
  agents::TomlTable root = doc.root();
  RETURN_IF_ERROR(root.insert("model", entry.id));
  RETURN_IF_ERROR(root.insert("model_provider", std::string("velmora")));
  // A TOML file must be UTF-8, which a path's bytes need not be, hence the lossy conversion.
  RETURN_IF_ERROR(root.insert("model_catalog_json", utf8_lossy(catalog.string())));
  RETURN_IF_ERROR(root.insert("web_search", std::string("disabled")));
  ASSIGN_OR_RETURN(agents::TomlTable provider, provider_table(doc));
  RETURN_IF_ERROR(provider.insert("name", std::string("Velmora")));
  RETURN_IF_ERROR(provider.insert("base_url", agents::gateway_base_url(port)));
  RETURN_IF_ERROR(provider.insert("wire_api", std::string("responses")));
  // The same guard as for the provider table: absent or a table goes on, any other kind is refused
  // before toml_table is asked for it.
  const TomlKind headers_kind = provider.kind("http_headers");
  if (headers_kind != TomlKind::absent && !agents::is_toml_table(headers_kind)) {
    return make_error("Invalid provider headers");
  }
  Result<agents::TomlTable> headers = agents::toml_table(provider, "http_headers");
  if (!headers.ok()) return make_error("Invalid provider headers");
  return headers->insert("x-velmora-agent", std::string("codex"));
}

std::optional<std::string> prior_text(const fs::path& path) {
  Result<std::optional<std::string>> bytes = platform::read_file_if_exists(path);
  return bytes.ok() ? *bytes : std::nullopt;
}

}  // namespace

// Positions count from zero, so the first entry gets priority 0 and the third gets 2. The display
// name is the entry's name as it stands, without the fall-back to the id that claude_model_option
// has. The nested braces of truncation_policy become a JSON object because each inner pair starts
// with a string.
json codex_model_catalog(const config::Entry& entry, std::size_t position) {
  return json{
      {"slug", entry.id},
      {"display_name", entry.name},
      {"description", "Velmora \u00b7 " + entry.binding},
      {"default_reasoning_level", "medium"},
      {"supported_reasoning_levels", json::array()},
      {"shell_type", "unified_exec"},
      {"visibility", "list"},
      {"supported_in_api", true},
      {"priority", static_cast<std::uint64_t>(position)},
      {"base_instructions", "You are a coding assistant. Use the available tools to complete the user's task."},
      {"supports_reasoning_summaries", false},
      {"support_verbosity", false},
      {"default_verbosity", nullptr},
      {"apply_patch_tool_type", "freeform"},
      {"truncation_policy", {{"mode", "tokens"}, {"limit", 10000}}},
      {"context_window", nullptr},
      {"effective_context_window_percent", 95},
      {"experimental_supported_tools", json::array()},
      {"input_modalities", json::array({"text", "image"})},
      {"supports_search_tool", false},
      {"use_responses_lite", false},
      {"supports_reasoning_effort_updates", false},
  };
}

Status connect_codex(std::uint16_t port, std::string_view binding, const std::vector<config::Entry>& entries,
                     const fs::path& home) {
  // The order is fixed by builtin_agent_files: the configuration first, the catalogue second. Both
  // references below point into this vector, so it has to live until the end of the function.
  const std::vector<fs::path> files = builtin_agent_files("codex", home);
  const fs::path& config = files[0];
  const fs::path& catalog = files[1];
  RETURN_IF_ERROR(create_config_directory(config));
  RETURN_IF_ERROR(backup_builtin_agent_config(config, port));
  RETURN_IF_ERROR(ensure_config_backup(config));
  ASSIGN_OR_RETURN(std::optional<std::string> current, agents::read_config_text(config));
  ASSIGN_OR_RETURN(agents::TomlDocument doc, parse_config(current.value_or("")));
  // Resolved after the backup steps, so a missing default is reported with the backup already on
  // disk.
  ASSIGN_OR_RETURN(const config::Entry* entry, selected_entry(entries, binding));
  RETURN_IF_ERROR(edit_config(doc, port, *entry, catalog));

  json models = json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) models.push_back(codex_model_catalog(entries[i], i));
  const std::string catalog_text = agents::render_json_config(json{{"models", std::move(models)}});
  // The three lists match by position, so the configuration has to come first in each and the
  // catalogue second.
  return agents::take_config_ownership({config, catalog}, port, {prior_text(config), prior_text(catalog)},
                                       {doc.text(), catalog_text});
}

}  // namespace velmora::agents
