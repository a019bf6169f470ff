// The routing step of an attempt: from the client's request to one chosen model
// holding its health permit.
#include <algorithm>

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

// The models an attempt narrows: the snapshot's, referenced until routing
// has dropped all it can before selection.
using ModelRefs = std::vector<const config::Model*>;

ModelRefs model_refs(const config::AppConfig& config) {
  ModelRefs refs;
  refs.reserve(config.models.size());
  for (const config::Model& m : config.models) refs.push_back(&m);
  return refs;
}

bool has_model(const ModelRefs& models, std::string_view id) {
  return std::any_of(models.begin(), models.end(), [&](const config::Model* m) { return m->id == id; });
}

// Whether a "velmora/model/<id>" binding names a model still among `narrowed`
// (record_direct_model finds it there; health and attempts drop every model of
// an id together, so the snapshot's first of that id is the one it finds).
bool names_narrowed_model(std::string_view binding, const ModelRefs& narrowed) {
  const auto name = config::parse_virtual_name(binding);
  return name && name->kind == config::VirtualKind::model && has_model(narrowed, name->id);
}

// Step 8: the named model, or some member of the named enabled route, is still
// among the narrowed models (the model's existence judged on the attempt's
// configuration snapshot).
std::optional<EarlyReply> check_named_target(const config::AppConfig& current, const ModelRefs& narrowed,
                                             const config::AppConfig& working, const std::string& virtual_id) {
  if (virtual_id.starts_with(kModelForm)) {
    const std::string_view id = std::string_view(virtual_id).substr(kModelForm.size());
    if (config::find_model(current, id) != nullptr && !has_model(narrowed, id)) {
      return gateway_reply(503, std::string(kTargetCooling), RetryHint::retry_shortly);
    }
    return std::nullopt;
  }
  for (const config::RouteRule& route : working.routes) {
    if (route.id != virtual_id || !route.enabled) continue;
    const bool served = std::any_of(narrowed.begin(), narrowed.end(),
                                    [&](const config::Model* m) { return routing::is_route_member(route, m->id); });
    if (!served) return gateway_reply(503, std::string(kTargetCooling), RetryHint::retry_shortly);
    return std::nullopt;
  }
  return std::nullopt;
}

// Whether route selection could hand the cloud key to the decision service:
// through a bound zun route, or for automatic routing when ambiguous tasks
// may be sent. Direct models and round_robin or fixed routes never use it, so
// their attempts skip the key's database read.
bool may_consult_decision_service(const config::AppConfig& working, const RequestFeatures& features) {
  const std::optional<std::string> id = virtual_id_of(features.requested_model);
  if (!id) return working.policy.use_zun_when_ambiguous;
  if (id->starts_with(kModelForm)) return false;
  bool named = false;
  for (const config::RouteRule& route : working.routes) {
    if (route.id != *id) continue;
    named = true;
    if (route.enabled && route.strategy == "zun") return true;
  }
  return !named && *id == "auto" && working.policy.use_zun_when_ambiguous;
}

// The attempt's working copy: what routing narrows of the current configuration.
// The route events and performance samples are most of a busy document: no
// routing step reads the events, nor the agents' own settings (the catalogue
// of step 6 is read from the snapshot), and the samples are read from the
// snapshot the copy keeps. The routes come later (bound_routes): no step
// before the binding's resolution reads them; the models and providers later
// still (keep_models).
config::AppConfig routing_copy(const config::AppConfig& current) {
  config::AppConfig copy;
  copy.performance_settings = current.performance_settings;
  copy.gateway = current.gateway;
  copy.install_id = current.install_id;
  copy.port = current.port;
  copy.policy = current.policy;
  return copy;
}

// Selection's first narrowing, done on the references before the copy: a
// direct binding keeps only its model, a route binding its route's members.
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

