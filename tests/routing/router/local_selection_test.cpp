/*
 * Checks how select_local_candidate picks a model without a remote decision, along with the
 * helpers that name a preference, explain a pick and estimate a duration. The fixture's add
 * registers a model, and choose runs the selection under the current policy and returns the
 * winner's id or the error text. Losing candidates often get the smaller id or the earlier place,
 * so that a win cannot come from a tie-break.
 */
#include "routing/router/local_selection.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "support/routing_fixtures_support.h"

namespace velmora::routing {
namespace {

using namespace velmora::testing_routing;
using config::ModelTier;

// Matching is case-sensitive, and any other text, the empty one included, falls back to balanced.
TEST(NormalizeStrategy, OnlyExactTextsSelect) {
  EXPECT_EQ(preference_name("speed"), "speed");
  EXPECT_EQ(preference_name("quality"), "quality");
  EXPECT_EQ(preference_name("cost"), "cost");
  EXPECT_EQ(preference_name("Speed"), "balanced");
  EXPECT_EQ(preference_name(""), "balanced");
  EXPECT_EQ(preference_name("balanced"), "balanced");
}

TEST(SelectionExplanation, Texts) {
  routing::TaskFeatures f;
  f.signals = {"tool use", "long context"};
  EXPECT_EQ(selection_explanation(f, ModelTier::fast),
            "Selected the lowest-cost fast eligible model based on tool use, long context.");
  EXPECT_EQ(selection_explanation({}, ModelTier::balanced), "Routine request; selected the balanced eligible model.");
  EXPECT_EQ(selection_explanation({}, ModelTier::strong), "Routine request; selected the strong eligible model.");
}

class LocalSelection : public ::testing::Test {
 protected:
  LocalSelection() {
    routing.config.providers = {make_provider("p1"), make_provider("local", config::ProviderKind::ollama)};
  }
  RouteCandidate add(ModelSpec shape) {
    const config::Model m = make_model(shape);
    routing.config.models.push_back(m);
    return candidate_of(routing.config, m);
  }
  // Returns text for success and failure alike, so one comparison covers both.
  std::string choose(const std::vector<RouteCandidate>& list, double complexity = 0.12,
                     const config::RoutePreviewInput& in = make_input(100)) {
    routing::TaskFeatures f;
    f.complexity_score = complexity;
    auto r = select_local_candidate(routing, list, f, in);
    return r.ok() ? r->model.id : "error: " + r.error().message;
  }

