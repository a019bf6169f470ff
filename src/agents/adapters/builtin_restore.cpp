#include "agents/adapters/builtin_restore.h"

#include <algorithm>

#include "agents/adapters/config_backup.h"
#include "agents/adapters/legacy_backup.h"
#include "agents/files/config_files.h"
#include "agents/files/config_locations.h"
#include "agents/files/config_reads.h"
#include "agents/formats/config_text.h"
#include "agents/ownership/gateway_values.h"
#include "agents/ownership/ownership_record.h"
#include "agents/ownership/ownership_records.h"
#include "agents/ownership/restore_plan.h"
#include "agents/vorrik/vorrik_adapter.h"
#include "platform/atomic_replace.h"
#include "platform/data_dir.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string>& claude_legacy_keys() {
  static const std::vector<std::string> keys = {
      "/env/ANTHROPIC_BASE_URL",
      "/env/ANTHROPIC_AUTH_TOKEN",
      "/env/ANTHROPIC_MODEL",
      "/env/ANTHROPIC_DEFAULT_HAIKU_MODEL",
      "/env/ANTHROPIC_DEFAULT_SONNET_MODEL",
      "/env/ANTHROPIC_DEFAULT_OPUS_MODEL",
  };
  return keys;
}

const std::vector<std::string>& codex_legacy_keys() {
  static const std::vector<std::string> keys = {"/model", "/model_provider", "/model_providers/velmora"};
  return keys;
}

bool is_codex_or_claude(std::string_view id) {
  return id == "codex" || id == "claude";
}

// The file's value, or null when it is missing or does not parse.
nlohmann::json parsed_or_null(const fs::path& file) {
  Result<std::optional<std::string>> text = agents::read_config_text(file);
  if (!text.ok() || !text->has_value()) return nullptr;
  Result<nlohmann::json> value = agents::parse_config_text(file, **text);
  return value.ok() ? std::move(value).value() : nullptr;
}

// A model picker the Claude Code connector wrote: every option is one of its
// "Velmora · <id>" entries.
bool gateway_model_picker(const nlohmann::json& settings) {
  if (!settings.is_object()) return false;
  const auto picker = settings.find("modelPicker");
  if (picker == settings.end() || !picker->is_object()) return false;
  const auto options = picker->find("options");
  if (options == picker->end() || !options->is_array() || options->empty()) return false;
  return std::all_of(options->begin(), options->end(), [](const nlohmann::json& option) {
    if (!option.is_object()) return false;
    const auto description = option.find("description");
    return description != option.end() && description->is_string() &&
           description->get_ref<const std::string&>().starts_with("Velmora \u00b7 ");
  });
}

// What the connectors write besides the model names at the owned paths, per
// file: the gateway's provider entry, endpoint and key, its model picker and
// catalogue link. Codex's own catalogue file is left alone.
std::vector<std::vector<std::string>> gateway_entries(std::string_view agent_id, const std::vector<fs::path>& files) {
  std::vector<std::vector<std::string>> pointers(files.size());
  if (agent_id == "claude") {
    pointers[0] = {"/env/ANTHROPIC_BASE_URL", "/env/ANTHROPIC_AUTH_TOKEN"};
    if (gateway_model_picker(parsed_or_null(files[0]))) pointers[0].push_back("/modelPicker");
    return pointers;
  }
  if (agent_id == "codex") {
    pointers[0] = {"/model_providers/velmora"};
    const nlohmann::json config = parsed_or_null(files[0]);
    if (!config.is_object()) return pointers;
    if (config.value("model_provider", nlohmann::json()) == "velmora") {
      // The connector's text: its model and the web search it turned off.
      pointers[0].push_back("/model");
      if (config.value("web_search", nlohmann::json()) == "disabled") pointers[0].push_back("/web_search");
    }
    const nlohmann::json catalog = config.value("model_catalog_json", nlohmann::json());
    if (catalog.is_string() && fs::path(catalog.get<std::string>()).filename() == files[1].filename()) {
      pointers[0].push_back("/model_catalog_json");
    }
    return pointers;
  }
  return adapter_owned_pointers(agent_id, files).value_or(pointers);
}

