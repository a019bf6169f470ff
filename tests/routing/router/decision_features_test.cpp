/*
 * Checks the JSON object that build_candidate_features makes for a candidate model, and the
 * id-to-text map that build_decision_criteria makes from such objects. The fixture's add stores a
 * model in the config and returns its candidate; features_of hands that candidate, the shared
 * input and the shared clock to the builder. Tests set the input and add samples before calling
 * features_of, because the object reflects the state at that moment. Unknown values are expected
 * as JSON null, not as zero or a missing member.
 */
#include "routing/router/decision_features.h"

#include <vector>

#include <gtest/gtest.h>

#include "common/json/writer.h"
#include "support/routing_fixtures_support.h"

namespace velmora::routing {
namespace {

using velmora::json::compact_json;
using namespace velmora::testing_routing;
using config::ModelTier;
using nlohmann::json;

class CandidateFeatures : public ::testing::Test {
 protected:
  CandidateFeatures() {
    routing.config.providers = {make_provider("p1"), make_provider("local", config::ProviderKind::ollama),
                                make_provider("compat", config::ProviderKind::openai_compatible)};
    // Read once, so samples stamped with it and features computed from it refer to the same
    // instant.
    now = unix_now_ms();
  }
  // Stores the model first, so the config given to candidate_of and later to the builder already
  // holds it.
  RouteCandidate add(ModelSpec shape) {
    const config::Model m = make_model(shape);
    routing.config.models.push_back(m);
    return candidate_of(routing.config, m);
  }
  // The object of the one candidate `c` for a task of `complexity`.
  json features_of(const RouteCandidate& c, double complexity = 0.2) {
    routing::TaskFeatures f;
    f.complexity_score = complexity;
    const auto list = build_candidate_features(routing, input, std::vector{c}, f, now);
    // EXPECT, since ASSERT needs a void function; the null JSON returned below then keeps an empty
    // list from being indexed.
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? json() : list[0];
  }

  RoutingSetup routing;
  config::RoutePreviewInput input = make_input(1000);
  std::int64_t now = 0;
};

// json keeps object keys sorted, so items() yields them in byte order, and an added, dropped or
// renamed member fails here.
TEST_F(CandidateFeatures, SixteenMembersInByteOrder) {
  const auto c = add({"m1", ModelTier::strong, 15, 75, "p1", true, 200000});
  const json obj = features_of(c);
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"context_window", "cost", "description", "estimated_request_cost",
                                            "fits_estimated_context", "id", "input_cost_per_million", "latency_hint",
                                            "local", "meets_desired_tier", "name", "output_cost_per_million",
                                            "performance", "supports_reasoning", "supports_tools", "supports_vision"}));
  EXPECT_EQ(obj["performance"].size(), 6u);
  EXPECT_EQ(obj["id"], "m1");
  EXPECT_EQ(obj["name"], "Model m1");
  // A strong model with tools and without reasoning.
  EXPECT_EQ(obj["description"], "strong tier; tools=true; reasoning=false");
  EXPECT_EQ(obj["latency_hint"], "high");
  EXPECT_EQ(obj["context_window"], 200000);
  // Prices are per million tokens: 180 expected output tokens at 75 plus 1000 input tokens at 15
  // give 28,500 / 1e6 = 0.0285.
  EXPECT_DOUBLE_EQ(obj["estimated_request_cost"].get<double>(), (75.0 * 180 + 15.0 * 1000) / 1e6);
  EXPECT_TRUE(build_candidate_features(routing, input, {}, {}, now).empty());
}

// The request fits when the window is at least its token count: 1000 fits in 1000 but not in 999.
// A zero on either side means unknown and makes the fit null, and a zero window is itself shown as
// null.
TEST_F(CandidateFeatures, ContextFit) {
  struct Row {
    const char* label;
    std::uint64_t window;
    std::uint64_t tokens;
    json window_json;
    json fits;
  };
  const std::vector<Row> rows = {
      {"unknown_window", 0, 1000, nullptr, nullptr},
      {"equal", 1000, 1000, 1000, true},
      {"one_smaller", 999, 1000, 999, false},
      {"no_estimate", 1000, 0, 1000, nullptr},
  };
  for (const auto& row : rows) {
    input = make_input(row.tokens);
    const json obj = features_of(add({row.label, ModelTier::fast, 1, 1, "p1", true, row.window}));
    EXPECT_EQ(obj["context_window"], row.window_json) << row.label;
    EXPECT_EQ(obj["fits_estimated_context"], row.fits) << row.label;
  }
}

TEST_F(CandidateFeatures, PricesAndCostClass) {
  struct Row {
    const char* label;
    double input_price;
    double output_price;
    // With nullopt the price itself decides, and a positive one counts as known; true makes even 0
    // a known price.
    std::optional<bool> input_known;
    const char* cost;
    bool prices_shown;
  };
  const std::vector<Row> rows = {
      // Output price 0 without a flag does not count as known.
      {"one_known_price", 0.5, 0, std::nullopt, "unknown", false},
      {"below_one", 0.99, 2, std::nullopt, "low", true},
      {"exactly_one", 1.0, 2, std::nullopt, "medium", true},
      {"exactly_five", 5.0, 2, std::nullopt, "high", true},
      {"zero_flagged_known", 0, 2, true, "low", true},
  };
  for (const auto& row : rows) {
    config::Model m = make_model({row.label, ModelTier::fast, row.input_price, row.output_price});
    m.input_price_known = row.input_known;
    routing.config.models.push_back(m);
    const json obj = features_of(candidate_of(routing.config, m));
    EXPECT_EQ(obj["cost"], row.cost) << row.label;
    if (row.prices_shown) {
      EXPECT_EQ(obj["input_cost_per_million"], row.input_price) << row.label;
      EXPECT_EQ(obj["output_cost_per_million"], row.output_price) << row.label;
    } else {
      EXPECT_TRUE(obj["input_cost_per_million"].is_null()) << row.label;
      EXPECT_TRUE(obj["output_cost_per_million"].is_null()) << row.label;
      EXPECT_TRUE(obj["estimated_request_cost"].is_null()) << row.label;
    }
  }
}

