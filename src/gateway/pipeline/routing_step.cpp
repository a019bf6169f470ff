/*
 * Decides which upstream models may still serve a request, and fills in what the request log says
 * about that choice. A binding text is first parsed as a virtual name; what follows its prefix is
 * then read either as a "model/" form or as a route id looked up among the configured routes. The
 * session check and the candidate check apply that reading to the models left for the attempt,
 * while the log writers apply it to the whole configuration. Nothing is kept between calls, so
 * each answer depends on the arguments alone.
 */
#include "gateway/pipeline/routing_step.h"

#include <algorithm>

#include "config/records/api_format.h"
#include "config/records/app_config_lookup.h"
#include "config/records/virtual_names.h"
#include "http/header_text.h"
#include "routing/router/route_decision.h"

namespace velmora::gateway {
namespace {

constexpr std::string_view kModelForm = "model/";

const nlohmann::json* string_member(const nlohmann::json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? &*it : nullptr;
}

bool is_member(const config::RouteRule& route, std::string_view model_id) {
  return std::find(route.model_ids.begin(), route.model_ids.end(), model_id) != route.model_ids.end();
}

}  // namespace

// The result borrows from the arguments, so both must outlive it. The order decides which id wins:
// a body with both "conversation" and "prompt_cache_key" is keyed by the former.
std::optional<std::string_view> extract_session_id(const http::Headers& headers, const nlohmann::json& body) {
  if (const std::string* header = readable_header(headers, "x-velmora-session-id")) return *header;
  if (body.is_object()) {
    const auto metadata = body.find("metadata");
    if (metadata != body.end() && metadata->is_object()) {
      if (const nlohmann::json* user = string_member(*metadata, "user_id")) {
        // A reference into the JSON string, not a copy, keeps the returned view valid after this
        // function ends.
        return user->get_ref<const std::string&>();
      }
    }
  }
  for (std::string_view name : {"conversation", "prompt_cache_key", "previous_response_id"}) {
    if (const nlohmann::json* value = string_member(body, name)) return value->get_ref<const std::string&>();
  }
  return std::nullopt;
}

std::optional<std::string_view> virtual_id_of(const std::optional<std::string>& binding) {
  if (!binding) return std::nullopt;
  const auto name = config::parse_virtual_name(*binding);
  if (!name) return std::nullopt;
  return name->binding;
}

const std::string& route_decision_preference(const config::RouteRule& route, const config::RoutingPolicy& policy) {
  return route.automatic_policy ? route.automatic_policy->decision_preference : policy.decision_preference;
}

// Each test can only reject, so a remembered choice is reused when it passes them all. The binding
// holds copies made when the choice was stored, which is why the model and the provider are looked
// up again by id below.
bool session_binding_usable(const SessionBinding& binding, const RequestFeatures& features,
                            const routing::RoutingConfig& working) {
  const config::Model& remembered = binding.candidate.model;
  if (routing::session_model_is_slow(working, features, binding.candidate)) return false;

  if (const auto id = virtual_id_of(features.requested_model)) {
    const config::RouteRule* route = config::find_route(working.routes, *id);
    // Tool support is tested here for a zun route preferring speed only; under another strategy or
    // preference a model without tools passes this step.
    if (route != nullptr && route->strategy == "zun" && route_decision_preference(*route, working.policy) == "speed" &&
        features.requires_tools && !remembered.supports_tools) {
      return false;
    }
  }
  if (!remembered.enabled) return false;
  const bool still_there = std::any_of(working.models.begin(), working.models.end(), [&](const config::Model* m) {
    // Vision and the enabled flag are read from the view's model, not from the remembered copy.
    return m->id == remembered.id && m->enabled && (!features.requires_vision || m->supports_vision);
  });
  if (!still_there) return false;
  if (!config::parse_api_format(features.endpoint).ok()) return false;
  if (!config::parse_api_format(config::effective_api_type(remembered, binding.candidate.provider)).ok()) {
    return false;
  }
  const std::vector<config::Provider>& providers = working.snapshot->providers;
  return std::any_of(providers.begin(), providers.end(),
                     [&](const config::Provider& p) { return p.enabled && p.id == binding.candidate.provider.id; });
}

bool find_candidate_for_model(std::span<const config::Model* const> models, std::optional<std::string_view> virtual_id,
                              std::span<const config::RouteRule> routes) {
  // Comes before the test for a missing id, so an empty model list fails even when no target is
  // named.
  if (models.empty()) return false;
  if (!virtual_id) return true;
  std::string_view id = *virtual_id;
  // Repeated prefixes collapse: "model/model/m1" becomes "m1", which is then compared with the
  // model ids.
  if (id.starts_with(kModelForm)) {
    while (id.starts_with(kModelForm)) id.remove_prefix(kModelForm.size());
    return std::any_of(models.begin(), models.end(), [&](const config::Model* m) { return m->id == id; });
  }
  const config::RouteRule* route = config::find_route(routes, id);
  if (route == nullptr) return true;
  // The list is known to be non-empty here, so any model will do. With another strategy all_models
  // is ignored and the route's model_ids decide.
  if (route->strategy == "zun" && route->all_models) return true;
  return std::any_of(models.begin(), models.end(), [&](const config::Model* m) { return is_member(*route, m->id); });
}

void record_direct_model(config::RequestLog& log, const config::AppConfig& config, std::string_view binding) {
  // One filled field is enough to show that a model was already recorded, and that record is kept.
  if (!log.model_name.empty() || !log.provider_name.empty() || !log.performance_model_id.empty()) return;
  const auto name = config::parse_virtual_name(binding);
  if (!name || name->kind != config::VirtualKind::model) return;
  const config::Model* model = config::find_model(config, name->id);
  if (model == nullptr) return;
  log.model_name = model->name.empty() ? model->model_id : model->name;
  // When the provider is not found, the model name stays and the provider name remains empty.
  if (const config::Provider* provider = config::find_provider(config, model->provider_id)) {
    log.provider_name = provider->name;
  }
}

void record_route_fields(config::RequestLog& log, const config::AppConfig& config, std::string_view binding) {
  // Cleared before any early return, so a log reused for another binding keeps no values of the
  // previous one.
  log.route_id.clear();
  log.route_strategy.clear();
  log.route_preference.clear();
  const auto name = config::parse_virtual_name(binding);
  if (!name) return;
  const std::string_view rest = name->binding;
  if (rest.empty() || rest.starts_with(kModelForm)) return;
  // Set before the lookup, so an id that no route has is still logged. "velmora/auto" without such
  // a route gives route_id "auto" and strategy "auto"; a route whose id is "auto" gives its own
  // strategy instead.
  log.route_id = std::string(rest);
  if (const config::RouteRule* route = config::find_route(config.routes, rest)) {
    log.route_strategy = route->strategy;
    if (route->strategy == "zun") {
      const std::string& preference = route_decision_preference(*route, config.policy);
      log.route_preference = preference.empty() ? "balanced" : preference;
    }
    return;
  }
  if (binding == config::kAutoVirtualName) log.route_strategy = "auto";
}

}  // namespace velmora::gateway
