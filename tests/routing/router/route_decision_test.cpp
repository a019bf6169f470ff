/*
 * Tests the choice of a model for a request, from the local scoring and the cost path to the
 * fallback when a zun exchange cannot be made or fails. Decision tests mostly start from
 * three_tier_config, change one policy field and read the recommendation that decide() returns.
 * When no key is passed, decide() also compares the awaited result with decide_route_locally, so
 * those cases cover both entry points. The later tests cover the slowness check for a session
 * model, the copying of a kept choice, the serialized recommendation and the strict reading of
 * preview input.
 */
#include "routing/router/route_decision.h"

#include <gtest/gtest.h>

#include "route_decision_support.h"
#include "routing/router/decision_features.h"

namespace velmora::routing {
namespace {

using namespace velmora::routing::decision_testing;
using config::ModelTier;
using config::RoutingMode;

// Held in full because the fallback tests compare the whole reason: a note followed directly by
// this text.
constexpr const char* kBalanced =
    "Balanced: matched task capabilities, then compared recent modality-specific latency, success "
    "rate and estimated cost; missing measurements remain unknown.";

TEST(DecideRoute, EmptyPoolGivesUnavailableText) {
  RoutingSetup r = three_tier_config();
  // The providers stay enabled, so the error comes from the lack of models alone.
  r.config.models.clear();
  auto d = decide(r, make_input(100));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "No enabled model with an enabled provider. Add or enable a model in Velmora → Models.");
}

// The confidence is a base of 0.72 plus the distance between the task's complexity and the tier's
// centre: 0.72 + 0.05 = 0.77. The cost takes 100 input tokens at 0.5 and 18 output tokens at 1 per
// million, which is 68 / 1e6 = 0.000068.
TEST(DecideRoute, LocalChoiceBalancedReasonAndConfidence) {
  RoutingSetup r = three_tier_config();
  auto d = decide(r, make_input(100));
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->recommendation.model_id, "fast");
  EXPECT_EQ(d->recommendation.source, "local");
  EXPECT_EQ(d->recommendation.reason, kBalanced);
  // Complexity 0.12 against the fast centre 0.17.
  EXPECT_DOUBLE_EQ(d->recommendation.confidence, 0.72 + (0.17 - 0.12));
  EXPECT_EQ(d->recommendation.provider_name, "Provider p1");
  EXPECT_EQ(d->candidate.model.id, "fast");
  EXPECT_DOUBLE_EQ(*d->recommendation.estimated_cost, (1.0 * 18 + 0.5 * 100) / 1e6);
}

TEST(DecideRoute, RankedPreferenceUsesExplanation) {
  RoutingSetup r = three_tier_config();
  // The same small request went to "fast" under the balanced preference. Here the preference
  // outweighs the low complexity, and the reason names the chosen tier instead of using the
  // balanced text.
  r.config.policy.decision_preference = "quality";
  auto d = decide(r, make_input(100));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.model_id, "strong");
  EXPECT_EQ(d->recommendation.reason, "Routine request; selected the strong eligible model.");
  EXPECT_DOUBLE_EQ(d->recommendation.confidence, 0.72 + 0.2);  // distance capped at 0.2
}

