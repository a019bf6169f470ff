/*
 * Chooses a candidate without the network, from prices, tiers, measurements and the policy's
 * preference. For "cost", "speed" and "quality" each candidate gets one numeric key and the lowest
 * wins; any other preference runs the balanced scan, which compares candidates pairwise by a fixed
 * list of criteria and uses a score only for those still tied. Both paths work on positions in the
 * caller's span, and a candidate is cloned only once the winner is known. The functions share no
 * state; overloads without a time read the clock once and pass it on.
 */
#include "routing/router/local_selection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/timestamp.h"
#include "routing/cost/cost_estimate.h"
#include "routing/cost/float_order.h"

namespace velmora::routing {
namespace {

// Prices are blended three to one and scaled down: an input price of 4 and an output price of 20
// give (3 + 5) / 20 = 0.4. A step of one tier weighs 2.0, so at ordinary prices the tier dominates
// and the price separates candidates of equal tier.
constexpr double kInputPriceShare = 0.75;
constexpr double kOutputPriceShare = 0.25;
constexpr double kPriceDivisor = 20.0;
constexpr double kTierStepWeight = 2.0;
constexpr double kBelowTierPenalty = 3.5;
constexpr double kLocalBonus = 2.0;

constexpr double kDurationWeight = 0.6;
constexpr double kCostWeight = 0.4;
constexpr double kFailureWeight = 2.0;
// An unknown duration or cost counts like one about 1.72 times the median, where the logarithm
// reaches 1. An unknown failure rate counts like a success rate of 0.75, since 2.0 * 0.25 = 0.5.
// Missing data is thus a moderate handicap, not an exclusion.
constexpr double kUnknownDurationTerm = 0.6;
constexpr double kUnknownCostTerm = 0.4;
constexpr double kUnknownFailureTerm = 0.5;

// Lower is better. Under "cost" the estimate is the whole key: tier and locality play no part, and
// a candidate without an estimate gets infinity, behind every finite cost.
double preference_key(const routing::RoutingConfig& routing, const config::RoutePreviewInput& input,
                      std::string_view preference, config::ModelTier desired, const RouteCandidate& c) {
  if (preference == "cost") {
    return routing::estimate_request_cost(routing, c, input).value_or(std::numeric_limits<double>::infinity());
  }
  const int rank = routing::tier_rank(c.model.tier);
  const int want = routing::tier_rank(desired);
  double key =
      (kInputPriceShare * c.model.input_cost_per_million + kOutputPriceShare * c.model.output_cost_per_million) /
      kPriceDivisor;
  key += kTierStepWeight * std::abs(rank - want);
  // Too weak is worse than too strong: one rank below the desired tier adds 2.0 + 3.5 = 5.5, one
  // rank above only 2.0.
  if (rank < want) key += kBelowTierPenalty;
  // The bonus equals one tier step, so a local candidate one rank too strong draws level with a
  // remote one of the desired tier at equal prices.
  if (routing.policy.prefer_local && is_local_candidate(c)) key -= kLocalBonus;
  return key;
}

bool fits_context(const config::Model& m, std::uint64_t tokens) {
  // An unknown window, stored as 0, gets the benefit of the doubt and counts as fitting.
  return m.context_window == 0 || m.context_window >= tokens;
}

// Whether `challenger` replaces `best` in the balanced scan.
bool wins_balanced(const RouteCandidate& challenger, double challenger_score, const RouteCandidate& best,
                   double best_score, const config::RoutePreviewInput& input, int want, bool prefer_local) {
  // The criteria run from strongest to weakest, and the first difference decides. A later one,
  // such as the score, cannot outweigh an earlier one, such as tool support.
  const config::Model& c = challenger.model;
  const config::Model& b = best.model;
  // A preference, not a filter: if no candidate supports tools, this test never differs and one of
  // them is still chosen.
  if (input.requires_tools && c.supports_tools != b.supports_tools) return c.supports_tools;
  const bool c_below = routing::tier_rank(c.tier) < want;
  const bool b_below = routing::tier_rank(b.tier) < want;
  if (c_below != b_below) return !c_below;
  const bool c_fits = fits_context(c, input.estimated_context_tokens);
  const bool b_fits = fits_context(b, input.estimated_context_tokens);
  if (c_fits != b_fits) return c_fits;
  // Both are on the same side of the below-tier test by now, so this picks the nearer of two
  // weaker tiers or the nearer of two sufficient ones.
  const int c_dist = std::abs(routing::tier_rank(c.tier) - want);
  const int b_dist = std::abs(routing::tier_rank(b.tier) - want);
  if (c_dist != b_dist) return c_dist < b_dist;
  // Asked in both directions because only when neither score is less are they tied and the later
  // criteria allowed to decide.
  if (routing::total_order_less(challenger_score, best_score)) return true;
  if (routing::total_order_less(best_score, challenger_score)) return false;
  if (prefer_local) {
    const bool c_local = is_local_candidate(challenger);
    if (c_local != is_local_candidate(best)) return c_local;
  }
  // The smaller id settles the last tie. With equal ids the result is false and the earlier
  // candidate stays.
  return c.id < b.id;
}

// The balanced scan's choice as its index in `candidates`.
Result<std::size_t> balanced_index(const routing::RoutingConfig& routing, std::span<const RouteCandidate> candidates,
                                   const config::RoutePreviewInput& input, config::ModelTier desired,
                                   std::int64_t now_ms) {
  if (candidates.empty()) return make_error(std::string(kNoEligibleModel));
  if (candidates.size() == 1) return std::size_t{0};
  // Entry i of the statistics, durations, costs and scores belongs to candidate i, so unknown
  // values are kept as empty entries rather than dropped.
  const std::vector<routing::PerformanceStats> stats = collect_candidate_stats(candidates, routing, input, now_ms);
  std::vector<std::optional<double>> durations;
  std::vector<std::optional<double>> costs;
  durations.reserve(candidates.size());
  costs.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    durations.push_back(estimated_duration_ms(stats[i], input.estimated_context_tokens));
    costs.push_back(routing::estimate_request_cost(routing, candidates[i], input));
  }
  // Dividing by the medians makes milliseconds and money comparable. Scores therefore depend on
  // the whole candidate list and cannot be compared between calls.
  const double median_duration = routing::median_or_one(durations);
  const double median_cost = routing::median_or_one(costs);
  // Scores are pure per candidate, so computing them up front equals computing
  // them for the tied pairs only.
  std::vector<double> scores;
  scores.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Lower is better, and the logarithm dampens outliers. A duration of 3000 against a median of
    // 1000 gives 0.6 * ln 4 = 0.83; a cost at the median adds 0.4 * ln 2 = 0.28; a success rate of
    // 0.9 adds 0.2, for a total of about 1.31.
    double score =
        durations[i] ? kDurationWeight * std::log(*durations[i] / median_duration + 1.0) : kUnknownDurationTerm;
    score += costs[i] ? kCostWeight * std::log(*costs[i] / median_cost + 1.0) : kUnknownCostTerm;
    score += stats[i].samples > 0 ? kFailureWeight * (1.0 - stats[i].success_rate) : kUnknownFailureTerm;
    scores.push_back(score);
  }
  const int want = routing::tier_rank(desired);
  const bool prefer_local = routing.policy.prefer_local;
  std::size_t best = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (wins_balanced(candidates[i], scores[i], candidates[best], scores[best], input, want, prefer_local)) {
      best = i;
    }
  }
  return best;
}

}  // namespace

