/*
 * Prices a request on a candidate model from its token prices and a view's recent history, then
 * uses that price to rank candidates. An estimate walks the history once, filtering entries for
 * likeness to the request and gathering output sizes across models but cache shares for the
 * session's own model only. Medians of these samples, or fallbacks when there are too few, feed
 * one price formula. The comparison runs that walk for both sides on each call, so sorting repeats
 * it. Whether cost governs at all is a separate test that reads only routes and policy.
 */
#include "routing/cost/cost_estimate.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "config/records/app_config_lookup.h"
#include "config/records/performance_fingerprint.h"
#include "config/records/virtual_names.h"
#include "routing/cost/float_order.h"
#include "routing/performance/performance_stats.h"

namespace velmora::routing {
namespace {

constexpr double kFallbackOutputShare = 0.18;
constexpr double kLeastOutputTokens = 16.0;
constexpr std::size_t kMaxComparable = 20;
constexpr std::size_t kLeastComparable = 3;
constexpr double kTokensPerPriceUnit = 1'000'000.0;

// Whether a history entry describes a request like `input`, tested in order, the
// fingerprint last (it is the only costly test).
bool is_comparable(const RoutingConfig& routing, const config::RequestLog& entry,
                   const config::RoutePreviewInput& input) {
  if (entry.status != "success") return false;
  if (entry.performance_requires_vision != input.requires_vision) return false;
  if (entry.endpoint != input.endpoint) return false;
  if (entry.requested_model != input.requested_model.value_or(std::string())) return false;
  // Buckets are compared, not token counts, so requests of somewhat different size can still
  // match.
  if (routing::context_bucket(entry.performance_context_tokens) !=
      routing::context_bucket(input.estimated_context_tokens)) {
    return false;
  }
  // Both counts must be present, because the caller dereferences them unchecked.
  if (!entry.input_tokens || !entry.output_tokens) return false;
  // The model is sought in the view's narrowed list but its provider in the whole snapshot, so
  // entries of models already ruled out do not count.
  const config::Model* model = config::find_model(routing.models, entry.performance_model_id);
  if (model == nullptr) return false;
  const config::Provider* provider = config::find_provider(*routing.snapshot, model->provider_id);
  if (provider == nullptr) return false;
  return config::performance_fingerprint(*model, *provider) == entry.performance_fingerprint;
}

}  // namespace

std::optional<double> estimate_request_cost(const RoutingConfig& routing, const config::Model& model,
                                            const config::RoutePreviewInput& input) {
  if (!config::input_price_known(model) || !config::output_price_known(model)) {
    return std::nullopt;
  }
  const config::Provider* provider = config::find_provider(*routing.snapshot, model.provider_id);
  if (provider == nullptr) return std::nullopt;
  // A cache discount needs the session to be bound to this very model and its cache price to be
  // known; otherwise the whole input is charged at the input price.
  const bool wants_cache =
      routing.session_model_id && *routing.session_model_id == model.id && config::cache_price_known(model);
  // Only the cache samples compare fingerprints: without them none is written.
  const std::string fingerprint = wants_cache && !routing.request_history.empty()
                                      ? config::performance_fingerprint(model, *provider)
                                      : std::string();
  std::vector<double> output_samples;
  std::vector<double> cache_samples;
  // The history is newest first, so stopping at the cap keeps the newest samples. Each list fills
  // on its own: with output full, the walk goes on only while cache samples are still wanted.
  for (const auto& entry : routing.request_history) {
    const bool need_output = output_samples.size() < kMaxComparable;
    const bool need_cache = wants_cache && cache_samples.size() < kMaxComparable;
    if (!need_output && !need_cache) break;
    if (!is_comparable(routing, entry, input)) continue;
    if (need_output) output_samples.push_back(static_cast<double>(*entry.output_tokens));
    if (need_cache && entry.performance_model_id == model.id && entry.performance_fingerprint == fingerprint) {
      // Keeps the share within 0 to 1: 500 cached of 400 input tokens counts as 1, and zero input
      // tokens give 0 instead of a division by zero.
      const std::uint64_t in = *entry.input_tokens;
      cache_samples.push_back(static_cast<double>(std::min(in, entry.cache_read_tokens)) /
                              static_cast<double>(std::max<std::uint64_t>(in, 1)));
    }
  }

  const auto input_tokens = static_cast<double>(input.estimated_context_tokens);
  // Two samples are too few: 1000 input tokens then give 180 output tokens, and 50 give 16 rather
  // than 9. Samples of 100, 900 and 300 give 300.
  double output = output_samples.size() < kLeastComparable
                      ? std::max(kFallbackOutputShare * input_tokens, kLeastOutputTokens)
                      : *upper_median(std::move(output_samples));
  // Applied after the fallback, so a limit below 16 still wins.
  if (routing.output_token_limit) {
    output = std::min(output, static_cast<double>(*routing.output_token_limit));
  }

  double ratio = 0.0;
  if (wants_cache && cache_samples.size() >= kLeastComparable) {
    ratio = std::clamp(*upper_median(std::move(cache_samples)), 0.0, 1.0);
  }
  // With prices of 10 for output, 2 for input and 0.5 for cache, 1000 output and 10000 input
  // tokens at ratio 0.5 cost (10000 + 1.25 * 10000) / 1000000 = 0.0225.
  return (model.output_cost_per_million * output +
          (ratio * model.cache_cost_per_million + (1.0 - ratio) * model.input_cost_per_million) * input_tokens) /
         kTokensPerPriceUnit;
}

std::optional<double> estimate_request_cost(const RoutingConfig& routing, const config::RouteCandidate& candidate,
                                            const config::RoutePreviewInput& input) {
  return estimate_request_cost(routing, candidate.model, input);
}

bool is_cost_routing(const RoutingConfig& routing, const config::RoutePreviewInput& input) {
  std::string_view rest;
  if (input.requested_model) {
    if (const auto name = config::parse_virtual_name(*input.requested_model)) rest = name->binding;
  }
  for (const auto& route : routing.routes) {
    // The first enabled route with this id settles the answer, even for an id of "auto". A
    // disabled one is passed over, so its name ends in false below unless it is "auto".
    if (!route.enabled || route.id != rest) continue;
    const config::RoutingPolicy& policy = route.automatic_policy ? *route.automatic_policy : routing.policy;
    return route.strategy == "zun" && policy.decision_preference == "cost";
  }
  if (rest.empty() || rest == "auto") return routing.policy.decision_preference == "cost";
  return false;
}

std::weak_ordering compare_by_estimated_cost(const RoutingConfig& routing, const config::RoutePreviewInput& input,
                                             const config::RouteCandidate& a, const config::RouteCandidate& b) {
  const std::optional<double> ca = estimate_request_cost(routing, a, input);
  const std::optional<double> cb = estimate_request_cost(routing, b, input);
  // When neither side has an estimate, both tests are skipped and the tie-breaks below decide.
  if (ca.has_value() != cb.has_value()) {
    return ca.has_value() ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  if (ca && cb) {
    if (total_order_less(*ca, *cb)) return std::weak_ordering::less;
    if (total_order_less(*cb, *ca)) return std::weak_ordering::greater;
  }
  if (routing.policy.prefer_local) {
    const bool la = config::is_local_candidate(a);
    const bool lb = config::is_local_candidate(b);
    if (la != lb) return la ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  const int c = a.model.id.compare(b.model.id);
  if (c < 0) return std::weak_ordering::less;
  if (c > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace velmora::routing
