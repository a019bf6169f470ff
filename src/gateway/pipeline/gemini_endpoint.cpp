/*
 * Serves Gemini-style model operations by turning them into chat completions and turning the
 * result back. handle_gemini_operation decodes the path, rejects an unreadable body, opens the log
 * record and calls serve, which refuses the action, counts tokens locally or goes on to generate.
 * generate sends the converted request through the ordinary forwarding pipeline, collects the
 * whole reply and converts it. The one record follows the request throughout and is handed over at
 * the end, whether the reply succeeded or not.
 */
#include "gateway/pipeline/gemini_endpoint.h"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <variant>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "common/url.h"
#include "common/utf8.h"
#include "gateway/body/collect_body.h"
#include "gateway/body/error_bodies.h"
#include "gateway/body/logged_body.h"
#include "gateway/server/request_intake.h"
#include "http/http_status.h"
#include "translation/gemini/gemini_operation.h"
#include "translation/gemini/reply_bridge.h"
#include "translation/gemini/request_bridge.h"

namespace velmora::gateway {
namespace {

namespace gb = translation;
using nlohmann::json;

constexpr std::string_view kEndpointPrefix = "v1beta/models/";
constexpr std::string_view kTooLarge = "Upstream response too large";
constexpr std::string_view kInvalidCompletion = "Invalid upstream completion";

// The operation refused before anything is read or recorded.
Response undecodable_operation() {
  return rejection_reply({400, "Invalid URL: the path parameter is not valid UTF-8 after percent-decoding"});
}

boost::asio::awaitable<Response> generate(const GatewayState& state, const http::Headers& headers, const json& body,
                                          const gb::GeminiOperation& op, const RecordHandle& record) {
  Result<json> chat = gb::gemini_request_to_chat(op.model, body);
  if (!chat.ok()) co_return proxy_error_reply(400, chat.error().message);

  // The request enters the pipeline as a chat completion but keeps the record opened under the
  // Gemini path, so no second record is begun here.
  Response piped = co_await forward_request(headers, *chat, state, "chat/completions", record);
  // A failure reaches the client in the chat form the pipeline gave it, even
  // when the client asked for a stream.
  if (!http::is_success_status(piped.status)) co_return piped;

  // Starts as an empty success, so a reply without a body goes on to the JSON parse instead of
  // dereferencing a null body.
  Result<std::string> collected = std::string();
  if (piped.body) collected = co_await collect_body(*piped.body, kGeminiCollectLimit);
  // `collected` owns its text, so the upstream body can be released before the conversion instead
  // of at the coroutine's end.
  piped.body.reset();
  if (!collected.ok()) co_return proxy_error_reply(502, kTooLarge);
  Result<json> completion = translation::parse_json_document(*collected);
  if (!completion.ok()) co_return proxy_error_reply(502, kInvalidCompletion);
  Result<json> reply = gb::chat_response_to_gemini(*completion);
  if (!reply.ok()) co_return proxy_error_reply(502, kInvalidCompletion);

  // The stream flag only shapes the answer: the reply is already complete here, so a streaming
  // client gets it as a single event.
  if (!op.stream) co_return json_response(200, velmora::json::compact_json(*reply));
  Response event;
  event.status = 200;
  event.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  event.body = buffer_body(gb::gemini_stream_event(*reply));
  co_return event;
}

boost::asio::awaitable<Response> serve(const GatewayState& state, const http::Headers& headers, const json& body,
                                       const gb::GeminiOperation& op, const RecordHandle& record) {
  if (std::optional<gb::ActionRefusal> refusal = gb::action_refusal(op.action)) {
    co_return proxy_error_reply(static_cast<std::uint16_t>(refusal->status), refusal->message);
  }
  if (op.action == gb::GeminiAction::count_tokens) {
    co_return json_response(200, velmora::json::compact_json(gb::count_tokens_reply(body)));
  }
  co_return co_await generate(state, headers, body, op, record);
}

}  // namespace

// The check must follow the decoding, since escapes can hide bad bytes: "%C3%A9" becomes a valid
// "é", while "%FF" becomes a lone byte 0xFF and gives none.
std::optional<std::string> decode_gemini_operation(std::string_view raw) {
  std::string decoded = percent_decode(raw);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

boost::asio::awaitable<Response> handle_gemini_operation(const GatewayState& state, const std::string& raw_operation,
                                                         const http::Headers& headers, JsonBodyRead body) {
  // The path parameter is read before the body, so its refusal comes first and
  // records nothing.
  std::optional<std::string> operation = decode_gemini_operation(raw_operation);
  if (!operation) co_return undecodable_operation();
  const std::string endpoint = std::string(kEndpointPrefix) + *operation;
  if (const auto* rejection = std::get_if<BodyRejection>(&body)) {
    co_return reply_invalid_json_body(state, headers, endpoint, *rejection);
  }
  // Refers into `body`, a by-value parameter held in the coroutine frame, so it stays valid across
  // the wait below.
  const json& value = std::get<json>(body);

  const gb::GeminiOperation op = gb::parse_gemini_operation(*operation);
  // Only the path's model and the stream flag reach the log, never the body.
  RecordHandle record = begin_request_record(endpoint, headers, json{{"model", op.model}, {"stream", op.stream}});
  // Declared outside the try so that a thrown failure still reaches the common ending with a reply
  // and the open record. That ending awaits, which C++ forbids inside a catch handler.
  Response reply;
  try {
    reply = co_await serve(state, headers, value, op, record);
  } catch (...) {
    // A wait of a handler whose client left throws; anything else is a fault.
    reply = proxy_error_reply(500, "Internal gateway error");
  }
  // The catch gives a departed client and a real fault the same 500, so the cancellation state,
  // not the reply, tells them apart.
  const bool departed = client_departed(co_await boost::asio::this_coro::cancellation_state);
  co_return finish_or_abandon(departed, std::move(reply), std::move(record), state);
}

}  // namespace velmora::gateway
