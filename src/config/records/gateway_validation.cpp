/*
 * Checks numeric ranges first, then the proxy mode, and the proxy URL only when the mode uses it.
 * The first failure decides the message.
 */
#include "config/records/gateway_validation.h"

#include <cstdint>

#include "common/url.h"
#include "config/records/save_rule_support.h"

namespace velmora::config {
namespace {

Error settings_error(const char* message) {
  return detail::rule_error(message);
}

// Both bounds are inclusive. Widening to 64 bits lets the 32-bit failure_threshold share the check
// with the 64-bit fields.
template <class T>
bool in_range(T value, std::uint64_t low, std::uint64_t high) {
  return static_cast<std::uint64_t>(value) >= low && static_cast<std::uint64_t>(value) <= high;
}

}  // namespace

Status validate_gateway_settings(const GatewaySettings& s) {
  if (!in_range(s.connect_timeout_seconds, 1, 120) || !in_range(s.response_timeout_seconds, 1, 600) ||
      !in_range(s.stream_idle_seconds, 1, 1800))
    return settings_error("Timeout settings are out of range");
  if (!in_range(s.max_attempts, 1, 16) || !in_range(s.failure_threshold, 1, 20) ||
      !in_range(s.cooldown_seconds, 1, 3600))
    return settings_error("Retry or circuit settings are out of range");
  if (s.proxy_mode != "system" && s.proxy_mode != "direct" && s.proxy_mode != "custom")
    return settings_error("Invalid proxy mode");
  if (s.proxy_mode == "custom") {
    ASSIGN_OR_RETURN(Url url, parse_url(s.proxy_url));
    if ((url.scheme != "http" && url.scheme != "https") || !url.host || url.host->empty() || !url.username.empty() ||
        !url.password.empty())
      return settings_error("Proxy must be an HTTP(S) URL without embedded credentials");
  }
  return ok_status();
}

}  // namespace velmora::config
