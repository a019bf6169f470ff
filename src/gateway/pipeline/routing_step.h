#pragma once
// The pure pieces of an attempt's routing step: where the session id comes
// from, whether a remembered session choice may serve this request, whether
// any remaining model can serve the named target, and the routing fields the
// request log gets from the binding. No state, no lock, no I/O; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/records/app_config.h"
#include "config/records/request_log.h"
#include "gateway/pipeline/request_inspection.h"
#include "gateway/pipeline/session_map.h"
#include "http/http_types.h"
#include "routing/cost/routing_config.h"
#include "routing/router/local_selection.h"

namespace velmora::gateway {

// "speed", "quality", "cost" when exactly that word; "balanced" otherwise.
using routing::preference_name;

// The first of: a readable `x-velmora-session-id` header (also when empty);
// the body's "/metadata/user_id", "conversation", "prompt_cache_key",
// "previous_response_id", each when it is a JSON string (also when empty).
// A view into `headers` or `body`.
std::optional<std::string_view> extract_session_id(const http::Headers& headers, const nlohmann::json& body);

// Whether the remembered choice may serve this request on the attempt's
// (narrowed) view: not slower than the balanced choice
// (`session_model_is_slow`); on a "zun" route of the view (named by the
// features' model, enabled or not) under the "speed" preference, tool-capable
// when tools are needed; the remembered model enabled and still among the
// view's models (enabled, vision-capable when needed); the endpoint and the
// model's upstream API type parse; and its provider is among the snapshot's
// enabled providers.
bool session_binding_usable(const SessionBinding& binding, const RequestFeatures& features,
                            const routing::RoutingConfig& working);

// Whether some model of `models` can serve the virtual id: no models: false;
// no id: true; "model/<id>" (leading "model/" repeats removed): that model is
// there; the id of a route (first with it, enabled or not): a member is there
// (any model for a zun route with all_models); an id no route has: true.
bool find_candidate_for_model(std::span<const config::Model* const> models, std::optional<std::string_view> virtual_id,
                              std::span<const config::RouteRule> routes);

// For a "velmora/model/<id>" binding on a log without a chosen model yet (its
// model_name, provider_name and performance_model_id empty): the model's name
// (its model_id when the name is empty) and its provider's name. Caller holds
// the record's mutex.
void record_direct_model(config::RequestLog& log, const config::AppConfig& config, std::string_view binding);

// route_id, route_strategy and route_preference from the binding: for
// "velmora/<route id>" the id, the route's strategy and, for a zun route, its
// effective decision preference ("balanced" when empty); for "velmora/auto"
// without such a route the strategy "auto"; empty otherwise. Caller holds the
// record's mutex.
void record_route_fields(config::RequestLog& log, const config::AppConfig& config, std::string_view binding);

// The virtual id of a binding text: the text after "velmora/", or none.
std::optional<std::string_view> virtual_id_of(const std::optional<std::string>& binding);

// The effective decision preference of a route: its automatic policy's when
// present, else `policy`'s.
const std::string& route_decision_preference(const config::RouteRule& route, const config::RoutingPolicy& policy);

}  // namespace velmora::gateway
