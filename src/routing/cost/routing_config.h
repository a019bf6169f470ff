#pragma once
// What routing reads for one request: a view over one configuration snapshot
// (the models still in the running by reference, the routes the request's
// binding names, the policy in force) plus the three values that exist only
// while routing it and are never stored. Whatever the view does not name,
// routing reads from the snapshot itself, which is always whole.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/records/app_config.h"
#include "config/records/request_log.h"

namespace velmora::routing {

struct RoutingConfig {
  // The configuration snapshot; never null. Providers, performance samples and
  // the whole model list are read here; it keeps `models` alive.
  std::shared_ptr<const config::AppConfig> snapshot;
  // The snapshot's models that may still serve the request, in its order.
  // Selection narrows this list; every model lookup of routing reads it.
  std::vector<const config::Model*> models;
  // The routes routing looks up by id: for an attempt those of the resolved
  // binding's id, in their order (none before resolution); for a preview
  // every route.
  std::vector<config::RouteRule> routes;
  // The policy in force: the snapshot's, as selection adjusts it for a bound
  // route (auto mode, a zun route's own preferences) or a test edits it.
  config::RoutingPolicy policy;
  // What round-robin counters are keyed by with the route id: the snapshot's
  // install id, or a preview's own.
  std::string install_id;
  // The output-token limit the client asked for; none when the request sets none.
  std::optional<std::uint64_t> output_token_limit;
  // Recent request logs, newest first; filled only when the cost preference
  // governs the request (`is_cost_routing`), otherwise empty.
  std::vector<config::RequestLog> request_history;
  // The model the agent session is bound to; none outside a session.
  std::optional<std::string> session_model_id;
};

// The view over a whole snapshot (never null): every model and route, its
// policy and install id, nothing else set.
RoutingConfig whole_config_view(std::shared_ptr<const config::AppConfig> snapshot);

}  // namespace velmora::routing