// The models of the working copy once the filters before selection have run
// on the snapshot's, with the providers they name: every later lookup of a
// provider goes by a working model's provider id and finds, among all the
// providers of that id in their order, what it found in the whole list (the
// session check reads the snapshot's). Copying every model and provider per
// attempt was a large share of an attempt's work.
void keep_models(config::AppConfig& working, const config::AppConfig& current, const ModelRefs& narrowed) {
  working.models.reserve(narrowed.size());
  for (const config::Model* m : narrowed) working.models.push_back(*m);
  for (const config::Provider& p : current.providers) {
    if (std::any_of(narrowed.begin(), narrowed.end(), [&](const config::Model* m) { return m->provider_id == p.id; }))
      working.providers.push_back(p);
  }
}

// The routes of the working copy once the binding is resolved: every later
// step looks routes up by the resolved binding's route id (empty without
// one), and routing never changes the routes, so the routes with that id, in
// their order, answer each lookup as the whole list does. Copying every rule
// with its member settings per attempt was a large share of an attempt's work.
std::vector<config::RouteRule> bound_routes(const config::AppConfig& current,
                                            const std::optional<std::string>& virtual_id) {
  const std::string_view id = virtual_id ? std::string_view(*virtual_id) : std::string_view();
  std::vector<config::RouteRule> routes;
  for (const config::RouteRule& route : current.routes) {
    if (route.id == id) routes.push_back(route);
  }
  return routes;
}

}  // namespace

