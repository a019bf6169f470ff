/*
 * Turns an agent id into the connector call that rewrites that agent's configuration, and repeats
 * such calls for the remembered agents. Custom agents are looked up first, then codex and claude,
 * then the adapters that take a model catalogue; whatever is left connects with a single model.
 * Reconnecting takes the lock, repairs, reads one configuration copy and then handles the agents
 * in turn: choose the models, expand them, connect, commit. The connecting functions take no lock
 * here, so their callers must hold it.
 */
#include "agents/adapters/agent_connection.h"

#include <algorithm>
#include <filesystem>

#include "agents/adapters/adapter_dispatch.h"
#include "agents/adapters/claude_code.h"
#include "agents/adapters/codex.h"
#include "agents/adapters/restore_all.h"
#include "agents/custom/custom_agents.h"
#include "agents/files/config_locations.h"
#include "config/store/config_changes.h"
#include "config/store/store.h"
#include "platform/data_dir.h"
#include "platform/instance_lock.h"
#include "routing/router/selection_expansion.h"

namespace velmora::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChatCompletions = "chat_completions";

Result<fs::path> home_or_error() {
  Result<fs::path> home = platform::home_directory();
  if (!home.ok()) return make_error("Cannot locate home directory");
  return home;
}

Status connect_custom_agent(const config::CustomAgent& agent, std::uint16_t port, std::string_view default_binding,
                            const std::vector<config::Entry>& catalog) {
  // Checked before the catalogue and the home directory, so an agent without an injection gets
  // this error whatever else is wrong.
  if (!agent.injection) return make_error("Custom agent requires manual configuration");
  ASSIGN_OR_RETURN(const config::Entry* entry, selected_entry(catalog, default_binding));
  ASSIGN_OR_RETURN(fs::path home, home_or_error());
  return agents::inject_custom_agent(*agent.injection, home, port, entry->id, agent.id);
}

// gemini is not listed although it is an adapter agent too: ids that fail this test are connected
// with one model name and no catalogue.
bool takes_catalogue(std::string_view agent_id) {
  for (std::string_view id : {"omp", "kimi", "grok", "hermes", "opencode", "openclaw"}) {
    if (agent_id == id) return true;
  }
  return false;
}

// One agent's reconnection from the configuration copy; commits on success.
Status reconnect_one(config::ConfigStore& store, const config::AppConfig& config, const std::string& agent_id,
                     const std::string& default_binding) {
  std::vector<std::string> selection;
  auto catalog = config.agent_catalogs.find(agent_id);
  if (catalog != config.agent_catalogs.end() && !catalog->second.empty()) {
    selection = collect_selection_ids(catalog->second);
  } else {
    // A missing and an empty saved catalogue are treated alike: the default binding becomes the
    // whole selection and so passes the next check.
    selection = {default_binding};
  }
  // A saved selection of a and b with default c stops here, before the agent's files are touched.
  if (std::find(selection.begin(), selection.end(), default_binding) == selection.end()) {
    return make_error("Default model must be selected");
  }
  ASSIGN_OR_RETURN(std::vector<config::Entry> fresh, routing::expand_model_selection(config, selection));
  // Files first, store second: a failed connection returns here and its fresh catalogue is not
  // committed. The commit moves fresh away, so it must stay the last use.
  RETURN_IF_ERROR(connect_agent_config(config.custom_agents, agent_id, config.port, default_binding, fresh));
  return config::commit_agent_reconnect(store, agent_id, std::move(fresh));
}

}  // namespace

Status connect_agent_config(const std::vector<config::CustomAgent>& custom_agents, std::string_view agent_id,
                            std::uint16_t port, std::string_view default_binding,
                            const std::vector<config::Entry>& catalog) {
  // A custom agent with the id codex or claude hides the built-in one.
  for (const config::CustomAgent& agent : custom_agents) {
    if (agent.id == agent_id) return connect_custom_agent(agent, port, default_binding, catalog);
  }
  if (agent_id == "codex") {
    ASSIGN_OR_RETURN(fs::path home, home_or_error());
    return connect_codex(port, default_binding, catalog, home);
  }
  if (agent_id == "claude") {
    ASSIGN_OR_RETURN(fs::path home, home_or_error());
    return connect_claude_code(port, default_binding, catalog, home / ".claude" / "settings.json");
  }
  if (takes_catalogue(agent_id)) {
    const fs::path home = agents::home_or_empty();
    return apply_agent_adapter(agent_id, port, default_binding, kChatCompletions, home, catalog);
  }
  // The default must be in the catalogue even for an unsupported id, so a missing default is
  // reported before the adapter can reject the id.
  ASSIGN_OR_RETURN(const config::Entry* entry, selected_entry(catalog, default_binding));
  return connect_builtin_agent(agent_id, port, entry->id, kChatCompletions);
}

Status connect_builtin_agent(std::string_view agent_id, std::uint16_t port, std::string_view model_name,
                             std::string_view api) {
  const fs::path home = agents::home_or_empty();
  return apply_agent_adapter(agent_id, port, model_name, api, home, std::nullopt);
}

std::vector<std::pair<std::string, std::string>> auto_connect_selections(const config::AppConfig& config) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [agent_id, binding] : config.agent_selections) {
    auto flag = config.agent_auto_connect.find(agent_id);
    if (flag == config.agent_auto_connect.end() || flag->second) pairs.emplace_back(agent_id, binding);
  }
  return routing::sorted_entries(std::move(pairs));
}

std::vector<std::string> collect_selection_ids(const std::vector<config::Entry>& catalog) {
  std::vector<std::string> ids;
  ids.reserve(catalog.size());
  for (const config::Entry& entry : catalog) ids.push_back(entry.binding);
  return ids;
}

Status reconnect_agents(config::ConfigStore& store) {
  ASSIGN_OR_RETURN(fs::path home, home_or_error());
  // Held until this function returns, so it covers the repair and the whole loop.
  ASSIGN_OR_RETURN(platform::FileLock lock, platform::lock_agent_configs(home));
  RETURN_IF_ERROR(repair_stale_agent_configs(home));
  // Read once, so commits made for earlier agents do not change what later ones are connected
  // with.
  const config::AppConfig config = config::read_config(store);
  std::string failures;
  for (const auto& [agent_id, binding] : auto_connect_selections(config)) {
    Status status = reconnect_one(store, config, agent_id, binding);
    if (status.ok()) continue;
    if (!failures.empty()) failures += "\n";
    failures += agent_id + ": " + status.error().message;
  }
  if (!failures.empty()) return make_error("Could not reconnect agents:\n" + failures);
  return ok_status();
}

}  // namespace velmora::agents
