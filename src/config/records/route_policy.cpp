/*
 * Reads and writes the routing records as JSON, driven by one field table per record. The read and
 * write functions of a type share its table, so an entry added there takes part in both
 * directions. The route preview's input has a table and a reader but no writer. Whether a route or
 * an endpoint is acceptable is not decided here but by validate_route and validate_policy, which
 * work on the finished records.
 */
#include "config/records/route_policy.h"

#include "config/records/record_support.h"

namespace velmora::config {
namespace {

using json::kDefaulted;
using json::kRequired;

// Indexed by the enum's numeric value, so the order must match RoutingMode: auto_ is 2 and finds
// "auto".
const std::vector<std::string_view> kRoutingModeNames = {"observe", "assist", "auto"};

// Built on the first call and kept for the rest of the program, so the reference handed out stays
// valid; the other tables work the same way.
const std::vector<json::Field<RouteModelSettings>>& model_settings_fields() {
  static const std::vector<json::Field<RouteModelSettings>> fields = {
      VELMORA_JSON_FIELD(RouteModelSettings, priority, kRequired),
      VELMORA_JSON_FIELD(RouteModelSettings, weight, kRequired),
  };
  return fields;
}

// The array form has no keys, so an entry's place in this table ties a value to its member; keep
// the order when adding one.
const std::vector<json::Field<RoutingPolicy>>& policy_fields() {
  static const std::vector<json::Field<RoutingPolicy>> fields = {
      VELMORA_JSON_FIELD(RoutingPolicy, mode, kRequired),
      VELMORA_JSON_FIELD(RoutingPolicy, prefer_local, kRequired),
      VELMORA_JSON_FIELD(RoutingPolicy, use_zun_when_ambiguous, kRequired),
      VELMORA_JSON_FIELD(RoutingPolicy, zun_endpoint, kRequired),
      VELMORA_JSON_FIELD(RoutingPolicy, zun_model, kDefaulted),
      VELMORA_JSON_FIELD(RoutingPolicy, decision_preference, kDefaulted),
      VELMORA_JSON_FIELD(RoutingPolicy, has_velmora_key, kDefaulted),
      // None when absent from an object; the array form must still reach it.
      VELMORA_JSON_FIELD(RoutingPolicy, savings_baseline_model_id, json::kPositional),
  };
  return fields;
}

const std::vector<json::Field<RouteRule>>& route_fields() {
  static const std::vector<json::Field<RouteRule>> fields = {
      VELMORA_JSON_FIELD(RouteRule, all_models, kDefaulted),
      VELMORA_JSON_FIELD(RouteRule, automatic_policy, kDefaulted),
      VELMORA_JSON_FIELD(RouteRule, model_settings, kDefaulted),
      VELMORA_JSON_FIELD(RouteRule, id, kRequired),
      VELMORA_JSON_FIELD(RouteRule, name, kRequired),
      VELMORA_JSON_FIELD(RouteRule, strategy, kRequired),
      VELMORA_JSON_FIELD(RouteRule, model_ids, kRequired),
      VELMORA_JSON_FIELD(RouteRule, enabled, kRequired),
  };
  return fields;
}

const std::vector<json::Field<RoutePreviewInput>>& preview_fields() {
  static const std::vector<json::Field<RoutePreviewInput>> fields = {
      VELMORA_JSON_FIELD(RoutePreviewInput, prompt, kRequired),
      VELMORA_JSON_FIELD(RoutePreviewInput, endpoint, kRequired),
      VELMORA_JSON_FIELD(RoutePreviewInput, requires_tools, kRequired),
      VELMORA_JSON_FIELD(RoutePreviewInput, requires_vision, kRequired),
      VELMORA_JSON_FIELD(RoutePreviewInput, estimated_context_tokens, kRequired),
      VELMORA_JSON_FIELD(RoutePreviewInput, requested_model, kDefaulted),
  };
  return fields;
}

}  // namespace

// Expects one of the three declared modes, as the index is not checked. The view points at a
// string literal, so it stays valid after the call.
std::string_view routing_mode_name(RoutingMode mode) {
  return kRoutingModeNames[static_cast<size_t>(mode)];
}

Status read_json(json::Source& s, RoutingMode& out) {
  return json::read_enum(s, out, "RoutingMode", kRoutingModeNames);
}
void write_json(json::Writer& w, RoutingMode v) {
  w.string(routing_mode_name(v));
}

// A weight of 0 or 20000 fits the 32-bit member and is taken here; the range 1 to 10000 is
// enforced by validate_route, and not for zun routes.
Status read_json(json::Source& s, RouteModelSettings& out) {
  return detail::read_fresh(s, out, "RouteModelSettings", model_settings_fields());
}
void write_json(json::Writer& w, const RouteModelSettings& v) {
  json::write_record(w, v, model_settings_fields());
}

Status read_json(json::Source& s, RoutingPolicy& out) {
  return detail::read_fresh(s, out, "RoutingPolicy", policy_fields());
}
void write_json(json::Writer& w, const RoutingPolicy& v) {
  json::write_record(w, v, policy_fields());
}

// The strategy is plain text to this reader, so an unknown one is read like any other and refused
// by validate_route.
Status read_json(json::Source& s, RouteRule& out) {
  return detail::read_fresh(s, out, "RouteRule", route_fields());
}
void write_json(json::Writer& w, const RouteRule& v) {
  json::write_record(w, v, route_fields());
}

Status read_json(json::Source& s, RoutePreviewInput& out) {
  return detail::read_fresh(s, out, "RoutePreviewInput", preview_fields());
}

Result<RouteRule> route_from_value(const nlohmann::json& value) {
  return json::from_value<RouteRule>(value);
}
Result<RoutingPolicy> policy_from_value(const nlohmann::json& value) {
  return json::from_value<RoutingPolicy>(value);
}
Result<RoutePreviewInput> route_preview_input_from_value(const nlohmann::json& value) {
  return json::from_value<RoutePreviewInput>(value);
}

}  // namespace velmora::config
