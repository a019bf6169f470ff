#include "gateway/server/gateway_client.h"

#include "common/url.h"
#include "config/records/gateway_validation.h"
#include "http/http_client.h"

namespace velmora::gateway {

Result<http::ClientOptions> client_options_from(const config::GatewaySettings& settings) {
  RETURN_IF_ERROR(config::validate_gateway_settings(settings));
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(settings.connect_timeout_seconds);
  if (settings.proxy_mode == "direct") {
    options.proxy_mode = http::ProxyMode::direct;
  } else if (settings.proxy_mode == "custom") {
    options.proxy_mode = http::ProxyMode::custom;
    // curl gets the URL as the check read it: the standard parser drops surrounding
    // spaces, tabs and line breaks that curl would refuse.
    ASSIGN_OR_RETURN(Url url, parse_url(settings.proxy_url));
    options.proxy_url = url.serialize();
  } else {
    options.proxy_mode = http::ProxyMode::system;
  }
  return options;
}

Result<std::shared_ptr<http::HttpClient>> build_http_client(const config::GatewaySettings& settings) {
  ASSIGN_OR_RETURN(http::ClientOptions options, client_options_from(settings));
  return http::HttpClient::create(std::move(options));
}

}  // namespace velmora::gateway
