#pragma once
// The description of each candidate sent to the cloud decision service: its
// identity, configured capabilities, context fit, prices and cost class, the
// estimated cost of this request, measured performance for the request's
// modality and context size, and whether its tier suits the task. Data only:
// nothing here chooses or filters. Runs on the caller's task; reads the clock.

#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/records/route_policy.h"
#include "routing/cost/routing_config.h"
#include "routing/cost/task_tagging.h"
#include "routing/router/route_candidate.h"

namespace velmora::routing {

// One object of 16 members per candidate, in candidate order (members in
// ascending byte order, as nlohmann::json keeps them; non-finite numbers null).
// `now_ms` is the time the statistics are computed at. Never fails.
std::vector<nlohmann::json> build_candidate_features(const routing::RoutingConfig& routing,
                                                     const config::RoutePreviewInput& input,
                                                     std::span<const RouteCandidate> candidates,
                                                     const routing::TaskFeatures& features, std::int64_t now_ms);
std::vector<nlohmann::json> build_candidate_features(const routing::RoutingConfig& routing,
                                                     const config::RoutePreviewInput& input,
                                                     std::span<const RouteCandidate> candidates,
                                                     const routing::TaskFeatures& features);

// The criteria map of the Decisions form: each object's `id` names a member
// whose value is the object's compact JSON text. Never fails.
nlohmann::json build_decision_criteria(std::span<const nlohmann::json> candidate_objects);

}  // namespace velmora::routing
