#pragma once
// The Snapshot: the whole state the web interface draws from, answered by
// get_snapshot and by every command that changes something.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/catalog/agent_status.h"
#include "config/records/agent_records.h"
#include "config/records/gateway_settings.h"
#include "config/records/provider_model.h"
#include "config/records/request_log.h"
#include "config/records/route_policy.h"
#include "gateway/server/gateway_server.h"
#include "routing/health/health_registry.h"
#include "shell/commands.h"

namespace velmora::shell {

struct Snapshot {
  std::optional<std::string> recovery_notice;
  config::GatewaySettings gateway;
  std::vector<routing::HealthView> health;  // the registry's own order
  std::map<std::string, std::vector<config::Entry>> agent_catalogs;
  std::vector<config::Provider> providers;  // has_api_key recomputed
  std::vector<config::Model> models;
  std::vector<config::RouteRule> routes;
  config::RoutingPolicy policy;  // has_velmora_key recomputed
  gateway::GatewayStatus proxy;
  std::vector<agents::AgentStatus> agents;
  std::vector<config::RouteEvent> events;
  std::string install_id;
};

// The compact JSON object, keys recovery_notice, gateway, health,
// agent_catalogs, providers, models, routes, policy, proxy, agents, events,
// install_id in this order; floats in nlohmann's form, as the page has always
// received them.
std::string snapshot_json(const Snapshot& snapshot);

// The command's answer: snapshot_json, or the serializer's error.
CommandAnswer snapshot_response(const Snapshot& snapshot);

// Whether a Snapshot detects the agents on disk again. `reuse` is for a save
// that changes no agent's files: the last detection stands while what it read
// from the configuration (custom agents, catalogues, selections, port) is
// unchanged; otherwise, and for `fresh`, the agents are detected and the
// detection remembered for the next save.
enum class AgentScan { fresh, reuse };

// Reads the configuration (not copied whole: only what the page shows), whether
// each key is stored (ollama providers always have one), the recovery notice
// and the agents on the blocking pool, then the gateway's state and health in
// one section of the RuntimeState lock. Never fails. Call it without holding
// the RuntimeState lock.
boost::asio::awaitable<Snapshot, boost::asio::any_io_executor> build_snapshot(const AppState& app,
                                                                              AgentScan scan = AgentScan::fresh);

// build_snapshot, answered.
CommandTask snapshot_result(const AppState& app, AgentScan scan = AgentScan::fresh);

}  // namespace velmora::shell
