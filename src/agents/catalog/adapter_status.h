#pragma once
// The status records of the adapter agents (every built-in agent but Codex and
// Claude Code) and of the user's custom agents, read back from their files.
// Read only: no lock, no write; relies on atomic replacement of agent files.
// Thread-safe. Searches executables through platform::find_executable.

#include <string>
#include <string_view>
#include <vector>

#include "agents/catalog/agent_status.h"
#include "config/records/agent_records.h"

namespace velmora::agents {

// "Cursor CLI does not expose a documented custom model endpoint setting."
extern const std::string_view kCursorNote;

// One agent's status. `config_path`: its files (agents/config_locations.h)
// joined with ", "; `route_id` and `connected`: the binding read back from its
// files (agents/adapter_binding.h); `installed`: the executable `command` was
// found; `can_connect`: is_adapter_agent(id). `cursor` carries kCursorNote as
// `detail` and `connection_note`; every other agent's `detail` is `command`.
// Never fails: any problem reading a file means no binding.
agents::AgentStatus describe_adapter_agent(std::string_view id, std::string_view name, std::string_view command,
                                           bool custom);

// One status per custom agent, in order: describe_adapter_agent with the
// custom flag, then the agent's icon, args and injection, and `config_path`
// its own (empty when none), or its injection's path text when it has one.
std::vector<agents::AgentStatus> describe_custom_agents(const std::vector<config::CustomAgent>& agents);

}  // namespace velmora::agents
