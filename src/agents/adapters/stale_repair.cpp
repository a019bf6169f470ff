// The repair of configurations that select the gateway's models without
// naming any endpoint.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/config_backup.h"
#include "agents/adapters/legacy_backup.h"
#include "agents/adapters/restore_all.h"
#include "agents/files/config_files.h"
#include "agents/files/config_locations.h"
#include "agents/files/config_reads.h"
#include "agents/formats/config_text.h"
#include "agents/ownership/gateway_values.h"
#include "agents/ownership/owned_merge.h"
#include "agents/ownership/ownership_record.h"
#include "common/json/value_equal.h"
#include "common/uuid.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> repair_files(std::string_view agent_id, const fs::path& home) {
  if (agent_id == "codex") return {home / ".codex" / "config.toml"};
  if (agent_id == "claude") return {home / ".claude" / "settings.json"};
  return agents::agent_config_locations(agent_id, home);
}

struct StaleFile {
  fs::path path;
  std::string text;
  nlohmann::json value;
};

// One line, whatever the message holds.
void report_skipped(std::string_view agent_id, const fs::path& path, const Error& error) {
  std::string line = "Velmora left " + std::string(agent_id) + " unrepaired: cannot read " + path.string() + ": " +
                     error.full_message();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The agent's files that may hold stale selections; none when the agent is
// owned, names an endpoint, or cannot be read safely.
std::vector<StaleFile> collect_stale_files(std::string_view agent_id, const fs::path& home, bool report_records) {
  std::vector<StaleFile> out;
  for (const fs::path& path : repair_files(agent_id, home)) {
    Result<std::optional<std::uint16_t>> owner = agents::recorded_owner_port(path);
    if (!owner.ok()) {
      if (report_records) report_skipped(agent_id, agents::ownership_record_path(path), owner.error());
      return {};
    }
    if (owner->has_value()) return {};
    Result<std::optional<std::string>> text = agents::read_config_text(path);
    if (!text.ok()) {
      report_skipped(agent_id, path, text.error());
      return {};
    }
    if (!text->has_value()) continue;
    Result<nlohmann::json> value = agents::parse_config_text(path, **text);
    if (!value.ok()) {
      report_skipped(agent_id, path, value.error());
      return {};
    }
    if (agents::names_any_endpoint(*value)) return {};
    out.push_back({path, std::move(**text), std::move(value).value()});
  }
  return out;
}

Status repair_file(const StaleFile& file) {
  const nlohmann::json cleaned =
      agents::owned_values(std::nullopt, nlohmann::json::object(), file.value, {}).value_or(nlohmann::json::object());
  if (json::json_values_equal(cleaned, file.value)) return ok_status();
  const fs::path orphan = file.path.string() + ".velmora-orphan-" + new_uuid_v4() + ".bak";
  RETURN_IF_ERROR(agents::replace_private_file_atomically(orphan, file.text));
  ASSIGN_OR_RETURN(std::string rendered, agents::render_config_text(file.path, cleaned, file.text));
  return agents::replace_file_atomically(file.path, rendered);
}

// What putting `backup` back would give each file (none: the file would not
// exist), in file order; none when it cannot be read.
std::optional<std::vector<std::optional<std::string>>> backup_texts(std::string_view agent_id, const fs::path& backup,
                                                                    std::size_t file_count) {
  Result<std::optional<std::string>> bytes = platform::read_file_if_exists(backup);
  if (!bytes.ok() || !bytes->has_value()) return std::nullopt;
  if (agent_id == "codex" || agent_id == "claude") {
    // An empty backup stands for a main file that did not exist.
    std::vector<std::optional<std::string>> texts(file_count);
    if (!(*bytes)->empty()) texts.front() = std::move(**bytes);
    return texts;
  }
  Result<std::vector<std::optional<std::string>>> texts = legacy_backup_texts(**bytes, file_count);
  if (!texts.ok()) return std::nullopt;
  return std::move(texts).value();
}

// The backup of a connection that ended before any of its records was
// written (a crash between the backup and the first record) is stale once no
// file has a record and either none may still use a gateway (the test a
// restore applies) or putting it back would change nothing. A file that
// cannot be read or parsed keeps it.
Status remove_stale_backup(std::string_view agent_id, const fs::path& home) {
  std::vector<fs::path> files = builtin_agent_files(agent_id, home);
  if (files.empty()) return ok_status();
  const bool own_backup = agent_id == "codex" || agent_id == "claude";
  const fs::path backup = own_backup ? config_backup_path(files.front()) : legacy_backup_path(files.front());
  if (!platform::path_exists(backup)) return ok_status();
  bool may_use_gateway = false;
  for (const fs::path& file : files) {
    Result<std::optional<std::uint16_t>> owner = agents::recorded_owner_port(file);
    if (!owner.ok() || owner->has_value()) return ok_status();
    Result<std::optional<std::string>> text = agents::read_config_text(file);
    if (!text.ok()) return ok_status();
    if (text->has_value() && !agents::parse_config_text(file, **text).ok()) return ok_status();
    may_use_gateway = may_use_gateway || agents::config_may_use_gateway(file);
  }
  if (may_use_gateway) {
    // The configuration backup covers the main file alone.
    if (own_backup) files.resize(1);
    Result<std::vector<std::optional<std::string>>> current = agents::read_config_files(files);
    if (!current.ok() || backup_texts(agent_id, backup, files.size()) != *current) return ok_status();
  }
  return platform::remove_file_if_exists(backup);
}

}  // namespace

Status repair_stale_agent_configs(const fs::path& home, bool report_unreadable_records) {
  for (std::string_view agent_id : kRestoreOrder) {
    if (Status removed = remove_stale_backup(agent_id, home); !removed.ok()) {
      return Error::with_context("Remove stale " + std::string(agent_id) + " backup", std::move(removed).error());
    }
    for (const StaleFile& file : collect_stale_files(agent_id, home, report_unreadable_records)) {
      Status repaired = repair_file(file);
      if (!repaired.ok()) {
        return Error::with_context("Repair stale " + std::string(agent_id) + " model selection",
                                   std::move(repaired).error());
      }
    }
  }
  return ok_status();
}

}  // namespace velmora::agents
