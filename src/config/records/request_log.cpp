/*
 * Converts request logs, attempts and route events to and from JSON, and works out a finished
 * log's outcome and cost. Each record type has one field table, built on first use and shared by
 * its read_json and write_json, so both follow the same keys and order. The serialize functions
 * reach those writers through json::to_text, and the value functions parse that text again.
 * settle_outcome and estimate_request_cost use no JSON and depend only on their arguments.
 */
#include "config/records/request_log.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <type_traits>

#include "config/records/record_support.h"
#include "config/records/request_log_members.h"
#include "http/http_status.h"

namespace velmora::config {
namespace {

using json::kDefaulted;
using json::kRequired;

// The field of member I of `Members`: read as its type reads, written as its
// type writes, an optional float as null when none or not finite.
template <class T, const auto& Members, std::size_t I>
Status read_member(json::Source& s, T& out) {
  using json::read_json;
  // The index is a template argument, so each member gets its own function and nothing has to be
  // captured at run time.
  return read_json(s, out.*std::get<I>(Members).pointer);
}

template <class T, const auto& Members, std::size_t I>
void write_member(json::Writer& w, const T& v) {
  const auto& value = v.*std::get<I>(Members).pointer;
  // decltype(value) is a const reference; without remove_cvref_t the comparison would never match
  // and estimated_cost would miss the null rule. Optional integers such as first_byte_ms take the
  // other branch.
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::optional<double>>) {
    detail::write_optional_finite(w, value);
  } else {
    using json::write_json;
    write_json(w, value);
  }
}

template <class T, const auto& Members>
std::vector<json::Field<T>> member_fields(json::Presence presence) {
  std::vector<json::Field<T>> fields;
  detail::for_each_member<Members>([&](auto i) {
    // The index is taken from the type of `i`, because a function parameter's value could not
    // serve as a template argument.
    constexpr std::size_t I = decltype(i)::value;
    fields.push_back(
        json::Field<T>{std::get<I>(Members).name, presence, &read_member<T, Members, I>, &write_member<T, Members, I>});
  });
  return fields;
}

const std::vector<json::Field<Attempt>>& attempt_fields() {
  static const std::vector<json::Field<Attempt>> fields = member_fields<Attempt, detail::kAttemptMembers>(kRequired);
  return fields;
}

const std::vector<json::Field<RequestLog>>& request_log_fields() {
  static const std::vector<json::Field<RequestLog>> fields =
      member_fields<RequestLog, detail::kRequestLogMembers>(kDefaulted);
  return fields;
}

// Listed by hand because estimated_cost needs a presence of its own. No compile-time check covers
// this list, so a member added to RouteEvent must be added here too.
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

// read_fresh resets `out` before reading, so a failed read does not leave the old value in place.
Status read_json(json::Source& s, Attempt& out) {
  return detail::read_fresh(s, out, "Attempt", attempt_fields());
}
void write_json(json::Writer& w, const Attempt& v) {
  json::write_record(w, v, attempt_fields());
}
// A log may lack the `attempts` key, but an element that is present goes through the Attempt
// reader and needs all four of its keys.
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

// Going through the text keeps the writer's rules, such as null for an estimated_cost that is not
// finite.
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
  // A recorded error text is kept and only the status is chosen. The disconnect error with status
  // 502, or after a completed body, therefore settles as "error".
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
    // A plain reply needs only its full body; an event stream can end cleanly at transport level
    // yet lack its completion, so that must have been seen too.
    if (!end.event_stream || end.stream_completed) {
      log.status = "success";
    } else {
      log.error = kStreamEndedEarlyError;
      log.status = "error";
    }
    return;
  }
  // A client that closes after the stream's completion already has the whole reply. A plain body
  // cut short has no such mark and counts as cancelled.
  if (end.event_stream && end.stream_completed) {
    log.status = "success";
  } else {
    log.error = kClientDisconnectedError;
    log.status = "cancelled";
  }
}

std::optional<double> estimate_request_cost(const Model& model, const RequestLog& log) {
  // Known is not the same as non-zero: a model flagged as free yields a cost of 0, not none.
  if (!input_price_known(model) || !output_price_known(model)) return std::nullopt;
  if (!log.input_tokens || !log.output_tokens) return std::nullopt;
  // Model holds no price for cache writes, so a total would leave them out.
  if (log.cache_write_tokens > 0) return std::nullopt;
  bool cache_known = cache_price_known(model);
  if (log.cache_read_tokens > 0 && !cache_known) return std::nullopt;

  // The cap keeps the unsigned subtraction below from wrapping: with 300 input and 500 cache-read
  // tokens, cached is 300 and the rest is 0.
  std::uint64_t cached = std::min(*log.input_tokens, log.cache_read_tokens);
  // The 0.0 stands in only when no cache reads were reported, so it is multiplied by zero tokens.
  double cache_price = cache_known ? model.cache_cost_per_million : 0.0;
  // With prices 3 input, 15 output and 0.3 cache, 1000 input tokens of which 400 cached, and 200
  // output: 3000 + 1800 + 120 = 4920, giving 0.00492.
  double cost = model.output_cost_per_million * static_cast<double>(*log.output_tokens) +
                model.input_cost_per_million * static_cast<double>(*log.input_tokens - cached) +
                cache_price * static_cast<double>(cached);
  return cost / 1'000'000.0;
}

}  // namespace velmora::config
