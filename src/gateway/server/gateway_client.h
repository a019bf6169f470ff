#pragma once
// The outbound client of the gateway and its diagnostics, built from the
// gateway settings: connect timeout, no redirects, and the proxy mode.

#include <memory>

#include "common/result.h"
#include "config/records/gateway_settings.h"
#include "http/http_types.h"

namespace velmora::http {
class HttpClient;
}

namespace velmora::gateway {

// The client options the settings stand for. Runs validate_gateway_settings
// first and returns its error unchanged ("Timeout settings are out of range",
// "Invalid proxy mode", ...), so an invalid record never yields options.
Result<http::ClientOptions> client_options_from(const config::GatewaySettings& settings);

// A new client for `settings`: the options above, the connect timeout in whole
// seconds, for "custom" the proxy URL as the URL parser serializes it, and for
// "system" the environment's proxies as they are now. Errors:
// the validation's message, or the HTTP client's own text when it cannot be built.
Result<std::shared_ptr<http::HttpClient>> build_http_client(const config::GatewaySettings& settings);

}  // namespace velmora::gateway