// Files that point at `port` with nothing of ours to restore from come under
// records whose originals are the files without the gateway's entries.
Status free_unrecorded_files(std::string_view agent_id, std::vector<fs::path> files, std::uint16_t port) {
  std::vector<std::vector<std::string>> pointers = gateway_entries(agent_id, files);
  if (agent_id == "codex") {
    files.resize(1);
    pointers.resize(1);
  }
  return agents::adopt_unrecorded_ownership(files, port, pointers);
}

using platform::path_exists;

using platform::remove_file_if_exists;

Status remove_used_backup(const fs::path& backup) {
  Status removed = remove_file_if_exists(backup);
  if (!removed.ok()) return Error::with_context("remove used Velmora backup", std::move(removed).error());
  return ok_status();
}

// A backup is stale only when no file beside it may still use a gateway (on
// whatever port it was connected): then copying it back would undo what the
// user changed since.
bool any_may_use_gateway(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    if (agents::config_may_use_gateway(file)) return true;
  }
  return false;
}

// The port of the first of the agent's files that has a record. A restore
// stopped between two files has released the earlier ones already, so the
// first file alone does not tell whether the agent is still owned.
Result<std::optional<std::uint16_t>> agent_owner_port(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    ASSIGN_OR_RETURN(std::optional<std::uint16_t> owner, agents::recorded_owner_port(file));
    if (owner) return owner;
  }
  return std::optional<std::uint16_t>();
}

// Checks every file first, so a conflict leaves all files and records alone.
Status release_all(const std::vector<fs::path>& files, std::uint16_t port) {
  for (const fs::path& file : files) RETURN_IF_ERROR(agents::restore_owned_config(file, port));
  for (const fs::path& file : files) RETURN_IF_ERROR(agents::release_ownership(file, port));
  return ok_status();
}

Status restore_main_file(std::string_view agent_id, const fs::path& home) {
  const std::vector<fs::path> files = builtin_agent_files(agent_id, home);
  const fs::path& main = files.front();
  const fs::path backup = config_backup_path(main);
  ASSIGN_OR_RETURN(std::optional<std::uint16_t> owner, agent_owner_port(files));
  if (owner) {
    // The catalogue goes first, so the main file's record is the last to go.
    const std::uint16_t p = *owner;
    for (const fs::path& file : files) RETURN_IF_ERROR(agents::restore_owned_config(file, p));
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
      RETURN_IF_ERROR(agents::release_ownership(*file, p));
    }
    return remove_file_if_exists(backup);
  }
  if (!path_exists(backup)) return make_error("No Velmora backup exists for " + std::string(agent_id));
  if (path_exists(main) && !any_may_use_gateway(files)) return remove_used_backup(backup);
  Result<std::optional<std::string>> bytes = platform::read_file_if_exists(backup);
  if (!bytes.ok()) return Error::with_context("restore " + main.string(), std::move(bytes).error());
  // An empty backup was made for a main file that did not exist.
  Status restored =
      bytes->value_or("").empty() ? agents::remove_config_file(main) : agents::replace_file_atomically(main, **bytes);
  if (!restored.ok()) return Error::with_context("restore " + main.string(), std::move(restored).error());
  return remove_used_backup(backup);
}

