#pragma once
// What the gateway reports about a request: the stored `RequestLog` with its
// `Attempt`s, the short `RouteEvent` kept in the configuration document, the
// outcome rules that settle a finished log, and its cost estimate.
//
// Every field of a RequestLog has a value for an absent key (so any prefix of
// its array form reads); every field of Attempt and RouteEvent is required in
// the array form. Writing never fails; an optional float that is not finite
// is written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/result.h"
#include "config/records/provider_model.h"

namespace velmora::config {

struct Attempt {
  std::string provider;           // display name of the provider tried
  std::string model;              // upstream model id tried
  std::uint16_t status = 0;       // HTTP status the attempt produced
  std::uint64_t duration_ms = 0;  // until the attempt returned its response

  bool operator==(const Attempt&) const = default;
};

struct RequestLog {
  std::string performance_model_id;
  std::string performance_fingerprint;
  std::uint64_t performance_context_tokens = 0;
  bool performance_requires_vision = false;
  std::optional<std::uint64_t> first_content_ms;  // from the last attempt's start
  std::uint64_t upstream_duration_ms = 0;         // from the last attempt's start
  std::vector<Attempt> attempts;
  std::string id;          // UUID v4
  std::string created_at;  // format_timestamp form
  std::string agent;
  std::string endpoint;  // "chat/completions", "responses" or "messages"
  std::string requested_model;
  std::string route_id;
  std::string route_strategy;
  std::string route_preference;
  std::string provider_name;
  std::string model_name;
  std::string model_id;
  std::string source;
  std::string reason;
  bool streaming = false;
  std::string status;  // "pending", "success", "error", "cancelled"
  std::uint16_t status_code = 0;
  std::uint64_t duration_ms = 0;               // from the request's arrival
  std::optional<std::uint64_t> first_byte_ms;  // from the request's arrival
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::optional<double> estimated_cost;
  std::string error;

  bool operator==(const RequestLog&) const = default;
};

struct RouteEvent {
  std::string id;
  std::string created_at;
  std::string endpoint;
  std::string provider_name;
  std::string model_name;
  std::string reason;
  std::string source;
  std::uint64_t estimated_input_tokens = 0;
  std::optional<double> estimated_cost;  // none when the key is absent from an object
  double estimated_savings = 0;          // written as 0.0 when not finite
  bool success = false;

  bool operator==(const RouteEvent&) const = default;
};

Status read_json(json::Source& s, Attempt& out);
void write_json(json::Writer& w, const Attempt& v);
Status read_json(json::Source& s, RequestLog& out);
void write_json(json::Writer& w, const RequestLog& v);
Status read_json(json::Source& s, RouteEvent& out);
void write_json(json::Writer& w, const RouteEvent& v);

std::string serialize_request_log(const RequestLog& v);
std::string serialize_attempt(const Attempt& v);
std::string serialize_route_event(const RouteEvent& v);

// The same 31 members as a JSON object value (nlohmann orders them by name).
nlohmann::json request_log_to_value(const RequestLog& v);
nlohmann::json attempt_to_value(const Attempt& v);

// One RequestLog from stored text; only whitespace may surround it.
Result<RequestLog> parse_request_log(std::string_view text);

// Records at the reader's position: parse_request_log's reader, the
// `attempts` array and its elements, and one element of the document's events.
Result<RequestLog> deserialize_request_log(json::Source& s);
Result<std::vector<Attempt>> deserialize_attempts(json::Source& s);
Result<Attempt> deserialize_attempt(json::Source& s);
Result<RouteEvent> deserialize_route_event(json::Source& s);

// --- Outcome and cost ------------------------------------------------------

inline constexpr std::string_view kClientDisconnectedError = "Client disconnected before completion";
inline constexpr std::string_view kStreamEndedEarlyError = "Upstream stream ended before completion";

// What was seen of the reply when the response ended.
struct ReplyEnd {
  bool body_completed = false;    // the body reached its end; false: the client went away first
  bool event_stream = false;      // the reply was an event stream
  bool stream_completed = false;  // the stream's completion was seen
};

// Sets `status` and `error` from `status_code`, the recorded `error` and how
// the reply ended, by the first rule that applies:
//  1. an error is recorded: "cancelled" when the body did not complete, the
//     status is 2xx and the error is kClientDisconnectedError; else "error";
//  2. the status is not 2xx: "error", "Request failed (HTTP <status>)";
//  3. the body completed: "success" unless a stream ended without its
//     completion ("error", kStreamEndedEarlyError);
//  4. the client went away: "success" for a completed stream, otherwise
//     "cancelled", kClientDisconnectedError.
void settle_outcome(RequestLog& log, const ReplyEnd& end);

// Cost of the log's tokens at `model`'s prices per million tokens, or none when
// the input or output price is unknown, either token count is missing, cache
// writes were reported, or cache reads were reported at an unknown cache price.
// Cached input (the smaller of input and cache-read tokens) is charged at the
// cache price, the rest of the input at the input price.
std::optional<double> estimate_request_cost(const Model& model, const RequestLog& log);

}  // namespace velmora::config
