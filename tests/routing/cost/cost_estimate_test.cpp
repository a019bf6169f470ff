/*
 * Exercises the cost estimate for a request, the check whether a request is routed by cost, and
 * the comparison that orders candidates by their estimates. Output size comes from the median of
 * comparable history, or from a fallback of 18% of the input, and is priced together with the
 * input, less a cache discount where one applies. History entries are built from the same
 * configuration that the estimate reads, so a test that edits a model or provider has to mind
 * which copy it changes, and whether the entries were built before or after.
 */
#include "routing/cost/cost_estimate.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "support/routing_fixtures_support.h"

namespace velmora::routing {
namespace {

using namespace velmora::testing_routing;
using config::ModelTier;

// The model being priced is the member `model`, while the configuration holds its own copy.
// Changing the member leaves that copy as it was, so a test writes it back when both have to
// agree.
class CostEstimate : public ::testing::Test {
 protected:
  CostEstimate() {
    routing.config.providers = {make_provider("p1"), make_provider("local", config::ProviderKind::ollama)};
    model = make_model({"m1", ModelTier::balanced, 3, 15});
    other = make_model({"m2", ModelTier::fast, 1, 2});
    // Tests index these positions directly: m1 is models[0] and m2 is models[1].
    routing.config.models = {model, other};
  }

  std::optional<double> estimate(const config::RoutePreviewInput& in) const {
    return estimate_request_cost(routing, model, in);
  }
  void add_history(std::initializer_list<std::uint64_t> outputs, const config::Model& by,
                   const config::RoutePreviewInput& in) {
    for (auto o : outputs) routing.request_history.push_back(comparable_entry(routing.config, by, in, o));
  }

