#pragma once
// The operating system's proxy configuration, as Linux programs publish it: the
// proxy environment variables. Read once when an outbound client is built, so a
// client keeps one consistent view for its whole life.
//
// Sources, first non-empty value wins (values are trimmed of white space):
//   https requests: https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY
//   http requests:  http_proxy, all_proxy, ALL_PROXY
//                   (HTTP_PROXY in capitals is ignored, as curl and most tools do:
//                   CGI-style programs receive a client's "Proxy:" header under that name)
//   bypass list:    no_proxy, NO_PROXY
// Thread-safe; the reader without arguments reads the process environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

struct SystemProxySettings {
  std::string http_proxy;   // proxy URL for http:// requests; empty = direct
  std::string https_proxy;  // proxy URL for https:// requests; empty = direct
  std::string no_proxy;     // comma-separated hosts/domains that go direct; "*" = all

  bool operator==(const SystemProxySettings&) const = default;
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

SystemProxySettings read_system_proxy(const EnvLookup& env);
SystemProxySettings read_system_proxy();

}  // namespace velmora::platform
