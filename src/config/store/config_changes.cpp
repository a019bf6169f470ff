/*
 * Turns each named change into a lambda that edits the AppConfig handed over by update_config,
 * whose status is returned as it is. The lambdas capture the arguments by reference and many move
 * from them, so each may run only once and only before its function returns. Performance samples
 * alone go through a separate function that can refuse the change.
 */
#include "config/store/config_changes.h"

#include "config/store/sample_changes.h"

namespace velmora::config {

Status commit_policy_save(ConfigStore& store, RoutingPolicy policy) {
  return update_config(store, [&](AppConfig& config) { config.policy = std::move(policy); });
}

Status commit_agent_connection(ConfigStore& store, const std::string& agent_id, std::string selection,
                               std::vector<Entry> catalog) {
  // One update for all three, so no snapshot pairs the new selection with the old catalogue.
  return update_config(store, [&](AppConfig& config) {
    config.agent_selections[agent_id] = std::move(selection);
    config.agent_catalogs[agent_id] = std::move(catalog);
    config.agent_auto_connect[agent_id] = true;
  });
}

Status commit_agent_selection_restore(ConfigStore& store, const std::string& agent_id, std::string selection) {
  return update_config(store, [&](AppConfig& config) { config.agent_selections[agent_id] = std::move(selection); });
}

Status commit_agent_auto_connect_restore(ConfigStore& store, const std::string& agent_id) {
  return update_config(store, [&](AppConfig& config) { config.agent_auto_connect[agent_id] = false; });
}

Status commit_provider_import(ConfigStore& store, Provider provider) {
  return update_config(store, [&](AppConfig& config) { config.providers.push_back(std::move(provider)); });
}

Status commit_custom_agent_save(ConfigStore& store, CustomAgent agent) {
  return update_config(store, [&](AppConfig& config) {
    // Removal must come first: after the push it would also match the new agent, and agent.id
    // would already be moved from.
    remove_custom_agent(config.custom_agents, agent.id);
    config.custom_agents.push_back(std::move(agent));
  });
}

Status commit_gateway_settings(ConfigStore& store, GatewaySettings settings) {
  return update_config(store, [&](AppConfig& config) { config.gateway = std::move(settings); });
}

// Unlike commit_agent_connection, leaves the saved selection as it is.
Status commit_agent_reconnect(ConfigStore& store, const std::string& agent_id, std::vector<Entry> catalog) {
  return update_config(store, [&](AppConfig& config) {
    config.agent_auto_connect[agent_id] = true;
    config.agent_catalogs[agent_id] = std::move(catalog);
  });
}

Status commit_performance_settings(ConfigStore& store, PerformanceSettings settings) {
  return update_config(store, [&](AppConfig& config) { config.performance_settings = settings; });
}

Status commit_port(ConfigStore& store, std::uint16_t port) {
  return update_config(store, [&](AppConfig& config) { config.port = port; });
}

bool add_performance_sample(AppConfig& config, const std::string& model_id, Sample sample) {
  // Checked before anything is edited, so a refused sample leaves even the entries of removed
  // models in place.
  const std::optional<std::string> fingerprint = sample_fingerprint_of(config, model_id);
  if (!fingerprint || *fingerprint != sample.fingerprint) return false;
  drop_samples_of_removed_models(config);
  append_sample(config.performance_samples[model_id], sample);
  return true;
}

Status commit_performance_sample(ConfigStore& store, const std::string& model_id, Sample sample) {
  // The fingerprint is compared inside the update, against the same copy that gets stored. The
  // bool is dropped, so an ok status does not tell whether the sample was kept.
  return update_config(store, [&](AppConfig& config) { add_performance_sample(config, model_id, std::move(sample)); });
}

}  // namespace velmora::config
