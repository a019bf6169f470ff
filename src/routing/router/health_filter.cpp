/*
 * Decides which models may still be tried for a request: not attempted before and admitted by the
 * health registry. Filtering a list and asking whether anything would remain share one test, so
 * the two apply the same rule.
 */
#include "routing/router/health_filter.h"

#include <algorithm>

namespace velmora::routing {

namespace {

bool admitted(const config::Model& m, const std::unordered_set<std::string>& attempted,
              const routing::HealthRegistry& registry) {
  // The attempted set is looked up first, so the registry is not consulted for a model already
  // tried.
  return !attempted.contains(m.id) && routing::health_admits(registry, m.id);
}

}  // namespace

void retain_healthy_candidates(std::vector<const config::Model*>& models,
                               const std::unordered_set<std::string>& attempted,
                               const routing::HealthRegistry& registry) {
  std::erase_if(models, [&](const config::Model* m) { return !admitted(*m, attempted, registry); });
}

bool any_healthy_candidate(std::span<const config::Model> models, const std::unordered_set<std::string>& attempted,
                           const routing::HealthRegistry& registry) {
  for (const config::Model& m : models) {
    if (admitted(m, attempted, registry)) return true;
  }
  return false;
}

}  // namespace velmora::routing
