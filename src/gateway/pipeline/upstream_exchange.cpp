// The upstream exchange of an attempt: the converted request sent with the
// provider's key, the routing event, the reply headers and the five body paths.
#include <chrono>
#include <memory>
#include <mutex>

// g++ 12 sees Asio's frame allocation (aligned_new inlined into the frame's
// operator new) and the frame's sized operator delete as a mismatched pair in
// large coroutine frames: a false -Wmismatched-new-delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/json/writer.h"
#include "config/store/credentials.h"
#include "config/store/route_events.h"
#include "config/store/store.h"
#include "gateway/body/error_bodies.h"
#include "gateway/body/translated_body.h"
#include "gateway/body/upstream_body.h"
#include "gateway/pipeline/forward_attempt.h"
#include "gateway/pipeline/reply_head.h"
#include "gateway/pipeline/same_format_reply.h"
#include "gateway/pipeline/upstream_request.h"
#include "gateway/usage/usage_tracker.h"
#include "http/http_status.h"
#include "translation/response/client_reply.h"
#include "translation/response/normalize_reply.h"

namespace velmora::gateway {
namespace {

constexpr std::string_view kInvalidJson = "Upstream returned invalid JSON or the response body timed out";
constexpr std::string_view kRejected = "Upstream rejected the converted request";
constexpr std::string_view kNoEventStream = "Upstream did not return the requested event stream";

Response json_reply(std::uint16_t status, http::Headers headers, const nlohmann::json& value) {
  set_reply_header(headers, "content-type", "application/json");
  return Response{status, std::move(headers), buffer_body(compact_reply_text(value))};
}

// The same format's JSON reply, with an "error" member deciding the status.
boost::asio::awaitable<Response> validated_json(http::Transfer transfer, const RecordHandle& record, std::uint64_t idle,
                                                std::uint16_t status, http::Headers headers) {
  Result<std::string> collected =
      co_await collect_upstream_text(std::move(transfer), record, idle, BodyUsage::left_to_caller);
  if (!collected.ok()) co_return proxy_error_reply(502, kInvalidJson);
  std::optional<SameFormatReply> reply = same_format_reply(*collected, status);
  // The usage comes from the members the compact writer found, rather than
  // from a second reading of the whole body.
  if (reply && reply->from_tokens) {
    record->read_compact_body(reply->body);
  } else {
    record->read_collected_body(*collected);
  }
  if (!reply) co_return proxy_error_reply(502, kInvalidJson);
  set_reply_header(headers, "content-type", "application/json");
  co_return Response{reply->status, std::move(headers), buffer_body(std::move(reply->body.text))};
}

// A translated error reply: the upstream's error status with a protocol error body.
boost::asio::awaitable<Response> converted_error(http::Transfer transfer, const RecordHandle& record,
                                                 std::uint64_t idle, std::uint16_t status, http::Headers headers,
                                                 config::ApiFormat client_format) {
  Result<nlohmann::json> collected = co_await collect_upstream_body(std::move(transfer), record, idle);
  std::string message(kRejected);
  if (collected.ok() && collected->is_object()) {
    const auto error = collected->find("error");
    if (error != collected->end() && error->is_object()) {
      const auto text = error->find("message");
      if (text != error->end() && text->is_string()) message = text->get<std::string>();
    }
  }
  co_return json_reply(status, std::move(headers), protocol_error_body(client_format, message));
}

// A whole translated reply: the whole reply collected, normalised and rendered in the client's format.
boost::asio::awaitable<Response> whole_conversion(http::Transfer transfer, const RecordHandle& record,
                                                  std::uint64_t idle, std::uint16_t status, http::Headers headers,
                                                  const RoutedAttempt& attempt, const PreparedUpstream& prepared) {
  const config::ApiFormat client = attempt.client_format;
  Result<nlohmann::json> collected = co_await collect_upstream_body(std::move(transfer), record, idle);
  if (!collected.ok())
    co_return early_response({502, collected.error().message, ReplyBody::protocol_error, {}}, client);
  Result<translation::ReplyRecord> reply = translation::normalize_upstream_reply(
      prepared.upstream_format, *collected, attempt.choice.candidate.model.model_id);
  if (!reply.ok()) co_return early_response({502, reply.error().message, ReplyBody::protocol_error, {}}, client);
  Result<nlohmann::json> rendered =
      translation::build_client_reply(*reply, client, prepared.converted.context, /*final=*/true);
  if (!rendered.ok()) co_return early_response({502, rendered.error().message, ReplyBody::protocol_error, {}}, client);
  co_return json_reply(status, std::move(headers), *rendered);
}

// The body path, its coroutine run after the exchange's waits: what it
// takes is moved into its own frame; `attempt` and `prepared` stay in the
// exchange's while it waits.
boost::asio::awaitable<Response> body_reply(const AttemptContext& ctx, const RoutedAttempt& attempt,
                                            const PreparedUpstream& prepared, http::Transfer transfer,
                                            std::uint16_t status, bool event_stream, http::Headers reply_headers) {
  const RecordHandle& record = ctx.record;
  const config::ApiFormat client_format = attempt.client_format;
  const std::uint64_t idle = attempt.gateway.stream_idle_seconds;
  const bool same_format = client_format == prepared.upstream_format;
  if (same_format && (!http::is_success_status(status) || prepared.stream)) {
    return ready_response(Response{status, std::move(reply_headers),
                                   tracked_upstream_stream(idle_timeout_stream(std::move(transfer), idle), record)});
  }
  if (same_format) return validated_json(std::move(transfer), record, idle, status, std::move(reply_headers));
  if (!http::is_success_status(status)) {
    return converted_error(std::move(transfer), record, idle, status, std::move(reply_headers), client_format);
  }
  if (prepared.stream) {
    if (!event_stream) {
      return ready_response(
          early_response({502, std::string(kNoEventStream), ReplyBody::protocol_error, {}}, client_format));
    }
    set_reply_header(reply_headers, "content-type", "text/event-stream");
    set_reply_header(reply_headers, "cache-control", "no-cache");
    BodyPtr upstream = idle_timeout_stream(std::move(transfer), idle);
    return ready_response(
        Response{status, std::move(reply_headers),
                 start_translated_stream(std::move(upstream), prepared.upstream_format, client_format,
                                         attempt.choice.candidate.model.model_id, prepared.converted.context, record)});
  }
  return whole_conversion(std::move(transfer), record, idle, status, std::move(reply_headers), attempt, prepared);
}

// The exchange's steps that do not wait are plain functions: the coroutine's
// frame holds only what crosses a wait, which keeps it within Asio's frame cache.

// The key the store remembers, without suspending: no coroutine frame for the
// read; none (for a provider that takes no key) when none is needed. None
// when only read_credential can tell.
std::optional<std::optional<std::string>> remembered_key(const AttemptContext& ctx, const config::Provider& provider) {
  if (!needs_provider_key(provider)) return std::optional<std::string>();
  return remembered_credential(ctx.state, ctx.services, config::provider_account(provider.id));
}

// Sending: the headers with `key`, the URL check and the start of the call
// into `transfer`, run by this connection's thread (no hop to another thread
// and back); or the refusal.
std::optional<Response> send_upstream(const AttemptContext& ctx, RoutedAttempt& attempt, PreparedUpstream& prepared,
                                      std::optional<std::string> key, http::Transfer& transfer) {
  const config::Provider& provider = attempt.choice.candidate.provider;
  const config::ApiFormat client_format = attempt.client_format;
  UpstreamHeaderInput header_input{client_format, prepared.upstream_format, prepared.stream,
                                   &provider,     std::move(key),           &ctx.headers};
  OrReply<http::Headers> upstream_headers = build_upstream_headers(header_input);
  if (auto* refused = std::get_if<EarlyReply>(&upstream_headers)) return early_response(*refused, client_format);
  if (!prepared.url.ok()) {
    return early_response(transport_failure_reply(provider, prepared.url.error().message), client_format);
  }
  http::Request request;
  request.method = "POST";
  request.url = std::move(*prepared.url);
  request.headers = std::move(std::get<http::Headers>(upstream_headers));
  request.body = std::move(prepared.body);
  Result<http::Transfer> started = ctx.state.client->start(std::move(request), ctx.runner);
  if (!started.ok()) {
    return early_response(transport_failure_reply(provider, started.error().full_message()), client_format);
  }
  transfer = std::move(started).value();
  return std::nullopt;
}

// The reply's head: the tracker learns the reply's kind, the routing event is queued, and
// the reply headers; none when a model id or source cannot be a header value.
std::optional<http::Headers> take_reply_head(const AttemptContext& ctx, const RoutedAttempt& attempt,
                                             const PreparedUpstream& prepared, const http::ResponseHead& head) {
  const GatewayState& state = ctx.state;
  const auto status = static_cast<std::uint16_t>(head.status);
  // The event is built under the record's lock from the log itself: a copy
  // of the whole log per attempt only to read a few fields costs more.
  const bool event_stream = is_event_stream_content_type(head.headers);
  std::optional<config::RouteEvent> event = ctx.record->update([&](RecordState& s) {
    s.usage.event_stream = event_stream;
    s.usage.upstream_format = prepared.upstream_format;
    std::optional<config::RouteEvent> built;
    if (state.telemetry) built = build_route_event(s.log, ctx.endpoint, attempt.choice, attempt.features, status);
    return built;
  });
  if (event) config::submit_route_event(*state.telemetry, std::move(*event));
  return build_reply_headers(head.headers, attempt.choice);
}

// The upstream request: formats, conversion, stream usage, URL; a refusal as the response.
std::optional<Response> prepare_exchange(const AttemptContext& ctx, RoutedAttempt& attempt,
                                         PreparedUpstream& prepared) {
  OrReply<PreparedUpstream> prepared_or =
      prepare_upstream_request(ctx.body, attempt.client_format, attempt.choice.candidate.model,
                               attempt.choice.candidate.provider, std::move(attempt.converted));
  if (auto* refused = std::get_if<EarlyReply>(&prepared_or)) return early_response(*refused, attempt.client_format);
  prepared = std::move(std::get<PreparedUpstream>(prepared_or));
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Response> ready_response(Response response) {
  co_return response;
}

Response early_response(const EarlyReply& reply, config::ApiFormat client_format) {
  Response response =
      reply.body == ReplyBody::gateway_error
          ? proxy_error_reply(reply.status, reply.message)
          : json_response(reply.status, json::compact_json(protocol_error_body(client_format, reply.message)));
  if (reply.retry_after) response.headers.push_back({"retry-after", *reply.retry_after});
  return response;
}

boost::asio::awaitable<Response> exchange_with_upstream(const AttemptContext& ctx,
                                                        std::unique_ptr<RoutedAttempt> routed) {
  RoutedAttempt& attempt = *routed;
  const config::Provider& provider = attempt.choice.candidate.provider;
  const config::ApiFormat client_format = attempt.client_format;

  // One refusal for every step: each named local takes room in the frame.
  std::optional<Response> refused;
  PreparedUpstream prepared;
  refused = prepare_exchange(ctx, attempt, prepared);
  if (refused) co_return std::move(*refused);

  // The provider's key, remembered by the store or read off the I/O thread.
  std::optional<std::optional<std::string>> key = remembered_key(ctx, provider);
  if (!key) key = co_await read_credential(ctx.state, ctx.services, config::provider_account(provider.id));

  // Send, and wait for the head within the response timeout.
  http::Transfer transfer;
  refused = send_upstream(ctx, attempt, prepared, std::move(*key), transfer);
  if (refused) co_return std::move(*refused);
  const auto deadline = std::chrono::seconds(attempt.gateway.response_timeout_seconds);
  Result<http::ResponseHead> head =
      co_await transfer.head(std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
  if (!head.ok()) {
    if (head.error().kind == ErrorKind::timeout) co_return early_response(head_timeout_reply(), client_format);
    co_return early_response(transport_failure_reply(provider, head.error().full_message()), client_format);
  }
  const auto status = static_cast<std::uint16_t>(head->status);
  std::optional<http::Headers> reply_headers = take_reply_head(ctx, attempt, prepared, *head);
  if (!reply_headers) co_return early_response(reply_assembly_failure(), client_format);

  co_return co_await body_reply(ctx, attempt, prepared, std::move(transfer), status,
                                is_event_stream_content_type(head->headers), std::move(*reply_headers));
}

}  // namespace velmora::gateway
