#pragma once
// While the gateway is paused every POST is answered with the paused reply,
// whatever its path; nothing is recorded and the body is not read. Other
// methods pass (OPTIONS never reaches the gate: CORS answers it).

#include <atomic>
#include <optional>
#include <string_view>

#include "gateway/body/response_body.h"

namespace velmora::gateway {

// "Velmora 网关已暂停，请在 Velmora 中恢复服务后重试。Gateway paused; resume Velmora before sending another request."
extern const std::string_view kGatewayPausedMessage;

// 404, x-should-retry: false, application/json
// {"error":{"code":"gateway_paused","message":<message>,"type":"not_found_error"}}.
Response gateway_paused_reply();

// The paused reply for a POST while `paused` is set (one atomic load, no lock);
// none when the request goes on.
std::optional<Response> pause_gate_middleware(const std::atomic<bool>& paused, std::string_view method);

}  // namespace velmora::gateway