Status restore_adapter_files(const std::vector<fs::path>& files) {
  const fs::path backup_path = legacy_backup_path(files.front());
  ASSIGN_OR_RETURN(std::optional<std::uint16_t> owner, agent_owner_port(files));
  if (owner) {
    RETURN_IF_ERROR(release_all(files, *owner));
    return remove_file_if_exists(backup_path);
  }
  Result<std::optional<std::string>> bytes = platform::read_file_if_exists(backup_path);
  if (bytes.ok() && !bytes->has_value()) bytes = Error("No such file or directory", ErrorKind::not_found);
  if (!bytes.ok()) return Error::with_context("No Velmora backup exists", std::move(bytes).error());
  ASSIGN_OR_RETURN(agents::Backup backup, agents::parse_backup(**bytes));
  if (backup.original.size() != files.size()) return make_error("Invalid backup");
  if (!any_may_use_gateway(files)) return remove_file_if_exists(backup_path);
  std::vector<std::optional<std::string>> texts;
  for (const auto& entry : backup.original) {
    texts.push_back(entry ? std::optional<std::string>(std::string(entry->begin(), entry->end())) : std::nullopt);
  }
  ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> before, agents::read_config_files(files));
  Status restored = agents::restore_config_files(files, texts);
  if (!restored.ok()) {
    RETURN_IF_ERROR(agents::restore_config_files(files, before));
    return restored;
  }
  return remove_file_if_exists(backup_path);
}

}  // namespace

std::vector<fs::path> builtin_agent_files(std::string_view agent_id, const fs::path& home) {
  if (agent_id == "claude") return {home / ".claude" / "settings.json"};
  if (agent_id == "codex") return {home / ".codex" / "config.toml", home / ".codex" / "velmora-models.json"};
  return agents::agent_config_locations(agent_id, home);
}

Result<std::vector<fs::path>> builtin_agent_status(std::string_view agent_id, const fs::path& home, std::uint16_t port,
                                                   UnrecordedFiles unrecorded) {
  std::vector<fs::path> files = builtin_agent_files(agent_id, home);
  bool points = false;
  for (const fs::path& file : files) points = points || agents::config_points_to_port(file, port);
  if (!points) return files;
  for (const fs::path& file : files) {
    Result<std::optional<std::uint16_t>> owner = agents::recorded_owner_port(file);
    if (owner.ok() && owner->has_value()) return files;
  }
  const bool free = unrecorded == UnrecordedFiles::free;
  if (!is_codex_or_claude(agent_id)) {
    if (free && !path_exists(legacy_backup_path(files.front()))) {
      RETURN_IF_ERROR(free_unrecorded_files(agent_id, files, port));
      return files;
    }
    RETURN_IF_ERROR(restore_legacy_backup(agent_id, home, port));
    return files;
  }
  Result<std::optional<std::string>> backup = platform::read_file_if_exists(config_backup_path(files.front()));
  if (backup.ok() && !backup->has_value()) {
    if (free) {
      RETURN_IF_ERROR(free_unrecorded_files(agent_id, files, port));
      return files;
    }
    backup = Error("No such file or directory", ErrorKind::not_found);
  }
  if (!backup.ok()) {
    return Error::with_context("Legacy backup missing; reconnect agent before stopping", std::move(backup).error());
  }
  RETURN_IF_ERROR(agents::adopt_legacy_ownership(files.front(), port, **backup,
                                                 agent_id == "codex" ? codex_legacy_keys() : claude_legacy_keys()));
  return files;
}

Status restore_builtin_agent_config(std::string_view agent_id, const fs::path& home) {
  if (is_codex_or_claude(agent_id)) return restore_main_file(agent_id, home);
  const std::vector<fs::path> files = agents::agent_config_locations(agent_id, home);
  if (files.empty()) return make_error("Unsupported agent");
  if (agent_id == "vorrik") return agents::restore_vorrik_config(files.front());
  return restore_adapter_files(files);
}

Status restore_agent_config(std::string_view agent_id, std::uint16_t port) {
  ASSIGN_OR_RETURN(fs::path home, platform::home_directory());
  if (agent_id == "vorrik") {
    Status restored = restore_builtin_agent_config(agent_id, home);
    if (!restored.ok()) return agents::vorrik_restore_failure(std::move(restored).error());
    return restored;
  }
  ASSIGN_OR_RETURN(std::vector<fs::path> files, builtin_agent_status(agent_id, home, port, UnrecordedFiles::free));
  return restore_builtin_agent_config(agent_id, home);
}

}  // namespace velmora::agents