// Observe and assist keep a model the request names by configured id or by upstream id, while auto
// mode chooses afresh. The names "auto" and "velmora/auto" name no model to keep, and "Auto"
// matches nothing, so these rows fall through to local selection even in observe mode.
TEST(DecideRoute, PreservationByMode) {
  RoutingSetup r = three_tier_config();
  struct Row {
    const char* label;
    RoutingMode mode;
    std::optional<std::string> requested;
    const char* model;
    const char* source;
  };
  const std::vector<Row> rows = {
      {"observe_id", RoutingMode::observe, "bal", "bal", "observe"},
      {"assist_upstream_id", RoutingMode::assist, "up-strong", "strong", "assist"},
      {"auto_not_kept", RoutingMode::auto_, "strong", "fast", "local"},
      {"observe_auto_never", RoutingMode::observe, "auto", "fast", "local"},
      {"observe_velmora_auto_never", RoutingMode::observe, "velmora/auto", "fast", "local"},
      {"other_case_not_found", RoutingMode::observe, "Auto", "fast", "local"},
  };
  for (const auto& row : rows) {
    r.config.policy.mode = row.mode;
    auto d = decide(r, make_input(100, row.requested));
    ASSERT_TRUE(d.ok()) << row.label;
    EXPECT_EQ(d->recommendation.model_id, row.model) << row.label;
    EXPECT_EQ(d->recommendation.source, row.source) << row.label;
    // A preserved model is not scored, so its confidence is exactly 1.0 and the reason is fixed.
    // Local rows get a computed confidence, which other tests check.
    if (std::string(row.source) != "local") {
      EXPECT_EQ(d->recommendation.confidence, 1.0);
      EXPECT_EQ(d->recommendation.reason,
                "Preserved the explicitly requested model because automatic rewriting is disabled.");
    }
  }
}

// A zun route asked for without a key still gives an answer: local selection runs and a note about
// the missing setting goes in front of its reason.
TEST(DecideRoute, ZunRouteWithoutKey) {
  RoutingSetup r = three_tier_config();
  r.config.routes = {zun_route("z", {"fast", "bal", "strong"})};
  auto d = decide(r, make_input(100, "velmora/z"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.reason,
            std::string("Zun is not configured in Settings; used local selection. ") + kBalanced);
  // One candidate: the note does not apply.
  r.config.models.resize(1);
  d = decide(r, make_input(100, "velmora/z"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.reason, kBalanced);
  // Other route forms are not the zun route test.
  r = three_tier_config();
  r.config.routes = {zun_route("z", {})};
  d = decide(r, make_input(100, "velmora/route/z"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.reason, kBalanced);
}

// Passing a key makes the exchange be attempted, and the fixture's endpoint is refused before
// anything is sent, so the test needs no network. The failure must not surface as an error: the
// decision succeeds with source "local" and a prefixed reason.
TEST(DecideRoute, FailedExchangeFallsBackWithPrefix) {
  RoutingSetup r = three_tier_config();
  r.config.routes = {zun_route("z", {})};
  auto d = decide(r, make_input(100, "velmora/z"), "secret");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.source, "local");
  EXPECT_EQ(d->recommendation.reason,
            std::string("Zun unavailable or returned an invalid candidate; used local selection. ") + kBalanced);
}

// With use_zun_when_ambiguous set, zun is asked only when the complexity falls in the band from
// 0.42 to 0.66, upper end included. The exchange fails here by design, so the failure prefix on
// the reason is the sign that it was tried.
TEST(DecideRoute, AmbiguousBandAndObserveMode) {
  RoutingSetup r = three_tier_config();
  r.config.policy.use_zun_when_ambiguous = true;
  const std::string failed = "Zun unavailable or returned an invalid candidate; used local selection. ";
  struct Row {
    const char* label;
    config::RoutePreviewInput input;
    bool asked;
  };
  // Prompt words, context size and the tools flag are the inputs that move the complexity, so each
  // row sets just these three.
  auto shaped = [](std::string prompt, std::uint64_t ctx, bool tools) {
    auto in = make_input(ctx);
    in.prompt = std::move(prompt);
    in.requires_tools = tools;
    return in;
  };
  const std::vector<Row> rows = {
      // 0.12 + 0.24 + 0.16 - 0.10, just above 0.42.
      {"band_low", shaped("debug typo", 40000, false), true},
      // 0.12 + 0.38 + 0.16 = 0.66 exactly.
      {"band_high", shaped("debug", 200000, false), true},
      // 0.22 + 0.10 + 0.28 + 0.16 - 0.10, one ulp above 0.66.
      {"above_band", shaped("security debug typo", 9000, true), false},
      {"below_band", shaped("debug", 100, false), false},
  };
  for (const auto& row : rows) {
    auto d = decide(r, row.input, "secret");
    ASSERT_TRUE(d.ok()) << row.label;
    // rfind with position 0 matches only at the start of the string, which makes this a prefix
    // test in both directions: the prefix must be there when zun was asked and absent when it was
    // not.
    EXPECT_EQ(d->recommendation.reason.rfind(failed, 0) == 0, row.asked) << row.label;
  }
  // Reuses the band_low input, which was asked about in the loop above, so the mode is the only
  // thing that differs.
  r.config.policy.mode = RoutingMode::observe;
  auto d = decide(r, rows[0].input, "secret");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.reason, kBalanced) << "observe never asks";
}

// For 100 tokens in and 18 out, the estimates are 68, 570 and 2,850 millionths for fast, bal and
// strong, so "fast" is the cheapest. The cost path reports confidence 0.0, where the balanced path
// gives 0.77 for the same input.
TEST(DecideRoute, CostPath) {
  RoutingSetup r = three_tier_config();
  r.config.policy.decision_preference = "cost";
  auto in = make_input(100);
  auto d = decide(r, in);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.model_id, "fast");
  EXPECT_EQ(d->recommendation.confidence, 0.0);
  EXPECT_EQ(d->recommendation.reason,
            "Cost priority: selected the lowest estimated cost among capable candidates; unknown "
            "prices are fallback only.");
}

