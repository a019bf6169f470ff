/*
 * Readies a custom agent for storing, then decides whether the stored configuration leaves room
 * for it. The first step normalises the text, derives the injection and validates the result; the
 * second works on that derived injection, so it takes the agent the first one returned. It
 * compares the agent's file with those of the other stored agents and of the reserved built-in
 * ones, and writes nothing itself.
 */
#include "agents/catalog/custom_agent_save.h"

#include <algorithm>
#include <string>
#include <vector>

#include "agents/catalog/agent_catalog.h"
#include "agents/custom/custom_agents.h"
#include "agents/ownership/ownership_record.h"
#include "common/text.h"

namespace velmora::agents {

namespace fs = std::filesystem;

Result<config::CustomAgent> prepare_custom_agent_save(config::CustomAgent agent, const fs::path& home) {
  agent.name = std::string(trim_white_space(agent.name));
  agent.command = std::string(trim_white_space(agent.command));
  std::string path_text;
  // Only the presence of config_path counts: an empty one still wins over the given injection's
  // path and leads to the template's default.
  if (agent.config_path) {
    path_text = *agent.config_path;
  } else if (agent.injection) {
    path_text = agent.injection->path;
  }
  ASSIGN_OR_RETURN(agent.injection, save_custom_agent_record(agent.command, path_text, home));
  // With a blank path and the command "hermes" this stores the template's default,
  // ~/.hermes/config.yaml.
  agent.config_path = agent.injection ? agent.injection->path : std::string(trim_white_space(path_text));
  RETURN_IF_ERROR(validate_custom_agent(agent));
  return agent;
}

Status check_custom_agent_save(const config::AppConfig& config, const config::CustomAgent& agent,
                               const fs::path& home) {
  const auto stored = std::find_if(config.custom_agents.begin(), config.custom_agents.end(),
                                   [&](const config::CustomAgent& a) { return a.id == agent.id; });
  // The stored injection is tested, not the new one: if the path changed while connected, no agent
  // would name the old file any more and its restore would be lost.
  if (stored != config.custom_agents.end() && stored->injection) {
    ASSIGN_OR_RETURN(const fs::path path, resolve_custom_agent_config_path(*stored->injection, home));
    ASSIGN_OR_RETURN(const std::optional<std::uint16_t> owner, recorded_owner_port(path));
    if (owner) return Error(std::string(kDisconnectBeforeEditing));
  }
  if (!agent.injection) return {};
  ASSIGN_OR_RETURN(const fs::path path, resolve_custom_agent_config_path(*agent.injection, home));
  for (const config::CustomAgent& other : config.custom_agents) {
    // Skipping the agent's own entry lets it be saved again with an unchanged path.
    if (other.id == agent.id || !other.injection) continue;
    Result<fs::path> other_path = resolve_custom_agent_config_path(*other.injection, home);
    if (other_path && config_paths_collide(path, *other_path)) return Error(std::string(kPathManagedByAnotherAgent));
  }
  const std::vector<std::string> reserved(kReservedConfigAgents.begin(), kReservedConfigAgents.end());
  ASSIGN_OR_RETURN(const bool taken, collect_agent_config_paths(reserved, [&](const fs::path& file) -> Result<bool> {
                     return config_paths_collide(path, file);
                   }));
  if (taken) return Error(std::string(kPathManagedByAnotherAgent));
  return {};
}

}  // namespace velmora::agents
