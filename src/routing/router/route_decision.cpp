/*
 * Picks the model that serves a request and records why, at what estimated cost and with what
 * saving. A decision runs in two halves around a shared DecisionDraft: draft_decision filters the
 * pool and makes a local or preserved choice, and finish_decision applies cost routing and builds
 * the result. Between them decide_route may ask the cloud service, whose failure leaves the local
 * choice standing, while decide_route_locally skips that step. The draft's pool must keep its
 * order throughout, because the choice is held as an index, and finish_decision comes last because
 * it moves the candidate and texts out. A separate check, session_model_is_slow, compares a
 * session's model with a fresh balanced choice.
 */
#include "routing/router/route_decision.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "common/json/writer.h"
#include "config/records/app_config_lookup.h"
#include "config/records/virtual_names.h"
#include "routing/cost/cost_estimate.h"
#include "routing/cost/task_tagging.h"
#include "routing/router/candidate_filters.h"
#include "routing/router/decision_client.h"
#include "routing/router/decision_request.h"
#include "routing/router/local_selection.h"

namespace velmora::routing {
namespace {

// Written only; the table is the record's key order.
const std::vector<json::Field<ModelRecommendation>>& model_recommendation_fields() {
  using json::kDefaulted;
  // Built on the first call and shared afterwards; the language guarantees a single initialisation
  // even when threads race here.
  static const std::vector<json::Field<ModelRecommendation>> fields = {
      VELMORA_JSON_FIELD(ModelRecommendation, model_id, kDefaulted),
      VELMORA_JSON_FIELD(ModelRecommendation, model_name, kDefaulted),
      VELMORA_JSON_FIELD(ModelRecommendation, provider_name, kDefaulted),
      VELMORA_JSON_FIELD(ModelRecommendation, tier, kDefaulted),
      VELMORA_JSON_FIELD(ModelRecommendation, source, kDefaulted),
      VELMORA_JSON_FIELD(ModelRecommendation, confidence, kDefaulted),
      VELMORA_JSON_FIELD(ModelRecommendation, reason, kDefaulted),
      VELMORA_JSON_FIELD(ModelRecommendation, estimated_cost, kDefaulted),
      VELMORA_JSON_FIELD(ModelRecommendation, estimated_savings, kDefaulted),
  };
  return fields;
}

// Both ends of this complexity band count as ambiguous.
constexpr double kAmbiguousLow = 0.42;
constexpr double kAmbiguousHigh = 0.66;
constexpr double kMinConfidence = 0.5;
constexpr double kLocalConfidenceBase = 0.72;
constexpr double kLocalConfidenceSpread = 0.2;
// The cheapest model displaces a session model of known cost only when it costs less than this
// share of it.
constexpr double kCostSwitchShare = 0.8;
// Fewer samples than this on either side ends the slowness check with "not slow".
constexpr std::uint64_t kStickyLeastSamples = 2;
constexpr double kStickyLeastSuccess = 0.5;
constexpr double kSlownessFactor = 1.5;

constexpr std::string_view kPreservedReason =
    "Preserved the explicitly requested model because automatic rewriting is disabled.";
constexpr std::string_view kBalancedReason =
    "Balanced: matched task capabilities, then compared recent modality-specific latency, success "
    "rate and estimated cost; missing measurements remain unknown.";
constexpr std::string_view kZunFailedPrefix =
    "Zun unavailable or returned an invalid candidate; used local selection. ";
constexpr std::string_view kZunNotConfiguredPrefix = "Zun is not configured in Settings; used local selection. ";
constexpr std::string_view kNoConfidenceSuffix = " Confidence not supplied by the decision service.";
constexpr std::string_view kCheapestReason =
    "Cost priority: selected the lowest estimated cost among capable candidates; unknown prices "
    "are fallback only.";
constexpr std::string_view kSessionKeptReason =
    "Cost priority: kept the session model; switching does not offer a confirmed saving above "
    "20%, including estimated cache reuse.";
constexpr std::string_view kUnknownCostReason =
    "Cost priority: no comparable price for the selected fallback; estimated cost is unknown.";
constexpr std::string_view kNoCostSurvivor =
    "No candidate meets the configured capability requirements for cost routing";

double tier_centre(config::ModelTier tier) {
  switch (tier) {
    case config::ModelTier::fast:
      return 0.17;
    case config::ModelTier::balanced:
      return 0.51;
    case config::ModelTier::strong:
      return 0.84;
  }
  // Reached only for a value outside the three enumerators, which then counts as fast.
  return 0.17;
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The route a "velmora/<id>" name points at, or nullptr.
const config::RouteRule* named_route(const routing::RoutingConfig& routing,
                                     const std::optional<std::string>& requested) {
  if (!requested) return nullptr;
  const auto name = config::parse_virtual_name(*requested);
  // The pointer refers into the view's routes. Only the id is matched here, so callers check the
  // strategy themselves.
  return name ? config::find_route(routing.routes, name->binding) : nullptr;
}

bool goes_to_zun_route(const routing::RoutingConfig& routing, const config::RoutePreviewInput& input) {
  if (!input.requested_model) return false;
  const auto name = config::parse_virtual_name(*input.requested_model);
  if (!name) return false;
  // Any route with the id counts: repeated ids are not ruled out.
  for (const auto& route : routing.routes) {
    // The scan goes on past a disabled route with the same id, so a disabled "r" followed by an
    // enabled zun "r" still gives true.
    if (route.id == name->binding && route.enabled && route.strategy == "zun") return true;
  }
  return false;
}

// The first match wins. The pointer is valid only while the pool is neither resized nor reordered,
// and finish_decision also turns it back into an index.
const RouteCandidate* find_candidate(const std::vector<RouteCandidate>& pool, std::string_view id) {
  for (const auto& c : pool) {
    if (c.model.id == id) return &c;
  }
  return nullptr;
}

// The outcome of the cloud exchange: a pool candidate with its confidence, or
// none for every failure (whose text is never shown).
boost::asio::awaitable<std::optional<DecisionChoice>> ask_decision_service(const routing::RoutingConfig& routing,
                                                                           const config::RoutePreviewInput& input,
                                                                           const std::vector<RouteCandidate>& pool,
                                                                           const routing::TaskFeatures& features,
                                                                           http::HttpClient& client,
                                                                           const std::string& key) {
  Result<nlohmann::json> body = build_decision_request(routing, input, pool, features);
  if (!body.ok()) co_return std::nullopt;
  // The arguments are references held across the suspension, so they must live until the awaiting
  // caller resumes.
  Result<DecisionReply> reply = co_await consult_decision_service(client, routing.policy, key, *body);
  if (!reply.ok()) co_return std::nullopt;
  // A reply can parse and still carry no choice; the caller treats that empty value like a
  // failure.
  Result<std::optional<DecisionChoice>> choice = parse_decision_choice(reply->value, pool, reply->strict);
  if (!choice.ok()) co_return std::nullopt;
  co_return std::move(choice).value();
}

// A decision before the cloud decision service is asked: the pool, the task's
// features and the local or preserved choice.
struct DecisionDraft {
  std::vector<RouteCandidate> pool;
  routing::TaskFeatures features;
  // Tier of the local choice, set even when a requested model is preserved. It is kept because the
  // text for a low-confidence answer describes the local tier after the service has replied.
  config::ModelTier local_tier = config::ModelTier::fast;
  // Set for an explicitly requested model outside auto mode; it shuts out both the cloud service
  // and the cost path.
  bool preserved = false;
  // The choice so far: `chosen` when it came from elsewhere (the decision
  // service, the cost path), else pool[chosen_index], moved out only into the
  // decision itself.
  std::size_t chosen_index = 0;
  std::optional<RouteCandidate> chosen;
  std::string source;
  double confidence = 0.0;
  std::string reason;

  // Needs a non-empty pool, which draft_decision ensures by returning an error otherwise. The
  // reference does not follow a later change of the choice, so call again after setting `chosen`.
  const RouteCandidate& choice() const { return chosen ? *chosen : pool[chosen_index]; }
};

Result<DecisionDraft> draft_decision(const routing::RoutingConfig& routing, const config::RoutePreviewInput& input) {
  // The snapshot is dereferenced without a test, so the view must carry one.
  const config::AppConfig& snapshot = *routing.snapshot;
  const config::RoutingPolicy& policy = routing.policy;
  DecisionDraft d;

  // The pool, the task's features, the local choice.
  d.pool = filter_capable_candidates(routing.models, input, snapshot);
  // Past this point the pool has at least one candidate, which the indexing below and in choice()
  // relies on.
  if (d.pool.empty()) return candidate_unavailable_error(routing.models, snapshot, input);
  d.features = routing::tag_task_features(input);
  const double c = d.features.complexity_score;
  // The local selection runs even if a requested model will be preserved, since its tier is
  // recorded either way; an error from it ends the draft.
  Result<std::size_t> local = select_local_index(routing, d.pool, d.features, input);
  if (!local.ok()) return std::move(local).error();
  d.local_tier = d.pool[*local].model.tier;

  // An explicitly requested model is kept unless the mode is auto.
  std::optional<std::size_t> requested;
  if (input.requested_model && *input.requested_model != "auto" && *input.requested_model != config::kAutoVirtualName) {
    // The search covers the filtered pool, not the configuration, so a requested model that was
    // filtered out is not preserved and the local choice applies. With repeated ids the first
    // candidate in pool order wins.
    for (std::size_t i = 0; i < d.pool.size(); ++i) {
      const config::Model& model = d.pool[i].model;
      if (model.id == *input.requested_model || model.model_id == *input.requested_model) {
        requested = i;
        break;
      }
    }
  }
  d.preserved = requested && policy.mode != config::RoutingMode::auto_;
  if (d.preserved) {
    d.chosen_index = *requested;
    // A preserved choice names the routing mode as its source, not "local", and carries full
    // confidence because nothing was estimated.
    d.source = std::string(config::routing_mode_name(policy.mode));
    d.confidence = 1.0;
    d.reason = kPreservedReason;
  } else {
    d.chosen_index = *local;
    d.source = "local";
    // The distance between score and tier centre is added to the base and capped, so the value
    // stays within 0.72 to 0.92. A score of 0.30 with a fast model gives 0.72 + |0.30 - 0.17| =
    // 0.85.
    d.confidence = kLocalConfidenceBase + std::min(std::abs(c - tier_centre(d.local_tier)), kLocalConfidenceSpread);
    d.reason = is_ranked_preference(policy.decision_preference) ? selection_explanation(d.features, d.local_tier)
                                                                : std::string(kBalancedReason);
  }
  return d;
}

// Whether the cloud decision service is asked.
bool asks_decision_service(const routing::RoutingConfig& routing, const DecisionDraft& d, bool zun_route,
                           bool has_key) {
  const config::RoutingPolicy& policy = routing.policy;
  const double c = d.features.complexity_score;
  // With the policy flag set, scores of 0.42 and 0.66 both qualify and 0.67 does not.
  const bool ambiguous = policy.use_zun_when_ambiguous && c >= kAmbiguousLow && c <= kAmbiguousHigh;
  // A zun route replaces only the ambiguity test; every other condition still applies. One
  // candidate leaves nothing to ask about, and "cost" with a session model stays local because the
  // cost path weighs that model against the cheapest.
  return !d.preserved && policy.mode != config::RoutingMode::observe && d.pool.size() >= 2 &&
         (zun_route || ambiguous) && has_key &&
         !(policy.decision_preference == "cost" && routing.session_model_id.has_value());
}

// The rest of the decision, after the service (if asked) had its say: the
// zun route without a key, the cost path, cost and savings.
Result<RouteDecision> finish_decision(const routing::RoutingConfig& routing, const config::RoutePreviewInput& input,
                                      DecisionDraft& d, bool zun_route, bool has_key) {
  const config::RoutingPolicy& policy = routing.policy;
  const std::vector<RouteCandidate>& pool = d.pool;
  // These are references into the draft, so writes to them change what the result reports.
  std::string& source = d.source;
  double& confidence = d.confidence;
  std::string& reason = d.reason;
  const double c = d.features.complexity_score;

  // A zun route without a key.
  if (zun_route && !has_key && pool.size() >= 2) {
    // Put in front of the existing reason so the local explanation stays readable. The cost path
    // below replaces the whole text when it runs.
    reason = std::string(kZunNotConfiguredPrefix) + reason;
  }

  // The cost path.
  if (!d.preserved && routing::is_cost_routing(routing, input)) {
    config::ModelTier desired = routing::desired_tier_for(c);
    // The service can only raise the tier floor: a strong pick lifts a balanced floor to strong,
    // while a fast pick leaves it at balanced.
    if (source == "zun" && routing::tier_rank(d.choice().model.tier) > routing::tier_rank(desired)) {
      desired = d.choice().model.tier;
    }
    std::optional<config::ModelTier> highest;
    for (const auto& cand : pool) {
      // Candidates without required tools must not count here, or the floor could rest on a tier
      // that none of the usable models reaches.
      if (input.requires_tools && !cand.model.supports_tools) continue;
      if (!highest || routing::tier_rank(cand.model.tier) > routing::tier_rank(*highest)) {
        highest = cand.model.tier;
      }
    }
    // Lowers the floor to the best tier on hand: strong wanted with only fast and balanced usable
    // becomes balanced, instead of ending in an error.
    if (highest && routing::tier_rank(*highest) < routing::tier_rank(desired)) desired = *highest;

    std::vector<RouteCandidate> survivors = candidates_meeting_tier(pool, input, desired);
    if (survivors.empty()) return make_error(std::string(kNoCostSurvivor));
    // A stable sort leaves candidates that compare equal in their earlier order, which keeps the
    // choice repeatable.
    std::stable_sort(survivors.begin(), survivors.end(), [&](const auto& a, const auto& b) {
      return routing::compare_by_estimated_cost(routing, input, a, b) < 0;
    });
    // Index 0 is the first in cost order; only the session rule below moves it.
    std::size_t kept = 0;
    reason = kCheapestReason;
    if (routing.session_model_id) {
      // A session model that missed the tier floor or was filtered out is not found here, so it
      // gets no preference.
      if (const RouteCandidate* session = find_candidate(survivors, *routing.session_model_id)) {
        const std::optional<double> s = routing::estimate_request_cost(routing, *session, input);
        const std::optional<double> b = routing::estimate_request_cost(routing, survivors.front(), input);
        // Switching needs a known price for the first candidate, and then either an unknown
        // session price or a saving above 20%. With the session at 1.00, a rival at 0.85 keeps the
        // session and one at 0.79 replaces it. When the session model is itself first, it is kept.
        const bool switch_away = b.has_value() && (!s.has_value() || *b < kCostSwitchShare * *s);
        if (!switch_away) {
          // The subtraction is valid because the pointer came from this same vector, which must
          // not change in between.
          kept = static_cast<std::size_t>(session - survivors.data());
          reason = kSessionKeptReason;
        }
      }
    }
    // Replaces any pick the service made; that pick has influenced only the tier floor.
    d.chosen = std::move(survivors[kept]);
    // Tested after the move, on the final choice, so an unknown price overrides both the cheapest
    // and the session wording.
    if (!routing::estimate_request_cost(routing, *d.chosen, input)) reason = kUnknownCostReason;
    source = "local";
    confidence = 0.0;
  }

  // Cost and savings.
  const RouteCandidate& chosen = d.choice();
  // `chosen` refers to the candidate that the return statement moves out. Braced initialisers run
  // in order, so the recommendation has to stay ahead of the candidate: its names and ids are
  // copied before the move empties them.
  const std::optional<double> estimated_cost = routing::estimate_request_cost(routing, chosen, input);
  double savings = 0.0;
  if (policy.savings_baseline_model_id) {
    // The baseline is looked up among the view's models. If it is absent there, or either cost is
    // unknown, the savings stay at 0.
    if (const config::Model* baseline_model = config::find_model(routing.models, *policy.savings_baseline_model_id)) {
      const std::optional<double> baseline = routing::estimate_request_cost(routing, *baseline_model, input);
      // Never negative: baseline 0.05 against 0.03 saves 0.02, while a choice dearer than the
      // baseline reports 0.
      if (baseline && estimated_cost) savings = std::max(*baseline - *estimated_cost, 0.0);
    }
  }

  // Built in the result's argument: the decision is moved once, into the result.
  return RouteDecision{
      .recommendation = {.model_id = chosen.model.id,
                         .model_name = chosen.model.name,
                         .provider_name = chosen.provider.name,
                         .tier = chosen.model.tier,
                         .source = std::move(source),
                         .confidence = confidence,
                         .reason = std::move(reason),
                         .estimated_cost = estimated_cost,
                         .estimated_savings = savings},
      .candidate = d.chosen ? std::move(*d.chosen) : std::move(d.pool[d.chosen_index]),
  };
}

}  // namespace

// The key is taken by value and so lives in the coroutine frame. The view, the input and the
// client are references and must outlive the returned awaitable.
boost::asio::awaitable<Result<RouteDecision>> decide_route(const routing::RoutingConfig& routing,
                                                           const config::RoutePreviewInput& input,
                                                           http::HttpClient& client,
                                                           std::optional<std::string> cloud_key) {
  Result<DecisionDraft> drafted = draft_decision(routing, input);
  if (!drafted.ok()) co_return std::move(drafted).error();
  DecisionDraft& d = *drafted;

  // The cloud decision service.
  const bool zun_route = goes_to_zun_route(routing, input);
  // The key's presence is one of the conditions tested, which is what allows the dereference
  // below.
  if (asks_decision_service(routing, d, zun_route, cloud_key.has_value())) {
    const std::string& preference = routing.policy.decision_preference;
    // Written before the request, so each kind of failure leaves the right text with the local
    // choice and needs no branch of its own.
    d.reason = std::string(kZunFailedPrefix) + d.reason;
    std::optional<DecisionChoice> choice =
        co_await ask_decision_service(routing, input, d.pool, d.features, client, *cloud_key);
    // Only a stated confidence can reject the pick. 0.41 keeps the local choice and reports "0.41
    // is below 0.50"; exactly 0.5 passes.
    if (choice && choice->confidence && *choice->confidence < kMinConfidence) {
      d.reason = "Zun confidence " + two_decimals(*choice->confidence) + " is below " + two_decimals(kMinConfidence) +
                 "; used local selection. " + selection_explanation(d.features, d.local_tier);
    } else if (choice) {
      // `chosen` now takes precedence over the pool index, which still marks the local choice.
      d.chosen = std::move(choice->candidate);
      d.source = "zun";
      // A pick without a confidence is accepted, reported as 0.0 and explained by the suffix in
      // the reason.
      d.confidence = choice->confidence.value_or(0.0);
      d.reason = "Zun selected a candidate using the " + std::string(preference_name(preference)) + " preference." +
                 std::string(choice->confidence ? "" : kNoConfidenceSuffix);
    }
  }
  co_return finish_decision(routing, input, d, zun_route, cloud_key.has_value());
}

Result<RouteDecision> decide_route_locally(const routing::RoutingConfig& routing,
                                           const config::RoutePreviewInput& input) {
  Result<DecisionDraft> drafted = draft_decision(routing, input);
  if (!drafted.ok()) return std::move(drafted).error();
  // Passing no key gives the same result that decide_route reaches without one.
  return finish_decision(routing, input, *drafted, goes_to_zun_route(routing, input), /*has_key=*/false);
}

// True means a balanced choice made now would clearly serve better than the session's model. It
// applies only to zun routes without a ranked preference, and thin or incomplete measurements
// count as "not slow".
bool session_model_is_slow(const routing::RoutingConfig& routing, const config::RoutePreviewInput& input,
                           const RouteCandidate& session_candidate) {
  const config::RouteRule* route = named_route(routing, input.requested_model);
  if (route == nullptr || route->strategy != "zun") return false;
  // Only the route's own policy differs from the request's view: the view is
  // copied only for it.
  std::optional<routing::RoutingConfig> with_route_policy;
  if (route->automatic_policy) {
    // Tested before the copy, so a ranked route policy costs nothing.
    if (is_ranked_preference(route->automatic_policy->decision_preference)) return false;
    with_route_policy.emplace(routing);
    with_route_policy->policy = *route->automatic_policy;
  }
  const routing::RoutingConfig& copy = with_route_policy ? *with_route_policy : routing;
  // Covers a route without its own policy, where the request's policy decides.
  if (is_ranked_preference(copy.policy.decision_preference)) return false;

  // A copy of the pointer list, because it is narrowed in place to the route's models and the view
  // must stay as it is.
  std::vector<const config::Model*> models = copy.models;
  retain_route_candidates(models, *route);
  const std::vector<RouteCandidate> candidates = filter_capable_candidates(models, input, *copy.snapshot);
  const config::ModelTier desired = routing::desired_tier_for(routing::tag_task_features(input).complexity_score);
  Result<RouteCandidate> balanced = select_balanced_candidate(copy, candidates, input, desired);
  // An empty candidate list ends here: with no alternative, the session model is not called slow.
  if (!balanced.ok()) return false;
  if (balanced->model.id == session_candidate.model.id) return false;
  const RouteCandidate* session = find_candidate(candidates, session_candidate.model.id);
  // The route no longer offers the session model, or it cannot serve this request, so no
  // measurements are needed.
  if (session == nullptr) return true;

  const auto session_stats = routing::candidate_stats(*copy.snapshot, session->model, session->provider, input);
  const auto balanced_stats = routing::candidate_stats(*copy.snapshot, balanced->model, balanced->provider, input);
  // The balanced model must have proved itself as well, with two samples and half its requests
  // succeeding, before it can count against the session model.
  if (session_stats.samples < kStickyLeastSamples || balanced_stats.samples < kStickyLeastSamples ||
      balanced_stats.success_rate < kStickyLeastSuccess) {
    return false;
  }
  // A failing session model gives way whatever its speed; the balanced one has passed the same
  // limit just above.
  if (session_stats.success_rate < kStickyLeastSuccess) return true;
  const std::optional<double> session_ms = estimated_duration_ms(session_stats, input.estimated_context_tokens);
  const std::optional<double> balanced_ms = estimated_duration_ms(balanced_stats, input.estimated_context_tokens);
  // Both durations must be known and the ratio must be exceeded: against 2000 ms the limit is 3000
  // ms, so 3100 is slow and 3000 is not.
  return session_ms && balanced_ms && *session_ms > kSlownessFactor * *balanced_ms;
}

std::optional<RouteDecision> clone_session_choice(const std::optional<RouteDecision>& choice) {
  if (!choice) return std::nullopt;
  RouteDecision copy;
  copy.recommendation = choice->recommendation;
  // The candidate is duplicated through its own clone function and not by assignment like the
  // recommendation.
  copy.candidate = clone_route_candidate(choice->candidate);
  return copy;
}

Result<std::string> serialize_model_recommendation(ModelRecommendation r) {
  std::string out;
  json::Writer w(out, json::FloatForm::dumped);
  json::write_record(w, r, model_recommendation_fields());
  return out;
}

}  // namespace velmora::routing
