/*
 * Builds the status record of an agent from its configuration files and a search for its
 * executable. describe_adapter_agent locates the files, has their contents turned into a binding,
 * and calls the agent connected when a binding came back. describe_custom_agents starts from that
 * same record for each custom agent and then lays the agent's own settings over it, so the overlay
 * has to come second.
 */
#include "agents/catalog/adapter_status.h"

#include <filesystem>
#include <optional>

#include "agents/custom/custom_agents.h"
#include "agents/files/config_locations.h"
#include "agents/files/config_reads.h"
#include "agents/formats/adapter_binding.h"
#include "agents/vorrik/vorrik_adapter.h"
#include "platform/data_dir.h"
#include "platform/executable_search.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;

// Missing, unreadable and non-UTF-8 files all read as none.
std::optional<std::string> read_text(const fs::path& path) {
  Result<std::optional<std::string>> text = agents::read_config_text(path);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// Vorrik's first file goes to its own adapter by path; for other ids at most the first two files
// are read as text, and further ones do not count. The empty check comes first because both
// branches use files[0].
std::optional<std::string> current_binding(std::string_view id, const std::vector<fs::path>& files) {
  if (files.empty()) return std::nullopt;
  if (id == "vorrik") return agents::vorrik_current_binding(files[0]);
  const std::optional<std::string> second = files.size() > 1 ? read_text(files[1]) : std::nullopt;
  return agents::adapter_binding_from_texts(id, read_text(files[0]), second);
}

std::string joined(const std::vector<fs::path>& files) {
  std::string out;
  for (const fs::path& file : files) {
    if (!out.empty()) out += ", ";
    out += file.string();
  }
  return out;
}

}  // namespace

const std::string_view kCursorNote = "Cursor CLI does not expose a documented custom model endpoint setting.";

agents::AgentStatus describe_adapter_agent(std::string_view id, std::string_view name, std::string_view command,
                                           bool custom) {
  const std::vector<fs::path> files = agents::agent_config_locations(id, agents::home_or_empty());
  agents::AgentStatus status;
  status.id = id;
  status.name = name;
  status.command = command;
  status.detail = id == "cursor" ? std::string(kCursorNote) : std::string(command);
  status.config_path = joined(files);
  status.route_id = current_binding(id, files);
  status.executable_path = platform::find_executable(command);
  status.installed = status.executable_path.has_value();
  // No port is passed in, so this only says that a binding was read; list_agents replaces it with
  // a test against the configured port.
  status.connected = status.route_id.has_value();
  status.custom = custom;
  status.can_connect = agents::is_adapter_agent(id);
  if (id == "cursor") status.connection_note = std::string(kCursorNote);
  return status;
}

std::vector<agents::AgentStatus> describe_custom_agents(const std::vector<config::CustomAgent>& agents) {
  std::vector<agents::AgentStatus> out;
  out.reserve(agents.size());
  for (const config::CustomAgent& agent : agents) {
    agents::AgentStatus status = describe_adapter_agent(agent.id, agent.name, agent.command, /*custom=*/true);
    status.icon = agent.icon;
    status.args = agent.args;
    status.injection = agent.injection;
    status.config_path = agent.config_path.value_or("");
    if (agent.injection) {
      // The injection's path is shown as written, even when it does not resolve; a failure to
      // resolve only turns can_connect off, which replaces the is_adapter_agent answer.
      status.config_path = agent.injection->path;
      status.can_connect = agents::resolve_custom_agent_config_path(*agent.injection, agents::home_or_empty()).ok();
    }
    out.push_back(std::move(status));
  }
  return out;
}

}  // namespace velmora::agents
