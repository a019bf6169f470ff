#include "routing/router/health_filter.h"

#include <algorithm>

namespace velmora::routing {

void retain_healthy_candidates(std::vector<config::Model>& models, const std::unordered_set<std::string>& attempted,
                               const routing::HealthRegistry& registry) {
  models.erase(std::remove_if(models.begin(), models.end(),
                              [&](const config::Model& m) {
                                return attempted.contains(m.id) || !routing::health_admits(registry, m.id);
                              }),
               models.end());
}

}  // namespace velmora::routing