// On the cost path a session keeps its model unless another one saves more than 20 percent. The
// cases cover both sides of that limit and then what happens when one or both prices are unknown.
TEST(DecideRoute, CostPathSessionStickiness) {
  RoutingSetup r;
  r.config.providers = {make_provider("p1")};
  r.config.policy.decision_preference = "cost";
  r.config.policy.zun_endpoint = "http://decisions.invalid/";
  // Prices chosen so that the estimates are exact multiples: 100 tokens in,
  // 18 out, output price 0.
  auto priced = [](const char* id, double input_price) {
    config::Model m = make_model({id, ModelTier::fast, input_price, 0});
    // Marks the output price of 0 as known, so that the estimate rests on the input price alone
    // and is not treated as missing.
    m.output_price_known = true;
    return m;
  };
  const std::string kept =
      "Cost priority: kept the session model; switching does not offer a confirmed saving above "
      "20%, including estimated cache reuse.";
  struct Row {
    const char* label;
    double session_price;
    double cheap_price;
    const char* expected;
  };
  // At 1.0 against 0.8 the estimates are in the ratio 100 to 80, a saving of exactly 20 percent,
  // which is not above the limit and keeps "sess". At 0.79 the saving is 21 percent and the choice
  // moves to "cheap".
  for (const Row& row : {Row{"saves_exactly_20", 1.0, 0.8, "sess"}, Row{"saves_21", 1.0, 0.79, "cheap"}}) {
    r.config.models = {priced("sess", row.session_price), priced("cheap", row.cheap_price)};
    r.session_model_id = "sess";
    auto d = decide(r, make_input(100));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->recommendation.model_id, row.expected) << row.label;
    if (std::string(row.expected) == "sess") {
      EXPECT_EQ(d->recommendation.reason, kept);
    }
  }
  // Session cost unknown, cheapest known: switch.
  r.config.models = {priced("sess", 1.0), priced("cheap", 0.5)};
  // Index 0 is "sess". Without its price no saving can be worked out, and the known price wins
  // over the session.
  r.config.models[0].input_price_known = false;
  auto d = decide(r, make_input(100));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.model_id, "cheap");
  // Both unknown: keep, then the unknown-price text.
  r.config.models[1].input_price_known = false;
  d = decide(r, make_input(100));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.model_id, "sess");
  EXPECT_EQ(d->recommendation.reason,
            "Cost priority: no comparable price for the selected fallback; estimated cost is unknown.");
  EXPECT_FALSE(d->recommendation.estimated_cost.has_value());
  EXPECT_EQ(d->recommendation.estimated_savings, 0.0);
}

