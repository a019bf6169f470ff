/*
 * Sends one streamed test prompt to a provider and feeds the reply to the caller's request record.
 * The caller builds the body with speed_test_body and opens the record under the name from
 * speed_test_endpoint; send_speed_test_request then builds the client, URL and headers, reads the
 * key on the blocking pool, and starts the transfer with the time that remains. The status and the
 * stream flag reach the record before the first chunk does. The first failure ends the exchange.
 */
#include "diagnostics/speed_test/speed_test_request.h"

#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/await_callback.h"
#include "config/store/credentials.h"
#include "gateway/pipeline/upstream_request.h"
#include "gateway/server/gateway_client.h"
#include "gateway/usage/usage_tracker.h"
#include "http/attribution.h"
#include "http/header_text.h"
#include "http/http_client.h"

namespace velmora::diagnostics {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Rounds toward zero: 1.9 ms left gives 1, and less than 1 ms gives 0. Past the deadline the
// result can be negative.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

// Drops the four characters "/v1/", so "/v1/chat/completions" becomes "chat/completions". A prefix
// of another length in upstream_api_path would need another offset here.
std::string_view speed_test_endpoint(config::ApiFormat format) {
  return gateway::upstream_api_path(format).substr(4);
}

Json speed_test_body(config::ApiFormat format, const std::string& upstream_model_id) {
  Json body = Json::object();
  body["model"] = upstream_model_id;
  body["stream"] = true;
  switch (format) {
    case config::ApiFormat::chat_completions:
      body["messages"] = Json::array({Json{{"role", "user"}, {"content", kSpeedTestPrompt}}});
      body["max_tokens"] = kSpeedTestMaxTokens;
      // A chat completions stream reports token usage only when asked to; the other two formats
      // report it in their own events.
      body["stream_options"] = Json{{"include_usage", true}};
      break;
    case config::ApiFormat::responses:
      body["input"] = kSpeedTestPrompt;
      body["max_output_tokens"] = kSpeedTestMaxTokens;
      break;
    case config::ApiFormat::messages:
      body["messages"] = Json::array({Json{{"role", "user"}, {"content", kSpeedTestPrompt}}});
      body["max_tokens"] = kSpeedTestMaxTokens;
      break;
  }
  return body;
}

// The match is a case-sensitive substring, so "text/event-stream; charset=utf-8" passes and
// "Text/Event-Stream" does not.
bool is_event_stream_type(const std::string* content_type) {
  if (content_type == nullptr || !http::is_readable_header_text(*content_type)) return false;
  return content_type->find("text/event-stream") != std::string::npos;
}

// The configuration, provider and body are held by reference across waits, so the caller must keep
// them alive until the coroutine ends, as speed_test_run does with its locals.
asio::awaitable<Status> send_speed_test_request(const config::AppConfig& config, const config::Provider& provider,
                                                config::ApiFormat format, const std::string& body,
                                                gateway::RecordHandle record, SpeedTestSendEnv env) {
  Result<std::shared_ptr<http::HttpClient>> client = gateway::build_http_client(config.gateway);
  // Keeps only the message; the kind of the client's error is not passed on.
  if (!client.ok()) co_return make_error(client.error().message);

  Result<std::string> url = gateway::upstream_url(provider.base_url, format);
  if (!url.ok()) co_return std::move(url).error();

  http::Request request;
  request.method = "POST";
  request.url = std::move(url).value();
  request.body = body;
  request.headers.push_back({"accept", "text/event-stream"});
  request.headers.push_back({"user-agent", std::string(kSpeedTestUserAgent)});
  http::append_attribution_headers(request.headers);
  if (format == config::ApiFormat::messages)
    request.headers.push_back({"anthropic-version", std::string(http::kAnthropicVersion)});
  request.headers.push_back({"content-type", "application/json"});

  if (provider.kind != config::ProviderKind::ollama) {
    // A database read: on the blocking pool, never on this I/O thread.
    auto read_key = [store = env.store, account = config::provider_account(provider.id)] {
      return config::get_credential(*store, account);
    };
    const std::optional<std::string> key = co_await run_blocking(env.blocking, std::move(read_key));
    if (!key) co_return make_error("Missing API key");
    if (format == config::ApiFormat::messages) {
      request.headers.push_back({"x-api-key", *key});
    } else {
      request.headers.push_back({"authorization", "Bearer " + *key});
    }
  }

  // A run abandoned while it waited for its key sends nothing.
  asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  // The batch cancels a run with a terminal signal. The state remembers it, so one that came
  // during the key read is still seen here.
  if (cancel_state.cancelled() != asio::cancellation_type::none) {
    co_return make_error("Speed test cancelled", ErrorKind::cancelled);
  }

  // Computed only now, so client building and the key read use up the same limit: after 300 ms of
  // a 20,000 ms limit, 19,700 ms remain.
  request.total_timeout = time_left(env.deadline);
  Result<http::Transfer> started = (*client)->start(std::move(request));
  if (!started.ok()) co_return std::move(started).error();
  http::Transfer transfer = std::move(started).value();

  Result<http::ResponseHead> head = co_await transfer.head();
  if (!head.ok()) co_return std::move(head).error();
  const int status = head->status;
  // Stored before the check below, so a failed run's record still carries its status code.
  // Redirect statuses count as failures too.
  record->update([status](gateway::RecordState& s) { s.log.status_code = static_cast<std::uint16_t>(status); });
  if (status < 200 || status > 299) co_return make_error("Speed test HTTP failure");
  const bool event_stream = is_event_stream_type(head->find("content-type"));
  // Replaces the true that speed_test_run set in advance, and must come before the first chunk so
  // that the tracker knows how to read it.
  record->update([event_stream](gateway::RecordState& s) { s.usage.event_stream = event_stream; });

  std::size_t total = 0;
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await transfer.next_chunk();
    if (!chunk.ok()) co_return std::move(chunk).error();
    if (!chunk->has_value()) co_return ok_status();
    const std::string& bytes = **chunk;
    total += bytes.size();
    // Exactly 1,048,576 bytes still pass. With 1,048,000 already fed, a chunk of 1,000 makes
    // 1,049,000 and ends the run; the earlier chunks stay in the record.
    if (total > kMaxSpeedTestReplyBytes) co_return make_error("Speed test response too large");
    record->observe_bytes(bytes);
  }
}

}  // namespace velmora::diagnostics
