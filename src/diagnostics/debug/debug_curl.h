#pragma once
// The debug curl: a hand-written request body with chosen headers sent to one
// of the gateway's three client endpoints on loopback, as an agent's client
// would send it, in process (no shell, no curl binary), never through a proxy
// and never following a redirect. The reply's head and each body chunk are
// reported as progress; the result holds the whole reply, the time taken and
// the request log the gateway stored. A run can be stopped by its id.
//
// Include only where a run is started: it names Asio.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "diagnostics/debug/curl_runs.h"
#include "diagnostics/debug/debug_env.h"
#include "http/http_types.h"

namespace velmora::diagnostics {

inline constexpr std::size_t kMaxCurlReplyBytes = 4'194'304;  // 4 MiB

inline constexpr std::string_view kBadCurlRequest = "Invalid API request";
inline constexpr std::string_view kCurlRequestTooLarge = "Request exceeds 24 MB";
inline constexpr std::string_view kCurlAlreadyRunning = "Request is already running";
inline constexpr std::string_view kCurlReplyTooLarge = "Response exceeds 4 MB";
inline constexpr std::string_view kCurlStopped = "Request stopped";

// The arguments of the debug_curl command.
struct DebugCurlInput {
  std::string id;         // the caller's run id, the key for cancelling
  std::string endpoint;   // "chat/completions", "responses" or "messages"
  nlohmann::json body;    // must be an object
  http::Headers headers;  // sent as given, after the refused-name check
};

// Steps that need no gateway: the endpoint and an object body (kBadCurlRequest),
// then the body's compact JSON (members in ascending order) within 24 MiB
// (kCurlRequestTooLarge). Returns that text, which is what is sent.
Result<std::string> check_debug_curl_request(std::string_view endpoint, const nlohmann::json& body);

// The exchange: POST `body_text` to debug_proxy_url of the configured port with
// `headers` (a name that is host, connection, content-length or
// transfer-encoding in any letter case: "Unsupported header: " and the name as
// given), then "user-agent: Velmora/Debug", and application/json unless a
// content type was given. Progress: {"headers", "status"} at the head, then
// {"bytes": [..]} for every body chunk before it is kept. Result: {"body",
// "elapsed_ms", "headers", "status", "telemetry"}. Errors: the client's text
// (no client, a send that fails, an invalid header name or value, a read
// error, the 90 s limit); kCurlReplyTooLarge for a chunk that would pass 4 MiB.
boost::asio::awaitable<Result<nlohmann::json>> execute_debug_curl(const DebugEnv& env, std::string endpoint,
                                                                  http::Headers headers, std::string body_text,
                                                                  ProgressSink on_progress);

// The command: check_debug_curl_request, kGatewayNotStarted, admission in
// `runs` (kCurlAlreadyRunning for an id that is running), the start message
// {"started": true}, then execute_debug_curl raced against the run's cancel
// signal (kCurlStopped when the signal wins: the exchange and its connection
// are dropped at once), and the run's own entry removed. Never throws.
boost::asio::awaitable<Result<nlohmann::json>> debug_curl(DebugEnv env, DebugCurlInput input, ProgressSink on_progress,
                                                          DebugCurlRuns& runs = running_debug_curls());

// Stops the run with `id` when one is running; otherwise changes nothing.
void cancel_debug_curl_run(const std::string& id, DebugCurlRuns& runs = running_debug_curls());

}  // namespace velmora::diagnostics
