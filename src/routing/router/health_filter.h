#pragma once
// Dropping, before each attempt, the models this request already tried and
// those whose circuit does not admit an attempt now.

#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/records/provider_model.h"
#include "routing/health/health_registry.h"

namespace velmora::routing {

// Keeps, in order, the models not in `attempted` that `health_admits`. The
// registry lock is taken once per model, so admission is not one snapshot.
void retain_healthy_candidates(std::vector<const config::Model*>& models,
                               const std::unordered_set<std::string>& attempted,
                               const routing::HealthRegistry& registry);

// Whether retain_healthy_candidates would keep any of `models`: stops at the
// first it would keep.
bool any_healthy_candidate(std::span<const config::Model> models, const std::unordered_set<std::string>& attempted,
                           const routing::HealthRegistry& registry);

}  // namespace velmora::routing
