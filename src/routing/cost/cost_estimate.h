#pragma once
// What one request would cost on one candidate, whether the cost preference
// governs a request, and the cost order in which the cost strategy ranks
// candidates. Pure functions of the caller's routing view: no database, no
// clock, no lock; callable from any thread. Nothing is cached between calls.

#include <compare>
#include <optional>

#include "config/records/provider_model.h"
#include "config/records/route_candidate.h"
#include "config/records/route_policy.h"
#include "routing/cost/routing_config.h"

namespace velmora::routing {

// The estimated cost of `input` on `model`, in the currency of its prices, or
// none when an input or output price is unknown or the model's provider is not
// configured. The output size is the upper median of the newest 20 comparable
// history entries (each served by one of the view's models; at least 3
// needed; else 18% of the input, at least 16 tokens), capped by the output-token limit; the session's own model gets a
// cache discount from its comparable entries.
std::optional<double> estimate_request_cost(const RoutingConfig& routing, const config::Model& model,
                                            const config::RoutePreviewInput& input);
std::optional<double> estimate_request_cost(const RoutingConfig& routing, const config::RouteCandidate& candidate,
                                            const config::RoutePreviewInput& input);

// True when the cost preference governs the request: for "velmora/<route id>"
// of an enabled route among the view's, its strategy is "zun" and its
// effective policy (its own, else the view's) prefers "cost"; for no requested
// model, a name without the prefix or "velmora/auto", the view's policy
// prefers "cost"; any other name: false.
bool is_cost_routing(const RoutingConfig& routing, const config::RoutePreviewInput& input);

// The cost order: estimated before unestimated, lower estimate first (total
// order), then local (ollama) first when the policy prefers local, then model
// ids in byte order; equal ids are equivalent. Estimates both candidates.
std::weak_ordering compare_by_estimated_cost(const RoutingConfig& routing, const config::RoutePreviewInput& input,
                                             const config::RouteCandidate& a, const config::RouteCandidate& b);

}  // namespace velmora::routing