boost::asio::awaitable<OrReply<RoutedAttempt>> route_attempt(const AttemptContext& ctx, AttemptedModels& attempted,
                                                             PermitSlot& permit) {
  const http::Headers& headers = ctx.headers;
  const nlohmann::json& body = ctx.body;
  const GatewayState& state = ctx.state;
  const std::string& endpoint = ctx.endpoint;
  const RecordHandle& record = ctx.record;
  const PipelineServices& services = ctx.services;
  RoutedAttempt out;
  RequestFeatures& features = out.features;
  routing::RoutingConfig routing_config;
  config::AppConfig& working = routing_config.config;

  // 1-3: features, the binding header, the working copy.
  features = inspect_request_shape(body, endpoint);
  if (const std::string* binding = readable_header(headers, "x-velmora-binding")) {
    features.requested_model = std::string(config::kVirtualPrefix) + *binding;
  }
  const std::shared_ptr<const config::AppConfig> current = state.config->lock.snapshot();
  working = routing_copy(*current);
  routing_config.snapshot = current;
  out.gateway = current->gateway;
  {
    std::lock_guard lock(record->mu);
    record_direct_model(record->log, *current, features.requested_model.value_or(std::string()));
  }

  // 4-5: the health and attempted filter (the fingerprint of the full list is
  // taken from the snapshot when a session needs it).
  ModelRefs narrowed = model_refs(*current);
  routing::retain_healthy_candidates(narrowed, attempted, *state.health);
  if (narrowed.empty()) co_return gateway_reply(503, std::string(kAllCooling), RetryHint::retry_shortly);

  // 6: the agent's catalogue.
  if (const std::string* agent = readable_header(headers, "x-velmora-agent")) {
    const std::string model = body_model_text(body);
    const auto catalog = current->agent_catalogs.find(*agent);
    const config::Entry* entry = nullptr;
    if (catalog != current->agent_catalogs.end()) {
      for (const config::Entry& e : catalog->second) {
        if (e.id == model) {
          entry = &e;
          break;
        }
      }
    }
    if (entry == nullptr) co_return gateway_reply(422, std::string(kNotInCatalog));
    features.requested_model = std::string(config::kVirtualPrefix) + entry->binding;
  }

  // 7: resolution on the snapshot (read only, not copied; one snapshot per
  // attempt keeps every step on the same configuration).
  Result<std::optional<std::string>> resolved = routing::resolve_requested_model(
      *current, std::optional<std::string>(features.requested_model.value_or(std::string())));
  if (!resolved.ok()) co_return gateway_reply(422, resolved.error().message);
  features.requested_model = *resolved;
  const std::string binding_text = features.requested_model.value_or(std::string());
  const std::optional<std::string> virtual_id = virtual_id_of(features.requested_model);
  working.routes = bound_routes(*current, virtual_id);
  {
    std::lock_guard lock(record->mu);
    if (names_narrowed_model(binding_text, narrowed)) record_direct_model(record->log, *current, binding_text);
    record_route_fields(record->log, working, binding_text);
  }

  // 8: the named target is still available.
  if (virtual_id) {
    if (auto refused = check_named_target(*current, narrowed, working, *virtual_id)) co_return *refused;
  }

  // 9: the client's format.
  Result<config::ApiFormat> client_format = config::parse_api_format(endpoint);
  if (!client_format.ok()) co_return gateway_reply(422, client_format.error().message);
  out.client_format = *client_format;

  // 10: models that cannot take the request drop out (one conversion per
  // upstream format, kept for the exchange).
  RequestConversions conversions(body, out.client_format);
  {
    const routing::RequestConverter convert =
        [&conversions](const nlohmann::json&, config::ApiFormat, const config::Model& model,
                       const config::Provider& provider) { return conversions.check(model, provider); };
    routing::MatchContext ctx{virtual_id,        working.routes, current->providers, body,
                              out.client_format, convert,        std::nullopt};
    routing::retain_matching_candidates(narrowed, ctx);
    if (ctx.last_conversion_error && !find_candidate_for_model(narrowed, virtual_id, working.routes)) {
      co_return gateway_reply(
          422, "No candidate supports this request. " + *ctx.last_conversion_error +
                   " For Codex through Velmora, reconnect and restart Codex to apply web_search=disabled, or "
                   "choose a native Responses model supporting this tool.");
    }
  }

  narrow_to_binding(narrowed, binding_text, working.routes);
  keep_models(working, *current, narrowed);

  // 11: the session's remembered choice (copied under the map's lock, checked after).
  std::optional<std::string> key;
  std::optional<SessionBinding> remembered;
  if (state.sessions) {
    if (const std::optional<std::string> session_id = extract_session_id(headers, body)) {
      key = session_key(*session_id, endpoint, binding_text, routing_fingerprint(*current));
      remembered = state.sessions->find(*key);
      if (remembered && !session_binding_usable(*remembered, features, routing_config)) remembered.reset();
    }
  }

  // 12-13: cost routing sees the history, the output limit and the session model.
  const bool cost_routing = routing::is_cost_routing(working, features);
  if (cost_routing) {
    if (services.recent_logs) {
      auto load = [store = state.config, recent = services.recent_logs] { return recent(*store); };
      Result<std::vector<config::RequestLog>> history = co_await run_blocking(*services.blocking, std::move(load));
      if (history.ok()) routing_config.request_history = std::move(history).value();
    }
    routing_config.output_token_limit = requested_output_limit(body);
    if (remembered) routing_config.session_model_id = remembered->candidate.model.id;
  }

  // 14: reuse, or a fresh selection that the session remembers.
  if (!cost_routing && remembered) {
    out.choice = std::move(*remembered);
    out.choice.recommendation.reason = std::string(kSessionKeptReason);
  } else {
    std::optional<std::string> cloud_key;
    if (may_consult_decision_service(working, features)) {
      cloud_key = co_await read_credential(state, services, std::string(kCloudAccount));
    }
    Result<routing::RouteDecision> selected =
        co_await select_attempt_route(routing_config, features, *state.client, std::move(cloud_key));
    if (!selected.ok()) co_return gateway_reply(422, selected.error().message);
    out.choice = std::move(selected).value();
    if (key) state.sessions->store(std::move(*key), out.choice);
  }

  // 15-16: the permit, then the attempt is committed to the model.
  permit = routing::acquire_attempt_permit(state.health, out.choice.candidate.model.id);
  if (!permit) co_return gateway_reply(503, std::string(kBeingProbed));
  attempted.insert(out.choice.candidate.model.id);
  out.converted = conversions.take(out.choice.candidate.model, out.choice.candidate.provider);
  {
    std::lock_guard lock(record->mu);
    begin_attempt_usage(*record, out.choice);
    record->log.performance_context_tokens = features.estimated_context_tokens;
    record->log.performance_requires_vision = features.requires_vision;
  }
  co_return std::move(out);
}

}  // namespace velmora::gateway
