#include "agents/adapters/builtin_restore.h"

#include "agents/adapters/config_backup.h"
#include "agents/adapters/legacy_backup.h"
#include "agents/files/config_files.h"
#include "agents/files/config_locations.h"
#include "agents/files/config_reads.h"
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

Result<std::vector<fs::path>> builtin_agent_status(std::string_view agent_id, const fs::path& home,
                                                   std::uint16_t port) {
  std::vector<fs::path> files = builtin_agent_files(agent_id, home);
  bool points = false;
  for (const fs::path& file : files) points = points || agents::config_points_to_port(file, port);
  if (!points) return files;
  for (const fs::path& file : files) {
    Result<std::optional<std::uint16_t>> owner = agents::recorded_owner_port(file);
    if (owner.ok() && owner->has_value()) return files;
  }
  if (!is_codex_or_claude(agent_id)) {
    RETURN_IF_ERROR(restore_legacy_backup(agent_id, home, port));
    return files;
  }
  Result<std::optional<std::string>> backup = platform::read_file_if_exists(config_backup_path(files.front()));
  if (backup.ok() && !backup->has_value()) backup = Error("No such file or directory", ErrorKind::not_found);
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
  if (agent_id != "vorrik") {
    ASSIGN_OR_RETURN(std::vector<fs::path> files, builtin_agent_status(agent_id, home, port));
  }
  return restore_builtin_agent_config(agent_id, home);
}

}  // namespace velmora::agents
