/*
 * Checks how a model binding becomes one chosen candidate. A "velmora/<route>" binding narrows the
 * configuration to the route's members and applies its strategy, while "velmora/model/<id>" goes
 * straight to that model. Rotation keeps state between selections under the install id, so results
 * depend on the order of calls within a test. The last test holds the immediate selection to the
 * same answers as the awaited one, and both to the general routing decision.
 */
#include "gateway/pipeline/route_selection.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/timestamp.h"
#include "config/records/performance_fingerprint.h"
#include "routing/router/candidate_filters.h"
#include "support/router_fixtures_support.h"
#include "support/run_async_support.h"

namespace velmora::gateway {
namespace {

using namespace velmora::routing::test_support;

// This ending on a reason marks a choice made by rotation after the zun strategy could not decide,
// so tests look for it to tell the two apart.
constexpr std::string_view kFallback = "; fell back to equal load balancing among eligible candidates.";

std::shared_ptr<http::HttpClient> direct_client() {
  http::ClientOptions options;
  // Direct mode keeps proxy settings of the machine running the tests out of the client.
  options.proxy_mode = http::ProxyMode::direct;
  return http::HttpClient::create(options).value();
}

// Three models a, b, c on provider p, and routes added per test. Each test
// uses its own install id, so rotation counters never cross tests.
struct Selection {
  // Builds a setup in which every model is usable, so that a test has to change just the condition
  // it is about. The model order a, b, c matters: fixed routes follow it, and tests reach models
  // by index.
  explicit Selection(std::string install_id) {
    working.config.install_id = std::move(install_id);
    working.config.providers = {provider("p")};
    working.config.models = {model("a", "p", "up-a"), model("b", "p", "up-b"), model("c", "p", "up-c")};
    working.config.policy.mode = config::RoutingMode::auto_;
    features = request();
  }

  // The returned reference points into the routes vector. Another add_route may reallocate that
  // vector, so finish editing one route before adding the next.
  config::RouteRule& add_route(std::string id, std::string strategy, std::vector<std::string> members) {
    working.config.routes.push_back(make_route(std::move(id), std::move(strategy), std::move(members)));
    return working.config.routes.back();
  }

  Result<routing::RouteDecision> select(std::string binding) {
    // The binding stays in features after the call, while other changes a test made to features
    // carry over to later selections.
    features.requested_model = std::move(binding);
    routing::RoutingConfig narrowed = working;  // each selection narrows its own view
    return test_support::run_async(select_attempt_route(narrowed, features, *client, std::nullopt));
  }

  // The model ids of `n` selections in a row.
  std::vector<std::string> picks(const std::string& binding, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      Result<routing::RouteDecision> d = select(binding);
      // A failure is recorded as text in its place in the list, so a mismatch shows the error and
      // an empty result is not dereferenced.
      out.push_back(d.ok() ? d->candidate.model.id : "error: " + d.error().message);
    }
    return out;
  }

  RoutingSetup working;
  RequestFeatures features;
  std::shared_ptr<http::HttpClient> client = direct_client();
};

using Ids = std::vector<std::string>;

TEST(SelectAttemptRoute, RoundRobinFollowsWeights) {
  Selection s("rr-weights");
  config::RouteRule& rr = s.add_route("rr", "round_robin", {"a", "b"});
  // Each pair is priority, then weight. Weights 2 and 1 at equal priority give the repeating cycle
  // a, a, b.
  rr.model_settings = {{"a", {0, 2}}, {"b", {0, 1}}};
  EXPECT_EQ(s.picks("velmora/rr", 6), (Ids{"a", "a", "b", "a", "a", "b"}));
  const Result<routing::RouteDecision> d = s.select("velmora/rr");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.reason, "Route rr: round_robin");
}