TEST_F(CandidateFeatures, Performance) {
  const auto plain = add({"plain", ModelTier::fast});
  // Without samples the measurements are null, so an unmeasured model is not mistaken for an
  // instant or a failing one.
  json perf = features_of(plain)["performance"];
  EXPECT_EQ(perf, json({{"estimated_duration_ms", nullptr},
                        {"first_content_ms", nullptr},
                        {"modality", "text"},
                        {"samples", 0},
                        {"success_rate", nullptr},
                        {"tokens_per_second", nullptr}}));

  // First content 500 ms, 51 tokens over the next second (50 tokens per second),
  // 10 context tokens: 16 expected tokens, 820 ms.
  input = make_input(10);
  const auto measured = add({"measured", ModelTier::fast});
  add_samples(routing.config, measured.model, now, 3, true, 500, 1500, 51, 10);
  perf = features_of(measured)["performance"];
  EXPECT_EQ(perf["first_content_ms"], 500.0);
  EXPECT_EQ(perf["tokens_per_second"], 50.0);
  EXPECT_EQ(perf["estimated_duration_ms"], 820.0);
  EXPECT_EQ(perf["samples"], 3);
  EXPECT_EQ(perf["success_rate"], 1.0);

  // 100,000 context tokens: the expected output is capped at 4096.
  input = make_input(100000);
  const auto big = add({"big", ModelTier::fast});
  add_samples(routing.config, big.model, now, 2, true, 500, 1500, 51, 100000);
  // 4096 tokens at 50 per second take 81,920 ms; with 500 ms to first content that makes 82,420
  // ms.
  EXPECT_EQ(features_of(big)["performance"]["estimated_duration_ms"], 4096.0 / 50 * 1000 + 500);

  // A duration without a generation speed stands for the estimate.
  input = make_input(100);
  const auto total_only = add({"total-only", ModelTier::fast});
  add_samples(routing.config, total_only.model, now, 2, true, std::nullopt, 1234, std::nullopt);
  perf = features_of(total_only)["performance"];
  EXPECT_EQ(perf["estimated_duration_ms"], 1234.0);
  EXPECT_TRUE(perf["first_content_ms"].is_null());

  // Modality comes from the request: the same candidate reported text before this flag was set.
  input.requires_vision = true;
  EXPECT_EQ(features_of(plain)["performance"]["modality"], "image");
}

TEST_F(CandidateFeatures, MeetsDesiredTier) {
  const auto fast = add({"fast", ModelTier::fast});
  const auto balanced = add({"bal", ModelTier::balanced});
  const auto strong = add({"strong", ModelTier::strong});
  struct Row {
    double complexity;
    bool meets_fast, meets_balanced, meets_strong;
  };
  // A tier above the desired one also meets it. Complexity 0.2 asks for fast, 0.5 for balanced and
  // 0.68 for strong, so three, then two, then one of the models pass.
  for (const Row& row : {Row{0.2, true, true, true}, Row{0.5, false, true, true}, Row{0.68, false, false, true}}) {
    EXPECT_EQ(features_of(fast, row.complexity)["meets_desired_tier"], row.meets_fast) << row.complexity;
    EXPECT_EQ(features_of(balanced, row.complexity)["meets_desired_tier"], row.meets_balanced) << row.complexity;
    EXPECT_EQ(features_of(strong, row.complexity)["meets_desired_tier"], row.meets_strong) << row.complexity;
  }
  EXPECT_EQ(features_of(balanced)["latency_hint"], "medium");
  EXPECT_EQ(features_of(fast)["latency_hint"], "low");
}

TEST_F(CandidateFeatures, LocalByProviderKind) {
  // The three models share tier and prices, so the provider decides: ollama is local,
  // openai_compatible is not.
  EXPECT_EQ(features_of(add({"a", ModelTier::fast, 0, 0, "local"}))["local"], true);
  EXPECT_EQ(features_of(add({"b", ModelTier::fast, 0, 0, "p1"}))["local"], false);
  EXPECT_EQ(features_of(add({"c", ModelTier::fast, 0, 0, "compat"}))["local"], false);
}

// Passing b before a tells two orders apart: the object list keeps the caller's order, while the
// criteria map is sorted by id.
TEST_F(CandidateFeatures, CriteriaMapInIdOrder) {
  const auto b = add({"b-model", ModelTier::fast, 1, 1});
  const auto a = add({"a-model", ModelTier::strong, 2, 2});
  const auto objects = build_candidate_features(routing, input, std::vector{b, a}, {}, now);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["id"], "b-model") << "objects keep candidate order";
  const json criteria = build_decision_criteria(objects);
  const std::string text = compact_json(criteria);
  EXPECT_LT(text.find("\"a-model\""), text.find("\"b-model\""));
  EXPECT_EQ(criteria["a-model"], compact_json(objects[1]));
  EXPECT_EQ(criteria["b-model"], compact_json(objects[0]));
  const std::string b_text = criteria["b-model"];
  // rfind from position 0 is a prefix test. The window left at its default shows as null, and an
  // input price of 1 is medium.
  EXPECT_EQ(b_text.rfind("{\"context_window\":null,\"cost\":\"medium\",", 0), 0u) << b_text;
  EXPECT_EQ(b_text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velmora::routing
