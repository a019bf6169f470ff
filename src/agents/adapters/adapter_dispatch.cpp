#include "agents/adapters/adapter_dispatch.h"

#include <cerrno>

#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/config_backup.h"
#include "agents/adapters/legacy_backup.h"
#include "agents/files/config_files.h"
#include "agents/files/config_locations.h"
#include "agents/files/config_reads.h"
#include "agents/formats/adapter_writers.h"
#include "agents/formats/model_catalog.h"
#include "agents/ownership/gateway_values.h"
#include "agents/ownership/ownership_record.h"
#include "agents/vorrik/vorrik_adapter.h"
#include "platform/atomic_replace.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;

namespace {

using Texts = std::vector<std::optional<std::string>>;

using platform::path_exists;

bool any_record(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    Result<std::optional<std::uint16_t>> owner = agents::recorded_owner_port(file);
    if (owner.ok() && owner->has_value()) return true;
  }
  return false;
}

// Files pointing at a gateway without a record: adopted for the first
// candidate port one of them points at, from the backup an older version left,
// or, without one, freed of the gateway's entries (a connected text saved
// again after a restore: recorded as it is, a restore would give it back).
Status adopt_older_state(std::string_view agent_id, const fs::path& home, std::uint16_t port,
                         const std::vector<fs::path>& files) {
  if (any_record(files)) return ok_status();
  for (std::uint16_t candidate : candidate_ports(port)) {
    for (const fs::path& file : files) {
      if (!agents::config_points_to_port(file, candidate)) continue;
      ASSIGN_OR_RETURN(std::vector<fs::path> adopted,
                       builtin_agent_status(agent_id, home, candidate, UnrecordedFiles::free));
      return ok_status();
    }
  }
  return ok_status();
}

// The originals the records receive: the backup's, for the files that still
// point at a gateway; a file that does not is as the user has it now (a backup
// left over from an earlier connection must not overwrite later edits).
Result<Texts> recorded_originals(const fs::path& backup, const std::vector<fs::path>& files, const Texts& current,
                                 std::uint16_t port) {
  ASSIGN_OR_RETURN(std::optional<std::string> bytes, platform::read_file_if_exists(backup));
  if (!bytes) return platform::os_error(ENOENT);
  ASSIGN_OR_RETURN(Texts texts, legacy_backup_texts(*bytes, files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!pointed_candidate_port(files[i], port)) texts[i] = current[i];
  }
  return texts;
}

// What a new backup keeps of each file: the original of a record adopted
// just now, else the file as it is.
Result<Texts> backup_contents(const std::vector<fs::path>& files, const Texts& current) {
  Texts out = current;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSIGN_OR_RETURN(std::optional<agents::Journal> record, agents::read_ownership_record(files[i]));
    if (record) out[i] = record->original;
  }
  return out;
}

}  // namespace

Status apply_agent_adapter(std::string_view agent_id, std::uint16_t port, std::string_view binding,
                           std::string_view api, const fs::path& home,
                           const std::optional<std::vector<config::Entry>>& catalog) {
  if (!agents::is_adapter_agent(agent_id)) {
    if (agent_id == "cursor")
      return make_error("Cursor CLI does not expose a documented custom model endpoint setting.");
    return make_error("Unsupported agent");
  }
  const std::vector<fs::path> files = agents::agent_config_locations(agent_id, home);
  // Vorrik lives in a database: no backup file, no ownership record, no catalogue.
  if (agent_id == "vorrik") return agents::apply_vorrik_config(files.front(), port, binding, api);
  const fs::path backup = legacy_backup_path(files.front());
  RETURN_IF_ERROR(adopt_older_state(agent_id, home, port, files));

  ASSIGN_OR_RETURN(Texts originals, agents::read_config_files(files));
  std::vector<std::string> texts;
  for (const auto& original : originals) {
    if (original) RETURN_IF_ERROR(agents::check_utf8_text(*original));
    texts.push_back(original.value_or(""));
  }
  ASSIGN_OR_RETURN(std::vector<std::string> written,
                   agents::write_agent_adapter_config(agent_id, agent_id, texts, port, binding, api));
  if (catalog) RETURN_IF_ERROR(agents::apply_model_catalog(agent_id, binding, *catalog, written));

  const bool created = !path_exists(backup);
  if (created) {
    ASSIGN_OR_RETURN(Texts kept, backup_contents(files, originals));
    RETURN_IF_ERROR(agents::replace_private_file_atomically(backup, serialize_legacy_backup(kept)));
  }
  ASSIGN_OR_RETURN(Texts recorded, recorded_originals(backup, files, originals, port));
  Status taken = agents::take_config_ownership(files, port, recorded, written);
  if (!taken.ok() && created) RETURN_IF_ERROR(platform::remove_file_if_exists(backup));
  return taken;
}

}  // namespace velmora::agents