TEST(SelectAttemptRoute, ZeroWeightCountsAsOne) {
  Selection s("rr-zero");
  // Weight 0 is raised to 1, which makes the cycle a, b, b, b. A model is not switched off by
  // giving it no weight.
  s.add_route("rr", "round_robin", {"a", "b"}).model_settings = {{"a", {0, 0}}, {"b", {0, 3}}};
  EXPECT_EQ(s.picks("velmora/rr", 8), (Ids{"a", "b", "b", "b", "a", "b", "b", "b"}));
}

TEST(SelectAttemptRoute, RoundRobinKeepsTopPriority) {
  Selection s("rr-priority");
  // Priority 10 beats 0, so b gets no turn as long as a is in the list, even with equal weights.
  s.add_route("rr", "round_robin", {"a", "b"}).model_settings = {{"a", {10, 1}}, {"b", {0, 1}}};
  EXPECT_EQ(s.picks("velmora/rr", 3), (Ids{"a", "a", "a"}));
  s.working.config.models.erase(s.working.config.models.begin());  // a attempted or cooling down
  // Priority is compared among the models still present, so b's 0 is now the highest.
  EXPECT_EQ(s.picks("velmora/rr", 2), (Ids{"b", "b"}));
}

TEST(SelectAttemptRoute, FixedTakesFirstEligibleInModelOrder) {
  Selection s("fixed");
  // The members are listed c, b, yet b is chosen because it comes first in the configured model
  // list. The route's own order does not count.
  s.add_route("f", "fixed", {"c", "b"});
  EXPECT_EQ(s.picks("velmora/f", 2), (Ids{"b", "b"}));
  EXPECT_EQ(s.select("velmora/f")->recommendation.reason, "Route f: fixed");
  // Index 1 is b; with it disabled, c is the next eligible member.
  s.working.config.models[1].enabled = false;
  EXPECT_EQ(s.picks("velmora/f", 1), (Ids{"c"}));
}

TEST(SelectAttemptRoute, ZunQualityWithoutKeyRotates) {
  Selection s("zun-quality");
  s.add_route("z", "zun", {"a", "b"});
  s.working.config.policy.decision_preference = "quality";
  const Result<routing::RouteDecision> d = s.select("velmora/z");
  // The streamed message is evaluated only if the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->recommendation.reason, "Zun is not configured in Settings" + std::string(kFallback));
  EXPECT_EQ(d->candidate.model.id, "a");
  // The first selection above already took a, so the rotation carries on with b. A fallback moves
  // the counter like any other turn.
  EXPECT_EQ(s.picks("velmora/z", 3), (Ids{"b", "a", "b"}));  // equal weights whatever the settings
}

TEST(SelectAttemptRoute, ZunRoutePolicyOverridesPreference) {
  Selection s("zun-own-policy");
  config::RouteRule& z = s.add_route("z", "zun", {"a", "b"});
  // The route gets its own copy of the policy, set to quality, while the shared policy says
  // balanced. Balanced would keep the local decision, so the fallback ending proves that the
  // route's policy was used.
  z.automatic_policy = s.working.config.policy;
  z.automatic_policy->decision_preference = "quality";
  s.working.config.policy.decision_preference = "balanced";
  const Result<routing::RouteDecision> d = s.select("velmora/z");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->recommendation.reason.ends_with(kFallback)) << d->recommendation.reason;
}

TEST(SelectAttemptRoute, ZunSpeedWithoutMeasurementsRotates) {
  Selection s("zun-speed");
  s.add_route("z", "zun", {"a", "b"});
  s.working.config.policy.decision_preference = "speed";
  const Result<routing::RouteDecision> d = s.select("velmora/z");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.reason, "No fresh comparable speed measurements" + std::string(kFallback));
}

