// Proxy modes end to end: a second mock upstream plays the forward proxy and
// records the absolute targets it is asked for.

#include <cstdlib>

#include "gateway/server/gateway_client.h"
#include "http/http_client.h"
#include "support/mock_upstream.h"
#include "support/run_async_support.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using test_support::MockUpstream;

// Sets proxy variables for one test and puts the old environment back.
class ScopedProxyEnv {
 public:
  // Clears every listed variable before setting vars, so a proxy configured on the machine cannot
  // steer a test. Pass only names from this list: the destructor restores just those.
  explicit ScopedProxyEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "HTTP_PROXY"}) {
      const char* old = std::getenv(name);
      // The value is copied before unsetenv, which may invalidate getenv's pointer. nullopt marks
      // a variable that was unset, as distinct from one set to an empty string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedProxyEnv() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// In system mode the environment must already be in place when this is called. A failed build is
// recorded with its message and gives null.
std::shared_ptr<HttpClient> client_with(ProxyMode mode, std::string proxy_url = "") {
  ClientOptions o;
  o.proxy_mode = mode;
  o.proxy_url = std::move(proxy_url);
  o.connect_timeout = 2s;
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return c.ok() ? *c : nullptr;
}

// Status of a GET, or -1 when there was no head.
int status_of(HttpClient& client, const std::string& url) {
  // The coroutine reads url and client through this lambda's captures, so the lambda is a named
  // local that lives until run_async has returned the result.
  auto work = [&]() -> boost::asio::awaitable<int> {
    Request r;
    r.url = url;
    auto t = client.start(r);
    if (!t.ok()) co_return -1;
    auto h = co_await t->head(5s);
    if (!h.ok()) co_return -1;
    // Reads the body to its end so that the transfer finishes instead of being dropped midway. An
    // error here still yields the status, which the head has already given.
    for (;;) {
      auto c = co_await t->next_chunk(5s);
      if (!c.ok() || !c->has_value()) break;
    }
    co_return h->status;
  };
  return test_support::run_async(work());
}

// The recorded target also shows the route: a proxied http request carries the absolute URL, a
// direct one only its path.
std::vector<std::string> targets(const MockUpstream& m) {
  std::vector<std::string> out;
  for (const auto& r : m.requests()) out.push_back(r.target);
  return out;
}

TEST(Proxy, CustomSendsRemoteHostsThroughTheProxyAndLoopbackDirect) {
  // Each server answers with its own status, so 200, 201 or 202 tells which one was reached. Names
  // under .test are reserved and do not resolve publicly, so the proxy has to take that request.
  MockUpstream proxy;
  proxy.set_script(test_support::reply(200, {}, "via proxy"));
  MockUpstream v4;
  v4.set_script(test_support::reply(201, {}, "direct"));
  MockUpstream v6("::1");
  v6.set_script(test_support::reply(202, {}, "direct6"));
  auto client = client_with(ProxyMode::custom, proxy.origin());

  EXPECT_EQ(status_of(*client, "http://upstream.test/v1/models"), 200);
  EXPECT_EQ(targets(proxy), (std::vector<std::string>{"http://upstream.test/v1/models"}));

  EXPECT_EQ(status_of(*client, v4.url("/a")), 201);
  EXPECT_EQ(status_of(*client, "http://localhost:" + std::to_string(v4.port()) + "/b"), 201);
  EXPECT_EQ(status_of(*client, v6.url("/c")), 202);
  EXPECT_EQ(targets(v4), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(targets(v6), (std::vector<std::string>{"/c"}));
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(Proxy, CustomProxyTunnelsHttps) {
  // An https target goes through CONNECT; the mock refuses the tunnel, which shows
  // the request went to the proxy (a direct attempt would find no host at all).
  MockUpstream proxy;
  // The refused CONNECT ends the transfer before any head from the target, so status_of gives -1
  // rather than 403.
  proxy.set_script(test_support::reply(403, {}, ""));
  auto client = client_with(ProxyMode::custom, proxy.origin());
  EXPECT_EQ(status_of(*client, "https://upstream.test/v1/models"), -1);
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  // The URL names no port; 443 is the https default, and CONNECT needs it spelled out.
  EXPECT_EQ(reqs[0].target, "upstream.test:443");
}

TEST(Proxy, CustomProxyUrlThatCurlCannotParseFailsTheBuild) {
  ClientOptions o;
  o.proxy_mode = ProxyMode::custom;
  // The IPv6 bracket is never closed. The options are passed as an lvalue, so the same object
  // serves the second attempt.
  o.proxy_url = "http://[::1";
  auto c = HttpClient::create(o);
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(c.error().message.empty());
  // Custom mode with no URL is refused as well; it does not fall back to a direct connection.
  o.proxy_url = "";
  EXPECT_FALSE(HttpClient::create(o).ok());
}

TEST(Proxy, DirectIgnoresEnvironmentProxies) {
  MockUpstream proxy;
  MockUpstream up;
  up.set_script(test_support::reply(200, {}, "direct"));
  // Both variables point at the proxy, so ignoring http_proxy alone would still send the request
  // there through all_proxy.
  ScopedProxyEnv env({{"http_proxy", proxy.origin()}, {"all_proxy", proxy.origin()}});
  auto client = client_with(ProxyMode::direct);
  EXPECT_EQ(status_of(*client, up.url("/x")), 200);
  EXPECT_EQ(up.request_count(), 1u);
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(Proxy, SystemHonoursHttpProxyAndNoProxy) {
  MockUpstream proxy;
  proxy.set_script(test_support::reply(200, {}, "via proxy"));
  MockUpstream up;
  up.set_script(test_support::reply(201, {}, "direct"));
  {
    // Lives in its own block so that the environment is restored before the next case sets a
    // different one.
    ScopedProxyEnv env({{"http_proxy", proxy.origin()}});
    auto client = client_with(ProxyMode::system);
    EXPECT_EQ(status_of(*client, "http://upstream.test/p"), 200);
    EXPECT_EQ(status_of(*client, up.url("/q")), 200);  // loopback too, without no_proxy
  }
  EXPECT_EQ(targets(proxy), (std::vector<std::string>{"http://upstream.test/p", up.url("/q")}));
  {
    // The same loopback server is now reached directly, as no_proxy lists its address. System mode
    // takes its exceptions from the environment and adds no loopback list of its own.
    ScopedProxyEnv env({{"http_proxy", proxy.origin()}, {"no_proxy", "127.0.0.1"}});
    auto client = client_with(ProxyMode::system);
    EXPECT_EQ(status_of(*client, up.url("/r")), 201);
  }
  // Only /r arrived here; /q was answered by the proxy and never forwarded.
  EXPECT_EQ(targets(up), (std::vector<std::string>{"/r"}));
}

TEST(Proxy, SystemViewIsTakenWhenTheClientIsBuilt) {
  MockUpstream proxy;
  MockUpstream up;
  up.set_script(test_support::reply(200, {}, ""));
  std::shared_ptr<HttpClient> client;
  {
    // An empty list still clears the machine's own proxy variables, so the client is built with no
    // proxy in view.
    ScopedProxyEnv env({});
    client = client_with(ProxyMode::system);
  }
  // Set after the build but before the first request: a client that read the environment per
  // request would go to the proxy here.
  ScopedProxyEnv later({{"http_proxy", proxy.origin()}});
  EXPECT_EQ(status_of(*client, up.url("/x")), 200);
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(up.request_count(), 1u);
}

TEST(Proxy, GatewaySettingsReachTheClient) {
  // Through build_http_client: the URL the settings check accepted is the proxy
  // the client uses, however it was written, and loopback still goes direct.
  MockUpstream proxy;
  proxy.set_script(test_support::reply(200, {}, "via proxy"));
  MockUpstream up;
  up.set_script(test_support::reply(201, {}, "direct"));
  const std::string port = std::to_string(proxy.port());
  struct Case {
    const char* label;
    std::string proxy_url;
  };
  const Case cases[] = {
      {"as written", "http://127.0.0.1:" + port},
      {"scheme in capitals", "HTTP://127.0.0.1:" + port},
      {"with a path", "http://127.0.0.1:" + port + "/ignored"},
      {"surrounding spaces", "  http://127.0.0.1:" + port + " "},
  };
  // Requests the proxy should have seen so far. It grows by one per case, so after the third case
  // the proxy must count 3; a loopback request sent there by mistake would break the next case's
  // count.
  std::size_t proxied = 0;
  for (const Case& c : cases) {
    // Fresh defaults for each case, so nothing carries over from the previous spelling.
    config::GatewaySettings s = config::default_gateway_settings();
    s.proxy_mode = "custom";
    s.proxy_url = c.proxy_url;
    auto client = gateway::build_http_client(s);
    ASSERT_TRUE(client.ok()) << c.label << ": " << client.error().message;
    EXPECT_EQ(status_of(**client, "http://upstream.test/v1/models"), 200) << c.label;
    EXPECT_EQ(proxy.request_count(), ++proxied) << c.label;
    EXPECT_EQ(status_of(**client, up.url("/direct")), 201) << c.label;
  }
  // One direct request per case, four in all.
  EXPECT_EQ(up.request_count(), std::size(cases));
}

TEST(Proxy, DirectSettingsIgnoreTheEnvironment) {
  MockUpstream proxy;
  MockUpstream up;
  up.set_script(test_support::reply(200, {}, "direct"));
  ScopedProxyEnv env({{"http_proxy", proxy.origin()}, {"all_proxy", proxy.origin()}});
  config::GatewaySettings s = config::default_gateway_settings();
  s.proxy_mode = "direct";
  auto client = gateway::build_http_client(s);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(status_of(**client, up.url("/x")), 200);
  EXPECT_EQ(proxy.request_count(), 0u);
  // The environment is unchanged and only the mode differs. The proxy's count going from 0 to 1
  // shows that the variables were in effect, so the zero above comes from direct mode and not from
  // a proxy nobody could see.
  s.proxy_mode = "system";
  auto system = gateway::build_http_client(s);
  ASSERT_TRUE(system.ok());
  EXPECT_EQ(status_of(**system, "http://upstream.test/y"), 200);
  EXPECT_EQ(proxy.request_count(), 1u);
}

}  // namespace
}  // namespace velmora::http
