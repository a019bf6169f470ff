#include "config/records/request_log.h"

#include <algorithm>

#include "config/records/record_support.h"
#include "http/http_status.h"

namespace velmora::config {
namespace {

using json::kDefaulted;
using json::kRequired;

const std::vector<json::Field<Attempt>>& attempt_fields() {
  static const std::vector<json::Field<Attempt>> fields = {
      VELMORA_JSON_FIELD(Attempt, provider, kRequired),
      VELMORA_JSON_FIELD(Attempt, model, kRequired),
      VELMORA_JSON_FIELD(Attempt, status, kRequired),
      VELMORA_JSON_FIELD(Attempt, duration_ms, kRequired),
  };
  return fields;
}

const std::vector<json::Field<RequestLog>>& request_log_fields() {
  static const std::vector<json::Field<RequestLog>> fields = {
      VELMORA_JSON_FIELD(RequestLog, performance_model_id, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, performance_fingerprint, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, performance_context_tokens, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, performance_requires_vision, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, first_content_ms, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, upstream_duration_ms, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, attempts, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, id, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, created_at, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, agent, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, endpoint, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, requested_model, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, route_id, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, route_strategy, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, route_preference, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, provider_name, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, model_name, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, model_id, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, source, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, reason, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, streaming, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, status, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, status_code, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, duration_ms, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, first_byte_ms, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, input_tokens, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, output_tokens, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, cache_read_tokens, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, cache_write_tokens, kDefaulted),
      VELMORA_JSON_OPTIONAL_FINITE_FIELD(RequestLog, estimated_cost, kDefaulted),
      VELMORA_JSON_FIELD(RequestLog, error, kDefaulted),
  };
  return fields;
}

const std::vector<json::Field<RouteEvent>>& route_event_fields() {
  static const std::vector<json::Field<RouteEvent>> fields = {
      VELMORA_JSON_FIELD(RouteEvent, id, kRequired),
      VELMORA_JSON_FIELD(RouteEvent, created_at, kRequired),
      VELMORA_JSON_FIELD(RouteEvent, endpoint, kRequired),
      VELMORA_JSON_FIELD(RouteEvent, provider_name, kRequired),
      VELMORA_JSON_FIELD(RouteEvent, model_name, kRequired),
      VELMORA_JSON_FIELD(RouteEvent, reason, kRequired),
      VELMORA_JSON_FIELD(RouteEvent, source, kRequired),
      VELMORA_JSON_FIELD(RouteEvent, estimated_input_tokens, kRequired),
      VELMORA_JSON_OPTIONAL_FINITE_FIELD(RouteEvent, estimated_cost, json::kPositional),
      VELMORA_JSON_FIELD(RouteEvent, estimated_savings, kRequired),
      VELMORA_JSON_FIELD(RouteEvent, success, kRequired),
  };
  return fields;
}

// The writer's text is always valid JSON, so reading it back cannot fail.
nlohmann::json to_value(const std::string& text) {
  auto v = json::parse_text<nlohmann::json>(text);
  return v.ok() ? std::move(v).value() : nlohmann::json::object();
}

}  // namespace

Status read_json(json::Source& s, Attempt& out) {
  return detail::read_fresh(s, out, "Attempt", attempt_fields());
}
void write_json(json::Writer& w, const Attempt& v) {
  json::write_record(w, v, attempt_fields());
}
Status read_json(json::Source& s, RequestLog& out) {
  return detail::read_fresh(s, out, "RequestLog", request_log_fields());
}
void write_json(json::Writer& w, const RequestLog& v) {
  json::write_record(w, v, request_log_fields());
}
Status read_json(json::Source& s, RouteEvent& out) {
  return detail::read_fresh(s, out, "RouteEvent", route_event_fields());
}
void write_json(json::Writer& w, const RouteEvent& v) {
  json::write_record(w, v, route_event_fields());
}

std::string serialize_request_log(const RequestLog& v) {
  return json::to_text(v);
}
std::string serialize_attempt(const Attempt& v) {
  return json::to_text(v);
}
std::string serialize_route_event(const RouteEvent& v) {
  return json::to_text(v);
}

nlohmann::json request_log_to_value(const RequestLog& v) {
  return to_value(serialize_request_log(v));
}
nlohmann::json attempt_to_value(const Attempt& v) {
  return to_value(serialize_attempt(v));
}

Result<RequestLog> deserialize_request_log(json::Source& s) {
  return json::read_value<RequestLog>(s);
}
Result<std::vector<Attempt>> deserialize_attempts(json::Source& s) {
  return json::read_value<std::vector<Attempt>>(s);
}
Result<Attempt> deserialize_attempt(json::Source& s) {
  return json::read_value<Attempt>(s);
}
Result<RouteEvent> deserialize_route_event(json::Source& s) {
  return json::read_value<RouteEvent>(s);
}

Result<RequestLog> parse_request_log(std::string_view text) {
  return json::parse_text<RequestLog>(text);
}

void settle_outcome(RequestLog& log, const ReplyEnd& end) {
  if (!log.error.empty()) {
    // Status 0: the client left before any reply head was sent.
    const bool sent_success = http::is_success_status(log.status_code) || log.status_code == 0;
    bool cancelled = !end.body_completed && sent_success && log.error == kClientDisconnectedError;
    log.status = cancelled ? "cancelled" : "error";
    return;
  }
  if (!http::is_success_status(log.status_code)) {
    log.error = "Request failed (HTTP " + std::to_string(log.status_code) + ")";
    log.status = "error";
    return;
  }
  if (end.body_completed) {
    if (!end.event_stream || end.stream_completed) {
      log.status = "success";
    } else {
      log.error = kStreamEndedEarlyError;
      log.status = "error";
    }
    return;
  }
  if (end.event_stream && end.stream_completed) {
    log.status = "success";
  } else {
    log.error = kClientDisconnectedError;
    log.status = "cancelled";
  }
}

std::optional<double> estimate_request_cost(const Model& model, const RequestLog& log) {
  if (!input_price_known(model) || !output_price_known(model)) return std::nullopt;
  if (!log.input_tokens || !log.output_tokens) return std::nullopt;
  if (log.cache_write_tokens > 0) return std::nullopt;
  bool cache_known = cache_price_known(model);
  if (log.cache_read_tokens > 0 && !cache_known) return std::nullopt;

  std::uint64_t cached = std::min(*log.input_tokens, log.cache_read_tokens);
  double cache_price = cache_known ? model.cache_cost_per_million : 0.0;
  double cost = model.output_cost_per_million * static_cast<double>(*log.output_tokens) +
                model.input_cost_per_million * static_cast<double>(*log.input_tokens - cached) +
                cache_price * static_cast<double>(cached);
  return cost / 1'000'000.0;
}

}  // namespace velmora::config
