/*
 * Drops from a model list, in place, the models already attempted and those the health registry
 * does not admit, keeping the survivors in order.
 */
#include "router/health_filter.h"

#include <algorithm>

namespace velmora::router {

void retain_healthy_candidates(std::vector<config::Model>& models,
                               const std::unordered_set<std::string>& attempted,
                               const resilience::HealthRegistry& registry) {
  models.erase(std::remove_if(models.begin(), models.end(),
                              [&](const config::Model& m) {
                                // Tested first, so an attempted id never reaches the registry.
                                return attempted.contains(m.id) ||
                                       !resilience::health_admits(registry, m.id);
                              }),
               models.end());
}

}  // namespace velmora::router
