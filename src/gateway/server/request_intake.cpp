/*
 * Turns a POST body, already parsed or refused, into a recorded reply. The endpoint handlers share
 * handle_endpoint, which answers a refusal at once, or else has a record opened, the request
 * forwarded and the reply finished. The record handle is shared on the way: the forwarder gets one
 * copy and the last step the other. An exception from the forwarder becomes an error reply, so the
 * record still reaches its finish or abandon step.
 */
#include "gateway/server/request_intake.h"

#include <exception>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/json/access.h"
#include "common/timestamp.h"
#include "common/uuid.h"
#include "gateway/body/error_bodies.h"
#include "gateway/body/logged_body.h"
#include "gateway/server/agent_identity.h"

namespace velmora::gateway {
namespace {

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::uint64_t expected_choices(const nlohmann::json& body) {
  // Zero, negative, fractional or not a number: one choice.
  return std::max<std::uint64_t>(1, translation::as_unsigned(translation::find_member(body, "n")).value_or(1));
}

// `body` and `endpoint` are taken by value so that they live in the coroutine's frame across the
// wait; `state` and `headers` are references and must outlive it.
boost::asio::awaitable<Response> handle_endpoint(const GatewayState& state, const http::Headers& headers,
                                                 JsonBodyRead body, std::string endpoint) {
  if (auto* rejection = std::get_if<BodyRejection>(&body)) {
    co_return reply_invalid_json_body(state, headers, endpoint, *rejection);
  }
  nlohmann::json& request = std::get<nlohmann::json>(body);
  Response response = co_await handle_gateway_request(headers, request, state, std::move(endpoint));
  // Must come after the await, since the forwarder reads `request` by reference until then. A
  // reply body that is still streaming may not refer to it, as the value ends with this frame.
  translation::release_json(request);
  co_return response;
}

}  // namespace

bool is_json_content_type(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "content-type");
  if (value == nullptr) return false;
  // Without a ';' find gives npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON " and trimmed before the comparison.
  const std::string_view mime = trim_spaces(std::string_view(*value).substr(0, value->find(';')));
  const std::size_t slash = mime.find('/');
  if (slash == std::string::npos || !http::header_name_equals(mime.substr(0, slash), "application")) return false;
  const std::string_view subtype = mime.substr(slash + 1);
  if (http::header_name_equals(subtype, "json")) return true;
  // The size test asks for something before the suffix: "problem+json" passes, a bare "+json" does
  // not.
  return subtype.size() > 5 && http::header_name_equals(subtype.substr(subtype.size() - 5), "+json");
}

BodyRejection missing_json_content_type() {
  return {415, "Expected request with `Content-Type: application/json`"};
}

BodyRejection body_too_large(std::string_view reason) {
  return {413, "Failed to buffer the request body: " + std::string(reason)};
}

BodyRejection body_read_failed(std::string_view reason) {
  return {400, "Failed to buffer the request body: " + std::string(reason)};
}

JsonBodyRead parse_json_body(std::string_view text) {
  Result<nlohmann::json> parsed = translation::parse_json_document(text);
  if (!parsed.ok()) return BodyRejection{400, "Failed to parse the request body as JSON: " + parsed.error().message};
  return std::move(*parsed);
}

Response rejection_reply(const BodyRejection& rejection) {
  Response r;
  r.status = rejection.status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = buffer_body(rejection.message);
  return r;
}