// Tool support is a hard requirement on the cost path: when the request needs tools and no model
// has them, the result is an error and not the cheapest model anyway.
TEST(DecideRoute, CostPathWithoutToolCapableCandidate) {
  RoutingSetup r = three_tier_config();
  r.config.policy.decision_preference = "cost";
  for (auto& m : r.config.models) m.supports_tools = false;
  auto in = make_input(100);
  in.requires_tools = true;
  auto d = decide(r, in);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "No candidate meets the configured capability requirements for cost routing");
}

// The task calls for the strong tier, but the strongest model that can serve it is balanced. The
// desired tier is lowered to that, otherwise no candidate would reach it and the request would
// fail.
TEST(DecideRoute, CostPathCapsDesiredTierAtTheStrongestCandidate) {
  RoutingSetup r = three_tier_config();
  r.config.policy.decision_preference = "cost";
  // 0.12 + 0.24 + 0.28 + 0.16 = 0.80: a strong task.
  auto in = make_input(40000);
  in.prompt = "security debug";
  in.requires_tools = true;
  // Index 2 is "strong". It stays in the configuration but can no longer take a request that needs
  // tools.
  r.config.models[2].supports_tools = false;
  auto d = decide(r, in);
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->recommendation.model_id, "bal") << "capped at the strongest tool-capable tier";
  // Without tools the cap is the strongest of all candidates.
  in.requires_tools = false;
  // Removes "strong" altogether, so the cap now comes from the models present and not from tool
  // support.
  r.config.models.resize(2);
  d = decide(r, in);
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->recommendation.model_id, "bal");
}

