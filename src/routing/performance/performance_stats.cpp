/*
 * Turns a model's stored samples into summary numbers and uses them to pick the route candidate
 * with the lowest expected time. compute_model_stats filters samples by fingerprint, vision flag
 * and age, lets comparable narrow them by context size, and takes medians over the last few.
 * recent_throughput_stats runs that for each candidate, drops unreliable ones and returns the id
 * with the best score. The overloads without now_ms read the clock once and pass it on, so one
 * call judges all samples at the same instant.
 */
#include "routing/performance/performance_stats.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "common/timestamp.h"
#include "config/records/performance_fingerprint.h"

namespace velmora::routing {

namespace {

using SampleRefs = std::vector<const config::Sample*>;

// Plain < is not a valid sort order once a NaN appears; strong_order gives NaN a fixed place too,
// so std::sort stays well defined.
bool total_less(double a, double b) {
  return std::strong_order(a, b) < 0;
}

nlohmann::ordered_json number_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// Generation speed of one sample: the tokens after the first, over the time
// after the first content. None when it is not defined.
std::optional<double> tokens_per_second(const config::Sample& s) {
  if (!s.output_tokens || *s.output_tokens < 2 || !s.first_content_ms) return std::nullopt;
  // Keeps the divisor above zero. With 101 tokens, first content at 500 ms and a duration of 2500
  // ms the result is 100 * 1000 / 2000 = 50.
  if (s.duration_ms <= *s.first_content_ms) return std::nullopt;
  return (static_cast<double>(*s.output_tokens) - 1.0) * 1000.0 /
         static_cast<double>(s.duration_ms - *s.first_content_ms);
}

// The samples counted for a context size, in list order: traffic of the same
// bucket, else the speed tests.
SampleRefs comparable(const SampleRefs& fresh, std::optional<std::uint64_t> context_tokens) {
  if (!context_tokens) return fresh;
  const int bucket = context_bucket(*context_tokens);
  SampleRefs traffic;
  SampleRefs probes;
  for (const config::Sample* s : fresh) {
    // Speed tests are collected whatever their own context size, and one matching traffic sample
    // is enough to displace them all.
    if (s->probe) {
      probes.push_back(s);
    } else if (context_bucket(s->context_tokens) == bucket) {
      traffic.push_back(s);
    }
  }
  return traffic.empty() ? probes : traffic;
}

}  // namespace

nlohmann::ordered_json performance_stats_to_json(const PerformanceStats& stats) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["first_content_ms"] = number_or_null(stats.first_content_ms);
  out["duration_ms"] = number_or_null(stats.duration_ms);
  out["tokens_per_second"] = number_or_null(stats.tokens_per_second);
  out["success_rate"] = number_or_null(stats.success_rate);
  out["samples"] = stats.samples;
  out["last_test_at"] = stats.last_test_at ? nlohmann::ordered_json(*stats.last_test_at) : nlohmann::ordered_json();
  out["stale"] = stats.stale;
  return out;
}

std::optional<double> median_f64(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end(), total_less);
  const std::size_t n = values.size();
  // Odd sizes read the middle element twice (n = 5: index 2 and 2), even sizes the two middle ones
  // (n = 4: 1 and 2).
  return (values[(n - 1) / 2] + values[n / 2]) / 2.0;
}

int context_bucket(std::uint64_t tokens) {
  if (tokens < 4096) return 0;
  if (tokens < 32768) return 1;
  return 2;
}

double expected_output_tokens(std::uint64_t estimated_context_tokens) {
  // 10000 tokens give 1800; the floor applies up to 88 tokens and the cap from 22756.
  return std::min(4096.0, std::max(16.0, 0.18 * static_cast<double>(estimated_context_tokens)));
}

bool is_fresh(std::int64_t at, std::int64_t now_ms) {
  std::int64_t age = 0;
  // The builtin returns true when the difference does not fit in 64 bits; such a sample counts as
  // not fresh.
  if (__builtin_sub_overflow(now_ms, at, &age)) return false;
  return age >= 0 && age <= kFreshWindowMs;
}

