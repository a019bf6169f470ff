#pragma once
// The front of the forwarding pipeline: reading a POST body as JSON, opening the
// request's record, and the three POST endpoints. Every recorded reply leaves
// through finish_gateway_response, so it carries `x-velmora-request-id` and its
// log row is written when its body ends.

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <nlohmann/json.hpp>

#include "gateway/body/response_body.h"
#include "gateway/server/gateway_state.h"
#include "gateway/usage/request_record.h"
#include "http/http_types.h"

namespace velmora::gateway {

// The request-body limit of every POST route: 32 MiB.
inline constexpr std::size_t kRequestBodyLimit = 32 * 1024 * 1024;

// The interim answer of a POST while no pipeline is plugged in.
inline constexpr std::string_view kPipelineUnavailable = "Gateway pipeline is not available";

// Whether `content-type` names JSON: application/json or application/<x>+json,
// parameters allowed, letter case ignored.
bool is_json_content_type(const http::Headers& headers);

// 415 "Expected request with `Content-Type: application/json`".
BodyRejection missing_json_content_type();
// 413 "Failed to buffer the request body: " + reason.
BodyRejection body_too_large(std::string_view reason);
// 400 "Failed to buffer the request body: " + reason.
BodyRejection body_read_failed(std::string_view reason);

// One JSON value, or 400 "Failed to parse the request body as JSON: " + the
// parser's message. Nesting deeper than json::kMaxDepth is refused the same way
// before anything is built, so no later walk of the value can run out of stack.
JsonBodyRead parse_json_body(std::string_view text);

// The refusal as the client gets it: its status, text/plain, its message.
Response rejection_reply(const BodyRejection& rejection);

// A new record: a fresh id, created_at now, the identified agent, `endpoint`,
// "model" when a string, "stream" when a boolean, the expected number of choices
// from "n" (a non-negative integer, 0 counting as 1; anything else 1), status
// "pending", both tracker start times now.
RecordHandle begin_request_record(std::string_view endpoint, const http::Headers& headers, const nlohmann::json& body);

// The refusal, recorded with the error "Invalid JSON request body or content type".
Response reply_invalid_json_body(const GatewayState& state, const http::Headers& headers, std::string_view endpoint,
                                 const BodyRejection& rejection);

// The response of state.forward for `endpoint`: 503 kPipelineUnavailable while
// there is none, 500 "Internal gateway error" when it throws. The reply is not
// finished here.
boost::asio::awaitable<Response> forward_request(const http::Headers& headers, const nlohmann::json& body,
                                                 const GatewayState& state, const std::string& endpoint,
                                                 RecordHandle record);

// Whether the client of the running handler has left: the session cancels a
// handler whose client went away before its reply head. `cancellation` is
// `co_await boost::asio::this_coro::cancellation_state`; awaiting that never
// throws, while awaiting anything else in a cancelled handler does.
bool client_departed(const boost::asio::cancellation_state& cancellation);

// finish_gateway_response, or abandon_gateway_response when `departed`: that
// reply is never written.
Response finish_or_abandon(bool departed, Response response, RecordHandle record, const GatewayState& state);

// Opens the record, forwards (forward_request) and finishes the reply.
boost::asio::awaitable<Response> handle_gateway_request(const http::Headers& headers, const nlohmann::json& body,
                                                        const GatewayState& state, std::string endpoint);

// POST /v1/chat/completions, /v1/responses, /v1/messages (endpoints
// "chat/completions", "responses", "messages").
boost::asio::awaitable<Response> handle_chat_completions(const GatewayState& state, const http::Headers& headers,
                                                         JsonBodyRead body);
boost::asio::awaitable<Response> handle_responses(const GatewayState& state, const http::Headers& headers,
                                                  JsonBodyRead body);
boost::asio::awaitable<Response> handle_messages(const GatewayState& state, const http::Headers& headers,
                                                 JsonBodyRead body);

}  // namespace velmora::gateway