TEST(SelectAttemptRoute, ZunSpeedTakesTheMeasuredModel) {
  Selection s("zun-speed-measured");
  s.add_route("z", "zun", {"a", "b"});
  s.working.config.policy.decision_preference = "speed";
  // The sample has to pass as fresh and comparable: current time, a fingerprint of this very model
  // and provider, and the same context size as the request.
  config::Sample sample;
  sample.at = unix_millis_now();
  sample.fingerprint = config::performance_fingerprint(s.working.config.models[1], s.working.config.providers[0]);
  sample.success = true;
  sample.first_content_ms = 100;
  sample.duration_ms = 600;
  sample.output_tokens = 50;
  sample.context_tokens = s.features.estimated_context_tokens;
  // Only b has measurements, two of them. Rotation would have begun with a, so choosing b shows
  // that the measurements decided.
  s.working.config.performance_samples["b"] = {sample, sample};
  const Result<routing::RouteDecision> d = s.select("velmora/z");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->candidate.model.id, "b");
  EXPECT_EQ(d->recommendation.reason,
            "Speed priority: selected locally using recent measured latency, throughput and success rate.");
}

TEST(SelectAttemptRoute, ZunKeepsDecisionWhenNothingToBalance) {
  // With one member there is nothing to rotate, so quality does not fall back even though zun is
  // not configured. Balanced and cost are settled locally with two members as well.
  struct Row {
    const char* label;
    std::string preference;
    std::vector<std::string> members;
  } rows[] = {
      {"single capable candidate under quality", "quality", {"a"}},
      {"balanced preference", "balanced", {"a", "b"}},
      {"cost preference", "cost", {"a", "b"}},
  };
  for (const Row& row : rows) {
    // The label goes into the install id to keep each row's rotation state apart.
    Selection s(std::string("zun-kept-") + row.label);
    s.add_route("z", "zun", row.members);
    s.working.config.policy.decision_preference = row.preference;
    const Result<routing::RouteDecision> d = s.select("velmora/z");
    ASSERT_TRUE(d.ok()) << row.label << ": " << d.error().message;
    EXPECT_FALSE(d->recommendation.reason.ends_with(kFallback)) << row.label;
    // A "Route z" prefix would mean that the decision's own reason had been replaced by the plain
    // strategy text.
    EXPECT_FALSE(d->recommendation.reason.starts_with("Route z")) << row.label;
  }
}

TEST(SelectAttemptRoute, ToolFilterOnSpeedAndCostZunRoutes) {
  for (std::string preference : {"speed", "cost"}) {
    Selection s("zun-tools-" + preference);
    s.add_route("z", "zun", {"a", "b"});
    s.working.config.policy.decision_preference = preference;
    // Every model loses tool support, so the filter leaves no candidate. The selection must then
    // fail rather than rotate among models that cannot do the job.
    for (config::Model& m : s.working.config.models) m.supports_tools = false;
    s.features.requires_tools = true;
    const Result<routing::RouteDecision> d = s.select("velmora/z");
    ASSERT_FALSE(d.ok()) << preference;
    EXPECT_EQ(d.error().message,
              "No candidate supports the required request capabilities (such as tool calling) for this route");
  }
}

TEST(SelectAttemptRoute, DirectModelIgnoresObserveMode) {
  Selection s("direct");
  // A direct binding is an explicit choice, so b is still used although the policy mode is
  // observe.
  s.working.config.policy.mode = config::RoutingMode::observe;
  const Result<routing::RouteDecision> d = s.select("velmora/model/b");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->candidate.model.id, "b");
  EXPECT_EQ(d->recommendation.reason, "Used the model directly selected for this agent.");
}

TEST(SelectAttemptRoute, AutoWithAndWithoutARouteNamedAuto) {
  Selection s("auto");
  // No route is named auto yet, so the binding is decided over the whole configuration.
  const Result<routing::RouteDecision> whole = s.select("velmora/auto");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->recommendation.source, "local");
  // Once a route named auto exists it owns the binding, even disabled. The request is refused and
  // does not return to the whole configuration.
  s.add_route("auto", "fixed", {"a"}).enabled = false;
  const Result<routing::RouteDecision> refused = s.select("velmora/auto");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Route is unavailable: auto");
}

