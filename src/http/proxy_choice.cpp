/*
 * Turns a proxy mode and URL scheme into a proxy and bypass list, reading only its arguments.
 */
#include "http/proxy_choice.h"

namespace velmora::http {

ProxyChoice choose_proxy(ProxyMode mode, const std::string& custom_url, const platform::SystemProxySettings& system,
                         std::string_view scheme) {
  switch (mode) {
    case ProxyMode::direct:
      return {};
    case ProxyMode::custom:
      return {custom_url, std::string(kCustomProxyBypass)};
    case ProxyMode::system: {
      // The match is exact: "HTTPS" would get the http proxy.
      const std::string& proxy = scheme == "https" ? system.https_proxy : system.http_proxy;
      // Drops no_proxy too, so the result equals direct mode's.
      if (proxy.empty()) return {};
      return {proxy, system.no_proxy};
    }
  }
  return {};
}

}  // namespace velmora::http
