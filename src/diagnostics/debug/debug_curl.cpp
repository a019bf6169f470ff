/*
 * Sends a hand-written request over loopback and gathers the reply while reporting it chunk by
 * chunk. debug_curl is the outer path: it validates the input, asks whether the gateway runs,
 * admits the id, then races execute_debug_curl against the run's signal. The race ends in an
 * Outcome, where an error is still a filled optional and nullopt means stopped. The id is released
 * once the race is over, before the outcome is turned into the result.
 */
#include "diagnostics/debug/debug_curl.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "common/utf8.h"
#include "diagnostics/debug/loopback_exchange.h"
#include "http/http_client.h"

namespace velmora::diagnostics {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// What a run ends with: nullopt when its cancel signal won. An optional, since
// co_spawn needs a default value for a coroutine that ends by an exception.
using Outcome = std::optional<Result<Json>>;

// These name the host, manage the connection or frame the body, so a caller's value could
// contradict what is really sent.
constexpr std::array<std::string_view, 4> kRefusedHeaders = {"host", "connection", "content-length",
                                                             "transfer-encoding"};

bool is_refused_header(std::string_view name) {
  for (std::string_view refused : kRefusedHeaders) {
    if (http::header_name_equals(name, refused)) return true;
  }
  return false;
}

Error error_of(std::string_view text) {
  return make_error(std::string(text));
}

// {"bytes":[..]} written straight to text: the message is sent for every chunk
// of a reply of up to 4 MiB, so no JSON value is built for it.
std::string chunk_message(std::string_view bytes) {
  std::string out;
  // 12 is the fixed text: 10 characters before the numbers and 2 after. Each byte needs at most
  // three digits and a comma, so the string never outgrows the reserve.
  out.reserve(12 + bytes.size() * 4);
  out += "{\"bytes\":[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    const unsigned v = static_cast<unsigned char>(bytes[i]);
    // Writes no leading zeros: 7 gives "7", and 205 gives 2, then 205 / 10 % 10 = 0, then 5. The
    // middle digit depends on v >= 10 and not on being non-zero, or 205 would come out as 25.
    if (v >= 100) out += static_cast<char>('0' + v / 100);
    if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  }
  out += "]}";
  return out;
}

asio::awaitable<Outcome> exchange(const DebugEnv& env, const DebugCurlInput& input, std::string body_text,
                                  const ProgressSink& on_progress) {
  co_return co_await execute_debug_curl(env, input.endpoint, input.headers, std::move(body_text), on_progress);
}

// Runs on a strand of its own, so the exchange, the signal's wait and the
// group's cancellation between them never run at once.
asio::awaitable<Outcome> race_against_cancel(const DebugEnv& env, const DebugCurlInput& input, std::string body_text,
                                             const ProgressSink& on_progress, RunToken signal) {
  using namespace asio::experimental::awaitable_operators;
  std::variant<Outcome, bool> first =
      co_await (exchange(env, input, std::move(body_text), on_progress) || signal->wait());
  // Index 0 is the exchange, whether it holds a reply or an error. Otherwise the wait completed
  // first, and its bool adds nothing.
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

}  // namespace

Result<std::string> check_debug_curl_request(std::string_view endpoint, const Json& body) {
  if ((endpoint != "chat/completions" && endpoint != "responses" && endpoint != "messages") || !body.is_object()) {
    return error_of(kBadCurlRequest);
  }
  std::string text = json::compact_json(body);
  // Measured on the serialized text, not the parsed value: 25,165,824 bytes pass and one more is
  // refused.
  if (text.size() > kMaxDebugRequestBytes) return error_of(kCurlRequestTooLarge);
  return text;
}

