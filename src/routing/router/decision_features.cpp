/*
 * Turns each route candidate into one JSON object that joins its configured values with estimates
 * and measurements for the current request. Unknown prices, windows and measurements become null
 * rather than zero, so that they are not read as free, tiny or instant. The resulting list feeds
 * build_decision_criteria, which rekeys the same objects by candidate id as compact text and needs
 * nothing but the objects.
 */
#include "routing/router/decision_features.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "common/json/writer.h"
#include "common/timestamp.h"
#include "routing/cost/cost_estimate.h"
#include "routing/performance/performance_stats.h"
#include "routing/router/local_selection.h"

namespace velmora::routing {
namespace {

nlohmann::json number_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

std::string_view latency_hint(config::ModelTier tier) {
  switch (tier) {
    case config::ModelTier::fast:
      return "low";
    case config::ModelTier::balanced:
      return "medium";
    case config::ModelTier::strong:
      return "high";
  }
  return "low";
}

// Judged by the input price alone, though both prices must be known first. The bounds are
// exclusive: 0.99 is "low", 1.0 is "medium" and 5.0 is "high".
std::string_view cost_class(const config::Model& m, bool prices_known) {
  if (!prices_known) return "unknown";
  if (m.input_cost_per_million < 1.0) return "low";
  if (m.input_cost_per_million < 5.0) return "medium";
  return "high";
}

}  // namespace

std::vector<nlohmann::json> build_candidate_features(const routing::RoutingConfig& routing,
                                                     const config::RoutePreviewInput& input,
                                                     std::span<const RouteCandidate> candidates,
                                                     const routing::TaskFeatures& features, std::int64_t now_ms) {
  // Taken from the complexity score only; the "speed" and "quality" preferences do not shift it
  // here as they do in local_desired_tier.
  const config::ModelTier desired = routing::desired_tier_for(features.complexity_score);
  std::vector<nlohmann::json> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    const config::Model& m = c.model;
    const routing::PerformanceStats stats = routing::candidate_stats(*routing.snapshot, m, c.provider, input, now_ms);

    nlohmann::json perf = nlohmann::json::object();
    perf["estimated_duration_ms"] = number_or_null(estimated_duration_ms(stats, input.estimated_context_tokens));
    perf["first_content_ms"] = number_or_null(stats.first_content_ms);
    perf["modality"] = input.requires_vision ? "image" : "text";
    perf["samples"] = stats.samples;
    // With no samples the rate has no meaning, so it is null instead of whatever default the field
    // holds.
    perf["success_rate"] = stats.samples > 0 ? number_or_null(stats.success_rate) : nlohmann::json(nullptr);
    perf["tokens_per_second"] = number_or_null(stats.tokens_per_second);

    // One unknown price hides both: the two price members become null and the cost class
    // "unknown".
    const bool prices_known = config::input_price_known(m) && config::output_price_known(m);
    nlohmann::json obj = nlohmann::json::object();
    obj["context_window"] = m.context_window == 0 ? nlohmann::json(nullptr) : nlohmann::json(m.context_window);
    obj["cost"] = cost_class(m, prices_known);
    obj["description"] = std::string(config::serialize_model_tier(m.tier)) +
                         " tier; tools=" + (m.supports_tools ? "true" : "false") +
                         "; reasoning=" + (m.supports_reasoning ? "true" : "false");
    obj["estimated_request_cost"] = number_or_null(routing::estimate_request_cost(routing, c, input));
    // Zero on either side means unknown and gives null, not false. An exact fit counts: a window
    // of 8000 with 8000 estimated tokens is true.
    obj["fits_estimated_context"] = m.context_window == 0 || input.estimated_context_tokens == 0
                                        ? nlohmann::json(nullptr)
                                        : nlohmann::json(m.context_window >= input.estimated_context_tokens);
    obj["id"] = m.id;
    obj["input_cost_per_million"] = prices_known ? number_or_null(m.input_cost_per_million) : nlohmann::json(nullptr);
    obj["latency_hint"] = latency_hint(m.tier);
    obj["local"] = is_local_candidate(c);
    // A stronger tier than desired also meets it. When fast is desired, the first test makes this
    // true for every candidate.
    obj["meets_desired_tier"] =
        desired == config::ModelTier::fast || routing::tier_rank(m.tier) >= routing::tier_rank(desired);
    obj["name"] = m.name;
    obj["output_cost_per_million"] = prices_known ? number_or_null(m.output_cost_per_million) : nlohmann::json(nullptr);
    obj["performance"] = std::move(perf);
    obj["supports_reasoning"] = m.supports_reasoning;
    obj["supports_tools"] = m.supports_tools;
    obj["supports_vision"] = m.supports_vision;
    out.push_back(std::move(obj));
  }
  return out;
}

std::vector<nlohmann::json> build_candidate_features(const routing::RoutingConfig& routing,
                                                     const config::RoutePreviewInput& input,
                                                     std::span<const RouteCandidate> candidates,
                                                     const routing::TaskFeatures& features) {
  // The clock is read once, so all candidates are measured at the same instant.
  return build_candidate_features(routing, input, candidates, features, unix_millis_now());
}

nlohmann::json build_decision_criteria(std::span<const nlohmann::json> candidate_objects) {
  nlohmann::json criteria = nlohmann::json::object();
  for (const auto& obj : candidate_objects) {
    const auto id = obj.find("id");
    // An object without a text id has no key to stand under and is skipped. If two objects share
    // an id, the later one replaces the earlier.
    if (id == obj.end() || !id->is_string()) continue;
    criteria[id->get<std::string>()] = json::compact_json(obj);
  }
  return criteria;
}

}  // namespace velmora::routing