  RoutingSetup routing;
};

TEST_F(LocalSelection, EmptyListIsNoEligibleModel) {
  routing.config.policy.decision_preference = "speed";
  EXPECT_EQ(choose({}), "error: No eligible model");
  routing.config.policy.decision_preference = "balanced";
  EXPECT_EQ(choose({}), "error: No eligible model");
}

TEST_F(LocalSelection, OneCandidateUnderEveryPreference) {
  const auto only = add({"only", ModelTier::strong, 50, 90});
  for (const char* p : {"speed", "quality", "cost", "balanced", "Speed", ""}) {
    routing.config.policy.decision_preference = p;
    EXPECT_EQ(choose({only}), "only") << p;
  }
}

TEST_F(LocalSelection, SpeedKeysAndLocalBonus) {
  routing.config.policy.decision_preference = "speed";
  const auto strong_free = add({"strong-free", ModelTier::strong, 0, 0});
  const auto fast = add({"fast", ModelTier::fast, 1, 2});                 // key 0.0625
  const auto local = add({"local", ModelTier::balanced, 0, 0, "local"});  // key 2 - 2 = 0
  EXPECT_EQ(choose({strong_free, fast}), "fast");
  EXPECT_EQ(choose({strong_free, fast, local}), "fast");
  // The lowest key wins. Without the bonus local's 2 loses to fast's 0.0625; with it, 0 wins.
  routing.config.policy.prefer_local = true;
  EXPECT_EQ(choose({strong_free, fast, local}), "local");
}

// The lower sum wins: 5.8 for balanced against 1.5 for strong, despite strong's higher prices.
TEST_F(LocalSelection, QualityPrefersStrongOverPenalisedBalanced) {
  routing.config.policy.decision_preference = "quality";
  const auto balanced = add({"bal", ModelTier::balanced, 3, 15});  // 0.3 + 2 + 3.5
  const auto strong = add({"strong", ModelTier::strong, 15, 75});  // 1.5
  EXPECT_EQ(choose({balanced, strong}), "strong");
  EXPECT_TRUE(compare_for_preference(routing, make_input(100), "quality", ModelTier::strong, strong, balanced));
}

// A price of 0 without a flag is unknown, so z and a-local tie and the first one stays, whatever
// prefer_local or the id says. A known price of 5 beats both.
TEST_F(LocalSelection, CostWithoutPricesKeepsInputOrder) {
  routing.config.policy.decision_preference = "cost";
  routing.config.policy.prefer_local = true;
  const auto z = add({"z", ModelTier::fast});
  const auto local = add({"a-local", ModelTier::fast, 0, 0, "local"});
  EXPECT_EQ(choose({z, local}), "z");
  const auto priced = add({"priced", ModelTier::strong, 5, 5});
  EXPECT_EQ(choose({z, local, priced}), "priced");
}

// Tools come first, then context, then tier. Each earlier test outranks the later ones: the strong
// model wins on tools although the fast one is nearer to the desired tier.
TEST_F(LocalSelection, BalancedTestsInOrder) {
  routing.config.policy.decision_preference = "balanced";
  const auto no_tools_near = add({"a-no-tools", ModelTier::fast, 0, 0, "p1", false});
  const auto tools_far = add({"b-tools-far", ModelTier::strong});
  auto tools_in = make_input(100);
  tools_in.requires_tools = true;
  EXPECT_EQ(choose({no_tools_near, tools_far}, 0.12, tools_in), "b-tools-far");
  EXPECT_EQ(choose({no_tools_near, tools_far}, 0.12), "a-no-tools") << "tools not required";

  // Context: 0 fits anything; 8192 does not fit 10,000 tokens.
  const auto small = add({"a-small", ModelTier::fast, 0, 0, "p1", true, 8192});
  const auto unknown = add({"z-unknown", ModelTier::fast, 0, 0, "p1", true, 0});
  EXPECT_EQ(choose({small, unknown}, 0.12, make_input(10000)), "z-unknown");
  // Exactly 8192 tokens fit in 8192, so both models pass and the smaller id decides.
  EXPECT_EQ(choose({small, unknown}, 0.12, make_input(8192)), "a-small");

  // Below the desired tier loses before distance is looked at.
  const auto fast = add({"a-fast", ModelTier::fast});
  const auto strong = add({"z-strong", ModelTier::strong});
  EXPECT_EQ(choose({fast, strong}, 0.5), "z-strong");  // desired balanced
}

// With no prices or samples the scores tie. The id then decides, unless prefer_local puts the
// local model ahead of a smaller id.
TEST_F(LocalSelection, BalancedWithoutDataFallsToLocalThenId) {
  const auto b = add({"b", ModelTier::fast});
  const auto a = add({"a", ModelTier::fast});
  const auto local = add({"c-local", ModelTier::fast, 0, 0, "local"});
  EXPECT_EQ(choose({b, local, a}), "a");
  routing.config.policy.prefer_local = true;
  EXPECT_EQ(choose({b, local, a}), "c-local");
}

TEST_F(LocalSelection, BalancedScoreUsesMeasurementsAndMedians) {
  // select_local_candidate is given no time, so samples are stamped with the real clock.
  const std::int64_t now = unix_now_ms();
  const auto measured = add({"z-measured", ModelTier::fast});
  const auto plain = add({"a-plain", ModelTier::fast});
  // Only one measured candidate: its duration term is 0.6 ln 2 (< 0.6), and a
  // perfect success rate makes its failure term 0, so it beats the smaller id.
  add_samples(routing.config, measured.model, now, 3, true, std::nullopt, 800, std::nullopt);
  const auto stats = collect_candidate_stats(std::vector{measured, plain}, routing, make_input(100), now);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].samples, 3u);
  EXPECT_EQ(stats[1].samples, 0u);
  EXPECT_EQ(choose({plain, measured}), "z-measured");
  // A failing measured model scores 0.416 + 0.4 + 2 and loses.
  routing.config.performance_samples.clear();
  add_samples(routing.config, measured.model, now, 3, false, std::nullopt, 800, std::nullopt);
  EXPECT_EQ(choose({plain, measured}), "a-plain");
}

// Costs stand at 1 : 2 : 9, so mid is the median and cheap lies below it. Input order and id would
// both favour dear.
TEST_F(LocalSelection, BalancedComparesCostAgainstMedian) {
  const auto cheap = add({"z-cheap", ModelTier::fast, 1, 1});
  const auto mid = add({"m-mid", ModelTier::fast, 2, 2});
  const auto dear = add({"a-dear", ModelTier::fast, 9, 9});
  EXPECT_EQ(choose({dear, mid, cheap}), "z-cheap");
}

// The fields are filled in step by step to show precedence: speed with first content beats the
// measured duration, which beats first content alone. A speed of 0 cannot be divided by, so the
// estimate returns to 900.
TEST(EstimatedDuration, Forms) {
  routing::PerformanceStats s;
  EXPECT_FALSE(estimated_duration_ms(s, 10).has_value());
  s.first_content_ms = 500;
  EXPECT_EQ(estimated_duration_ms(s, 10), 500.0);
  s.duration_ms = 900;
  EXPECT_EQ(estimated_duration_ms(s, 10), 900.0);
  s.tokens_per_second = 50;
  EXPECT_EQ(estimated_duration_ms(s, 10), 820.0);  // 16 tokens at 50/s after 500 ms
  s.tokens_per_second = 0;
  EXPECT_EQ(estimated_duration_ms(s, 10), 900.0);
}

}  // namespace
}  // namespace velmora::routing