// The same route without a key gives the "not configured" note under the balanced preference. The
// cost path writes its own reason, so the text must begin with the cost wording and carry no note
// before it.
TEST(DecideRoute, CostPathReplacesNotConfiguredReason) {
  RoutingSetup r = three_tier_config();
  r.config.policy.decision_preference = "cost";
  r.config.routes = {zun_route("z", {})};
  auto d = decide(r, make_input(100, "velmora/z"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->recommendation.reason.rfind("Cost priority: selected", 0), 0u);
}

// Savings are the baseline model's estimate minus the chosen one's. With "strong" as baseline that
// is 0.00285 - 0.000068 = 0.002782.
TEST(DecideRoute, Savings) {
  RoutingSetup r = three_tier_config();
  const auto in = make_input(100);
  r.config.policy.savings_baseline_model_id = "strong";
  auto d = decide(r, in);
  ASSERT_TRUE(d.ok());
  const double strong_cost = (75.0 * 18 + 15.0 * 100) / 1e6;
  EXPECT_DOUBLE_EQ(d->recommendation.estimated_savings, strong_cost - *d->recommendation.estimated_cost);
  r.config.policy.savings_baseline_model_id = "fast";  // the chosen model itself
  EXPECT_EQ(decide(r, in)->recommendation.estimated_savings, 0.0);
  r.config.models[2].input_cost_per_million = 0.01;  // a cheaper baseline: never negative
  r.config.models[2].output_cost_per_million = 0.01;
  r.config.policy.savings_baseline_model_id = "strong";
  EXPECT_EQ(decide(r, in)->recommendation.estimated_savings, 0.0);
  // A baseline id that matches no model gives savings of 0 and leaves the decision itself valid.
  r.config.policy.savings_baseline_model_id = "missing";
  EXPECT_EQ(decide(r, in)->recommendation.estimated_savings, 0.0);
}

// Sets up two models of the same tier on one zun route, with "a" as the rival and "b" as the
// session model. Neither has measurements at first, so each test builds the history it needs with
// measure() and then asks session_model_is_slow.
class SessionSlow : public ::testing::Test {
 protected:
  SessionSlow() {
    r.config.providers = {make_provider("p1")};
    r.config.models = {make_model({"a", ModelTier::fast}), make_model({"b", ModelTier::fast})};
    r.config.routes = {zun_route("z", {"a", "b"})};
    r.config.policy.decision_preference = "balanced";
    in = make_input(100, "velmora/z");
    // Taken once, so that all samples of a test are placed relative to the same moment.
    now = unix_now_ms();
  }
  // Built from the current configuration on each call, so a test may alter its own copy without
  // touching the fixture.
  RouteCandidate session() const { return candidate_of(r.config, r.config.models[1]); }
  // The first argument is an index into the models, 0 for "a" and 1 for "b". Samples add up across
  // calls, so a test that wants a new history must first erase the old one under the model's id.
  void measure(int model, int count, bool success, std::uint64_t duration) {
    add_samples(r.config, r.config.models[model], now, count, success, std::nullopt, duration, std::nullopt);
  }
  RoutingSetup r;
  config::RoutePreviewInput in;
  std::int64_t now;
};

TEST_F(SessionSlow, Boundaries) {
  // Balanced picks "a" (1,000 ms); the session model "b" is measured too.
  measure(0, 2, true, 1000);
  // 1,600 ms is more than 1.5 times the 1,000 ms of "a", so the session model counts as slow.
  measure(1, 2, true, 1600);
  EXPECT_TRUE(session_model_is_slow(r, in, session()));
  r.config.performance_samples.erase("b");
  measure(1, 2, true, 1500);
  EXPECT_FALSE(session_model_is_slow(r, in, session())) << "exactly 1.5 times is not slow";
  r.config.performance_samples.erase("b");
  // Five times the duration of "a", yet a single sample must not be enough to move a session.
  measure(1, 1, true, 5000);
  EXPECT_FALSE(session_model_is_slow(r, in, session())) << "one sample is not enough";
}

// A poor success rate also counts as slow, whatever the speed: "b" is faster than "a" throughout,
// at 900 ms against 1,000 ms. Three successes out of five are accepted, two out of five are not.
TEST_F(SessionSlow, FailingSessionModelAndOtherPreferences) {
  measure(0, 2, true, 1000);
  measure(1, 3, true, 900);
  measure(1, 2, false, 900);  // success rate 0.6 of five
  EXPECT_FALSE(session_model_is_slow(r, in, session()));
  r.config.performance_samples.erase("b");
  measure(1, 2, true, 900);
  measure(1, 3, false, 900);  // 0.4
  EXPECT_TRUE(session_model_is_slow(r, in, session()));
  // The route gets a copy of the general policy in which only the preference differs. The
  // measurements are the ones just judged slow, so the false result shows that the route's own
  // policy is used and that "speed" switches the check off.
  r.config.routes[0].automatic_policy = r.config.policy;
  r.config.routes[0].automatic_policy->decision_preference = "speed";
  EXPECT_FALSE(session_model_is_slow(r, in, session()));
  // The general policy is still balanced here, but the request does not name the zun route, so the
  // check does not apply.
  EXPECT_FALSE(session_model_is_slow(r, make_input(100, "velmora/auto"), session()));
}

// No samples are recorded at all: a session model that is no longer among the route's candidates
// must be given up without any measurement.
TEST_F(SessionSlow, SessionModelGoneFromRoute) {
  RouteCandidate gone = session();
  gone.model.id = "removed";
  EXPECT_TRUE(session_model_is_slow(r, in, gone));
}

TEST(CloneSessionChoice, CopiesIndependently) {
  EXPECT_FALSE(clone_session_choice(std::nullopt).has_value());
  RouteDecision d;
  d.recommendation.reason = "x";
  d.candidate.model.id = "m";
  auto copy = clone_session_choice(d);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, d);
  // Changes the reason on the copy, as a kept session choice would need, and the stored decision
  // must still read "x".
  copy->recommendation.reason = "Kept the model selected for this agent session.";
  EXPECT_EQ(d.recommendation.reason, "x");
}

