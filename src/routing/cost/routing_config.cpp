/*
 * Builds the starting routing view of a snapshot, pointing at its models and copying its routes,
 * policy and install id.
 */
#include "routing/cost/routing_config.h"

#include <utility>

namespace velmora::routing {

RoutingConfig whole_config_view(std::shared_ptr<const config::AppConfig> snapshot) {
  RoutingConfig routing;
  routing.models.reserve(snapshot->models.size());
  for (const config::Model& m : snapshot->models) routing.models.push_back(&m);
  routing.routes = snapshot->routes;
  routing.policy = snapshot->policy;
  routing.install_id = snapshot->install_id;
  // Moved last, since the lines above read through it.
  routing.snapshot = std::move(snapshot);
  return routing;
}

}  // namespace velmora::routing
