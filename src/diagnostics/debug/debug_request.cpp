/*
 * Turns a prompt and optional history into a request body, posts it over loopback and gathers the
 * reply together with the stored telemetry. run_debug_request drives the steps: the target check
 * needs only the input and comes first, the gateway question follows, then the body is built, sent
 * and answered. The reply takes one of two paths by its content type: an event stream gives
 * progress while it arrives and is assembled at the end, while another reply is returned as text
 * alone.
 */
#include "diagnostics/debug/debug_request.h"

#include <chrono>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "config/records/virtual_names.h"
#include "diagnostics/debug/loopback_exchange.h"
#include "http/attribution.h"
#include "http/http_client.h"
#include "translation/response/reply_record.h"
#include "translation/stream/progress_text.h"
#include "translation/stream/stream_collection.h"

namespace velmora::diagnostics {
namespace {

using Json = nlohmann::json;

// A text is limited in bytes, not characters, and must not be blank. An array only has to hold
// something: its parts are not inspected here, and its size is bounded later by the conversation
// limit.
bool prompt_is_valid(const Json& prompt) {
  if (prompt.is_string()) {
    const std::string& text = prompt.get_ref<const std::string&>();
    return text.size() <= kMaxDebugPromptBytes && !is_blank(text);
  }
  return prompt.is_array() && !prompt.empty();
}

// Checks the shape alone: a role other than user or assistant, such as system, is refused, while
// an empty string or array as content passes.
bool history_entry_is_valid(const Json& entry) {
  const Json* role = translation::find_member(entry, "role");
  if (!translation::is_text(role, "user") && !translation::is_text(role, "assistant")) return false;
  const Json* content = translation::find_member(entry, "content");
  return content != nullptr && (content->is_string() || content->is_array());
}

// The body member a parameter lands in: the other endpoints' name for the
// output-token limit is mapped to this endpoint's.
std::string body_key_for(const std::string& key, translation::ApiFormat format) {
  if (format == translation::ApiFormat::responses) {
    if (key == "max_tokens") return "max_output_tokens";
  } else if (key == "max_output_tokens") {
    return "max_tokens";
  }
  return key;
}

Error error_of(std::string_view text) {
  return make_error(std::string(text));
}

}  // namespace

Result<translation::ApiFormat> check_debug_target(const DebugRequestInput& input) {
  if (!config::is_virtual_name(input.target) || !prompt_is_valid(input.prompt)) {
    return error_of(kBadTargetOrPrompt);
  }
  if (input.endpoint != "chat/completions" && input.endpoint != "responses" && input.endpoint != "messages") {
    return error_of(kBadDebugFormat);
  }
  return config::parse_api_format(input.endpoint);
}

Result<Json> build_debug_request_body(const DebugRequestInput& input) {
  // Repeats the check that run_debug_request has already made, so this function also holds when
  // called by itself.
  ASSIGN_OR_RETURN(const translation::ApiFormat format, check_debug_target(input));
  // Gives the reference below something to bind to, so that an absent history and an empty one
  // take the same path and a given one is not copied.
  const std::vector<Json> no_history;
  const std::vector<Json>& history = input.history ? *input.history : no_history;
  if (history.size() > kMaxDebugHistoryEntries) return error_of(kBadDebugConversation);
  for (const Json& entry : history) {
    if (!history_entry_is_valid(entry)) return error_of(kBadDebugConversation);
  }
  Json conversation = Json::array();
  for (const Json& entry : history) conversation.push_back(entry);
  // Serialized once: the conversation's text is the history's with the new turn
  // appended inside its brackets.
  const std::size_t history_bytes = json::compact_json(conversation).size();
  // History that is too large by itself counts as an invalid conversation; the too-large message
  // below is for a new turn that takes it past the limit.
  if (history_bytes > kMaxDebugRequestBytes) return error_of(kBadDebugConversation);
  Json turn = {{"content", input.prompt}, {"role", "user"}};
  // The history's size already includes its brackets, so only a comma and the turn are added: 50
  // bytes of history and a turn of 30 make 50 + 1 + 30 = 81. An empty history is "[]", 2 bytes,
  // and needs no comma.
  const std::size_t conversation_bytes = history_bytes + (history.empty() ? 0 : 1) + json::compact_json(turn).size();
  if (conversation_bytes > kMaxDebugRequestBytes) return error_of(kDebugConversationTooLarge);
  conversation.push_back(std::move(turn));

  Json body = Json::object();
  body["model"] = input.target;
  body[format == translation::ApiFormat::responses ? "input" : "messages"] = std::move(conversation);
  if (input.parameters && !input.parameters->is_null()) {
    if (!input.parameters->is_object()) return error_of(kParametersNotObject);
    // A parameter named like a member set above, such as model, replaces it. When both token
    // limits are given, max_output_tokens sorts first and max_tokens is written over it under the
    // shared name, so the value of max_tokens is sent.
    for (const auto& item : input.parameters->items()) body[body_key_for(item.key(), format)] = item.value();
  }
  return body;
}

// env and input are taken by value so that they live in the coroutine's frame across its waits.
boost::asio::awaitable<Result<Json>> run_debug_request(DebugEnv env, DebugRequestInput input,
                                                       ProgressSink on_progress) {
  Result<translation::ApiFormat> checked = check_debug_target(input);
  if (!checked.ok()) co_return std::move(checked).error();
  const translation::ApiFormat format = *checked;
  const bool running = env.gateway_running ? co_await env.gateway_running() : false;
  if (!running) co_return error_of(kGatewayNotStarted);
  // Built after the gateway question, so a stopped gateway is reported ahead of a bad history or
  // bad parameters.
  Result<Json> built = build_debug_request_body(input);
  if (!built.ok()) co_return std::move(built).error();
  Json request_body = std::move(built).value();

  const auto started = std::chrono::steady_clock::now();
  Result<LoopbackPost> post = prepare_loopback_post(env, input.endpoint);
  if (!post.ok()) co_return std::move(post).error();
  http::Request& request = post->request;
  request.headers = {
      {"content-type", "application/json"},
      {"x-velmora-session-id", input.session_id ? *input.session_id : new_uuid_v4()},
      {"user-agent", std::string(kDebugUserAgent)},
      {"anthropic-version", std::string(http::kAnthropicVersion)},
  };
  // Serialized from a value that is kept, because request_body is also returned in the result.
  request.body = json::compact_json(request_body);

  Result<http::Transfer> transfer = post->client->start(std::move(request));
  if (!transfer.ok()) co_return error_of(kDebugSendFailed);
  Result<http::ResponseHead> head = co_await transfer->head();
  if (!head.ok()) co_return error_of(kDebugSendFailed);

  // Searched for within the value, since the type may be followed by parameters such as a charset.
  const bool event_stream =
      first_header_text(head->headers, "content-type").find("text/event-stream") != std::string::npos;
  const std::string request_id = first_header_text(head->headers, "x-velmora-request-id");

  std::string body;
  // Declared outside the loop so that what one chunk leaves unfinished reaches the next call; an
  // event can be split between chunks.
  translation::SsePendingBuffer pending;
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await transfer->next_chunk();
    if (!chunk.ok()) co_return std::move(chunk).error();
    if (!chunk->has_value()) break;
    const std::string& bytes = **chunk;
    // Compared before the chunk is added, so body stays within the limit and the subtraction
    // cannot wrap. With 1,048,000 bytes kept, 576 more are accepted and 577 end the run.
    if (bytes.size() > kMaxDebugReplyBytes - body.size()) co_return error_of(kDebugReplyTooLarge);
    if (event_stream) {
      Result<std::vector<translation::ProgressText>> progress =
          translation::stream_progress_text(pending, bytes, format);
      // A failure here costs only this chunk's progress messages: its bytes are still kept, and
      // the stream is judged as a whole after the loop.
      if (progress.ok()) {
        for (const translation::ProgressText& message : *progress) {
          send_progress(on_progress, translation::progress_text_json(message));
        }
      }
    }
    body += bytes;
  }
  // Taken before the stream is assembled and the telemetry is read, so neither counts towards the
  // time.
  const std::uint64_t elapsed_ms = elapsed_ms_since(started);

  // Stays null for a reply that is not an event stream, even when its text is JSON.
  Json parsed_body = nullptr;
  if (event_stream) {
    Result<Json> collected =
        translation::collect_stream_reply(body, format, input.target, translation::new_reply_stamp());
    if (!collected.ok()) co_return std::move(collected).error();
    parsed_body = std::move(collected).value();
  }
  Json telemetry = co_await lookup_telemetry(env, request_id, EmptyIdLookup::skip);

  Json result = Json::object();
  result["status"] = head->status;
  result["model"] = first_header_text(head->headers, "x-velmora-model");
  result["source"] = first_header_text(head->headers, "x-velmora-route-source");
  result["elapsed_ms"] = elapsed_ms;
  // The stream was assembled above from the raw bytes; only the text for the result is converted,
  // and only when whole, so no character is cut at a chunk's edge.
  result["body"] = utf8_lossy(body);
  result["telemetry"] = std::move(telemetry);
  result["request_body"] = std::move(request_body);
  result["parsed_body"] = std::move(parsed_body);
  co_return result;
}

}  // namespace velmora::diagnostics
