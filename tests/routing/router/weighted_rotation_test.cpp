/*
 * Tests the weighted round robin that picks a candidate from a counter kept for each pair of
 * install id and route id. The weights of the candidates add up to one cycle, and the count's
 * place within that cycle decides the pick. Most tests call picks(), which joins the chosen ids
 * into a string such as "AAAB", so an expected cycle can be read at a glance. The rest check the
 * parts alone: weights, priorities, positions and the counter itself, also under several threads.
 */
#include "routing/router/weighted_rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "routing/router/candidate_filters.h"
#include "support/router_fixtures_support.h"

namespace velmora::routing {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

// The counters are process-wide: every test uses its own install id.
std::string picks(const std::string& install_id, const std::vector<RouteCandidate>& list, const config::RouteRule& r,
                  int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // Each call moves the counter for this install id and route on by one, so later calls with the
    // same pair continue the cycle. The value returned is an index into the list passed, not into
    // the route's ids.
    const Result<std::size_t> pick = weighted_rotation_pick(install_id, list, r);
    if (!pick.ok()) return "error: " + pick.error().message;
    out += list[*pick].model.id;
  }
  return out;
}

config::RouteRule weighted_route(const std::string& id) {
  config::RouteRule r = make_route(id, "round_robin", {"A", "B"});
  // The pair holds the priority first and the weight second, so A has priority 0 and weight 3, and
  // a cycle is four picks long.
  r.model_settings["A"] = {0, 3};  // B has no settings: weight 1
  return r;
}

TEST(WeightedRotation, WeightsThreeAndOne) {
  const config::RouteRule r = weighted_route("rr");
  const std::vector<RouteCandidate> list = candidates({"A", "B"});
  EXPECT_EQ(candidate_weight_total(list, r), 4u);
  // Counts 0 to 2 fall to A and count 3 to B, then the cycle starts again at count 4.
  EXPECT_EQ(picks("weights", list, r, 8), "AAABAAAB");
}

TEST(WeightedRotation, WithoutSettingsIsPlainRoundRobin) {
  const config::RouteRule r = make_route("plain", "round_robin", {"A", "B", "C"});
  EXPECT_EQ(picks("plain", candidates({"A", "B", "C"}), r, 7), "ABCABCA");
}

// The calls are interleaved on purpose. With a shared counter the strings would be mixed up, but
// each key must show its own full cycle from the start.
TEST(WeightedRotation, KeysRotateIndependently) {
  const std::vector<RouteCandidate> list = candidates({"A", "B"});
  const config::RouteRule one = weighted_route("one");
  const config::RouteRule two = weighted_route("two");
  std::string gateway_one, gateway_two, preview_one;
  for (int i = 0; i < 4; ++i) {
    gateway_one += picks("inst", list, one, 1);
    preview_one += picks("preview:inst", list, one, 1);
    gateway_two += picks("inst", list, two, 1);
  }
  EXPECT_EQ(gateway_one, "AAAB");
  EXPECT_EQ(gateway_two, "AAAB");
  EXPECT_EQ(preview_one, "AAAB");
}

TEST(WeightedRotation, FilteredCandidateStillAdvancesTheCount) {
  const config::RouteRule r = weighted_route("filtered");
  const std::vector<RouteCandidate> both = candidates({"A", "B"});
  const std::vector<RouteCandidate> only_a = candidates({"A"});
  EXPECT_EQ(picks("filter", both, r, 3), "AAA");
  // Uses up count 3, which would have been B's turn. B does not get that turn back later: the next
  // four picks start a new cycle with A.
  EXPECT_EQ(picks("filter", only_a, r, 1), "A");   // B is cooling down for this request
  EXPECT_EQ(picks("filter", both, r, 4), "AAAB");  // count 4..7
}

TEST(WeightedRotation, RotatesOnlyAmongTopPriority) {
  config::RouteRule r = make_route("prio", "round_robin", {"A", "B", "C", "D"});
  r.model_settings["A"] = {5, 1};
  r.model_settings["B"] = {5, 1};
  r.model_settings["C"] = {1, 1};  // D: no settings, priority 0
  std::vector<RouteCandidate> list = candidates({"A", "B", "C", "D"});
  const std::optional<std::uint32_t> top = max_candidate_priority(list, r);
  EXPECT_EQ(top, 5u);
  // Drops C and D before the rotation, so the equal weights of A and B alone make up the cycle.
  retain_top_priority_candidates(list, r, top);
  EXPECT_EQ(picks("prio", list, r, 4), "ABAB");
  EXPECT_EQ(max_candidate_priority(candidates({"D"}), r), 0u);
  EXPECT_EQ(max_candidate_priority({}, r), std::nullopt);
}

TEST(WeightedRotation, WeightRules) {
  config::RouteRule r = make_route("w", "round_robin", {"A", "B", "C"});
  r.model_settings["A"] = {0, 0};  // counts as 1
  r.model_settings["B"] = {0, 7};
  EXPECT_EQ(rotation_weight(r, "A"), 1u);
  EXPECT_EQ(rotation_weight(r, "B"), 7u);
  EXPECT_EQ(rotation_weight(r, "C"), 1u);
  // Under this strategy the weight of 7 set for B is ignored, which gives the even "ABCABC" and
  // not a run of seven B picks.
  r.strategy = "zun";  // equal load balancing whatever the settings say
  EXPECT_EQ(rotation_weight(r, "B"), 1u);
  EXPECT_EQ(picks("zun", candidates({"A", "B", "C"}), r, 6), "ABCABC");
}

TEST(WeightedRotation, PositionOutsideTheTotalIsAbsent) {
  const config::RouteRule r = weighted_route("pos");
  const std::vector<RouteCandidate> list = candidates({"A", "B"});
  // The total weight is 4, so positions 0 to 3 are valid and 4 is past the end. The function does
  // not wrap round by itself, so a running count has to be brought below the total first.
  const std::vector<std::optional<std::size_t>> expected = {0, 0, 0, 1, std::nullopt};
  for (std::uint64_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(weighted_rotation_position(list, r, n), expected[n]) << n;
  }
  EXPECT_EQ(weighted_rotation_position({}, r, 0), std::nullopt);
}

TEST(WeightedRotation, EmptyCandidatesIsAnErrorAndAdvancesNothing) {
  const config::RouteRule r = weighted_route("empty");
  EXPECT_EQ(picks("empty", {}, r, 1).rfind("error: ", 0), 0u);
  // The key is the install id and the route id joined by a colon. Getting 0 as the first count
  // shows that the failed pick left the counter alone.
  EXPECT_EQ(advance_rotation_counter("empty:empty"), 0u);
}

TEST(WeightedRotation, ConcurrentCallersGetConsecutiveCounts) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, so the counter is the only thing the threads
      // share and no lock is needed here.
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(advance_rotation_counter("concurrent:r"));
    });
  }
  // All threads must be finished before their vectors are read and merged.
  for (std::thread& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // After sorting, the 16,000 counts must run from 0 to 15,999. A count given out twice or skipped
  // would shift the values and fail at the first mismatch.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace velmora::routing
