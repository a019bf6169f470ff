#pragma once
// The route decision: which model serves a request, how it was chosen, why,
// and what the request costs and saves. One asynchronous operation used alike
// by the gateway (every attempt that does not reuse a session choice) and the
// route preview. Precedence: an explicitly requested model is kept when
// automatic rewriting is off; otherwise local selection chooses; the cloud
// decision service may overrule it for zun routes and middling tasks; under
// the cost preference the cheapest capable candidate wins last, sticking to the
// session's model unless switching saves more than 20%.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "config/records/provider_model.h"
#include "config/records/route_policy.h"
#include "http/http_client.h"
#include "routing/cost/routing_config.h"
#include "routing/router/route_candidate.h"

namespace velmora::routing {

struct ModelRecommendation {
  std::string model_id;
  std::string model_name;
  std::string provider_name;
  config::ModelTier tier = config::ModelTier::fast;
  std::string source;       // "local", "observe", "assist" or "zun"
  double confidence = 0.0;  // 0.0 ... 1.0
  std::string reason;
  std::optional<double> estimated_cost;  // none when it cannot be estimated
  double estimated_savings = 0.0;        // never negative

  bool operator==(const ModelRecommendation&) const = default;
};

struct RouteDecision {
  ModelRecommendation recommendation;
  RouteCandidate candidate;  // complete copy of the chosen candidate

  bool operator==(const RouteDecision&) const = default;
};

// Decides the route of `input` on the caller's prepared view. `client` carries
// the one optional exchange with the cloud decision service (time-limited);
// `cloud_key` is the `velmora-cloud` secret, none when absent. Every failure of
// the service falls back to the local choice. Errors: the empty-pool text of
// `candidate_unavailable_error`, and "No candidate meets the configured
// capability requirements for cost routing". Shares nothing but the client.
// Lifetime: `routing`, `input` and `client` are used across the network wait
// (they are referenced, not copied, by the coroutine); they must outlive the
// returned awaitable until it completes.
boost::asio::awaitable<Result<RouteDecision>> decide_route(const routing::RoutingConfig& routing,
                                                           const config::RoutePreviewInput& input,
                                                           http::HttpClient& client,
                                                           std::optional<std::string> cloud_key);

// decide_route without a cloud key, which never asks the decision service:
// the same decision or error, at once.
Result<RouteDecision> decide_route_locally(const routing::RoutingConfig& routing,
                                           const config::RoutePreviewInput& input);

// True when a remembered session model should be dropped for this request: the
// request goes to a zun route ("velmora/<id>", enabled or not) under the
// balanced preference, the balanced choice is another model, and the session
// model is gone from the route's candidates, or (both with at least 2 samples
// and the balanced choice succeeding at least half the time) it fails more
// than half the time or takes more than 1.5 times as long. Never fails.
bool session_model_is_slow(const routing::RoutingConfig& routing, const config::RoutePreviewInput& input,
                           const RouteCandidate& session_candidate);

// An independent copy of a remembered decision (none gives none).
std::optional<RouteDecision> clone_session_choice(const std::optional<RouteDecision>& choice);

// The recommendation as compact JSON with its nine keys in declaration order,
// floats in nlohmann's form ("1.5e-05"); `estimated_cost` is null when none. Errors: none arise for decision values.
Result<std::string> serialize_model_recommendation(ModelRecommendation recommendation);

}  // namespace velmora::routing