TEST(SelectAttemptRoute, Errors) {
  Selection s("errors");
  s.add_route("off", "round_robin", {"a"}).enabled = false;
  // The one member, a, is disabled just below, while b and c stay enabled. The error expected for
  // this route shows that models outside it are not borrowed.
  s.add_route("dead", "round_robin", {"a"});
  s.working.config.models[0].enabled = false;
  // "velmora/" is treated as a route with an empty id, so the message ends after the colon. "nope"
  // has no prefix and is judged as a model id instead.
  struct Row {
    const char* label;
    std::string binding;
    std::string message;
  } rows[] = {
      {"empty route id", "velmora/", "Route is unavailable: "},
      {"disabled route", "velmora/off", "Route is unavailable: off"},
      // Judged on the route's members, not the whole configuration.
      {"no capable member", "velmora/dead",
       "No enabled model with an enabled provider. Add or enable a model in Velmora \xE2\x86\x92 Models."},
      {"unknown model", "nope", "Unknown model: nope. Use a configured model or an velmora/ route ID."},
  };
  for (const Row& row : rows) {
    const Result<routing::RouteDecision> d = s.select(row.binding);
    ASSERT_FALSE(d.ok()) << row.label;
    EXPECT_EQ(d.error().message, row.message) << row.label;
  }
}

