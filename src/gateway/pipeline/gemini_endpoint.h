#pragma once
// POST /v1beta/models/{operation}: Gemini clients served through the
// chat-completions pipeline. countTokens is answered locally; generateContent
// and streamGenerateContent are bridged to a chat request (never streamed
// upstream), forwarded through state.forward as a chat-completions client's
// request, and the complete chat reply is bridged back. streamGenerateContent
// gets that whole reply as one event. Every request whose operation decodes
// leaves a request record, refusals and countTokens included.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "gateway/body/response_body.h"
#include "gateway/server/gateway_state.h"
#include "http/http_types.h"

namespace velmora::gateway {

// The most of a pipeline reply the endpoint collects before bridging it: 32 MiB.
inline constexpr std::size_t kGeminiCollectLimit = 33'554'432;

// The raw path remainder after "/v1beta/models/" percent-decoded; nullopt when
// the result is not UTF-8 (the path parameter cannot be extracted).
std::optional<std::string> decode_gemini_operation(std::string_view raw);

// The route's handler; fits GeminiHandler (GatewayOptions::gemini =
// handle_gemini_operation). `raw_operation` is the path remainder as the router
// matched it (not yet decoded). Never fails: every failure is an error reply.
// `state` must outlive the returned awaitable.
boost::asio::awaitable<Response> handle_gemini_operation(const GatewayState& state, const std::string& raw_operation,
                                                         const http::Headers& headers, JsonBodyRead body);

}  // namespace velmora::gateway