  RoutingSetup routing;
  config::Model model;
  config::Model other;
};

TEST_F(CostEstimate, WorkedExampleWithoutHistory) {
  // The fallback gives 0.18 * 10000 = 1800 output tokens, so the cost is (15 * 1800 + 3 * 10000) /
  // 1e6 = 0.057.
  EXPECT_DOUBLE_EQ(*estimate(make_input(10000)), 0.057);
}

TEST_F(CostEstimate, WorkedExampleWithCacheOnSessionModel) {
  const auto in = make_input(10000);
  model.cache_cost_per_million = 0.3;
  // Written back before the entries are built, so that the priced model and the configuration
  // carry the same cache price.
  routing.config.models[0] = model;
  routing.session_model_id = "m1";
  // Three own entries with half the input cached, each with 1,800 output tokens
  // (the same as the fallback, so only the cache ratio changes).
  for (int i = 0; i < 3; ++i) {
    routing.request_history.push_back(comparable_entry(routing.config, model, in, 1800, 1000, 500));
  }
  // Half of the input is priced at 0.3 and half at 3: (15 * 1800 + 3 * 5000 + 0.3 * 5000) / 1e6 =
  // 0.0435.
  EXPECT_DOUBLE_EQ(*estimate(in), 0.0435);
}

TEST_F(CostEstimate, PriceKnowledge) {
  const auto in = make_input(1000);
  // A price of zero depends on its flag: unset means unknown and gives no estimate, true means
  // free, which leaves only the output part of 0.0027. A false flag wins even over the positive
  // output price.
  model.input_cost_per_million = 0;
  EXPECT_FALSE(estimate_request_cost(routing, model, in).has_value()) << "absent flag, price 0";
  model.input_price_known = true;
  EXPECT_DOUBLE_EQ(*estimate_request_cost(routing, model, in), 15.0 * 180 / 1e6)
      << "flag true, price 0: input part is 0";
  model.output_price_known = false;
  EXPECT_FALSE(estimate_request_cost(routing, model, in).has_value()) << "flag false";
}

TEST_F(CostEstimate, FallbackOutputSize) {
  // 0.18 * 50 = 9 is raised to 16; 100,000 tokens give 18,000 with no cap.
  EXPECT_DOUBLE_EQ(*estimate(make_input(50)), (15.0 * 16 + 3.0 * 50) / 1e6);
  EXPECT_DOUBLE_EQ(*estimate(make_input(100000)), (15.0 * 18000 + 3.0 * 100000) / 1e6);
}

TEST_F(CostEstimate, HistoryMedianRules) {
  const auto in = make_input(1000);
  const double fallback = *estimate(in);
  struct Row {
    const char* label;
    std::vector<std::uint64_t> outputs;
    double expected_output;
  };
  // Two entries are too few and give the fallback. From three on, the element at index n / 2 of
  // the sorted sizes is taken, so four entries give the upper middle value, 300.
  const std::vector<Row> rows = {
      {"two_entries_fallback", {100, 300}, 180},
      {"three_entries", {100, 300, 200}, 200},
      {"four_entries_upper_median", {100, 200, 300, 400}, 300},
  };
  for (const auto& row : rows) {
    routing.request_history.clear();
    for (auto o : row.outputs) {
      // `other` served these requests, yet the sizes are priced at the rates of `model`: output
      // size carries over between models, price does not.
      routing.request_history.push_back(comparable_entry(routing.config, other, in, o));
    }
    EXPECT_DOUBLE_EQ(*estimate(in), (15.0 * row.expected_output + 3.0 * 1000) / 1e6) << row.label;
  }
  EXPECT_DOUBLE_EQ(fallback, (15.0 * 180 + 3000) / 1e6);
}

TEST_F(CostEstimate, OnlyTheNewestTwentyCount) {
  const auto in = make_input(1000);
  // 20 newest at 50 tokens, 5 older at 5000: the older never count.
  add_history({50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50}, other, in);
  add_history({5000, 5000, 5000, 5000, 5000}, other, in);
  EXPECT_DOUBLE_EQ(*estimate(in), (15.0 * 50 + 3000) / 1e6);
}

TEST_F(CostEstimate, IncomparableEntriesAreSkipped) {
  const auto in = make_input(5000, "velmora/auto");
  struct Row {
    const char* label;
    void (*spoil)(config::RequestLog&);
  };
  // Each row breaks one field in all three entries, so they drop out together and the fallback of
  // 900 tokens returns, a cost of 0.0285. Had they counted, their 10 tokens would give 0.01515.
  const std::vector<Row> rows = {
      {"status", [](config::RequestLog& l) { l.status = "error"; }},
      {"vision", [](config::RequestLog& l) { l.performance_requires_vision = true; }},
      {"endpoint", [](config::RequestLog& l) { l.endpoint = "responses"; }},
      {"requested_model", [](config::RequestLog& l) { l.requested_model = ""; }},
      {"context_class_low", [](config::RequestLog& l) { l.performance_context_tokens = 4095; }},
      {"context_class_high", [](config::RequestLog& l) { l.performance_context_tokens = 32768; }},
      {"no_input_tokens", [](config::RequestLog& l) { l.input_tokens.reset(); }},
      {"no_output_tokens", [](config::RequestLog& l) { l.output_tokens.reset(); }},
      {"deleted_model", [](config::RequestLog& l) { l.performance_model_id = "gone"; }},
      {"changed_fingerprint", [](config::RequestLog& l) { l.performance_fingerprint = "[]"; }},
  };
  for (const auto& row : rows) {
    routing.request_history.clear();
    for (int i = 0; i < 3; ++i) {
      auto e = comparable_entry(routing.config, other, in, 10);
      row.spoil(e);
      routing.request_history.push_back(e);
    }
    EXPECT_DOUBLE_EQ(*estimate(in), (15.0 * 900 + 3.0 * 5000) / 1e6) << row.label;
  }
  // Both ends of the same class count.
  for (std::uint64_t tokens : {4096u, 32767u}) {
    routing.request_history.clear();
    for (int i = 0; i < 3; ++i) {
      auto e = comparable_entry(routing.config, other, in, 10);
      e.performance_context_tokens = tokens;
      routing.request_history.push_back(e);
    }
    EXPECT_DOUBLE_EQ(*estimate(in), (15.0 * 10 + 3.0 * 5000) / 1e6) << tokens;
  }
}

TEST_F(CostEstimate, ProviderOfServingModelGone) {
  const auto in = make_input(1000);
  add_history({10, 10, 10}, other, in);
  // Changed only after the entries were built with a valid provider. Their serving model now
  // points nowhere, so the three sizes of 10 are ignored and the fallback of 180 is used.
  routing.config.models[1].provider_id = "missing";
  EXPECT_DOUBLE_EQ(*estimate(in), (15.0 * 180 + 3000) / 1e6);
}

TEST_F(CostEstimate, OutputTokenLimit) {
  const auto in = make_input(10000);
  // Zero is a real limit and does not mean unlimited: no output is charged and only the input's
  // 0.03 remains. The limit of 100 then cuts the fallback of 1800.
  routing.output_token_limit = 0;
  EXPECT_DOUBLE_EQ(*estimate(in), 3.0 * 10000 / 1e6);
  routing.output_token_limit = 100;
  EXPECT_DOUBLE_EQ(*estimate(in), (15.0 * 100 + 3.0 * 10000) / 1e6);
}

TEST_F(CostEstimate, CacheRatioRules) {
  const auto in = make_input(1000);
  model.cache_cost_per_million = 0.3;
  model.cache_price_known = true;
  routing.config.models[0] = model;
  // The fallback and the history below both give 180 output tokens, so a departure from this
  // 0.0057 can come only from the cache ratio.
  const double no_cache = (15.0 * 180 + 3.0 * 1000) / 1e6;
  auto cached = [&](const config::Model& by, std::uint64_t input_tokens, std::uint64_t cache) {
    return comparable_entry(routing.config, by, in, 180, input_tokens, cache);
  };
  // Entries of another model count for the output size but not the ratio.
  routing.session_model_id = "m1";
  routing.request_history = {cached(other, 1000, 1000), cached(other, 1000, 1000), cached(other, 1000, 1000)};
  EXPECT_DOUBLE_EQ(*estimate(in), no_cache);
  // Own entries: cached tokens capped by the input; a zero-input entry adds 0.
  routing.request_history = {cached(model, 1000, 5000), cached(model, 0, 50), cached(model, 1000, 1000)};
  // The ratio is taken over token sums: (1000 + 0 + 1000) cached of 2000 input tokens is 1, so the
  // whole input costs 0.3 per million. A mean of the three entries' ratios, with 0 for the middle
  // one, would give 2/3 and fail here.
  EXPECT_DOUBLE_EQ(*estimate(in), (15.0 * 180 + 0.3 * 1000) / 1e6);
  // Not the session's model: no discount.
  routing.session_model_id = "m2";
  EXPECT_DOUBLE_EQ(*estimate(in), no_cache);
  // The session's model with an unknown cache price: no discount.
  routing.session_model_id = "m1";
  // Only the member changes here, which shows that the flag is read from the model passed in; the
  // configuration's copy still says the price is known.
  model.cache_price_known = false;
  EXPECT_DOUBLE_EQ(*estimate(in), no_cache);
}

TEST_F(CostEstimate, DeletedProviderGivesNoEstimate) {
  model.provider_id = "deleted";
  EXPECT_FALSE(estimate(make_input(1000)).has_value());
}

TEST(IsCostRouting, RequestedModelForms) {
  RoutingSetup setup;
  config::AppConfig& c = setup.config;
  c.policy.decision_preference = "cost";
  config::RouteRule rr;
  rr.id = "rr";
  rr.strategy = "round_robin";
  rr.enabled = true;
  // The later rules start as copies, so `zun`, `off` and `own` share a strategy and differ only in
  // id, enabled flag and policy.
  config::RouteRule zun = rr;
  zun.id = "zun";
  zun.strategy = "zun";
  config::RouteRule off = zun;
  off.id = "off";
  off.enabled = false;
  config::RouteRule own = zun;
  own.id = "own";
  own.automatic_policy = config::RoutingPolicy{};
  own.automatic_policy->decision_preference = "speed";
  c.routes = {rr, zun, off, own};
  struct Row {
    const char* label;
    std::optional<std::string> requested;
    bool expected;
  };
  // The global preference is "cost", so the true rows are those that fall through to it. A route's
  // own policy replaces it, as "speed" does for `own`, while a model binding, a round robin route
  // and a disabled route are false despite it.
  const std::vector<Row> rows = {
      {"auto", "velmora/auto", true},
      {"concrete_model", "m1", true},
      {"absent", std::nullopt, true},
      {"bare_prefix", "velmora/", true},
      {"model_binding", "velmora/model/m1", false},
      {"round_robin_route", "velmora/rr", false},
      {"zun_route_global_policy", "velmora/zun", true},
      {"zun_route_own_policy", "velmora/own", false},
      {"disabled_route", "velmora/off", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_cost_routing(setup, make_input(10, row.requested)), row.expected) << row.label;
  }
  // The preference is compared case-sensitively, also when a route without its own policy falls
  // back to it.
  c.policy.decision_preference = "Cost";
  EXPECT_FALSE(is_cost_routing(setup, make_input(10)));
  EXPECT_FALSE(is_cost_routing(setup, make_input(10, "velmora/zun")));
}

TEST(CompareByEstimatedCost, Keys) {
  RoutingSetup r;
  r.config.providers = {make_provider("p1"), make_provider("local", config::ProviderKind::ollama)};
  const auto in = make_input(1000);
  auto cand = [&](ModelSpec shape) { return candidate_of(r.config, make_model(shape)); };
  // The ids run against the prices: by id "a-dear" would come before "z-cheap", so the first check
  // below can pass only on cost.
  const auto cheap = cand({"z-cheap", ModelTier::fast, 1, 1});
  const auto dear = cand({"a-dear", ModelTier::fast, 10, 10});
  const auto unpriced = cand({"a-free", ModelTier::fast, 0, 0});
  // Same prices as `cheap`, hence the same estimate of (180 + 1000) / 1e6, which leaves the local
  // preference or the id to decide.
  const auto local_same = cand({"zz-local", ModelTier::fast, 1, 1, "local"});
  const auto gone = cand({"a-gone", ModelTier::fast, 1, 1, "deleted"});
  r.config.models = {cheap.model, dear.model, unpriced.model, local_same.model};

  EXPECT_TRUE(compare_by_estimated_cost(r, in, cheap, dear) < 0);
  EXPECT_TRUE(compare_by_estimated_cost(r, in, dear, unpriced) < 0) << "estimate before none";
  EXPECT_TRUE(compare_by_estimated_cost(r, in, dear, gone) < 0) << "deleted provider sorts after";
  EXPECT_TRUE(compare_by_estimated_cost(r, in, local_same, cheap) > 0) << "ids when not preferring local";
  r.config.policy.prefer_local = true;
  EXPECT_TRUE(compare_by_estimated_cost(r, in, local_same, cheap) < 0) << "local first";
  EXPECT_TRUE(compare_by_estimated_cost(r, in, cheap, cheap) == 0);

  // Stable sort keeps equal candidates in input order.
  std::vector<config::RouteCandidate> list = {unpriced, cheap, cheap, dear};
  // The two copies of `cheap` are otherwise identical, so the name shows which one the sort put
  // first.
  list[1].model.name = "first";
  std::stable_sort(list.begin(), list.end(),
                   [&](const auto& a, const auto& b) { return compare_by_estimated_cost(r, in, a, b) < 0; });
  EXPECT_EQ(list[0].model.name, "first");
  EXPECT_EQ(list[2].model.id, "a-dear");
  EXPECT_EQ(list[3].model.id, "a-free");
}

}  // namespace
}  // namespace velmora::routing