// env is a reference used across suspensions, so the caller must keep it alive until the coroutine
// ends; the other arguments live in its frame.
asio::awaitable<Result<Json>> execute_debug_curl(const DebugEnv& env, std::string endpoint, http::Headers headers,
                                                 std::string body_text, ProgressSink on_progress) {
  const auto started = std::chrono::steady_clock::now();
  Result<LoopbackPost> post = prepare_loopback_post(env, endpoint);
  if (!post.ok()) co_return std::move(post).error();
  http::Request& request = post->request;
  bool has_content_type = false;
  for (http::Header& h : headers) {
    // Returns before start(), so a refused name means that nothing was sent. The name tests come
    // before the move below, which empties h.
    if (is_refused_header(h.name)) co_return make_error("Unsupported header: " + h.name);
    if (http::header_name_equals(h.name, "content-type")) has_content_type = true;
    request.headers.push_back(std::move(h));
  }
  request.headers.push_back({"user-agent", std::string(kDebugUserAgent)});
  if (!has_content_type) request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(body_text);

  Result<http::Transfer> transfer = post->client->start(std::move(request));
  if (!transfer.ok()) co_return std::move(transfer).error();
  Result<http::ResponseHead> head = co_await transfer->head();
  if (!head.ok()) co_return std::move(head).error();

  const std::string request_id = first_header_text(head->headers, "x-velmora-request-id");
  Json reply_headers = reply_header_object(head->headers);
  send_progress(on_progress, json::compact_json(Json{{"headers", reply_headers}, {"status", head->status}}));

  std::string body;
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await transfer->next_chunk();
    if (!chunk.ok()) co_return std::move(chunk).error();
    if (!chunk->has_value()) break;
    const std::string& bytes = **chunk;
    // body never exceeds the limit, so the subtraction cannot wrap. With 4,194,000 bytes held, a
    // chunk of 304 is accepted and one of 305 ends the run, neither reported nor kept.
    if (bytes.size() > kMaxCurlReplyBytes - body.size()) co_return error_of(kCurlReplyTooLarge);
    send_progress(on_progress, chunk_message(bytes));
    body += bytes;
  }
  // Taken before the telemetry lookup, so the time covers the exchange and not the database read.
  const std::uint64_t elapsed_ms = elapsed_ms_since(started);
  Json telemetry = co_await lookup_telemetry(env, request_id, EmptyIdLookup::look_up);

  Json result = Json::object();
  result["status"] = head->status;
  result["headers"] = std::move(reply_headers);
  // Converted only once the chunks are joined, since a multi-byte character may be split between
  // two of them.
  result["body"] = utf8_lossy(body);
  result["elapsed_ms"] = elapsed_ms;
  result["telemetry"] = std::move(telemetry);
  co_return result;
}

asio::awaitable<Result<Json>> debug_curl(DebugEnv env, DebugCurlInput input, ProgressSink on_progress,
                                         DebugCurlRuns& runs) {
  Result<std::string> body_text = check_debug_curl_request(input.endpoint, input.body);
  if (!body_text.ok()) co_return std::move(body_text).error();
  const bool running = env.gateway_running ? co_await env.gateway_running() : false;
  if (!running) co_return error_of(kGatewayNotStarted);
  // Admission follows the checks and the gateway question, so the early returns above have no
  // entry to release.
  RunToken signal = runs.admit(input.id);
  if (!signal) co_return error_of(kCurlAlreadyRunning);

  send_progress(on_progress, R"({"started":true})");
  Outcome outcome;
  try {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // debug_curl stays suspended here until the race ends, which keeps env, input and on_progress
    // alive for the coroutines that hold them by reference.
    outcome = co_await asio::co_spawn(
        strand, race_against_cancel(env, input, std::move(*body_text), on_progress, signal), asio::use_awaitable);
  } catch (const std::exception& e) {
    // An exception leaving the race becomes an error result, so control still reaches finish
    // below.
    outcome.emplace(make_error(e.what()));
  } catch (...) {
    outcome.emplace(make_error("Debug request failed"));
  }
  // Reached after a reply, an error or a cancel alike; an entry left behind would make later runs
  // with this id fail as already running.
  runs.finish(input.id, signal);
  if (!outcome) co_return error_of(kCurlStopped);
  co_return std::move(*outcome);
}

void cancel_debug_curl_run(const std::string& id, DebugCurlRuns& runs) {
  // The false for an absent id is dropped, as a run that has already ended needs no stopping.
  runs.cancel(id);
}

}  // namespace velmora::diagnostics