PerformanceStats compute_model_stats(const config::AppConfig& config, const config::Model& model,
                                     const config::Provider& provider, std::optional<std::uint64_t> context_tokens,
                                     std::optional<bool> requires_vision, std::int64_t now_ms) {
  PerformanceStats stats;
  const auto list = config.performance_samples.find(model.id);
  if (list == config.performance_samples.end()) return stats;
  const std::string fingerprint = config::performance_fingerprint(model, provider);

  SampleRefs fresh;
  for (const config::Sample& s : list->second) {
    if (s.fingerprint != fingerprint) continue;
    if (requires_vision && s.requires_vision != *requires_vision) continue;
    // Updated before the freshness test, so a model with only old samples still reports when it
    // was last tested.
    if (!stats.last_test_at || s.at > *stats.last_test_at) stats.last_test_at = s.at;
    if (is_fresh(s.at, now_ms)) fresh.push_back(&s);
  }
  // Decided before the context filter: fresh traffic in another bucket alone gives stale = false
  // with samples = 0.
  stats.stale = fresh.empty();

  const SampleRefs chosen = comparable(fresh, context_tokens);
  const std::size_t recent = std::min(chosen.size(), kRecentSamples);
  stats.samples = recent;

  std::vector<double> durations;
  std::vector<double> first_contents;
  std::vector<double> speeds;
  // Recent means last in list order, not by timestamp: with 8 chosen, indices 3 to 7 are read.
  for (std::size_t i = chosen.size() - recent; i < chosen.size(); ++i) {
    const config::Sample& s = *chosen[i];
    if (!s.success) continue;
    durations.push_back(static_cast<double>(s.duration_ms));
    if (s.first_content_ms) first_contents.push_back(static_cast<double>(*s.first_content_ms));
    if (std::optional<double> tps = tokens_per_second(s)) speeds.push_back(*tps);
  }
  // Each success adds exactly one duration, so the vector's size is the success count; it must be
  // read before the move below. Three successes out of five give 0.6.
  stats.success_rate = recent == 0 ? 0.0 : static_cast<double>(durations.size()) / static_cast<double>(recent);
  stats.duration_ms = median_f64(std::move(durations));
  stats.first_content_ms = median_f64(std::move(first_contents));
  stats.tokens_per_second = median_f64(std::move(speeds));
  return stats;
}

PerformanceStats candidate_stats(const config::AppConfig& config, const config::Model& model,
                                 const config::Provider& provider, const config::RoutePreviewInput& inspection,
                                 std::int64_t now_ms) {
  return compute_model_stats(config, model, provider, inspection.estimated_context_tokens, inspection.requires_vision,
                             now_ms);
}

PerformanceStats candidate_stats(const config::AppConfig& config, const config::Model& model,
                                 const config::Provider& provider, const config::RoutePreviewInput& inspection) {
  return candidate_stats(config, model, provider, inspection, unix_millis_now());
}

std::optional<std::string> recent_throughput_stats(const config::AppConfig& config,
                                                   std::span<const config::RouteCandidate> candidates,
                                                   std::uint64_t estimated_input_tokens, bool requires_vision,
                                                   std::int64_t now_ms) {
  struct Kept {
    const config::RouteCandidate* candidate;
    PerformanceStats stats;
  };
  std::vector<Kept> kept;
  for (const config::RouteCandidate& c : candidates) {
    // A false vision requirement is still a filter here: only samples whose flag is false count.
    PerformanceStats stats =
        compute_model_stats(config, c.model, c.provider, estimated_input_tokens, requires_vision, now_ms);
    // Both tests also protect score, which dereferences the median and divides by the rate. Two
    // successes out of five (0.4) drop a candidate.
    if (stats.first_content_ms && stats.success_rate >= 0.5) kept.push_back({&c, stats});
  }
  if (kept.empty()) return std::nullopt;

  const double estimated_output = expected_output_tokens(estimated_input_tokens);
  // One candidate without a speed switches all to first content alone, since scores with and
  // without generation time are not comparable.
  const bool all_have_speed =
      std::all_of(kept.begin(), kept.end(), [](const Kept& k) { return k.stats.tokens_per_second.has_value(); });
  const auto score = [&](const PerformanceStats& s) {
    const double first = *s.first_content_ms;
    if (!all_have_speed) return first / s.success_rate;
    // For 1800 output tokens, 50 per second, 500 ms and a rate of 0.8: (36000 + 500) / 0.8 =
    // 45625.
    return (estimated_output / *s.tokens_per_second * 1000.0 + first) / s.success_rate;
  };
  const Kept* best = &kept.front();
  double best_score = score(best->stats);
  for (const Kept& k : kept) {
    const double sc = score(k.stats);
    if (total_less(sc, best_score)) {
      best = &k;
      best_score = sc;
    }
  }
  return best->candidate->model.id;
}

std::optional<std::string> recent_throughput_stats(const config::AppConfig& config,
                                                   std::span<const config::RouteCandidate> candidates,
                                                   std::uint64_t estimated_input_tokens, bool requires_vision) {
  return recent_throughput_stats(config, candidates, estimated_input_tokens, requires_vision, unix_millis_now());
}

}  // namespace velmora::routing
