#pragma once
// Local selection: choosing one model from the eligible candidates without the
// cloud decision service, by the routing policy's decision preference. Speed,
// quality and cost rank the candidates with one comparator and take the first;
// balanced (every other preference text) runs a pairwise scan over capability,
// tier, context fit, measured latency, estimated cost and success rate.
//
// Candidates arrive filtered; nothing here drops one. All functions are
// synchronous, work on the caller's view and lists and read only the system clock (for
// the statistics); any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/records/provider_model.h"
#include "config/records/route_policy.h"
#include "routing/cost/routing_config.h"
#include "routing/cost/task_tagging.h"
#include "routing/performance/performance_stats.h"
#include "routing/router/route_candidate.h"

namespace velmora::routing {

inline constexpr std::string_view kNoEligibleModel = "No eligible model";

// Whether the preference is exactly "speed", "quality" or "cost", the three
// that rank candidates with one comparator.
bool is_ranked_preference(std::string_view preference);

// "speed", "quality" and "cost" map to themselves; every other text (also "",
// "Speed") to "balanced". The result views a constant or `preference`.
std::string_view preference_name(std::string_view preference);

// The desired tier of local selection: fast under "speed", strong under
// "quality", otherwise by the complexity score (`routing::desired_tier_for`).
config::ModelTier local_desired_tier(std::string_view preference, double complexity_score);

// Whether `a` goes before `b` for the exact preference "cost", "speed" or
// "quality": the key under "cost" is the estimated request cost (infinite when
// unknown); under the other two the price mix (0.75 input + 0.25 output) / 20,
// plus 2 per tier step from `desired`, plus 3.5 below it, minus 2 for a local
// candidate when the policy prefers local. Keys compare in the total order.
bool compare_for_preference(const routing::RoutingConfig& routing, const config::RoutePreviewInput& input,
                            std::string_view preference, config::ModelTier desired, const RouteCandidate& a,
                            const RouteCandidate& b);

// The local choice for the policy's preference: the first of a stable sort by
// `compare_for_preference` under "speed", "quality" and "cost", else
// `select_balanced_candidate` with the desired tier. Error "No eligible model"
// for an empty list.
Result<RouteCandidate> select_local_candidate(const routing::RoutingConfig& routing,
                                              std::span<const RouteCandidate> candidates,
                                              const routing::TaskFeatures& features,
                                              const config::RoutePreviewInput& input);
// The same choice as its index in `candidates`, which copies no candidate.
Result<std::size_t> select_local_index(const routing::RoutingConfig& routing,
                                       std::span<const RouteCandidate> candidates,
                                       const routing::TaskFeatures& features, const config::RoutePreviewInput& input);

// The balanced scan: the first candidate is the best so far; each later one
// replaces it when it wins the first untied test of: tools (only when required),
// not below the desired tier, fits the context, nearer tier, lower score, local
// (only when preferring local), smaller id. Error "No eligible model" for an
// empty list.
Result<RouteCandidate> select_balanced_candidate(const routing::RoutingConfig& routing,
                                                 std::span<const RouteCandidate> candidates,
                                                 const config::RoutePreviewInput& input, config::ModelTier desired);
// The same with the statistics taken at `now_ms` (Unix milliseconds).
Result<RouteCandidate> select_balanced_candidate(const routing::RoutingConfig& routing,
                                                 std::span<const RouteCandidate> candidates,
                                                 const config::RoutePreviewInput& input, config::ModelTier desired,
                                                 std::int64_t now_ms);

// One PerformanceStats per candidate, in order, for the request's context size
// and vision requirement at one current time (`now_ms`, or the system clock).
std::vector<routing::PerformanceStats> collect_candidate_stats(std::span<const RouteCandidate> candidates,
                                                               const routing::RoutingConfig& routing,
                                                               const config::RoutePreviewInput& input,
                                                               std::int64_t now_ms);
std::vector<routing::PerformanceStats> collect_candidate_stats(std::span<const RouteCandidate> candidates,
                                                               const routing::RoutingConfig& routing,
                                                               const config::RoutePreviewInput& input);

// Estimated duration in milliseconds from the statistics: first content plus
// the expected output at the measured speed when both are known and the speed
// is positive; else the duration; else the first-content time; else none.
std::optional<double> estimated_duration_ms(const routing::PerformanceStats& stats,
                                            std::uint64_t estimated_context_tokens);

// "Selected the {tier word} eligible model based on {signals}." or, without
// signals, "Routine request; selected the {tier word} eligible model."; the
// tier word of fast is "lowest-cost fast".
std::string selection_explanation(const routing::TaskFeatures& features, config::ModelTier tier);

}  // namespace velmora::routing
