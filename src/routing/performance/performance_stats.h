#pragma once
// Statistics of a model's recent, comparable performance samples, read by speed
// routing, the sticky-session slowness check, the decision features and the
// performance page.
//
// A sample matches a model when its fingerprint equals the model's current
// `performance_fingerprint` (and its vision flag equals a given requirement). It
// is fresh when 0 <= now - at <= 30 minutes (a sample from the future is not).
// Statistics never fail; they read the samples in place. Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/records/app_config.h"
#include "config/records/route_candidate.h"

namespace velmora::routing {

inline constexpr std::int64_t kFreshWindowMs = 1'800'000;  // 30 minutes
inline constexpr std::size_t kRecentSamples = 5;

struct PerformanceStats {
  std::optional<double> first_content_ms;    // median over successful recent samples with one
  std::optional<double> duration_ms;         // median over successful recent samples
  std::optional<double> tokens_per_second;   // median generation speed where one is defined
  double success_rate = 0;                   // successful / recent; 0 without recent samples
  std::uint64_t samples = 0;                 // recent samples, 0..5
  std::optional<std::int64_t> last_test_at;  // newest `at` among matching samples, fresh or not
  bool stale = true;                         // no matching sample is fresh

  bool operator==(const PerformanceStats&) const = default;
};

// The JSON object of the statistics, members in declaration order; a number that
// is not finite is null.
nlohmann::ordered_json performance_stats_to_json(const PerformanceStats& stats);

// The mean of the elements at floor((n-1)/2) and floor(n/2) after an ascending
// sort by the total order of doubles; none for an empty list.
std::optional<double> median_f64(std::vector<double> values);

// Context bucket of a token count: 0 below 4096, 1 for 4096..32767, 2 above.
int context_bucket(std::uint64_t tokens);

// Output tokens assumed when turning a speed into a duration: 0.18 of the
// context, at least 16 and at most 4096.
double expected_output_tokens(std::uint64_t estimated_context_tokens);

// Whether a sample stamped `at` is fresh at `now_ms`; never overflows.
bool is_fresh(std::int64_t at, std::int64_t now_ms);

// The statistics of `model`'s samples in `config`. With `context_tokens` only
// traffic samples of the same context bucket count (speed-test samples stand in
// when there are none); the last five of those are the recent samples.
PerformanceStats compute_model_stats(const config::AppConfig& config, const config::Model& model,
                                     const config::Provider& provider, std::optional<std::uint64_t> context_tokens,
                                     std::optional<bool> requires_vision, std::int64_t now_ms);

// `compute_model_stats` with the request's estimated context and vision
// requirement; the overload without `now_ms` uses the system clock.
PerformanceStats candidate_stats(const config::AppConfig& config, const config::Model& model,
                                 const config::Provider& provider, const config::RoutePreviewInput& inspection,
                                 std::int64_t now_ms);
PerformanceStats candidate_stats(const config::AppConfig& config, const config::Model& model,
                                 const config::Provider& provider, const config::RoutePreviewInput& inspection);

// The configured id of the candidate expected to finish first among those with
// a known first-content median and a success rate of at least 0.5, or none.
// Score: (estimated output / tokens per second * 1000 + first content) / success
// rate when every kept candidate has a speed, else first content / success rate;
// ties go to the earlier candidate. The output is `expected_output_tokens`.
std::optional<std::string> recent_throughput_stats(const config::AppConfig& config,
                                                   std::span<const config::RouteCandidate> candidates,
                                                   std::uint64_t estimated_input_tokens, bool requires_vision,
                                                   std::int64_t now_ms);
std::optional<std::string> recent_throughput_stats(const config::AppConfig& config,
                                                   std::span<const config::RouteCandidate> candidates,
                                                   std::uint64_t estimated_input_tokens, bool requires_vision);

}  // namespace velmora::routing
