#pragma once
// The exchange with the cloud decision service: one POST of a decision request
// body, with the decision-service key, within the preference's time limit (8 s
// under "cost", "speed" and "quality", 2 s otherwise). No retry, no state.
// Include only where the exchange runs: it names Asio's awaitable.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/records/route_policy.h"
#include "http/http_client.h"
#include "routing/router/decision_request.h"

namespace velmora::routing {

// The time limit of one exchange, from connecting to the end of the reply body.
std::chrono::milliseconds decision_time_limit(std::string_view decision_preference);

// Largest reply body read; a longer one fails like an unreadable body.
inline constexpr std::size_t kMaxDecisionReplyBytes = 16 * 1024 * 1024;

// Sends `body` to the policy's `zun_endpoint` with "Authorization: Bearer
// <key>" and returns the decision value and the strict flag. The endpoint is
// checked by the policy's URL rule right before sending; the key goes nowhere
// else. Errors, each keeping its cause: "call Velmora" (refused endpoint, not
// sent, or no reply head in time), "Velmora rejected the route request" (status
// 400..599, body not read), "parse Velmora response" (body unreadable in time,
// too large, or not JSON), and the texts of `extract_decision_value`.
// Safe to run concurrently on a shared client.
// Lifetime: `client`, `policy`, `key` (a view) and `body` are referenced across
// the network wait; they must outlive the returned awaitable until it completes.
boost::asio::awaitable<Result<DecisionReply>> consult_decision_service(http::HttpClient& client,
                                                                       const config::RoutingPolicy& policy,
                                                                       std::string_view key,
                                                                       const nlohmann::json& body);

}  // namespace velmora::routing