bool is_ranked_preference(std::string_view preference) {
  return preference == "speed" || preference == "quality" || preference == "cost";
}

// The result may be a view of the argument itself, so it must not outlive the text passed in.
std::string_view preference_name(std::string_view preference) {
  return is_ranked_preference(preference) ? preference : std::string_view("balanced");
}

config::ModelTier local_desired_tier(std::string_view preference, double complexity_score) {
  if (preference == "speed") return config::ModelTier::fast;
  if (preference == "quality") return config::ModelTier::strong;
  // Used for "cost" as well as balanced, although the cost key then ignores the tier.
  return routing::desired_tier_for(complexity_score);
}

bool compare_for_preference(const routing::RoutingConfig& routing, const config::RoutePreviewInput& input,
                            std::string_view preference, config::ModelTier desired, const RouteCandidate& a,
                            const RouteCandidate& b) {
  // A strict "less", as std::stable_sort requires: equal keys give false both ways. Both keys are
  // computed afresh on each call, including the cost estimate.
  return routing::total_order_less(preference_key(routing, input, preference, desired, a),
                                   preference_key(routing, input, preference, desired, b));
}

Result<std::size_t> select_local_index(const routing::RoutingConfig& routing,
                                       std::span<const RouteCandidate> candidates,
                                       const routing::TaskFeatures& features, const config::RoutePreviewInput& input) {
  // A direct model name leaves one candidate, whom no ranking can displace:
  // its measurements and prices need not be read.
  if (candidates.size() == 1) return std::size_t{0};
  const std::string& preference = routing.policy.decision_preference;
  const config::ModelTier desired = local_desired_tier(preference, features.complexity_score);
  // Leaves before the empty check below because balanced_index makes the same check and returns
  // the same error.
  if (!is_ranked_preference(preference)) {
    return balanced_index(routing, candidates, input, desired, unix_millis_now());
  }
  if (candidates.empty()) return make_error(std::string(kNoEligibleModel));
  // The first of a stable sort, sorting positions rather than copies.
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability makes the candidate order the tie-break: keys 0.4, 0.2, 0.2 sort to positions 1, 2,
  // 0, and position 1 is returned.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_for_preference(routing, input, preference, desired, candidates[a], candidates[b]);
  });
  return order.front();
}

