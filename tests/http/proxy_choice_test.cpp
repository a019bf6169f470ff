/*
 * Runs choose_proxy over a table of proxy modes, environment settings and URL schemes, and
 * compares the proxy and bypass list it returns with the expected pair.
 */
#include "http/proxy_choice.h"

namespace velmora::http {
namespace {

TEST(ProxyChoice, ByModeAndScheme) {
  const platform::SystemProxySettings env{"http://h:1", "http://s:2", "corp.test"};
  const platform::SystemProxySettings empty{};
  struct Case {
    const char* label;
    ProxyMode mode;
    // A reference, so the settings a row names must outlive the table; env and empty are declared
    // before it for that.
    const platform::SystemProxySettings& system;
    const char* scheme;
    ProxyChoice want;
  };
  // The custom http row passes env yet expects the loopback list, not corp.test: in custom mode
  // the environment's bypass list plays no part.
  const Case cases[] = {
      {"direct ignores the environment", ProxyMode::direct, env, "http", {"", ""}},
      {"direct over https", ProxyMode::direct, env, "https", {"", ""}},
      {"custom for http", ProxyMode::custom, env, "http", {"http://custom:3128", "localhost,127.0.0.1,::1"}},
      {"custom for https", ProxyMode::custom, empty, "https", {"http://custom:3128", "localhost,127.0.0.1,::1"}},
      {"system http", ProxyMode::system, env, "http", {"http://h:1", "corp.test"}},
      {"system https", ProxyMode::system, env, "https", {"http://s:2", "corp.test"}},
      {"system without variables goes direct", ProxyMode::system, empty, "https", {"", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_proxy(c.mode, "http://custom:3128", c.system, c.scheme), c.want) << c.label;
  }
}

}  // namespace
}  // namespace velmora::http
