/*
 * Checks the step from stored gateway settings to HTTP client options, and that a client is
 * refused when the settings are invalid. The first test reads the options from
 * client_options_from; the second goes through build_http_client and compares the exact error
 * texts, which also fixes which problem is reported when there are several.
 */
#include "gateway/server/gateway_client.h"

namespace velmora::gateway {
namespace {

// Starts from the defaults, so a row differs from valid settings just in its proxy mode and URL.
config::GatewaySettings settings(std::string mode, std::string url = "") {
  config::GatewaySettings s = config::default_gateway_settings();
  s.proxy_mode = std::move(mode);
  s.proxy_url = std::move(url);
  return s;
}

TEST(GatewayClient, OptionsFollowTheSettings) {
  struct Case {
    const char* label;
    config::GatewaySettings in;
    http::ProxyMode mode;
    std::string proxy_url;
  };
  // The URL is unusable on purpose: direct mode has to succeed without parsing it and leave
  // proxy_url empty.
  config::GatewaySettings slow = settings("direct", "not a url at all");
  slow.connect_timeout_seconds = 120;
  const Case cases[] = {
      {"defaults: system proxy", config::default_gateway_settings(), http::ProxyMode::system, ""},
      {"direct ignores the stored url", slow, http::ProxyMode::direct, ""},
      {"custom takes the url as parsed", settings("custom", " HTTP://127.0.0.1:3128"), http::ProxyMode::custom,
       "http://127.0.0.1:3128/"},
  };
  for (const Case& c : cases) {
    auto o = client_options_from(c.in);
    ASSERT_TRUE(o.ok()) << c.label << ": " << o.error().message;
    EXPECT_EQ(o->proxy_mode, c.mode) << c.label;
    // The custom URL is expected in its parsed form: leading space gone, scheme in lower case and
    // a final slash added.
    EXPECT_EQ(o->proxy_url, c.proxy_url) << c.label;
    EXPECT_EQ(o->connect_timeout, std::chrono::seconds(c.in.connect_timeout_seconds)) << c.label;
  }
}

TEST(GatewayClient, InvalidSettingsNeverYieldAClient) {
  struct Case {
    const char* label;
    config::GatewaySettings in;
    std::string message;
  };
  // Two fields are zeroed at once, and the timeout message is the one expected, so that check has
  // to run before the retry group.
  config::GatewaySettings zero_connect = config::default_gateway_settings();
  zero_connect.connect_timeout_seconds = 0;
  zero_connect.max_attempts = 0;
  config::GatewaySettings many_attempts = config::default_gateway_settings();
  many_attempts.max_attempts = 17;
  const Case cases[] = {
      {"timeouts come first", zero_connect, "Timeout settings are out of range"},
      {"retry group", many_attempts, "Retry or circuit settings are out of range"},
      {"mode is case-sensitive", settings("System"), "Invalid proxy mode"},
      {"empty custom url", settings("custom", ""), "relative URL without a base"},
      {"socks proxy", settings("custom", "socks5://127.0.0.1:1080"),
       "Proxy must be an HTTP(S) URL without embedded credentials"},
      {"credentials in the url", settings("custom", "http://user:pw@127.0.0.1:3128"),
       "Proxy must be an HTTP(S) URL without embedded credentials"},
  };
  for (const Case& c : cases) {
    auto client = build_http_client(c.in);
    // Must stop the test here, since the next line reads the error, which exists just when no
    // client was built.
    ASSERT_FALSE(client.ok()) << c.label;
    EXPECT_EQ(client.error().message, c.message) << c.label;
  }
}

}  // namespace
}  // namespace velmora::gateway
