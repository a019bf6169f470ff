// Restore of every agent before the gateway stops: test all, then act.

#include <string>
#include <vector>

#include "agents/adapters/builtin_restore.h"
#include "agents/adapters/restore_all.h"
#include "agents/custom/custom_agents.h"
#include "agents/files/config_locations.h"
#include "agents/ownership/gateway_values.h"
#include "agents/ownership/ownership_record.h"
#include "agents/ownership/restore_plan.h"
#include "agents/vorrik/vorrik_adapter.h"
#include "platform/data_dir.h"
#include "platform/instance_lock.h"

namespace velmora::agents {

namespace fs = std::filesystem;

namespace {

Error cannot_restore(std::string_view agent_id, Error cause) {
  return Error::with_context("Cannot restore " + std::string(agent_id) + "; gateway remains running", std::move(cause));
}

// Step one: every built-in file of this port must be restorable and no file
// may point here without a record of this port. The agents owning a file.
Result<std::vector<std::string_view>> test_builtin_agents(const fs::path& home, std::uint16_t port) {
  std::vector<std::string_view> owned;
  for (std::string_view agent_id : kRestoreOrder) {
    ASSIGN_OR_RETURN(std::vector<fs::path> files, builtin_agent_status(agent_id, home, port));
    for (const fs::path& file : files) {
      ASSIGN_OR_RETURN(std::optional<std::uint16_t> owner, agents::recorded_owner_port(file));
      if (owner == port) {
        Result<agents::RestorePlan> plan = agents::restore_owned_config(file, port);
        if (!plan.ok()) return cannot_restore(agent_id, std::move(plan).error());
        if (owned.empty() || owned.back() != agent_id) owned.push_back(agent_id);
      } else if (agents::config_points_to_port(file, port)) {
        return make_error(std::string(agent_id) +
                          " has a legacy or conflicting gateway configuration. Reconnect it once to create a safe "
                          "ownership record before stopping.");
      }
    }
  }
  return owned;
}

Status restore_all_locked(const fs::path& home, std::uint16_t port) {
  ASSIGN_OR_RETURN(std::vector<std::string_view> owned, test_builtin_agents(home, port));
  ASSIGN_OR_RETURN(std::vector<std::string> injected, agents::load_custom_injection(home, port));
  for (const std::string& path : injected) RETURN_IF_ERROR(agents::restore_owned_config(path, port));

  const std::vector<fs::path> vorrik = agents::agent_config_locations("vorrik", home);
  if (!vorrik.empty() && agents::vorrik_points_to_gateway(vorrik.front(), port)) {
    Status restored = agents::restore_vorrik_config(vorrik.front());
    if (!restored.ok())
      return Error::with_context("Cannot restore Vorrik; gateway remains running", std::move(restored).error());
  }
  for (const std::string& path : injected) RETURN_IF_ERROR(agents::release_ownership(path, port));
  for (std::string_view agent_id : owned) {
    Status restored = restore_builtin_agent_config(agent_id, home);
    if (!restored.ok()) return cannot_restore(agent_id, std::move(restored).error());
  }
  return repair_stale_agent_configs(home);
}

}  // namespace

Status restore_all_agents(std::uint16_t port) {
  Result<fs::path> home = platform::home_directory();
  if (!home.ok()) return make_error("Cannot locate home directory");
  ASSIGN_OR_RETURN(platform::FileLock lock, platform::lock_agent_configs(*home));
  return restore_all_locked(*home, port);  // the lock ends with `lock`
}

}  // namespace velmora::agents
