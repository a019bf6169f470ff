#pragma once
// AgentStatus: one agent as the agents page lists it. Built by the agent
// catalogue; only ever written to JSON, never read back.

#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "config/records/agent_records.h"

namespace velmora::agents {

struct AgentStatus {
  std::vector<std::string> args;               // a custom agent's launch arguments; empty when built in
  std::optional<config::Injection> injection;  // none: a built-in agent
  std::optional<std::string> icon;             // a custom agent's icon
  std::string id;
  std::string name;
  bool installed = false;
  bool connected = false;               // configuration belongs to this gateway
  std::string config_path;              // for display
  std::string detail;                   // the API the agent speaks to the gateway
  std::optional<std::string> route_id;  // the agent's current selection
  std::string command;                  // the executable name searched for
  std::optional<std::string> executable_path;
  bool custom = false;
  bool can_connect = false;
  std::optional<std::string> connection_note;  // shown instead of connecting

  bool operator==(const AgentStatus&) const = default;
};

// A JSON object with all fifteen members, always in the order above (nulls
// and empty lists included).
void write_json(json::Writer& w, const AgentStatus& v);

// The compact JSON text of write_json.
std::string agent_status_to_json(const AgentStatus& v);

}  // namespace velmora::agents
