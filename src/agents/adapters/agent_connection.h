#pragma once
// Connecting agents: one agent's selection to the call of its connector
// (connect_agent_config), and, after a fresh gateway start, every remembered
// connection again (reconnect_agents). No state.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/records/agent_records.h"
#include "config/records/app_config.h"

namespace velmora::config {
struct ConfigStore;
}

namespace velmora::agents {

// Points the agent's files (or database) at the gateway on `port`: a custom
// agent (first with that id) through its injection with the default entry's
// id as model; codex and claude through their connectors with the whole
// catalogue; omp, kimi, grok, hermes, opencode and openclaw through the
// adapter dispatch with "chat_completions" and the catalogue; any other id
// (gemini, vorrik, cursor, unknown) through connect_builtin_agent with the
// default entry's id. Nothing is written to the application's configuration.
// Errors: "Custom agent requires manual configuration", "Default model must be
// selected", "Cannot locate home directory", and the connectors' own. The
// caller holds the agent-configuration lock.
Status connect_agent_config(const std::vector<config::CustomAgent>& custom_agents, std::string_view agent_id,
                            std::uint16_t port, std::string_view default_binding,
                            const std::vector<config::Entry>& catalog);

// apply_agent_adapter without a catalogue, `model_name` as the binding, under
// the user's home (an empty path when unknown).
Status connect_builtin_agent(std::string_view agent_id, std::uint16_t port, std::string_view model_name,
                             std::string_view api);

// The (agent id, default binding) pairs of agent_selections whose
// agent_auto_connect entry is missing or true, in ascending byte order of id.
std::vector<std::pair<std::string, std::string>> auto_connect_selections(const config::AppConfig& config);

// The bindings of `catalog`, in order.
std::vector<std::string> collect_selection_ids(const std::vector<config::Entry>& catalog);

// Under the agent-configuration lock (taken and released here): repairs stale
// configurations, then reconnects every auto-connect agent of one configuration
// copy, in id order, each with a fresh catalogue, committing the catalogue and
// auto-connect flag of each agent that succeeds. One agent's failure does not
// stop the others. Errors: "Cannot locate home directory", the lock's and the
// repair's (nothing reconnected), or "Could not reconnect agents:\n" followed
// by one "<id>: <message>" line per failed agent.
// The caller holds the RuntimeState lock.
Status reconnect_agents(config::ConfigStore& store);

}  // namespace velmora::agents
