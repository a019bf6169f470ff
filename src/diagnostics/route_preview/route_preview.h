#pragma once
// The route preview: which model the gateway would choose for a request like
// the given one, and why, decided by the gateway's own route selection on a
// private copy of the configuration. Nothing is sent to a provider; the only
// outside call is the cloud decision that the selection itself may make.
//
// Include only where the preview runs: it names Asio's awaitable.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "config/records/route_policy.h"
#include "config/store/store.h"
#include "routing/router/route_decision.h"

namespace velmora::diagnostics {

struct RoutePreviewEnv {
  std::shared_ptr<config::ConfigStore> store;  // configuration copy, request history, cloud key
  boost::asio::any_io_executor blocking;       // runs the history load and the key read
};

// The decision for `input`. The copy's install id is "preview:" + install id, so
// round-robin previews turn counters of their own and never the gateway's; under
// the cost preference the last day's request logs are the history (a failed load
// is an empty history). An absent requested model is automatic routing
// ("velmora/auto"). The cloud key goes only where the gateway's selection gives
// it (automatic routing and a zun route's own decision). Errors: those of
// gateway::select_attempt_route ("Route is unavailable: {}", the
// tool-capability text, the candidate-unavailable text, the model resolution's
// and the decision's). Holds no lock across a wait; changes nothing stored.
boost::asio::awaitable<Result<routing::RouteDecision>> preview_route(RoutePreviewEnv env,
                                                                     config::RoutePreviewInput input);

}  // namespace velmora::diagnostics
