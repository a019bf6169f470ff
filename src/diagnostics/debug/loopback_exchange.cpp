/*
 * Supplies the shared steps of a loopback diagnostic: a direct HTTP client, a POST aimed at the
 * local gateway, reply headers reduced to readable text, and the log record that follows a reply.
 * prepare_loopback_post comes first, and the caller adds headers and body to what it returns.
 * After the exchange, lookup_telemetry moves the blocking poll onto the pool and hands the record
 * back to the coroutine as JSON. Nothing here keeps state between calls; store, lookup and
 * executor come from DebugEnv or as arguments.
 */
#include "diagnostics/debug/loopback_exchange.h"

#include <thread>

#include "common/await_callback.h"
#include "common/text.h"
#include "http/header_text.h"
#include "http/http_client.h"

namespace velmora::diagnostics {
namespace {

std::optional<config::RequestLog> poll_request_log(const RequestLogLookup& lookup, const std::string& id) {
  for (int attempt = 0; attempt < kLogLookupTries; ++attempt) {
    Result<std::optional<config::RequestLog>> found = lookup(id);
    // The first star unwraps the Result, the second the optional inside it. A read error and a
    // missing record both fall through to the pause, so a passing database failure costs one try,
    // not the whole wait.
    if (found.ok() && found->has_value()) return std::move(**found);
    // This blocks the calling thread: five misses add at least 5 x 20 = 100 ms to the time of the
    // lookups themselves.
    std::this_thread::sleep_for(kLogLookupPause);
  }
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<http::HttpClient>> make_debug_client() {
  http::ClientOptions options;
  options.proxy_mode = http::ProxyMode::direct;
  options.connect_timeout = kDebugTimeLimit;  // the total limit alone bounds the exchange
  return http::HttpClient::create(std::move(options));
}

Result<LoopbackPost> prepare_loopback_post(const DebugEnv& env, std::string_view endpoint) {
  ASSIGN_OR_RETURN(std::shared_ptr<http::HttpClient> client, make_debug_client());
  LoopbackPost post;
  post.client = std::move(client);
  post.request.method = "POST";
  post.request.url = debug_proxy_url(config::read_config(*env.store).port, endpoint);
  post.request.total_timeout = kDebugTimeLimit;
  return post;
}

std::string debug_proxy_url(std::uint16_t port, std::string_view endpoint) {
  std::string url = "http://127.0.0.1:";
  url += std::to_string(port);
  // The endpoint goes in without a leading slash: port 8080 and "chat/completions" end in
  // ":8080/v1/chat/completions".
  url += "/v1/";
  url += endpoint;
  return url;
}

std::string visible_header_text(std::string_view value) {
  return http::is_readable_header_text(value) ? std::string(value) : std::string();
}

std::string first_header_text(const http::Headers& headers, std::string_view name) {
  const std::string* value = http::find_header(headers, name);
  return value == nullptr ? std::string() : visible_header_text(*value);
}

nlohmann::json reply_header_object(const http::Headers& headers) {
  nlohmann::json out = nlohmann::json::object();
  // Assigning by lower-case name merges spellings: "X-Id: 1" followed by "x-id: 2" leaves one
  // member, "x-id" with "2".
  for (const http::Header& h : headers) out[ascii_lower(h.name)] = visible_header_text(h.value);
  return out;
}

std::optional<config::RequestLog> wait_for_request_log(const RequestLogLookup& lookup, const std::string& id) {
  if (id.empty()) return std::nullopt;
  return poll_request_log(lookup, id);
}

std::optional<config::RequestLog> wait_for_curl_request_log(const RequestLogLookup& lookup, const std::string& id) {
  return poll_request_log(lookup, id);
}

boost::asio::awaitable<nlohmann::json> lookup_telemetry(const DebugEnv& env, std::string request_id,
                                                        EmptyIdLookup empty_id) {
  if (empty_id == EmptyIdLookup::skip && request_id.empty()) co_return nullptr;
  if (!env.load_request_log) co_return nullptr;
  // The pool task owns copies of what it reads: a cancelled caller leaves it behind.
  auto start = [pool = env.blocking, lookup = env.load_request_log, id = std::move(request_id),
                empty_id](auto complete) mutable {
    boost::asio::post(pool, [lookup = std::move(lookup), id = std::move(id), empty_id, complete]() mutable {
      nlohmann::json telemetry = nullptr;
      // complete must run on every path, because the waiting coroutine gets its result only
      // through it. An exception that left this task would skip that call.
      try {
        std::optional<config::RequestLog> log =
            empty_id == EmptyIdLookup::skip ? wait_for_request_log(lookup, id) : wait_for_curl_request_log(lookup, id);
        if (log) telemetry = config::request_log_to_value(*log);
      } catch (...) {
        telemetry = nullptr;
      }
      complete(std::move(telemetry));
    });
  };
  co_return co_await await_callback<nlohmann::json>(std::move(start), nlohmann::json(nullptr));
}

void send_progress(const ProgressSink& sink, std::string_view json_text) {
  if (!sink) return;
  try {
    sink(json_text);
  } catch (...) {
    // A page that is gone: the run goes on without it.
  }
}

}  // namespace velmora::diagnostics
