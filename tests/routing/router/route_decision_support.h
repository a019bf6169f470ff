#pragma once
// A routing copy with a few priced models for the route decision tests, and a
// synchronous runner for `decide_route`, which holds the keyless decision to
// `decide_route_locally`.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "routing/router/route_decision.h"
#include "support/routing_fixtures_support.h"
#include "support/run_async_support.h"

namespace velmora::routing::decision_testing {

using namespace velmora::testing_routing;

inline std::shared_ptr<http::HttpClient> direct_client() {
  http::ClientOptions options;
  options.proxy_mode = http::ProxyMode::direct;
  return http::HttpClient::create(options).value();
}

// Without a key, also holds decide_route_locally to the same decision or error.
inline Result<RouteDecision> decide(const routing::RoutingConfig& routing, const config::RoutePreviewInput& input,
                                    std::optional<std::string> key = std::nullopt) {
  auto client = direct_client();
  const bool keyless = !key;
  Result<RouteDecision> awaited =
      velmora::test_support::run_async(decide_route(routing, input, *client, std::move(key)));
  if (keyless) {
    const Result<RouteDecision> at_once = decide_route_locally(routing, input);
    EXPECT_EQ(at_once.ok(), awaited.ok());
    if (at_once.ok() && awaited.ok()) {
      EXPECT_EQ(*at_once, *awaited);
    } else if (!at_once.ok() && !awaited.ok()) {
      EXPECT_EQ(at_once.error().message, awaited.error().message);
    }
  }
  return awaited;
}

// Three models on one provider: fast (0.5/1), balanced (3/15), strong (15/75).
inline RoutingSetup three_tier_config() {
  RoutingSetup r;
  r.config.providers = {make_provider("p1"), make_provider("local", config::ProviderKind::ollama)};
  r.config.models = {make_model({"fast", config::ModelTier::fast, 0.5, 1}),
                     make_model({"bal", config::ModelTier::balanced, 3, 15}),
                     make_model({"strong", config::ModelTier::strong, 15, 75})};
  r.config.policy.mode = config::RoutingMode::auto_;
  r.config.policy.decision_preference = "balanced";
  r.config.policy.use_zun_when_ambiguous = false;
  // Refused by the endpoint rule (plain HTTP to a non-loopback host): an
  // exchange fails before anything is sent.
  r.config.policy.zun_endpoint = "http://decisions.invalid/api/alpha/decisions";
  r.config.policy.zun_model = "zun";
  return r;
}

inline config::RouteRule zun_route(std::string id, std::vector<std::string> models) {
  config::RouteRule route;
  route.id = std::move(id);
  route.name = "Route";
  route.strategy = "zun";
  route.enabled = true;
  route.model_ids = std::move(models);
  return route;
}

}  // namespace velmora::routing::decision_testing
