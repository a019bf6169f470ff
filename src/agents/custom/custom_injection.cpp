// Injecting the gateway into a custom agent's file, restoring it, and the
// per-port injection list.

#include "agents/custom/custom_agents.h"
#include "agents/custom/templates.h"
#include "agents/files/config_files.h"
#include "agents/files/config_reads.h"
#include "agents/formats/adapter_writers.h"
#include "agents/ownership/ownership_record.h"
#include "agents/ownership/restore_plan.h"
#include "platform/data_dir.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;

namespace {

fs::path injection_list_path(const fs::path& home, std::uint16_t port) {
  return home / ".velmora" / config::custom_injection_file_name(port);
}

// Adds `path` unless the list names that file already, then writes the list.
Status record_injection(const fs::path& home, std::uint16_t port, const fs::path& path) {
  // This read, change and write is not atomic and relies on the caller's agent-configuration lock.
  // A list that cannot be read or parsed ends the call here instead of being overwritten with a
  // shorter one.
  ASSIGN_OR_RETURN(std::vector<std::string> paths, load_custom_injection(home, port));
  // Compares files, not text, so a link to a listed file adds no second entry.
  const bool listed = std::any_of(paths.begin(), paths.end(),
                                  [&](const std::string& entry) { return config_paths_collide(entry, path); });
  if (!listed) paths.push_back(path.string());
  ASSIGN_OR_RETURN(std::string bytes, config::serialize_custom_injection(paths));
  RETURN_IF_ERROR(platform::create_private_directories(home / ".velmora"));
  return agents::replace_private_file_atomically(injection_list_path(home, port), bytes);
}

}  // namespace

Result<std::vector<std::string>> load_custom_injection(const fs::path& home, std::uint16_t port) {
  ASSIGN_OR_RETURN(std::optional<std::string> bytes, platform::read_file_if_exists(injection_list_path(home, port)));
  if (!bytes) return std::vector<std::string>();
  return config::parse_custom_injection(*bytes);
}

Status inject_custom_agent(const config::Injection& injection, const fs::path& home, std::uint16_t port,
                           std::string_view model_name, std::string_view agent_id) {
  ASSIGN_OR_RETURN(fs::path path, resolve_custom_agent_config_path(injection, home));
  // A file without an owner, or one already owned by this port, goes on, so injecting again is
  // allowed; a record for 8080 stops a call for 8081.
  ASSIGN_OR_RETURN(std::optional<std::uint16_t> owner, agents::recorded_owner_port(path));
  if (owner && *owner != port) return make_error(std::string(kOwnedByAnotherInstance));

  // Stays optional so that the ownership step can tell a missing file from an empty one, while the
  // adapter gets "" for both.
  ASSIGN_OR_RETURN(std::optional<std::string> original, agents::read_config_text(path));
  // resolve_custom_agent_config_path accepted the template, so it is in the table.
  const std::string_view adapter = find_template(injection.template_)->adapter;
  ASSIGN_OR_RETURN(
      std::vector<std::string> written,
      agents::write_agent_adapter_config(adapter, agent_id, {original.value_or("")}, port, model_name, injection.api));
  // The list comes before ownership on purpose. If taking ownership fails, the list merely names a
  // file with no record for this port, which a restore passes over; in the reverse order, a failed
  // list write would leave an owned file that the gateway stop does not find.
  RETURN_IF_ERROR(record_injection(home, port, path));
  Status owned = agents::take_config_ownership({path}, port, {original}, {written.front()});
  if (!owned.ok()) return Error::with_context(std::string(kInjectContext), std::move(owned).error());
  return ok_status();
}

// Resolves the path just as the injection did, since the ownership record is looked up by that
// path. An injection that no longer resolves is therefore reported and its file left alone.
Status restore_custom_agent(const config::Injection& injection, const fs::path& home, std::uint16_t port) {
  ASSIGN_OR_RETURN(fs::path path, resolve_custom_agent_config_path(injection, home));
  RETURN_IF_ERROR(agents::release_ownership(path, port));
  return ok_status();
}

}  // namespace velmora::agents