TEST(SerializeModelRecommendation, FixedOrderAndNull) {
  ModelRecommendation m;
  m.model_id = "m1";
  m.model_name = "Model";
  m.provider_name = "P";
  m.tier = ModelTier::balanced;
  m.source = "zun";
  m.confidence = 0.0;
  m.reason =
      "Zun selected a candidate using the balanced preference. Confidence not supplied by "
      "the decision service.";
  // Compares the whole text, which fixes the key order, writes a zero as 0.0 and gives a missing
  // cost as null instead of dropping the key.
  EXPECT_EQ(*serialize_model_recommendation(m),
            "{\"model_id\":\"m1\",\"model_name\":\"Model\",\"provider_name\":\"P\",\"tier\":"
            "\"balanced\",\"source\":\"zun\",\"confidence\":0.0,\"reason\":\"Zun selected a "
            "candidate using the balanced preference. Confidence not supplied by the decision "
            "service.\",\"estimated_cost\":null,\"estimated_savings\":0.0}");
  m.estimated_cost = 0.057;
  m.confidence = 0.82;
  const std::string text = *serialize_model_recommendation(m);
  // The trailing comma is part of the match, so extra digits such as 0.8200000001 would fail.
  EXPECT_NE(text.find("\"confidence\":0.82,"), std::string::npos);
  EXPECT_NE(text.find("\"estimated_cost\":0.057,"), std::string::npos);
}

// Unknown keys are ignored and requested_model may be null or left out, but a missing or repeated
// required key, a wrong type, or a negative or fractional token count is refused.
TEST(RoutePreviewInputReading, Strict) {
  struct Row {
    const char* label;
    const char* text;
    const char* error_part;  // empty: accepted
  };
  // The second row is used again by index after the loop, so it must stay a valid input without
  // requested_model.
  const std::vector<Row> rows = {
      {"full",
       R"({"prompt":"p","endpoint":"chat/completions","requires_tools":false,"requires_vision":false,"estimated_context_tokens":5,"requested_model":null,"extra":1})",
       ""},
      {"no_requested_model",
       R"({"prompt":"p","endpoint":"e","requires_tools":true,"requires_vision":false,"estimated_context_tokens":0})",
       ""},
      {"negative_tokens",
       R"({"prompt":"p","endpoint":"e","requires_tools":true,"requires_vision":false,"estimated_context_tokens":-1})",
       "invalid"},
      {"fraction_tokens",
       R"({"prompt":"p","endpoint":"e","requires_tools":true,"requires_vision":false,"estimated_context_tokens":12.5})",
       "invalid"},
      {"missing_prompt",
       R"({"endpoint":"e","requires_tools":true,"requires_vision":false,"estimated_context_tokens":1})",
       "missing field `prompt`"},
      {"duplicate_key",
       R"({"prompt":"p","prompt":"q","endpoint":"e","requires_tools":true,"requires_vision":false,"estimated_context_tokens":1})",
       "duplicate field `prompt`"},
      {"wrong_type",
       R"({"prompt":1,"endpoint":"e","requires_tools":true,"requires_vision":false,"estimated_context_tokens":1})",
       "invalid type"},
      {"not_an_object", R"("text")", "struct RoutePreviewInput"},
  };
  for (const auto& row : rows) {
    auto r = json::parse_text<config::RoutePreviewInput>(row.text);
    if (std::string(row.error_part).empty()) {
      EXPECT_TRUE(r.ok()) << row.label << ": " << (r.ok() ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.ok()) << row.label;
      EXPECT_NE(r.error().message.find(row.error_part), std::string::npos) << row.label << ": " << r.error().message;
    }
  }
  // Reads the same input from an already parsed JSON value. The absent key must come out as no
  // value, not as an empty string.
  auto v = config::route_preview_input_from_value(nlohmann::json::parse(rows[1].text));
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->requested_model.has_value());
}

}  // namespace
}  // namespace velmora::routing
