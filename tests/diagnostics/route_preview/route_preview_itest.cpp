// The route preview on a temporary store: each path of the route handling,
// the weighted rotation on counters of its own, and its refusals.

#include "diagnostics/route_preview/route_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "config/store/store.h"
#include "routing/router/weighted_rotation.h"
#include "support/routing_fixtures_support.h"
#include "support/run_async_support.h"
#include "support/temp_home_support.h"

namespace velmora::diagnostics {
namespace {

using testing_routing::make_route;

config::Provider provider(const std::string& id) {
  config::Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.base_url = "https://api.example.com/v1";
  p.enabled = true;
  return p;
}

// All models share one provider and one tier, so apart from names they differ just in tool
// support. The upstream name carries an "up-" prefix, which keeps it distinct from the id that the
// tests compare.
config::Model model(const std::string& id, bool tools = true) {
  config::Model m;
  m.id = id;
  m.provider_id = "p";
  m.model_id = "up-" + id;
  m.name = "Model " + id;
  m.enabled = true;
  m.supports_tools = tools;
  m.tier = config::ModelTier::balanced;
  return m;
}

// A `requested` of nullopt stands for a request that names no model, which leads to automatic
// routing. `tools` marks the request as needing tool calls, which rules out a model such as
// "notools".
config::RoutePreviewInput input(std::optional<std::string> requested, bool tools = false) {
  config::RoutePreviewInput in;
  in.prompt = "Rename a variable";
  in.endpoint = "chat/completions";
  in.requires_tools = tools;
  in.estimated_context_tokens = 1000;
  in.requested_model = std::move(requested);
  return in;
}

// The tests go through preview() when they need the whole decision and through outcome() when the
// chosen model and its reason, or the error, are enough to compare as one string.
class RoutePreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<config::ConfigStore>> opened = config::open_store(home.data_dir() / "velmora.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store = std::move(opened).value();
    ASSERT_TRUE(config::update_config(*store, [](config::AppConfig& c) {
                  c.providers = {provider("p")};
                  c.models = {model("a"), model("b"), model("c"), model("notools", false)};
                  // Set before the routes are built, because the automatic policies below are
                  // copies of c.policy and take over this mode.
                  c.policy.mode = config::RoutingMode::observe;
                  config::RouteRule rr = make_route("rr", "round_robin", {"a", "b", "c"});
                  // The first number is the priority and the second the weight. Models a and b
                  // share the top priority 5 with weights 3 and 1; c has the largest weight, 9,
                  // but priority 1, so it must never be picked.
                  rr.model_settings["a"] = {5, 3};
                  rr.model_settings["b"] = {5, 1};
                  rr.model_settings["c"] = {1, 9};
                  config::RouteRule speed = make_route("speedy", "zun", {"a", "b"});
                  speed.automatic_policy = c.policy;
                  // The optional policy is filled on the line before, since the arrow access needs
                  // a value to work on.
                  speed.automatic_policy->decision_preference = "speed";
                  // Its one model lacks tool support, so a request that needs tools leaves this
                  // route without a candidate.
                  config::RouteRule cost = make_route("cheap", "zun", {"notools"});
                  cost.automatic_policy = c.policy;
                  cost.automatic_policy->decision_preference = "cost";
                  config::RouteRule quality = make_route("best", "zun", {"a", "b"});
                  quality.automatic_policy = c.policy;
                  quality.automatic_policy->decision_preference = "quality";
                  config::RouteRule off = make_route("off", "fixed", {"a"});
                  off.enabled = false;
                  c.routes = {rr, make_route("one", "fixed", {"b"}), speed, cost, quality, off};
                }).ok());
  }

  Result<routing::RouteDecision> preview(config::RoutePreviewInput in) {
    return test_support::run_async(preview_route(RoutePreviewEnv{store, blocking.get_executor()}, std::move(in)));
  }

  // "model id | reason", or the error text.
  std::string outcome(config::RoutePreviewInput in) {
    Result<routing::RouteDecision> d = preview(std::move(in));
    // Returns before the decision is dereferenced, which a failed result does not have.
    if (!d.ok()) return "error: " + d.error().message;
    return d->recommendation.model_id + " | " + d->recommendation.reason;
  }

