// Restore of every agent before the gateway stops: test all, then act.

#include <cstdio>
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

// The stop shows one message: it names the agent and the agent's reason
// (`message` ends with it), the reason's own causes stay underneath.
Error with_reason(std::string message, const Error& reason) {
  Error e(std::move(message), reason.kind);
  e.cause = reason.cause;
  return e;
}

Error cannot_restore(std::string_view agent_id, const Error& reason) {
  return with_reason("Cannot restore " + std::string(agent_id) + "; gateway remains running: " + reason.message,
                     reason);
}

Error cannot_restore_vorrik(const Error& reason) {
  return with_reason(std::string(kCannotRestoreVorrik) + ": " + reason.message, reason);
}

// One line, whatever the message holds.
void report_unreadable_record(const fs::path& file, const Error& error) {
  std::string line = "Velmora took " + agents::ownership_record_path(file).string() +
                     " for no ownership record: " + error.full_message();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Step one: every built-in file of this port must be restorable and no file
// may point here without a record of this port. The agents owning a file.
// A record that cannot be read names no port: whether its file points here
// decides, so a broken record beside a file of nobody's does not keep every
// stop from succeeding.
Result<std::vector<std::string_view>> test_builtin_agents(const fs::path& home, std::uint16_t port) {
  std::vector<std::string_view> owned;
  for (std::string_view agent_id : kRestoreOrder) {
    Result<std::vector<fs::path>> status = builtin_agent_status(agent_id, home, port);
    if (!status.ok()) return cannot_restore(agent_id, status.error());
    const std::vector<fs::path>& files = *status;
    for (const fs::path& file : files) {
      Result<std::optional<std::uint16_t>> owner = agents::recorded_owner_port(file);
      if (!owner.ok()) {
        report_unreadable_record(file, owner.error());
        owner = std::optional<std::uint16_t>();
      }
      if (*owner == port) {
        Result<agents::RestorePlan> plan = agents::restore_owned_config(file, port);
        if (!plan.ok()) return cannot_restore(agent_id, plan.error());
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
  if (!vorrik.empty()) {
    Result<bool> points = agents::check_vorrik_points_to_gateway(vorrik.front(), port);
    if (!points.ok()) return cannot_restore_vorrik(points.error());
    if (*points) {
      Status restored = agents::restore_vorrik_config(vorrik.front());
      if (!restored.ok()) return cannot_restore_vorrik(restored.error());
    }
  }
  for (const std::string& path : injected) RETURN_IF_ERROR(agents::release_ownership(path, port));
  for (std::string_view agent_id : owned) {
    Status restored = restore_builtin_agent_config(agent_id, home);
    if (!restored.ok()) return cannot_restore(agent_id, restored.error());
  }
  // The records step one could not read are named on standard error already.
  return repair_stale_agent_configs(home, /*report_unreadable_records=*/false);
}

}  // namespace

Status restore_all_agents(std::uint16_t port) {
  Result<fs::path> home = platform::home_directory();
  if (!home.ok()) return make_error("Cannot locate home directory");
  ASSIGN_OR_RETURN(std::optional<platform::FileLock> lock, platform::try_lock_agent_configs(*home));
  if (!lock) {
    // A quit may wait here for as long as another program keeps the lock.
    std::fprintf(stderr, "Velmora: waiting for %s, held by another Velmora operation or program\n",
                 platform::agent_config_lock_path(*home).c_str());
    ASSIGN_OR_RETURN(platform::FileLock waited, platform::lock_agent_configs(*home));
    lock.emplace(std::move(waited));
  }
  return restore_all_locked(*home, port);  // the lock ends with `lock`
}

}  // namespace velmora::agents
