#pragma once
// Which proxy one request uses, from the client's proxy mode. Every choice is
// explicit (an empty proxy means "none"), so curl never consults the environment
// on its own and a client keeps the view it was built with.

#include <string>
#include <string_view>

#include "http/http_types.h"
#include "platform/system_proxy.h"

namespace velmora::http {

struct ProxyChoice {
  std::string proxy;     // proxy URL; empty = connect directly
  std::string no_proxy;  // hosts that bypass `proxy` (curl's list syntax)

  bool operator==(const ProxyChoice&) const = default;
};

// `scheme` is "http" or "https" (the request URL's, lower case).
ProxyChoice choose_proxy(ProxyMode mode, const std::string& custom_url, const platform::SystemProxySettings& system,
                         std::string_view scheme);

}  // namespace velmora::http