RecordHandle begin_request_record(std::string_view endpoint, const http::Headers& headers, const nlohmann::json& body) {
  RecordState opened;
  config::RequestLog& log = opened.log;
  log.agent = identify_agent(headers);
  log.id = new_uuid_v4();
  log.created_at = now_timestamp_text();
  log.endpoint = std::string(endpoint);
  // A missing or wrongly typed field is no error here: the log keeps its default and the request
  // is still forwarded as sent.
  if (const nlohmann::json* model = translation::find_member(body, "model"); model != nullptr && model->is_string()) {
    log.requested_model = model->get_ref<const std::string&>();
  }
  if (const nlohmann::json* stream = translation::find_member(body, "stream");
      stream != nullptr && stream->is_boolean()) {
    log.streaming = stream->get<bool>();
  }
  log.status = "pending";
  // One clock reading serves both start times, so the first attempt starts exactly with the
  // request.
  const MonoClock::time_point now = MonoClock::now();
  opened.usage.request_started = now;
  opened.usage.attempt_started = now;
  opened.usage.expected_choices = expected_choices(body);
  return std::make_shared<RequestRecord>(std::move(opened));
}

Response reply_invalid_json_body(const GatewayState& state, const http::Headers& headers, std::string_view endpoint,
                                 const BodyRejection& rejection) {
  // There is no usable body, so an empty object stands in: the record gets no model or stream flag
  // from it, and one expected choice.
  RecordHandle record = begin_request_record(endpoint, headers, nlohmann::json::object());
  // The log holds this one text for every refusal, an oversized body included; the client gets the
  // refusal's own status and message.
  record->set_error("Invalid JSON request body or content type");
  return finish_gateway_response(rejection_reply(rejection), std::move(record), state.telemetry);
}

boost::asio::awaitable<Response> forward_request(const http::Headers& headers, const nlohmann::json& body,
                                                 const GatewayState& state, const std::string& endpoint,
                                                 RecordHandle record) {
  if (!state.forward) co_return proxy_error_reply(503, kPipelineUnavailable);
  // Stays empty if the forwarder throws, which is how the code after the catch tells a failure
  // from a reply.
  std::optional<Response> response;
  try {
    response = co_await state.forward(headers, body, state, endpoint, std::move(record));
  } catch (...) {}
  if (!response) co_return proxy_error_reply(500, "Internal gateway error");
  co_return std::move(*response);
}

bool client_departed(const boost::asio::cancellation_state& cancellation) {
  return cancellation.cancelled() != boost::asio::cancellation_type::none;
}

// Takes over the caller's handle and passes it to exactly one of the two endings.
Response finish_or_abandon(bool departed, Response response, RecordHandle record, const GatewayState& state) {
  if (departed) {
    abandon_gateway_response(std::move(record), state.telemetry);
    // Only fills the return value; the session writes nothing to a client that has left.
    return Response{};
  }
  return finish_gateway_response(std::move(response), std::move(record), state.telemetry);
}

boost::asio::awaitable<Response> handle_gateway_request(const http::Headers& headers, const nlohmann::json& body,
                                                        const GatewayState& state, std::string endpoint) {
  RecordHandle record = begin_request_record(endpoint, headers, body);
  // Passes a copy of the handle, because the record is needed again below once the forwarder has
  // used up its own.
  Response response = co_await forward_request(headers, body, state, endpoint, record);
  // Asked only after forwarding, so that a departure at any moment of the wait is seen.
  // forward_request has already caught the exception such a cancellation raises.
  const bool departed = client_departed(co_await boost::asio::this_coro::cancellation_state);
  co_return finish_or_abandon(departed, std::move(response), std::move(record), state);
}

// Not a coroutine itself: the body moves straight into handle_endpoint's frame, while `state` and
// `headers` must stay alive until the returned awaitable has finished.
boost::asio::awaitable<Response> handle_chat_completions(const GatewayState& state, const http::Headers& headers,
                                                         JsonBodyRead body) {
  return handle_endpoint(state, headers, std::move(body), "chat/completions");
}

boost::asio::awaitable<Response> handle_responses(const GatewayState& state, const http::Headers& headers,
                                                  JsonBodyRead body) {
  return handle_endpoint(state, headers, std::move(body), "responses");
}

boost::asio::awaitable<Response> handle_messages(const GatewayState& state, const http::Headers& headers,
                                                 JsonBodyRead body) {
  return handle_endpoint(state, headers, std::move(body), "messages");
}

}  // namespace velmora::gateway
