/*
 * Keeps a copy of the user's configuration from before the gateway's entries went in. A connector
 * calls backup_builtin_agent_config first and ensure_config_backup second. In the other order, a
 * file that already points at a gateway would be copied as it is, and a restore would bring the
 * gateway back. Both leave an existing backup alone.
 */
#include "agents/adapters/config_backup.h"

#include "agents/adapters/builtin_restore.h"
#include "agents/files/config_files.h"
#include "agents/files/config_locations.h"
#include "agents/ownership/gateway_values.h"
#include "agents/ownership/ownership_record.h"
#include "platform/data_dir.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;

using platform::path_exists;

// Appended to the full name, not swapped for the extension: config.toml gives
// config.toml.velmora.bak.
fs::path config_backup_path(const fs::path& main) {
  return fs::path(main.native() + ".velmora.bak");
}

// Repeats are possible and harmless: port 9527 gives 9527, 9527, 9526, 9487, and the caller stops
// at the first match.
std::array<std::uint16_t, 4> candidate_ports(std::uint16_t port) {
  return {port, 9527, 9526, 9487};
}

std::optional<std::uint16_t> pointed_candidate_port(const fs::path& path, std::uint16_t port) {
  for (std::uint16_t candidate : candidate_ports(port)) {
    if (agents::config_points_to_port(path, candidate)) return candidate;
  }
  return std::nullopt;
}

Status create_config_directory(const fs::path& file) {
  const fs::path dir = file.parent_path();
  if (dir.empty()) return ok_status();
  std::error_code ec;
  // The error_code overload does not report a directory that already exists as an error, so
  // reconnecting passes here.
  fs::create_directories(dir, ec);
  if (ec) return Error::with_context("create " + dir.string(), Error(ec.message(), ErrorKind::io));
  return ok_status();
}

Status ensure_config_backup(const fs::path& main) {
  const fs::path backup = config_backup_path(main);
  if (path_exists(backup)) return ok_status();
  if (!path_exists(main)) {
    Status written = agents::replace_private_file_atomically(backup, "");
    if (!written.ok()) return Error::with_context("create empty Velmora backup", std::move(written).error());
    return ok_status();
  }
  ASSIGN_OR_RETURN(std::optional<std::string> bytes, platform::read_file_if_exists(main));
  // The file can vanish between the existence check and the read; it then gets the same empty
  // backup as one that was missing from the start.
  Status written = agents::replace_private_file_atomically(backup, bytes.value_or(""));
  if (!written.ok()) return Error::with_context("back up " + main.string(), std::move(written).error());
  return ok_status();
}

Status backup_builtin_agent_config(const fs::path& main, std::uint16_t port) {
  ASSIGN_OR_RETURN(std::optional<std::uint16_t> owner, agents::recorded_owner_port(main));
  // A recorded file already has its original in the record, so there is nothing to trace.
  if (owner) return ok_status();
  const std::optional<std::uint16_t> pointed = pointed_candidate_port(main, port);
  if (!pointed) return ok_status();
  ASSIGN_OR_RETURN(fs::path home, platform::home_directory());
  const bool codex = agents::same_path_components(main, home / ".codex" / "config.toml");
  // Without a backup the file is the gateway's text with nothing of ours
  // behind it: copied as the backup it would make a restore put the gateway
  // back. Its record's original is the file without the gateway's entries.
  ASSIGN_OR_RETURN(std::vector<fs::path> files,
                   builtin_agent_status(codex ? "codex" : "claude", home, *pointed, UnrecordedFiles::free));
  // A backup found at this point is kept, since the record was made from it.
  if (path_exists(config_backup_path(main))) return ok_status();
  ASSIGN_OR_RETURN(std::optional<agents::Journal> record, agents::read_ownership_record(main));
  if (!record) return ok_status();
  // A record without an original means there was no file to go back to, which an empty backup also
  // expresses.
  Status written = agents::replace_private_file_atomically(config_backup_path(main), record->original.value_or(""));
  if (!written.ok()) return Error::with_context("back up " + main.string(), std::move(written).error());
  return ok_status();
}

}  // namespace velmora::agents
