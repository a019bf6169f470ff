#pragma once
// The check a GatewaySettings record must pass before it is saved and before an
// outbound client is built from it.

#include "common/result.h"
#include "config/records/gateway_settings.h"

namespace velmora::config {

// Checks, in this order, stopping at the first failure (kind invalid_argument):
//   connect 1..120, response 1..600, stream idle 1..1800 seconds:
//     "Timeout settings are out of range"
//   max_attempts 1..16, failure_threshold 1..20, cooldown 1..3600 seconds:
//     "Retry or circuit settings are out of range"
//   proxy_mode exactly "system", "direct" or "custom": "Invalid proxy mode"
//   only for "custom": proxy_url (untrimmed) must parse as a URL (else the URL
//     parser's message, e.g. "relative URL without a base" for ""), with
//     scheme http or https, a host, and no user name or password:
//     "Proxy must be an HTTP(S) URL without embedded credentials"
// Other modes never look at proxy_url. Pure and thread-safe.
Status validate_gateway_settings(const GatewaySettings& settings);

}  // namespace velmora::config
