/*
 * Chooses the provider and model for one attempt. select_attempt_route resolves the requested
 * name, then hands over to the general router, to a single bound model, or to a route whose
 * members are filtered and picked by its strategy. The two bound paths narrow `working` in place
 * before deciding, so that view no longer holds the full model list afterwards.
 * select_attempt_route_at_once is the path without waiting for bound models; when it returns
 * nullopt the view is unchanged and select_attempt_route can still use it.
 */
#include "gateway/pipeline/route_selection.h"

#include <string_view>
#include <vector>

#include "config/records/app_config_lookup.h"
#include "config/records/virtual_names.h"
#include "routing/performance/performance_stats.h"
#include "routing/router/candidate_filters.h"
#include "routing/router/local_selection.h"
#include "routing/router/model_resolution.h"
#include "routing/router/weighted_rotation.h"

namespace velmora::gateway {
namespace {

using routing::RouteCandidate;
using routing::RouteDecision;

constexpr std::string_view kDirectReason = "Used the model directly selected for this agent.";
constexpr std::string_view kSpeedReason =
    "Speed priority: selected locally using recent measured latency, throughput and success rate.";
constexpr std::string_view kNoSpeedMeasurements = "No fresh comparable speed measurements";
// Joined to a note, giving for example "No fresh comparable speed measurements; fell back to equal
// load balancing among eligible candidates."
constexpr std::string_view kFallbackSuffix = "; fell back to equal load balancing among eligible candidates.";
constexpr std::string_view kNoToolCandidate =
    "No candidate supports the required request capabilities (such as tool calling) for this route";

// Replaces the reason of a decision; an error stays as it is.
void set_reason(Result<RouteDecision>& decision, std::string_view reason) {
  if (decision.ok()) decision->recommendation.reason.assign(reason);
}

// Narrows the view to the route's members, decided in auto mode, with a zun
// route's own policy preferences. The routes are left as they are, so `route`
// stays valid.
void narrow_to_route(routing::RoutingConfig& working, const config::RouteRule& route) {
  routing::retain_route_candidates(working.models, route);
  config::RoutingPolicy& policy = working.policy;
  policy.mode = config::RoutingMode::auto_;
  // Other strategies, and a zun route without a policy of its own, keep the preferences the view
  // came with.
  if (route.strategy == "zun" && route.automatic_policy) {
    policy.prefer_local = route.automatic_policy->prefer_local;
    policy.decision_preference = route.automatic_policy->decision_preference;
    policy.savings_baseline_model_id = route.automatic_policy->savings_baseline_model_id;
  }
}

// A disabled route counts as absent. The pointer leads into working.routes, so that vector must
// not change while it is in use.
const config::RouteRule* enabled_route(const routing::RoutingConfig& working, std::string_view id) {
  for (const config::RouteRule& route : working.routes) {
    if (route.id == id && route.enabled) return &route;
  }
  return nullptr;
}

// Selection on a bound route; `copy` is the attempt's view, narrowed here in
// place.
boost::asio::awaitable<Result<RouteDecision>> select_on_route(routing::RoutingConfig& copy,
                                                              const RequestFeatures& features, http::HttpClient& client,
                                                              std::optional<std::string> cloud_key,
                                                              std::string route_id) {
  const config::RouteRule* found = enabled_route(copy, route_id);
  if (found == nullptr) co_return make_error("Route is unavailable: " + route_id);
  const config::RouteRule& route = *found;

  // Narrowing comes before the preference is read, because a zun route's own policy may replace
  // it.
  narrow_to_route(copy, route);
  const std::string_view preference = routing::preference_name(copy.policy.decision_preference);
  const bool zun = route.strategy == "zun";
  const bool speed = zun && preference == "speed";

  std::vector<RouteCandidate> candidates = routing::filter_capable_candidates(copy.models, features, *copy.snapshot);
  // Speed and cost routes get a stricter tool filter and their own error text, tested ahead of the
  // general empty check below.
  if (speed || (zun && preference == "cost")) {
    routing::retain_tool_capable_candidates(candidates, features);
    if (candidates.empty()) co_return make_error(std::string(kNoToolCandidate));
  }
  if (route.strategy == "round_robin") {
    // The maximum is taken over the candidates that passed the filter. With priorities 10, 10 and
    // 5 the first two share the rotation; if both were filtered out, the 5 would take over.
    routing::retain_top_priority_candidates(candidates, route, routing::max_candidate_priority(candidates, route));
  }
  // This has to precede the next narrowing, since the error is built from the route's models
  // before the unfit ones are removed.
  if (candidates.empty()) co_return routing::candidate_unavailable_error(copy.models, *copy.snapshot, features);
  // Brings the view in line with the candidates, so decide_route cannot return a model the filters
  // rejected.
  routing::retain_models_of_candidates(copy.models, candidates);

  std::optional<std::string> note;
  if (speed) {
    const std::optional<std::string> fastest = routing::recent_throughput_stats(
        *copy.snapshot, candidates, features.estimated_context_tokens, features.requires_vision);
    if (fastest) {
      routing::retain_candidates_by_id(copy.models, *fastest);
      // One model is left to decide on, so the call goes without the cloud key.
      Result<RouteDecision> decided = co_await routing::decide_route(copy, features, client, std::nullopt);
      set_reason(decided, kSpeedReason);
      co_return std::move(decided);
    }
    note = std::string(kNoSpeedMeasurements);
  } else if (zun) {
    Result<RouteDecision> decided = co_await routing::decide_route(copy, features, client, std::move(cloud_key));
    if (!decided.ok()) co_return decided;
    // The router's choice stands when its source is "zun", when there was no alternative, or when
    // the preference is cost or balanced. Otherwise the choice is discarded and the rotation below
    // picks again.
    if (decided->recommendation.source == "zun" || candidates.size() == 1 || preference == "cost" ||
        preference == "balanced") {
      co_return std::move(decided);
    }
    const std::string& reason = decided->recommendation.reason;
    // Keeps the reason up to its first semicolon, since the fallback suffix brings its own: "Timed
    // out; used local" becomes "Timed out". Without a semicolon, find returns npos and the whole
    // reason stays.
    note = reason.substr(0, reason.find(';'));
  }

  // Index 0, the first remaining candidate, serves any strategy other than zun and round_robin.
  std::size_t index = 0;
  if (zun || route.strategy == "round_robin") {
    Result<std::size_t> pick = routing::weighted_rotation_pick(copy.install_id, candidates, route);
    if (!pick.ok()) co_return std::move(pick).error();
    index = *pick;
  }
  // The pick is enforced by leaving one model in the view; decide_route then builds the full
  // decision and may still return an error.
  routing::retain_candidates_by_id(copy.models, candidates[index].model.id);
  Result<RouteDecision> picked = co_await routing::decide_route(copy, features, client, std::nullopt);
  // Without a note the text names route and strategy, as in "Route r1: round_robin".
  std::string reason = note ? *note + std::string(kFallbackSuffix) : "Route " + route_id + ": " + route.strategy;
  set_reason(picked, reason);
  co_return std::move(picked);
}

// The requested name resolved on the view's models and routes.
Result<std::optional<std::string>> resolve_on_view(const routing::RoutingConfig& working,
                                                   const RequestFeatures& features) {
  // No model asked for resolves as the empty name.
  return routing::resolve_requested_model(
      working.models, working.routes,
      std::optional<std::string_view>(features.requested_model ? *features.requested_model : std::string_view()));
}

// A binding resolved to one model: that model, decided in auto mode and never
// by the decision service, so without waiting.
Result<RouteDecision> select_direct_model(routing::RoutingConfig& working, const RequestFeatures& features,
                                          std::string_view model_id) {
  routing::retain_candidates_by_id(working.models, model_id);
  // Sets aside the configured mode, so that the binding settles the choice.
  working.policy.mode = config::RoutingMode::auto_;
  Result<RouteDecision> decision = routing::decide_route_locally(working, features);
  set_reason(decision, kDirectReason);
  return decision;
}

}  // namespace

boost::asio::awaitable<Result<RouteDecision>> select_attempt_route(routing::RoutingConfig& working,
                                                                   const RequestFeatures& features,
                                                                   http::HttpClient& client,
                                                                   std::optional<std::string> cloud_key) {
  Result<std::optional<std::string>> resolved = resolve_on_view(working, features);
  if (!resolved.ok()) co_return std::move(resolved).error();
  const std::optional<std::string>& name = *resolved;

  const std::optional<config::VirtualName> virtual_name =
      name ? config::parse_virtual_name(*name) : std::optional<config::VirtualName>();
  // A plain name, no name, or an automatic name whose id matches no stored route goes to the
  // general router. An automatic name with a matching route continues to select_on_route.
  if (!virtual_name || (virtual_name->kind == config::VirtualKind::automatic &&
                        config::find_route(working.routes, virtual_name->id) == nullptr)) {
    co_return co_await routing::decide_route(working, features, client, std::move(cloud_key));
  }
  if (virtual_name->kind == config::VirtualKind::model)
    co_return select_direct_model(working, features, virtual_name->id);
  co_return co_await select_on_route(working, features, client, std::move(cloud_key),
                                     std::string(virtual_name->binding));
}

// Three outcomes: nullopt means the choice needs the waiting path, an error ends the selection,
// and ok means `choice` is set.
std::optional<Status> select_attempt_route_at_once(routing::RoutingConfig& working, const RequestFeatures& features,
                                                   RouteDecision& choice) {
  const auto requested = features.requested_model ? config::parse_virtual_name(*features.requested_model)
                                                  : std::optional<config::VirtualName>();
  // Tests the name as the client sent it, so other requests leave before any resolution work.
  if (!requested || requested->kind != config::VirtualKind::model) return std::nullopt;
  // A model the view still holds resolves to its own name: no copy of it to parse.
  std::string_view model_id = requested->id;
  std::optional<std::string> renamed;  // what model_id views otherwise
  if (!routing::resolves_unchanged(working.models, *features.requested_model)) {
    Result<std::optional<std::string>> resolved = resolve_on_view(working, features);
    if (!resolved.ok()) return Status(std::move(resolved).error());
    renamed = std::move(*resolved);
    const std::optional<config::VirtualName> virtual_name =
        renamed ? config::parse_virtual_name(*renamed) : std::optional<config::VirtualName>();
    // Resolution may turn a model binding into another kind of name, which this path cannot
    // decide.
    if (!virtual_name || virtual_name->kind != config::VirtualKind::model) return std::nullopt;
    model_id = virtual_name->id;
  }
  Result<RouteDecision> decision = select_direct_model(working, features, model_id);
  if (!decision.ok()) return Status(std::move(decision).error());
  // Assigned on success alone; after an error `choice` keeps its earlier content.
  choice = std::move(*decision);
  return ok_status();
}

}  // namespace velmora::gateway
