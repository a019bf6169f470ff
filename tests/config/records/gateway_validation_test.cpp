/*
 * Checks the rules that gateway settings must meet beyond being readable, comparing each failure
 * by its exact message. The rules run in a fixed order, with timeouts first, then the retry and
 * circuit numbers, then the proxy mode, and settings with several faults report only the first.
 * The proxy URL counts only when the mode is custom. Table cases start from default-constructed
 * settings and change just what they test, so the message can be traced to that change.
 */
#include "config/records/gateway_validation.h"

#include <gtest/gtest.h>

#include "save_rules_support.h"

namespace velmora::config {
namespace {

using test_support::message_of;

constexpr const char* kTimeouts = "Timeout settings are out of range";
constexpr const char* kRetry = "Retry or circuit settings are out of range";
constexpr const char* kProxy = "Proxy must be an HTTP(S) URL without embedded credentials";

// Settings with the six numbers given in declaration order.
GatewaySettings numbers(std::uint64_t connect, std::uint64_t response, std::uint64_t idle, std::uint64_t attempts,
                        std::uint32_t threshold, std::uint64_t cooldown) {
  GatewaySettings s;
  s.connect_timeout_seconds = connect;
  s.response_timeout_seconds = response;
  s.stream_idle_seconds = idle;
  s.max_attempts = attempts;
  s.failure_threshold = threshold;
  s.cooldown_seconds = cooldown;
  return s;
}

TEST(ValidateGatewaySettings, DefaultsAndBoundsPass) {
  EXPECT_TRUE(validate_gateway_settings(default_gateway_settings()).ok());
  // The limits are inclusive: this call sits on the upper limit of all six numbers and the next
  // one on the lower limit, which is 1 throughout.
  EXPECT_TRUE(validate_gateway_settings(numbers(120, 600, 1800, 16, 20, 3600)).ok());
  EXPECT_TRUE(validate_gateway_settings(numbers(1, 1, 1, 1, 1, 1)).ok());
}

TEST(ValidateGatewaySettings, EachBoundFailsWithItsGroup) {
  struct Case {
    const char* label;
    void (*change)(GatewaySettings&);
    const char* message;
  };
  // The lambdas must not capture anything, or they would no longer convert to the plain function
  // pointer in Case.
  const Case cases[] = {
      {"connect above", [](GatewaySettings& s) { s.connect_timeout_seconds = 121; }, kTimeouts},
      {"connect zero", [](GatewaySettings& s) { s.connect_timeout_seconds = 0; }, kTimeouts},
      {"response above", [](GatewaySettings& s) { s.response_timeout_seconds = 601; }, kTimeouts},
      {"response zero", [](GatewaySettings& s) { s.response_timeout_seconds = 0; }, kTimeouts},
      {"stream idle above", [](GatewaySettings& s) { s.stream_idle_seconds = 1801; }, kTimeouts},
      {"stream idle zero", [](GatewaySettings& s) { s.stream_idle_seconds = 0; }, kTimeouts},
      {"huge timeout", [](GatewaySettings& s) { s.connect_timeout_seconds = UINT64_MAX; }, kTimeouts},
      {"attempts above", [](GatewaySettings& s) { s.max_attempts = 17; }, kRetry},
      {"attempts zero", [](GatewaySettings& s) { s.max_attempts = 0; }, kRetry},
      {"threshold above", [](GatewaySettings& s) { s.failure_threshold = 21; }, kRetry},
      {"threshold zero", [](GatewaySettings& s) { s.failure_threshold = 0; }, kRetry},
      {"cooldown above", [](GatewaySettings& s) { s.cooldown_seconds = 3601; }, kRetry},
      {"cooldown zero", [](GatewaySettings& s) { s.cooldown_seconds = 0; }, kRetry},
      {"timeouts checked first",
       [](GatewaySettings& s) {
         // The timeout and the attempt count are both invalid here, and the timeout message must
         // win.
         s.connect_timeout_seconds = 0;
         s.max_attempts = 0;
       },
       kTimeouts},
      {"ranges checked before mode",
       [](GatewaySettings& s) {
         s.cooldown_seconds = 0;
         s.proxy_mode = "bogus";
       },
       kRetry},
      {"mode is case-sensitive", [](GatewaySettings& s) { s.proxy_mode = "System"; }, "Invalid proxy mode"},
      {"mode is not trimmed", [](GatewaySettings& s) { s.proxy_mode = "direct "; }, "Invalid proxy mode"},
      {"empty mode", [](GatewaySettings& s) { s.proxy_mode = ""; }, "Invalid proxy mode"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case keeps one change from leaking into the next.
    GatewaySettings s;
    c.change(s);
    EXPECT_EQ(message_of(validate_gateway_settings(s)), c.message) << c.label;
  }
}

TEST(ValidateGatewaySettings, ProxyUrlMattersOnlyInCustomMode) {
  // An unusable URL may stay stored while another mode is active, and validation leaves its text
  // as it was.
  for (const char* mode : {"system", "direct"}) {
    GatewaySettings s;
    s.proxy_mode = mode;
    s.proxy_url = "not a url at all";
    EXPECT_TRUE(validate_gateway_settings(s).ok()) << mode;
    EXPECT_EQ(s.proxy_url, "not a url at all");
  }
}

TEST(ValidateGatewaySettings, CustomProxyUrls) {
  struct Case {
    const char* label;
    const char* url;
    const char* message;  // "ok" when it passes
  };
  const Case cases[] = {
      {"loopback with port", "http://127.0.0.1:3128", "ok"},
      {"scheme in capitals", "HTTP://127.0.0.1:3128", "ok"},
      {"https proxy", "https://proxy.example.com:8443/", "ok"},
      {"ipv6 loopback", "http://[::1]:3128", "ok"},
      {"empty", "", "relative URL without a base"},
      {"address and port without scheme", "127.0.0.1:3128", "relative URL without a base"},
      {"host name and port without scheme", "localhost:3128", kProxy},
      {"socks5", "socks5://127.0.0.1:1080", kProxy},
      {"user name", "http://user@127.0.0.1:3128", kProxy},
      {"password after empty user", "http://:pw@127.0.0.1:3128", kProxy},
      {"user and password", "http://user:pw@proxy.example.com", kProxy},
      {"file scheme", "file:///tmp/proxy", kProxy},
      {"port out of range", "http://127.0.0.1:70000", "invalid port number"},
      {"bad host", "http://pro xy:3128", "invalid domain character"},
  };
  for (const auto& c : cases) {
    GatewaySettings s;
    s.proxy_mode = "custom";
    s.proxy_url = c.url;
    EXPECT_EQ(message_of(validate_gateway_settings(s)), c.message) << c.label;
  }
}

}  // namespace
}  // namespace velmora::config