// A binding resolving to one model is selected at once, with the same decision
// (every field: reason, source, confidence, costs, the candidate) or error as
// the awaited selection.
TEST(SelectAttemptRouteAtOnce, DirectModelsAnswerAsTheAwaitedSelection) {
  struct Row {
    const char* label;
    std::string binding;
    // std::function rather than a function pointer, because some edits capture the priced helper
    // below.
    std::function<void(Selection&)> edit;
    bool at_once;       // whether the at-once selection answers
    const char* model;  // the awaited choice, "" for an error
  };
  auto no_edit = [](Selection&) {};
  // Prices on all three models let the cost fields take part in the full comparison of decisions.
  auto priced = [](Selection& s) {
    for (config::Model& m : s.working.config.models) {
      m.input_cost_per_million = 3;
      m.output_cost_per_million = 15;
      m.cache_cost_per_million = 0.3;
    }
  };
  const Row rows[] = {
      {"plain", "velmora/model/b", no_edit, true, "b"},
      {"observe mode", "velmora/model/b",
       [](Selection& s) { s.working.config.policy.mode = config::RoutingMode::observe; }, true, "b"},
      {"speed preference", "velmora/model/b",
       [](Selection& s) { s.working.config.policy.decision_preference = "speed"; }, true, "b"},
      {"cost preference, priced, with a baseline", "velmora/model/b",
       [&](Selection& s) {
         priced(s);
         s.working.config.policy.decision_preference = "cost";
         s.working.config.policy.savings_baseline_model_id = "c";
       },
       true, "b"},
      {"priced, output limit, session model with history", "velmora/model/b",
       [&](Selection& s) {
         priced(s);
         s.working.output_token_limit = 7;
         s.working.session_model_id = "b";
         config::RequestLog entry;
         entry.status = "success";
         entry.endpoint = "chat/completions";
         entry.requested_model = "velmora/model/b";
         entry.performance_model_id = "b";
         entry.input_tokens = 100;
         entry.output_tokens = 20;
         s.working.request_history = {entry, entry, entry};
       },
       true, "b"},
      {"high-stakes prompt on a strong model", "velmora/model/b",
       [](Selection& s) {
         s.features.prompt = "Review the SECURITY incident in production";
         s.working.config.models[1].tier = config::ModelTier::strong;
       },
       true, "b"},
      {"long context past the window", "velmora/model/b",
       [](Selection& s) {
         s.features.estimated_context_tokens = 200000;
         s.working.config.models[1].context_window = 1000;
       },
       true, "b"},
      {"tools needed by a model without", "velmora/model/b",
       [](Selection& s) {
         s.features.requires_tools = true;
         s.working.config.models[1].supports_tools = false;
       },
       true, "b"},
      {"disabled model", "velmora/model/b", [](Selection& s) { s.working.config.models[1].enabled = false; }, true, ""},
      {"disabled provider", "velmora/model/b", [](Selection& s) { s.working.config.providers[0].enabled = false; },
       true, ""},
      {"vision needed", "velmora/model/b", [](Selection& s) { s.features.requires_vision = true; }, true, ""},
      {"endpoint without an upstream format", "velmora/model/b",
       [](Selection& s) { s.features.endpoint = "embeddings"; }, true, ""},
      {"unknown model", "velmora/model/zz", no_edit, true, ""},
      {"bare model id", "b", no_edit, false, "b"},
      {"route binding", "velmora/rr", [](Selection& s) { s.add_route("rr", "fixed", {"c"}); }, false, "c"},
  };
  for (const Row& row : rows) {
    Selection s(std::string("at-once ") + row.label);
    row.edit(s);
    s.features.requested_model = row.binding;
    // Each selection may narrow the configuration it is given, so all three ways of deciding below
    // start from a fresh copy of the same setup.
    routing::RoutingConfig awaited_view = s.working;
    const Result<routing::RouteDecision> awaited =
        test_support::run_async(select_attempt_route(awaited_view, s.features, *s.client, std::nullopt));
    // An empty model name in the row means an error is expected.
    ASSERT_EQ(awaited.ok(), *row.model != '\0') << row.label << ": " << (awaited.ok() ? "" : awaited.error().message);
    if (awaited.ok()) {
      EXPECT_EQ(awaited->candidate.model.id, row.model) << row.label;
    }

    routing::RoutingConfig view = s.working;
    routing::RouteDecision choice;
    // A marker that shows whether the output was written. It must survive both when the function
    // declines and when it reports an error.
    choice.recommendation.reason = "untouched";
    // There are three outcomes: no value means the binding has to go through the awaited
    // selection, an ok status means choice is filled, and an error status is the final answer.
    const std::optional<Status> at_once = select_attempt_route_at_once(view, s.features, choice);
    ASSERT_EQ(at_once.has_value(), row.at_once) << row.label;
    if (!at_once) {
      EXPECT_EQ(choice.recommendation.reason, "untouched") << row.label;
      // Leaving here is also needed for the code below: "b" and "velmora/rr" are shorter than the
      // 14-character prefix, and substr would throw for them.
      continue;
    }
    ASSERT_EQ(at_once->ok(), awaited.ok()) << row.label;
    if (awaited.ok()) {
      // Compares the whole decision, so a difference in costs or confidence fails as well as a
      // different model.
      EXPECT_EQ(choice, *awaited) << row.label;
    } else {
      EXPECT_EQ(at_once->error().message, awaited.error().message) << row.label;
      EXPECT_EQ(choice.recommendation.reason, "untouched") << row.label;
    }

    // And both are the general decision on that one model in auto mode, with
    // the direct reason.
    const std::string id = row.binding.substr(std::string_view("velmora/model/").size());
    routing::RoutingConfig one = s.working;
    routing::retain_candidates_by_id(one.models, id);
    // A direct binding ignores the configured mode, so the general decision needs auto mode to
    // match it in the observe row.
    one.policy.mode = config::RoutingMode::auto_;
    Result<routing::RouteDecision> general =
        test_support::run_async(routing::decide_route(one, s.features, *s.client, std::nullopt));
    ASSERT_EQ(general.ok(), awaited.ok()) << row.label;
    if (general.ok()) {
      // The reason is the one field allowed to differ, so it is replaced before the full
      // comparison.
      general->recommendation.reason = "Used the model directly selected for this agent.";
      EXPECT_EQ(*general, *awaited) << row.label;
    } else if (id != "zz") {
      EXPECT_EQ(general.error().message, awaited.error().message) << row.label;
    }
  }
}

}  // namespace
}  // namespace velmora::gateway
