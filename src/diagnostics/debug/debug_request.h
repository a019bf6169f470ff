#pragma once
// The debug request: one conversation turn sent through the running local
// gateway exactly as an agent sends it, with the streamed answer reported as
// progress, and the reply, the reply assembled from the stream, the request
// sent and the request log the gateway stored coming back in one object.
// Routing, conversion and logging stay the gateway's work.
//
// Include only where the request runs: it names Asio.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "diagnostics/debug/debug_env.h"
#include "translation/request/api_format.h"

namespace velmora::diagnostics {

inline constexpr std::size_t kMaxDebugPromptBytes = 32'000;
inline constexpr std::size_t kMaxDebugHistoryEntries = 100;
inline constexpr std::size_t kMaxDebugReplyBytes = 1'048'576;  // 1 MiB

inline constexpr std::string_view kBadTargetOrPrompt = "Select a target and enter a prompt (maximum 32,000 bytes)";
inline constexpr std::string_view kBadDebugFormat = "Invalid API format";
inline constexpr std::string_view kBadDebugConversation = "Invalid debug conversation";
inline constexpr std::string_view kDebugConversationTooLarge = "Debug conversation exceeds 24 MB";
inline constexpr std::string_view kParametersNotObject = "Parameters must be an object";
inline constexpr std::string_view kDebugSendFailed = "Debug request failed or timed out";
inline constexpr std::string_view kDebugReplyTooLarge = "Debug response exceeds 1 MB";

// The arguments of the debug_request command; JSON null counts as absent.
struct DebugRequestInput {
  std::string target;                                  // must begin with "velmora/"
  std::string endpoint;                                // "chat/completions", "responses" or "messages"
  nlohmann::json prompt;                               // a text, or an array of content parts
  std::optional<std::vector<nlohmann::json>> history;  // earlier turns, oldest first
  std::optional<nlohmann::json> parameters;            // extra body members; an object
  std::optional<std::string> session_id;               // x-velmora-session-id; none: a new UUID
};

// The checks that need no gateway, in order: target and prompt
// (kBadTargetOrPrompt), endpoint (kBadDebugFormat). Returns the client format.
Result<translation::ApiFormat> check_debug_target(const DebugRequestInput& input);

// The request body, once check_debug_target passed and the gateway runs:
// history checks (kBadDebugConversation), the conversation's size
// (kDebugConversationTooLarge), then the body {"model", "messages" or, for
// responses, "input"} with each parameter copied over it in ascending key
// order (kParametersNotObject), max_tokens and max_output_tokens mapped to the
// endpoint's name.
Result<nlohmann::json> build_debug_request_body(const DebugRequestInput& input);

// Runs the whole request: the checks above (with kGatewayNotStarted between
// them), a POST of the body to debug_proxy_url of the configured port, progress
// messages ({"reasoning", "text"}) for an event-stream reply, and the result
// object {"body", "elapsed_ms", "model", "parsed_body", "request_body",
// "source", "status", "telemetry"}. Errors, besides the checks': the client's
// text when it cannot be made; kDebugSendFailed without a reply head; the
// client's text for a failed body read; kDebugReplyTooLarge past 1 MiB; the
// stream collection's text when an event stream cannot be assembled. Any status
// is a reply. Holds no lock across a wait; any number may run at once.
boost::asio::awaitable<Result<nlohmann::json>> run_debug_request(DebugEnv env, DebugRequestInput input,
                                                                 ProgressSink on_progress);

}  // namespace velmora::diagnostics
