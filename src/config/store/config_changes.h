#pragma once
// The named configuration changes that replace or set parts of the document.
// Each is one update_config: under the write lock, change a copy, store it with
// one upsert statement, then install it. Errors are update_config's
// (open_connection's, "save Velmora configuration", ...); on error nothing
// changed in memory or in the database. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/store/store.h"

namespace velmora::config {

// The most samples kept per model.
inline constexpr size_t kMaxSamplesPerModel = 30;

// `policy` becomes `policy`.
Status commit_policy_save(ConfigStore& store, RoutingPolicy policy);

// Under `agent_id`: the selection, the catalogue entries, and auto-connect on.
Status commit_agent_connection(ConfigStore& store, const std::string& agent_id, std::string selection,
                               std::vector<Entry> catalog);

// Sets the agent's saved selection to `selection`.
Status commit_agent_selection_restore(ConfigStore& store, const std::string& agent_id, std::string selection);

// Sets the agent's auto-connect flag to false.
Status commit_agent_auto_connect_restore(ConfigStore& store, const std::string& agent_id);

// Appends `provider` to `providers`.
Status commit_provider_import(ConfigStore& store, Provider provider);

// Replaces every custom agent with `agent`'s id by `agent`, which moves to the end.
Status commit_custom_agent_save(ConfigStore& store, CustomAgent agent);

// `gateway` becomes `settings`.
Status commit_gateway_settings(ConfigStore& store, GatewaySettings settings);

// Under `agent_id`: auto-connect on and the catalogue entries.
Status commit_agent_reconnect(ConfigStore& store, const std::string& agent_id, std::vector<Entry> catalog);

// `performance_settings` becomes `settings`.
Status commit_performance_settings(ConfigStore& store, PerformanceSettings settings);

// `port` becomes `port`.
Status commit_port(ConfigStore& store, std::uint16_t port);

// Adds `sample` to the samples of model `model_id` when the model and its
// provider exist and the model's current performance_fingerprint equals the
// sample's; then drops the entries of models that no longer exist and keeps
// the model's 30 newest samples, oldest first. Otherwise changes nothing. The
// document is stored in both cases.
Status commit_performance_sample(ConfigStore& store, const std::string& model_id, Sample sample);

// The change commit_performance_sample runs, on its own (for tests and callers
// that batch): true when the sample was stored.
bool add_performance_sample(AppConfig& config, const std::string& model_id, Sample sample);

}  // namespace velmora::config