  // Declared first and therefore destroyed last, after the pool and the fixture's store pointer.
  test_support::TempHome home;
  std::shared_ptr<config::ConfigStore> store;
  boost::asio::thread_pool blocking{1};
};

TEST_F(RoutePreviewTest, WeightedRoundRobinWalksTopPriorityOnItsOwnCounters) {
  std::vector<std::string> picks;
  // Eight previews cover two full cycles, because the weights 3 and 1 add up to a cycle of four.
  for (int i = 0; i < 8; ++i) {
    Result<routing::RouteDecision> d = preview(input("velmora/rr"));
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(d->recommendation.reason, "Route rr: round_robin");
    picks.push_back(d->recommendation.model_id);
  }
  // Counter values 0 to 2 fall to a and 3 to b, then 4 to 6 to a and 7 to b. A second cycle equal
  // to the first shows that the counter carries over from one preview to the next.
  EXPECT_EQ(picks, (std::vector<std::string>{"a", "a", "a", "b", "a", "a", "a", "b"}));

  // The gateway's counter of the same route never moved.
  const std::string install_id = config::read_config(*store).install_id;
  // The call returns the value before the increment, so 0 means that nobody advanced this key
  // earlier. Reading moves the counter, so a second check of the same key would see 1.
  EXPECT_EQ(routing::advance_rotation_counter(install_id + ":rr"), 0u);
  // The previews count under a key of their own with the "preview:" prefix. The eight calls used 0
  // to 7, so the next value is 8.
  EXPECT_EQ(routing::advance_rotation_counter("preview:" + install_id + ":rr"), 8u);
}

TEST_F(RoutePreviewTest, EachPathAndItsReasonOrRefusal) {
  // Starts with the semicolon that joins it to the note before it; the checks on the quality route
  // below rely on that.
  const std::string fallback = "; fell back to equal load balancing among eligible candidates.";
  struct Case {
    const char* label;
    config::RoutePreviewInput in;
    std::string expected;
  };
  const Case cases[] = {
      {"direct model, whatever the global mode", input("velmora/model/b"),
       "b | Used the model directly selected for this agent."},
      {"fixed route", input("velmora/one"), "b | Route one: fixed"},
      {"speed preference without measurements", input("velmora/speedy"),
       "a | No fresh comparable speed measurements" + fallback},
      {"disabled route", input("velmora/off"), "error: Route is unavailable: off"},
      {"cost preference without a tool-capable model", input("velmora/cheap", true),
       "error: No candidate supports the required request capabilities (such as tool calling) for this route"},
      {"unknown model", input("nothing-like-it"),
       "error: Unknown model: nothing-like-it. Use a configured model or an velmora/ route ID."},
  };
  // Each route is previewed once here, so the speed row expects the first pick of its rotation, a.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.in), c.expected) << c.label;

  // Quality without the cloud service: a local decision, then the rotation with its first fragment as the note.
  Result<routing::RouteDecision> best = preview(input("velmora/best"));
  ASSERT_TRUE(best.ok()) << best.error().message;
  const std::string& reason = best->recommendation.reason;
  // The note must not be empty. This also has to hold before the substr calls, where the unsigned
  // subtraction would wrap around for a shorter reason.
  ASSERT_GT(reason.size(), fallback.size());
  EXPECT_EQ(reason.substr(reason.size() - fallback.size()), fallback);
  // The suffix is cut off first because it has a semicolon itself. No other one may remain, which
  // shows that just the first fragment of the local decision's reason was kept.
  EXPECT_EQ(reason.substr(0, reason.size() - fallback.size()).find(';'), std::string::npos);
}

TEST_F(RoutePreviewTest, AutomaticRoutingUsesAllModelsUnlessARouteIsNamedAuto) {
  Result<routing::RouteDecision> automatic = preview(input(std::nullopt));
  ASSERT_TRUE(automatic.ok()) << automatic.error().message;
  // The fixed and round-robin routes give reasons that begin with "Route", so a reason starting
  // otherwise shows that no such route was involved.
  EXPECT_NE(automatic->recommendation.reason.find("Route"), 0u) << "decided without a route";

  ASSERT_TRUE(config::update_config(*store, [](config::AppConfig& c) {
                config::RouteRule automatic_route = make_route("auto", "fixed", {"c"});
                automatic_route.enabled = false;
                c.routes.push_back(automatic_route);
              }).ok());
  // The mere existence of a route named "auto" takes over automatic routing. While it is disabled
  // the request is refused and does not fall back to the full set of models.
  EXPECT_EQ(outcome(input(std::nullopt)), "error: Route is unavailable: auto");
  // back() is the route appended above, as nothing has been added to the list since.
  ASSERT_TRUE(config::update_config(*store, [](config::AppConfig& c) { c.routes.back().enabled = true; }).ok());
  EXPECT_EQ(outcome(input(std::nullopt)), "c | Route auto: fixed");
  EXPECT_EQ(outcome(input("velmora/auto")), "c | Route auto: fixed");
}

}  // namespace
}  // namespace velmora::diagnostics
