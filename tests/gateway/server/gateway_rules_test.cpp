/*
 * Exercises the rules a gateway request meets around the routing itself: path matching, the Host
 * check, CORS headers, the pause gate, the model list, health and the status text. Most tests call
 * one function with a table of inputs and compare the result with literal bytes or header values.
 * Replies with a body are read through body_text, which drains the asynchronous body to a string.
 * The model list tests share one small configuration that mixes usable and unusable models,
 * providers and routes.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/version.h"
#include "gateway/server/cors.h"
#include "gateway/server/gateway_server.h"
#include "gateway/server/model_list.h"
#include "gateway/server/pause_gate.h"
#include "gateway/server/routes.h"
#include "support/router_fixtures_support.h"
#include "support/run_async_support.h"

namespace velmora::gateway {
namespace {

using routing::test_support::make_route;
using routing::test_support::model;
using routing::test_support::provider;

// Drains the body chunk by chunk, running each next() to completion. A null body gives an empty
// string, and the response can't be read a second time for the same text.
std::string body_text(Response& r) {
  std::string out;
  while (r.body) {
    auto item = test_support::run_async(r.body->next());
    // Ends at an error as well as at the normal end, so a body that fails midway comes back cut
    // short and the comparison in the caller shows it.
    if (!item.ok() || !item->has_value()) break;
    out += **item;
  }
  return out;
}

TEST(Routes, MatchThePathLiterally) {
  using K = RouteMatch::Kind;
  struct Case {
    const char* label;
    const char* method;
    const char* target;
    K kind;
    Route route;
  };
  // Targets are compared as sent, apart from the query: no decoding, no dot-segment or slash
  // folding and no case folding. A known path with the wrong method is told apart from an unknown
  // path.
  const std::vector<Case> cases = {
      {"health", "GET", "/health", K::found, Route::health},
      {"HEAD on a GET route", "HEAD", "/v1/models", K::found, Route::models},
      {"query string ignored", "POST", "/v1/messages?beta=true", K::found, Route::messages},
      {"query on a GET route", "GET", "/health?x=1", K::found, Route::health},
      {"chat", "POST", "/v1/chat/completions", K::found, Route::chat_completions},
      {"responses", "POST", "/v1/responses", K::found, Route::responses},
      {"POST on a GET route", "POST", "/health", K::method_not_allowed, Route::health},
      {"GET on a POST route", "GET", "/v1/chat/completions", K::method_not_allowed, Route::chat_completions},
      {"HEAD on a POST route", "HEAD", "/v1/responses", K::method_not_allowed, Route::responses},
      {"percent-encoded slash", "POST", "/v1/chat%2Fcompletions", K::not_found, Route::health},
      {"dot segment", "POST", "/v1/x/../messages", K::not_found, Route::health},
      {"double slash", "POST", "/v1//messages", K::not_found, Route::health},
      {"trailing slash", "GET", "/health/", K::not_found, Route::health},
      {"letter case", "GET", "/Health", K::not_found, Route::health},
      {"gemini catch-all", "POST", "/v1beta/models/gemini-pro:generateContent", K::found, Route::gemini},
      {"gemini prefix alone", "POST", "/v1beta/models/", K::not_found, Route::health},
      {"gemini GET", "GET", "/v1beta/models/x", K::method_not_allowed, Route::gemini},
      {"unknown", "GET", "/", K::not_found, Route::health},
  };
  for (const Case& c : cases) {
    const RouteMatch m = match_route(c.method, c.target);
    EXPECT_EQ(m.kind, c.kind) << c.label;
    // In the not_found rows Route::health is a filler, because the struct needs some value; the
    // route carries meaning for the other two kinds.
    if (m.kind != K::not_found) {
      EXPECT_EQ(m.route, c.route) << c.label;
    }
  }
  // The operation is what follows the models prefix, up to the query; a slash within it is kept.
  EXPECT_EQ(match_route("POST", "/v1beta/models/a/b:streamGenerateContent?alt=sse").operation,
            "a/b:streamGenerateContent");
}

// The Host value must be one of two names followed by the gateway's own port. Letter case in the
// name is ignored, but a missing port, a longer name such as localhost.evil.example or the IPv6
// loopback is refused.
TEST(Routes, GatewayHost) {
  EXPECT_TRUE(is_gateway_host("127.0.0.1:9527", 9527));
  EXPECT_TRUE(is_gateway_host("localhost:9527", 9527));
  EXPECT_TRUE(is_gateway_host("LocalHost:9527", 9527));
  EXPECT_FALSE(is_gateway_host("127.0.0.1:9528", 9527));
  EXPECT_FALSE(is_gateway_host("127.0.0.1", 9527));
  EXPECT_FALSE(is_gateway_host("localhost", 9527));
  EXPECT_FALSE(is_gateway_host("evil.example:9527", 9527));
  EXPECT_FALSE(is_gateway_host("localhost.evil.example:9527", 9527));
  EXPECT_FALSE(is_gateway_host("[::1]:9527", 9527));
  EXPECT_FALSE(is_gateway_host("", 9527));
}

TEST(Cors, OriginsAndPreflight) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://localhost", true},        {"http://127.0.0.1:43117", true}, {"http://127.0.0.1", false},
      {"http://127.0.0.1:43118", false}, {"http://localhost:3000", false}, {"https://localhost", false},
      {"http://LOCALHOST", false},       {"http://evil.example", false},
  };
  const std::string shell_origin = "http://127.0.0.1:43117";
  for (const Case& c : cases) {
    // The preflight asks for x-velmora-agent, yet the expected allow-headers value below stays the
    // fixed list: the request's wish is not echoed.
    Response r = cors_preflight_reply({{"origin", c.origin}, {"access-control-request-headers", "x-velmora-agent"}},
                                      shell_origin);
    // A refused origin gets the same 200 and the same other headers; the refusal shows just in the
    // missing allow-origin header, which the browser then enforces.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, nullptr);
    const std::string* allow = http::find_header(r.headers, "access-control-allow-origin");
    EXPECT_EQ(allow != nullptr, c.allowed) << c.origin;
    if (allow) {
      // The single origin is echoed and not "*", which is why the reply has to vary by origin.
      EXPECT_EQ(*allow, c.origin);
    }
    EXPECT_EQ(*http::find_header(r.headers, "access-control-allow-headers"), "authorization,content-type,accept");
    EXPECT_EQ(*http::find_header(r.headers, "access-control-allow-methods"), "GET,POST");
    EXPECT_EQ(*http::find_header(r.headers, "vary"),
              "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(http::find_header(r.headers, "access-control-allow-credentials"), nullptr);
    EXPECT_EQ(http::find_header(r.headers, "access-control-max-age"), nullptr);
  }
  Response plain;
  apply_cors_headers({}, plain, shell_origin);
  // Without a shell origin both strings are empty, and a bare equality test would let an empty
  // origin through.
  EXPECT_FALSE(is_allowed_origin("", "")) << "no shell origin allows no empty origin";
  // A cache must learn that the reply depends on the origin even when this request had none;
  // otherwise it could serve the stored copy, without allow-origin, to an allowed page.
  EXPECT_NE(http::find_header(plain.headers, "vary"), nullptr) << "vary without an origin too";
  EXPECT_EQ(http::find_header(plain.headers, "access-control-allow-origin"), nullptr);
}

TEST(PauseGate, PausedReplyBytes) {
  // The gate takes the flag itself, so a change between calls takes effect on the next one.
  std::atomic<bool> paused{false};
  EXPECT_FALSE(pause_gate_middleware(paused, "POST").has_value());
  paused = true;
  // Pausing stops POST requests; a GET still passes, so an empty optional means that the request
  // may go on.
  EXPECT_FALSE(pause_gate_middleware(paused, "GET").has_value());
  EXPECT_FALSE(pause_gate_middleware(paused, "post").has_value()) << "method compared exactly";
  std::optional<Response> r = pause_gate_middleware(paused, "POST");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  // The header tells clients that honour it not to retry by themselves while the gateway is
  // paused.
  EXPECT_EQ(*http::find_header(r->headers, "x-should-retry"), "false");
  EXPECT_EQ(*http::find_header(r->headers, "content-type"), "application/json");
  // Compared byte for byte, including the key order and the unescaped Chinese text.
  EXPECT_EQ(body_text(*r),
            "{\"error\":{\"code\":\"gateway_paused\",\"message\":\"Velmora 网关已暂停，请在 Velmora "
            "中恢复服务后重试。Gateway paused; resume Velmora before sending another request.\","
            "\"type\":\"not_found_error\"}}");
}

// Holds one configuration for the model list and health tests; each test gets its own fixture
// object, so changes don't carry over.
class ModelListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::AppConfig& c = config_;
    // Provider "off" is disabled and "missing" doesn't exist, so models b and e each fail on their
    // provider in a different way, while c is itself disabled. Models a and d share the upstream
    // name up-a and so end up with the same public id.
    c.providers = {provider("p"), provider("off", false)};
    c.models = {model("a", "p", "up-a"), model("b", "off", "up-b"), model("c", "p", "up-c", false),
                model("d", "p", "up-a"), model("e", "missing", "up-e")};
    // r1 is usable, r2 points at a model whose provider is disabled, and r3 is disabled itself.
    c.routes = {make_route("r1", "fixed", {"a"}), make_route("r2", "fixed", {"b"}),
                make_route("r3", "fixed", {"a"}, false)};
    // The entry's second text comes back as the id and its third as the name in the agent's list.
    c.agent_catalogs["codex"] = {{"model/a", "p/up-a", "Catalogued"}};
  }
  // Builds a new state around config_ for each call, so a test may ask several times with
  // different headers.
  Response list(const http::Headers& headers) {
    GatewayState state;
    state.config = std::make_shared<config::ConfigStore>("/nonexistent/velmora.db", config_);
    return handle_list_models(state, headers);
  }
  config::AppConfig config_;
};

TEST_F(ModelListTest, SelectionTexts) {
  // This selection looks at a route's own switch but not at its models: r2 is listed here although
  // the full list below leaves it out. Models b, c and e are missing because of their provider or
  // their own switch.
  EXPECT_EQ(list_model_ids(config_), (std::vector<std::string>{"model/a", "model/d", "r1", "r2"}));
}

TEST_F(ModelListTest, FullListSkipsUnusableRoutesAndKeepsDuplicateIds) {
  Response r = list(http::Headers{});
  EXPECT_EQ(r.status, 200);
  // Both models on up-a appear with the same id p/up-a and are told apart by name. Ids are not
  // made unique, and models come before routes.
  EXPECT_EQ(body_text(r), R"({"data":[)"
                          R"({"created":0,"id":"p/up-a","name":"Model a","object":"model","owned_by":"velmora"},)"
                          R"({"created":0,"id":"p/up-a","name":"Model d","object":"model","owned_by":"velmora"},)"
                          R"({"created":0,"id":"velmora/r1","name":"Route r1","object":"model","owned_by":"velmora"})"
                          R"(],"object":"list"})");
}

TEST_F(ModelListTest, AgentHeaderSelectsItsCatalogue) {
  struct Case {
    const char* label;
    http::Headers headers;
    std::size_t entries;
  };
  // A readable header value selects a catalogue by exact match, and an unknown or empty name gives
  // an empty list, not the full one. The byte 0x80 makes the value unreadable, which counts as no
  // header, hence the 3 entries of the full list.
  const std::vector<Case> cases = {
      {"catalogued agent", {{"x-velmora-agent", "codex"}}, 1},
      {"agent without catalogue", {{"x-velmora-agent", "kimi"}}, 0},
      {"empty value", {{"x-velmora-agent", ""}}, 0},
      {"not trimmed", {{"x-velmora-agent", " codex"}}, 0},
      {"case kept", {{"x-velmora-agent", "Codex"}}, 0},
      {"unreadable value: full list", {{"x-velmora-agent", "codex\x80"}}, 3},
  };
  for (const Case& c : cases) {
    Response r = list(c.headers);
    nlohmann::json body = nlohmann::json::parse(body_text(r));
    EXPECT_EQ(body["data"].size(), c.entries) << c.label;
    EXPECT_EQ(body["object"], "list") << c.label;
  }
  Response r = list({{"x-velmora-agent", "codex"}});
  EXPECT_EQ(
      body_text(r),
      R"({"data":[{"created":0,"id":"p/up-a","name":"Catalogued","object":"model","owned_by":"velmora"}],"object":"list"})");
}

TEST_F(ModelListTest, HealthCountsEnabledModelsWhateverTheirProvider) {
  GatewayState state;
  state.config = std::make_shared<config::ConfigStore>("/nonexistent/velmora.db", config_);
  Response r = handle_health(state);
  EXPECT_EQ(r.status, 200);
  // The count of 4 is a, b, d and e: health looks at the model's own switch, so the disabled
  // provider of b and the absent one of e don't matter, and c drops out.
  EXPECT_EQ(body_text(r), R"({"models":4,"service":"velmora-local-router","status":"ok","version":")" +
                              std::string(app_version()) + R"("})");

  state.config = std::make_shared<config::ConfigStore>("/nonexistent/velmora.db", config::AppConfig{});
  Response empty = handle_health(state);
  EXPECT_EQ(body_text(empty), R"({"models":0,"service":"velmora-local-router","status":"ok","version":")" +
                                  std::string(app_version()) + R"("})");
  // An empty configuration still has to give a data array, so that clients can iterate over it
  // without a special case.
  Response none = handle_list_models(state, {});
  EXPECT_EQ(body_text(none), R"({"data":[],"object":"list"})");
}

TEST(GatewayStatusJson, DeclaredOrder) {
  GatewayStatus s{true, false, 9527, "http://127.0.0.1:9527"};
  // Here the keys follow the declared order, running first, unlike the replies above, whose keys
  // are sorted.
  EXPECT_EQ(gateway_status_json(s),
            R"({"running":true,"paused":false,"port":9527,"base_url":"http://127.0.0.1:9527"})");
  // With no running server to ask, the status is built from the given port: not running, not
  // paused, and still with a base URL.
  EXPECT_EQ(gateway_status(std::nullopt, 9527), (GatewayStatus{false, false, 9527, "http://127.0.0.1:9527"}));
}

}  // namespace
}  // namespace velmora::gateway
