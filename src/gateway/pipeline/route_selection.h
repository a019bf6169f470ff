#pragma once
// Route selection of one attempt: turns the request's resolved binding into
// one route decision on a view narrowed to the models that may serve it (the
// model of a direct binding, the members of a route, or every remaining model
// for automatic routing), applying a bound route's strategy:
// zun routes by the cloud decision service or measured speed, round_robin by
// weighted rotation among the top-priority members, any other strategy by its
// first eligible member.
//
// Include only where the selection runs: it names Asio's awaitable.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "gateway/pipeline/request_inspection.h"
#include "http/http_client.h"
#include "routing/cost/routing_config.h"
#include "routing/router/route_decision.h"

namespace velmora::gateway {

// The decision for one attempt, from the attempt's view (models already
// narrowed by the routing step), the request's features (their
// `requested_model` is the resolved binding) and the cloud decision key. The
// cloud service is consulted only through zun routes or automatic routing, and
// only with a key; its failures fall back to local choices. Round-robin picks
// advance the process-wide counter of "<install id>:<route id>".
//
// Errors, each a text the caller answers with 422: the model resolution's,
// "Route is unavailable: {route id}", "No candidate supports the required
// request capabilities (such as tool calling) for this route", the
// candidate-unavailable text of routing, and the route decision's.
//
// `working` is narrowed in place (the caller's view is spent). Lifetime:
// `working`, `features` and `client` are referenced across the decision's
// network wait; they must outlive the returned awaitable.
boost::asio::awaitable<Result<routing::RouteDecision>> select_attempt_route(routing::RoutingConfig& working,
                                                                            const RequestFeatures& features,
                                                                            http::HttpClient& client,
                                                                            std::optional<std::string> cloud_key);

// select_attempt_route's answer when the request names one model directly (it
// resolves to "velmora/model/<id>" on the view), which needs no wait: the same
// decision, moved into `choice`, or the same error (`choice` untouched). None
// for every other binding, with `working` and `choice` untouched.
std::optional<Status> select_attempt_route_at_once(routing::RoutingConfig& working, const RequestFeatures& features,
                                                   routing::RouteDecision& choice);

}  // namespace velmora::gateway
