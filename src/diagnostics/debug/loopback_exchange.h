#pragma once
// Pieces both loopback diagnostics share: their own HTTP client, the readable
// form of reply headers, elapsed time, and the request-log lookup that follows
// a reply.
//
// Include only where a diagnostic runs: it names Asio.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/elapsed.h"
#include "common/result.h"
#include "diagnostics/debug/debug_env.h"
#include "http/http_types.h"

namespace velmora::http {
class HttpClient;
}

namespace velmora::diagnostics {

// Tries and pause of the request-log lookup: the gateway writes the log when the
// reply body ends, so it can reach the database just after the last byte.
inline constexpr int kLogLookupTries = 5;
inline constexpr std::chrono::milliseconds kLogLookupPause{20};

// A new client for one diagnostic: never through a proxy (the environment's
// included: the user's prompt must not leave the machine), no redirects, and
// kDebugTimeLimit as the only time limit. Error: the client's own text.
Result<std::shared_ptr<http::HttpClient>> make_debug_client();

// A diagnostic's client and its POST to the gateway, without headers or body.
struct LoopbackPost {
  std::shared_ptr<http::HttpClient> client;
  http::Request request;  // POST, debug_proxy_url of the configured port, kDebugTimeLimit
};

// make_debug_client, then read_config of env.store for the port. Error: the
// client's own text.
Result<LoopbackPost> prepare_loopback_post(const DebugEnv& env, std::string_view endpoint);

// "http://127.0.0.1:{port}/v1/{endpoint}".
std::string debug_proxy_url(std::uint16_t port, std::string_view endpoint);

// `value`, or the empty text when it holds a byte outside 32..126 other than tab.
std::string visible_header_text(std::string_view value);

// visible_header_text of the first value of `name`; empty when there is none.
std::string first_header_text(const http::Headers& headers, std::string_view name);

// One member per header name in lower case, the last value of a repeated name
// winning, each value as visible_header_text.
nlohmann::json reply_header_object(const http::Headers& headers);

// Blocking: up to kLogLookupTries calls of `lookup`, returning the first record
// found; a read error counts as no record; kLogLookupPause after every try
// without one, the last included. wait_for_request_log answers an empty id at
// once with nothing; wait_for_curl_request_log looks it up like any other.
std::optional<config::RequestLog> wait_for_request_log(const RequestLogLookup& lookup, const std::string& id);
std::optional<config::RequestLog> wait_for_curl_request_log(const RequestLogLookup& lookup, const std::string& id);

enum class EmptyIdLookup { skip, look_up };

// The chosen wait on `env.blocking`, as request_log_to_value of the record or
// null; a lookup that throws counts as no record. A cancelled caller resumes at
// once with null while the lookup ends on its own.
boost::asio::awaitable<nlohmann::json> lookup_telemetry(const DebugEnv& env, std::string request_id,
                                                        EmptyIdLookup empty_id);

// Delivers `json_text` to `sink`, ignoring a missing sink and a failed send.
void send_progress(const ProgressSink& sink, std::string_view json_text);

}  // namespace velmora::diagnostics
