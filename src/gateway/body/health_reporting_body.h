#pragma once
// The body of a 2xx answer whose attempt holds a health permit: it reports how
// the body ended to the model's circuit breaker, once.

#include "config/records/gateway_settings.h"
#include "gateway/body/response_body.h"
#include "gateway/usage/request_record.h"
#include "routing/health/health_registry.h"

namespace velmora::gateway {

// The two gateway settings the circuit breaker reads with each result.
routing::CircuitSettings circuit_settings(const config::GatewaySettings& settings);

// Passes the items of `inner` through unchanged and reports the permit's result
// with no retry-after: 502 when `inner` yields an error; at its end 502 when
// finish_body_observation (under the record's mutex) says the reply failed,
// else 200. Destroyed before that, or after a wait cancelled through Asio's
// cancellation slot, the permit is released without a result (an abandoned
// probe clears its model's probing mark). The registry is called with the
// record's mutex released.
BodyPtr health_reporting_stream(BodyPtr inner, routing::AttemptPermit permit, const config::GatewaySettings& settings,
                                RecordHandle record);

}  // namespace velmora::gateway
