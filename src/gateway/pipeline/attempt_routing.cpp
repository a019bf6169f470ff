// The routing step of an attempt: from the client's request to one chosen model
// holding its health permit.
#include <algorithm>
#include <memory>

// g++ 12 sees Asio's frame allocation (aligned_new inlined into the frame's
// operator new) and the frame's sized operator delete as a mismatched pair in
// large coroutine frames: a false -Wmismatched-new-delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "config/records/app_config_lookup.h"
#include "config/records/virtual_names.h"
#include "config/store/credentials.h"
#include "gateway/pipeline/blocking_work.h"
#include "gateway/pipeline/forward_attempt.h"
#include "gateway/pipeline/request_conversions.h"
#include "gateway/pipeline/route_selection.h"
#include "gateway/pipeline/routing_step.h"
#include "gateway/pipeline/session_map.h"
#include "gateway/usage/usage_tracker.h"
#include "http/header_text.h"
#include "routing/cost/cost_estimate.h"
#include "routing/router/candidate_filters.h"
#include "routing/router/candidate_matching.h"
#include "routing/router/health_filter.h"
#include "routing/router/model_resolution.h"

namespace velmora::gateway {
namespace {

constexpr std::string_view kAllCooling = "All candidate models are cooling down or unavailable. Retry shortly.";
constexpr std::string_view kTargetCooling =
    "All candidates for this route are cooling down or already attempted. Retry shortly.";
constexpr std::string_view kNotInCatalog = "Model is not in this agent's selected model list";
constexpr std::string_view kBeingProbed = "Candidate is being probed by another request. Retry shortly.";
constexpr std::string_view kSessionKeptReason = "Kept the model selected for this agent session.";
constexpr std::string_view kCloudAccount = "velmora-cloud";
constexpr std::string_view kModelForm = "model/";

// Whether a refusal tells the client when to come back (retry-after: 5).
enum class RetryHint { none, retry_shortly };

EarlyReply gateway_reply(std::uint16_t status, std::string message, RetryHint hint = RetryHint::none) {
  return EarlyReply{status, std::move(message), ReplyBody::gateway_error,
                    hint == RetryHint::retry_shortly ? std::optional<std::string>("5") : std::nullopt};
}

std::string body_model_text(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  const auto it = body.find("model");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first of "max_completion_tokens", "max_output_tokens", "max_tokens"
// present decides; only a non-negative integer is a limit.
std::optional<std::uint64_t> requested_output_limit(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  for (std::string_view name : {"max_completion_tokens", "max_output_tokens", "max_tokens"}) {
    const auto it = body.find(name);
    if (it == body.end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
  }
  return std::nullopt;
}

// The models an attempt narrows: references into its snapshot.
using ModelRefs = std::vector<const config::Model*>;

bool has_model(const ModelRefs& models, std::string_view id) {
  return config::find_model(models, id) != nullptr;
}

// Whether a "velmora/model/<id>" binding names a model still among `narrowed`
// (record_direct_model finds it there; health and attempts drop every model of
// an id together, so the snapshot's first of that id is the one it finds).
bool names_narrowed_model(std::string_view binding, const ModelRefs& narrowed) {
  const auto name = config::parse_virtual_name(binding);
  return name && name->kind == config::VirtualKind::model && has_model(narrowed, name->id);
}

// The attempt's view over its one configuration snapshot, before narrowing:
// the snapshot's policy and install id; `keep_healthy` fills the models and
// `resolve_binding` the bound routes. The steps narrow references: of the
// configuration only the policy and the bound routes are copied.
routing::RoutingConfig attempt_view(std::shared_ptr<const config::AppConfig> snapshot) {
  routing::RoutingConfig view;
  view.policy = snapshot->policy;
  view.install_id = snapshot->install_id;
  view.snapshot = std::move(snapshot);
  return view;
}

// Selection's first narrowing, done before the session check: a direct
// binding keeps only its model, a route binding its route's members.
// Only where no later step looks past them: no route shares a direct
// binding's id (selection's resolution then reads the binding unchanged, its
// model being among them), and a route binding's id names one route, enabled
// (the selection and the session check narrow by that same route; a
// remembered choice is one of its members, the session key holding the
// routes).
void narrow_to_binding(ModelRefs& narrowed, std::string_view binding, const std::vector<config::RouteRule>& routes) {
  const auto name = config::parse_virtual_name(binding);
  if (!name) return;
  if (name->kind == config::VirtualKind::model && routes.empty() && has_model(narrowed, name->id)) {
    std::erase_if(narrowed, [&](const config::Model* m) { return m->id != name->id; });
  } else if (name->kind == config::VirtualKind::route && routes.size() == 1 && routes.front().enabled) {
    std::erase_if(narrowed, [&](const config::Model* m) { return !routing::is_route_member(routes.front(), m->id); });
  }
}

// The routes bound by the resolved binding: those with its route id, in their
// order (none without a route id). Every later step looks routes up by that
// id, so they answer as the whole list does.
std::vector<config::RouteRule> bound_routes(const config::AppConfig& snapshot,
                                            std::optional<std::string_view> virtual_id) {
  const std::string_view id = virtual_id.value_or(std::string_view());
  std::vector<config::RouteRule> routes;
  for (const config::RouteRule& route : snapshot.routes) {
    if (route.id == id) routes.push_back(route);
  }
  return routes;
}

// The request's features: its shape, and the binding header's name in place of
// the body's model.
RequestFeatures requested_features(const AttemptContext& ctx) {
  RequestFeatures features = inspect_request_shape(ctx.body, ctx.endpoint);
  if (const std::string* binding = readable_header(ctx.headers, "x-velmora-binding")) {
    features.requested_model = std::string(config::kVirtualPrefix) + *binding;
  }
  return features;
}

// The requested model, or empty; a view into `features`.
std::string_view binding_of(const RequestFeatures& features) {
  return features.requested_model ? std::string_view(*features.requested_model) : std::string_view();
}

// The cooling refusal: no model is left that this request has not
// attempted and that is not cooling down.
std::optional<EarlyReply> refuse_all_cooling(const config::AppConfig& snapshot, const AttemptedModels& attempted,
                                             const routing::HealthRegistry& health) {
  if (routing::any_healthy_candidate(snapshot.models, attempted, health)) return std::nullopt;
  return gateway_reply(503, std::string(kAllCooling), RetryHint::retry_shortly);
}

// The model id of a direct binding: "velmora/model/<id>" naming a model of
// the snapshot, with no route of the binding's id.
std::optional<std::string_view> direct_model_id(std::string_view binding, const routing::RoutingConfig& view) {
  const auto name = config::parse_virtual_name(binding);
  if (!name || name->kind != config::VirtualKind::model || !view.routes.empty()) return std::nullopt;
  if (config::find_model(*view.snapshot, name->id) == nullptr) return std::nullopt;
  return name->id;
}

// The healthy candidates: the models neither attempted by this request nor
// cooling down (the fingerprint of the full list is taken from the snapshot
// when a session needs it). For a direct binding only its model's: until its
// model drops out of the matching step, no step looks past them (the target
// check and the matching step ask only for them, and narrow_to_binding keeps
// only them), so the health of every other model need not be read.
void keep_healthy(routing::RoutingConfig& view, std::optional<std::string_view> direct,
                  const AttemptedModels& attempted, const routing::HealthRegistry& health) {
  const std::vector<config::Model>& models = view.snapshot->models;
  view.models.clear();
  view.models.reserve(direct ? 1 : models.size());
  for (const config::Model& m : models) {
    if (!direct || m.id == *direct) view.models.push_back(&m);
  }
  routing::retain_healthy_candidates(view.models, attempted, health);
}

// The agent catalogue: with an agent header, the body's model must be in that agent's
// catalogue, whose entry names the binding.
std::optional<EarlyReply> apply_agent_catalogue(const AttemptContext& ctx, const config::AppConfig& snapshot,
                                                RequestFeatures& features) {
  const std::string* agent = readable_header(ctx.headers, "x-velmora-agent");
  if (agent == nullptr) return std::nullopt;
  const std::string model = body_model_text(ctx.body);
  const auto catalog = snapshot.agent_catalogs.find(*agent);
  if (catalog != snapshot.agent_catalogs.end()) {
    for (const config::Entry& e : catalog->second) {
      if (e.id == model) {
        features.requested_model = std::string(config::kVirtualPrefix) + e.binding;
        return std::nullopt;
      }
    }
  }
  return gateway_reply(422, std::string(kNotInCatalog));
}

// The binding's resolution: the binding resolved on the snapshot and the routes it binds.
std::optional<EarlyReply> resolve_binding(routing::RoutingConfig& view, RequestFeatures& features) {
  const config::AppConfig& snapshot = *view.snapshot;
  if (!features.requested_model || !routing::resolves_unchanged(snapshot, *features.requested_model)) {
    const std::optional<std::string> no_model(std::in_place);  // no model is asked for as the empty binding
    Result<std::optional<std::string>> resolved =
        routing::resolve_requested_model(snapshot, features.requested_model ? features.requested_model : no_model);
    if (!resolved.ok()) return gateway_reply(422, resolved.error().message);
    features.requested_model = std::move(resolved).value();
  }
  view.routes = bound_routes(snapshot, virtual_id_of(features.requested_model));
  return std::nullopt;
}

// After the binding's resolution, once the candidates are known: the log's
// routing fields.
void record_binding(const routing::RoutingConfig& view, std::string_view binding, const RecordHandle& record) {
  const config::AppConfig& snapshot = *view.snapshot;
  const bool direct = names_narrowed_model(binding, view.models);
  record->update([&](RecordState& s) {
    if (direct) record_direct_model(s.log, snapshot, binding);
    record_route_fields(s.log, snapshot, binding);
  });
}

// The named target's check: the named model, or some member of the named enabled route, is still
// among the candidates (the model's existence judged on the snapshot).
std::optional<EarlyReply> check_named_target(const routing::RoutingConfig& view, std::string_view virtual_id) {
  if (virtual_id.starts_with(kModelForm)) {
    const std::string_view id = virtual_id.substr(kModelForm.size());
    if (config::find_model(*view.snapshot, id) != nullptr && !has_model(view.models, id)) {
      return gateway_reply(503, std::string(kTargetCooling), RetryHint::retry_shortly);
    }
    return std::nullopt;
  }
  for (const config::RouteRule& route : view.routes) {
    if (route.id != virtual_id || !route.enabled) continue;
    const bool served = std::any_of(view.models.begin(), view.models.end(),
                                    [&](const config::Model* m) { return routing::is_route_member(route, m->id); });
    if (!served) return gateway_reply(503, std::string(kTargetCooling), RetryHint::retry_shortly);
    return std::nullopt;
  }
  return std::nullopt;
}

// The matching step: models that cannot take the request drop out (one conversion per
// upstream format, kept for the exchange).
std::optional<EarlyReply> keep_convertible(routing::RoutingConfig& view, const AttemptContext& ctx,
                                           std::optional<std::string_view> virtual_id, config::ApiFormat client_format,
                                           RequestConversions& conversions) {
  const routing::RequestConverter convert =
      [&conversions](const nlohmann::json&, config::ApiFormat, const config::Model& model,
                     const config::Provider& provider) { return conversions.check(model, provider); };
  routing::MatchContext match{virtual_id, view.routes, view.snapshot->providers, ctx.body, client_format,
                              convert,    std::nullopt};
  routing::retain_matching_candidates(view.models, match);
  if (match.last_conversion_error && !find_candidate_for_model(view.models, virtual_id, view.routes)) {
    return gateway_reply(422,
                         "No candidate supports this request. " + *match.last_conversion_error +
                             " For Codex through Velmora, reconnect and restart Codex to apply web_search=disabled, or "
                             "choose a native Responses model supporting this tool.");
  }
  return std::nullopt;
}

// Whether route selection could hand the cloud key to the decision service:
// through a bound zun route, or for automatic routing when ambiguous tasks
// may be sent. Direct models and round_robin or fixed routes never use it, so
// their attempts skip the key's database read.
bool may_consult_decision_service(const routing::RoutingConfig& view, const RequestFeatures& features) {
  const config::RoutingPolicy& policy = view.snapshot->policy;
  const std::optional<std::string_view> id = virtual_id_of(features.requested_model);
  if (!id) return policy.use_zun_when_ambiguous;
  if (id->starts_with(kModelForm)) return false;
  bool named = false;
  for (const config::RouteRule& route : view.routes) {
    if (route.id != *id) continue;
    named = true;
    if (route.enabled && route.strategy == "zun") return true;
  }
  return !named && *id == "auto" && policy.use_zun_when_ambiguous;
}

// The session's remembered choice under its key.
struct SessionLookup {
  std::optional<std::string> key;  // none without a session id
  std::optional<SessionBinding> remembered;
};

// The session's reuse: the remembered choice, when it may serve this request (copied
// under the map's lock, checked after).
SessionLookup remembered_choice(const AttemptContext& ctx, const RequestFeatures& features,
                                const routing::RoutingConfig& view) {
  SessionLookup out;
  if (!ctx.state.sessions) return out;
  const std::optional<std::string_view> session_id = extract_session_id(ctx.headers, ctx.body);
  if (!session_id) return out;
  out.key = ctx.state.sessions->key_for(*session_id, ctx.endpoint, binding_of(features), view.snapshot);
  out.remembered = ctx.state.sessions->find(*out.key);
  if (out.remembered && !session_binding_usable(*out.remembered, features, view)) out.remembered.reset();
  return out;
}

// The cost inputs: cost routing sees the history, the output limit and the session model.
boost::asio::awaitable<void> gather_cost_inputs(const AttemptContext& ctx, const SessionLookup& session,
                                                routing::RoutingConfig& view) {
  if (ctx.services.recent_logs) {
    auto load = [store = ctx.state.config, recent = ctx.services.recent_logs] { return recent(*store); };
    Result<std::vector<config::RequestLog>> history = co_await run_blocking(*ctx.services.blocking, std::move(load));
    if (history.ok()) view.request_history = std::move(history).value();
  }
  view.output_token_limit = requested_output_limit(ctx.body);
  if (session.remembered) view.session_model_id = session.remembered->candidate.model.id;
}

// How the choice of a model ended: the attempt's choice filled in, or its refusal.
struct RouteOutcome {
  std::optional<EarlyReply> refused;
};

// The end of a fresh selection: already in `choice` when it succeeded,
// which the session remembers. The decision is large: it is moved into the
// attempt's choice once, not through the steps' returns.
RouteOutcome remember_selection(const AttemptContext& ctx, SessionLookup& session, const Status& selected,
                                const routing::RouteDecision& choice) {
  if (!selected.ok()) return RouteOutcome{gateway_reply(422, selected.error().message)};
  if (session.key) ctx.state.sessions->store(std::move(*session.key), choice);
  return RouteOutcome{};
}

// The choice of a model where nothing waits: reuse, or a selection that needs neither the
// cloud key nor the decision service (a direct model). None: choose_route
// decides. A selection narrows the view.
std::optional<RouteOutcome> choose_route_at_once(const AttemptContext& ctx, routing::RoutingConfig& view,
                                                 const RequestFeatures& features, bool cost_routing,
                                                 SessionLookup& session, routing::RouteDecision& choice) {
  if (!cost_routing && session.remembered) {
    choice = std::move(*session.remembered);
    choice.recommendation.reason.assign(kSessionKeptReason);
    return RouteOutcome{};
  }
  if (may_consult_decision_service(view, features)) return std::nullopt;
  const std::optional<Status> selected = select_attempt_route_at_once(view, features, choice);
  if (!selected) return std::nullopt;
  return remember_selection(ctx, session, *selected, choice);
}

// The choice of a model where choose_route_at_once had no answer: a fresh selection that the
// session remembers (which narrows the view).
boost::asio::awaitable<RouteOutcome> choose_route(const AttemptContext& ctx, routing::RoutingConfig& view,
                                                  const RequestFeatures& features, SessionLookup& session,
                                                  routing::RouteDecision& choice) {
  std::optional<std::string> cloud_key;
  if (may_consult_decision_service(view, features)) {
    cloud_key = co_await read_credential(ctx.state, ctx.services, std::string(kCloudAccount));
  }
  Result<routing::RouteDecision> selected =
      co_await select_attempt_route(view, features, *ctx.state.client, std::move(cloud_key));
  if (!selected.ok()) co_return remember_selection(ctx, session, Status(std::move(selected).error()), choice);
  choice = std::move(*selected);
  co_return remember_selection(ctx, session, ok_status(), choice);
}

// The commit: the attempt is committed to the chosen model.
void commit_attempt(const AttemptContext& ctx, RoutedAttempt& out, AttemptedModels& attempted) {
  attempted.insert(out.choice.candidate.model.id);
  ctx.record->open_attempt(out.choice, out.features.estimated_context_tokens, out.features.requires_vision);
}

// What the routing step carries across its waits (the request history, the
// cloud key, the decision service). A kept choice or a direct model is
// decided without one, and without a coroutine frame for the routing step:
// those frames are too large for the I/O thread's frame cache, so each cost an
// allocation of its own and pushed a cached frame out.
struct PendingRoute {
  routing::RoutingConfig view;
  RequestConversions conversions;
  SessionLookup session;
  bool cost_routing = false;
};

// How the routing step's first part ended: refused, decided (neither set), or
// waiting, to go on from `pending`.
struct RouteStart {
  std::optional<EarlyReply> refused;
  std::unique_ptr<PendingRoute> pending;
};

// The health permit, then the commit: without the permit the attempt changes
// nothing.
std::optional<EarlyReply> commit_choice(const AttemptContext& ctx, AttemptedModels& attempted, PermitSlot& permit,
                                        RoutedAttempt& out, RequestConversions& conversions) {
  permit = routing::acquire_attempt_permit(ctx.state.health, out.choice.candidate.model.id);
  if (!permit) return gateway_reply(503, std::string(kBeingProbed));
  out.converted = conversions.take(out.choice.candidate.model, out.choice.candidate.provider);
  commit_attempt(ctx, out, attempted);
  return std::nullopt;
}

// The routing step up to its first wait: on success the permit of the chosen
// model is in `permit` and its id in `attempted`; an early reply before the
// permit leaves both as they were (the slot keeps what it held: the loop
// empties it beforehand).
RouteStart start_route(const AttemptContext& ctx, AttemptedModels& attempted, PermitSlot& permit, RoutedAttempt& out) {
  RequestFeatures& features = out.features;
  features = requested_features(ctx);

  // One snapshot per attempt keeps every step on the same configuration.
  routing::RoutingConfig view = attempt_view(ctx.state.config->lock.snapshot());
  const config::AppConfig& snapshot = *view.snapshot;
  out.gateway = snapshot.gateway;
  ctx.record->update([&](RecordState& s) { record_direct_model(s.log, snapshot, binding_of(features)); });

  const routing::HealthRegistry& health = *ctx.state.health;
  if (auto refused = refuse_all_cooling(snapshot, attempted, health)) return RouteStart{std::move(refused), nullptr};
  if (auto refused = apply_agent_catalogue(ctx, snapshot, features)) return RouteStart{std::move(refused), nullptr};
  if (auto refused = resolve_binding(view, features)) return RouteStart{std::move(refused), nullptr};
  const std::optional<std::string_view> direct = direct_model_id(binding_of(features), view);
  keep_healthy(view, direct, attempted, health);
  // Models may have cooled down since refuse_all_cooling looked: an empty list
  // is refused as before, but for a direct model, whose target check answers.
  if (!direct && view.models.empty()) {
    return RouteStart{gateway_reply(503, std::string(kAllCooling), RetryHint::retry_shortly), nullptr};
  }
  record_binding(view, binding_of(features), ctx.record);
  // A view into features.requested_model, which stays as it is from here on.
  const std::optional<std::string_view> virtual_id = virtual_id_of(features.requested_model);
  if (virtual_id) {
    if (auto refused = check_named_target(view, *virtual_id)) return RouteStart{std::move(refused), nullptr};
  }

  // The client's format.
  Result<config::ApiFormat> client_format = config::parse_api_format(ctx.endpoint);
  if (!client_format.ok()) return RouteStart{gateway_reply(422, client_format.error().message), nullptr};
  out.client_format = *client_format;

  RequestConversions conversions(ctx.body, out.client_format);
  if (auto refused = keep_convertible(view, ctx, virtual_id, out.client_format, conversions)) {
    return RouteStart{std::move(refused), nullptr};
  }
  if (direct && view.models.empty()) {
    // The direct model dropped out without a refusal (its provider is gone):
    // the other models come into play, as they were before the narrowing.
    keep_healthy(view, std::nullopt, attempted, health);
    if (auto refused = keep_convertible(view, ctx, virtual_id, out.client_format, conversions)) {
      return RouteStart{std::move(refused), nullptr};
    }
  }
  narrow_to_binding(view.models, binding_of(features), view.routes);

  SessionLookup session = remembered_choice(ctx, features, view);

  // Cost routing waits for its inputs before any choice.
  const bool cost_routing = routing::is_cost_routing(view, features);
  if (!cost_routing) {
    if (std::optional<RouteOutcome> outcome =
            choose_route_at_once(ctx, view, features, /*cost_routing=*/false, session, out.choice)) {
      if (outcome->refused) return RouteStart{std::move(outcome->refused), nullptr};
      return RouteStart{commit_choice(ctx, attempted, permit, out, conversions), nullptr};
    }
  }
  return RouteStart{std::nullopt, std::make_unique<PendingRoute>(PendingRoute{std::move(view), std::move(conversions),
                                                                              std::move(session), cost_routing})};
}

// The routing step from its first wait: the cost inputs and the choice
// choose_route_at_once could not make at once.
boost::asio::awaitable<std::optional<EarlyReply>> finish_route(const AttemptContext& ctx, AttemptedModels& attempted,
                                                               PermitSlot& permit, RoutedAttempt& out,
                                                               PendingRoute& pending) {
  std::optional<RouteOutcome> outcome;
  if (pending.cost_routing) {
    co_await gather_cost_inputs(ctx, pending.session, pending.view);
    outcome = choose_route_at_once(ctx, pending.view, out.features, /*cost_routing=*/true, pending.session, out.choice);
  }
  if (!outcome) outcome = co_await choose_route(ctx, pending.view, out.features, pending.session, out.choice);
  if (outcome->refused) co_return std::move(outcome->refused);
  co_return commit_choice(ctx, attempted, permit, out, pending.conversions);
}

Response refusal_response(const AttemptContext& ctx, const EarlyReply& refused) {
  const Result<config::ApiFormat> format = config::parse_api_format(ctx.endpoint);
  return early_response(refused, format.ok() ? *format : config::ApiFormat::chat_completions);
}

boost::asio::awaitable<Response> route_then_exchange(const AttemptContext& ctx, AttemptedModels& attempted,
                                                     PermitSlot& permit, std::unique_ptr<RoutedAttempt> out,
                                                     std::unique_ptr<PendingRoute> pending) {
  if (std::optional<EarlyReply> refused = co_await finish_route(ctx, attempted, permit, *out, *pending)) {
    co_return refusal_response(ctx, *refused);
  }
  pending.reset();
  co_return co_await exchange_with_upstream(ctx, std::move(out));
}

}  // namespace

boost::asio::awaitable<Response> forward_attempt(const AttemptContext& ctx, AttemptedModels& attempted,
                                                 PermitSlot& permit) {
  // Not a coroutine: an attempt decided at once makes one frame, the
  // exchange's. The routed attempt is held apart from it, which keeps that
  // frame within Asio's frame cache.
  auto out = std::make_unique<RoutedAttempt>();
  RouteStart start = start_route(ctx, attempted, permit, *out);
  if (start.pending) return route_then_exchange(ctx, attempted, permit, std::move(out), std::move(start.pending));
  if (start.refused) return ready_response(refusal_response(ctx, *start.refused));
  return exchange_with_upstream(ctx, std::move(out));
}

}  // namespace velmora::gateway