Result<RouteCandidate> select_local_candidate(const routing::RoutingConfig& routing,
                                              std::span<const RouteCandidate> candidates,
                                              const routing::TaskFeatures& features,
                                              const config::RoutePreviewInput& input) {
  Result<std::size_t> index = select_local_index(routing, candidates, features, input);
  if (!index.ok()) return std::move(index).error();
  // The result is a separate clone, while the index is meaningful only for this span in its
  // present order.
  return clone_route_candidate(candidates[*index]);
}

Result<RouteCandidate> select_balanced_candidate(const routing::RoutingConfig& routing,
                                                 std::span<const RouteCandidate> candidates,
                                                 const config::RoutePreviewInput& input, config::ModelTier desired) {
  // Takes the desired tier from the caller and ignores the policy's preference, unlike
  // select_local_candidate.
  return select_balanced_candidate(routing, candidates, input, desired, unix_millis_now());
}

Result<RouteCandidate> select_balanced_candidate(const routing::RoutingConfig& routing,
                                                 std::span<const RouteCandidate> candidates,
                                                 const config::RoutePreviewInput& input, config::ModelTier desired,
                                                 std::int64_t now_ms) {
  Result<std::size_t> index = balanced_index(routing, candidates, input, desired, now_ms);
  if (!index.ok()) return std::move(index).error();
  return clone_route_candidate(candidates[*index]);
}

std::vector<routing::PerformanceStats> collect_candidate_stats(std::span<const RouteCandidate> candidates,
                                                               const routing::RoutingConfig& routing,
                                                               const config::RoutePreviewInput& input,
                                                               std::int64_t now_ms) {
  std::vector<routing::PerformanceStats> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    // The snapshot is dereferenced without a test, so the routing configuration must carry one
    // whenever there are candidates.
    out.push_back(routing::candidate_stats(*routing.snapshot, c.model, c.provider, input, now_ms));
  }
  return out;
}

std::vector<routing::PerformanceStats> collect_candidate_stats(std::span<const RouteCandidate> candidates,
                                                               const routing::RoutingConfig& routing,
                                                               const config::RoutePreviewInput& input) {
  return collect_candidate_stats(candidates, routing, input, unix_millis_now());
}

std::optional<double> estimated_duration_ms(const routing::PerformanceStats& stats,
                                            std::uint64_t estimated_context_tokens) {
  // A rate of zero is excluded because it is the divisor. With 400 ms to the first content, 500
  // expected tokens and 50 tokens per second, the estimate is 400 + 500 / 50 * 1000 = 10400 ms.
  if (stats.first_content_ms && stats.tokens_per_second && *stats.tokens_per_second > 0) {
    return *stats.first_content_ms +
           routing::expected_output_tokens(estimated_context_tokens) / *stats.tokens_per_second * 1000.0;
  }
  // The measured total comes next, and it is not scaled to this request's size. Time to first
  // content is the last resort and leaves out generation; if that is missing too, the duration is
  // unknown.
  if (stats.duration_ms) return stats.duration_ms;
  return stats.first_content_ms;
}

std::string selection_explanation(const routing::TaskFeatures& features, config::ModelTier tier) {
  // Stays in place for any tier other than fast and strong.
  std::string_view word = "balanced";
  if (tier == config::ModelTier::fast) word = "lowest-cost fast";
  if (tier == config::ModelTier::strong) word = "strong";
  std::string out;
  if (features.signals.empty()) {
    out = "Routine request; selected the ";
    out += word;
    out += " eligible model.";
    return out;
  }
  out = "Selected the ";
  out += word;
  out += " eligible model based on ";
  // The signals are joined in their given order: "a" and "b" with the strong tier give "Selected
  // the strong eligible model based on a, b."
  for (std::size_t i = 0; i < features.signals.size(); ++i) {
    if (i > 0) out += ", ";
    out += features.signals[i];
  }
  out += ".";
  return out;
}

}  // namespace velmora::routing
